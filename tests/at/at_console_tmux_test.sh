#!/usr/bin/env bash
# The consoles in a real terminal: a tmux server on a socket inside a
# temporary directory (so its panes share this script's IPC namespace and no
# other tmux server is reached), the test server in one pane, a console in the
# other, keys typed with send-keys, screens read with capture-pane.
#   at_console_tmux_test.sh SERVER ARVEKT OSTREL [EMULATOR ARGS...]
# Run it in a private IPC namespace: `unshare --ipc` (root) or `unshare -r -i`.
set -euo pipefail

server=$1 arvekt=$2 ostrel=$3
shift 3
emu="$*"
patience=60

command -v tmux >/dev/null || { echo "tmux is not installed"; exit 1; }

dir=$(mktemp -d /tmp/at_tmux_test.XXXXXX)
sock="$dir/tmux.sock"
cd "$dir"

t() { tmux -S "$sock" "$@"; }
# Runs on every exit and keeps the script's status: once the test has passed
# or failed, nothing here may change that. kill-server returns before the
# panes' processes have ended, so they are waited for (a while) before the
# directory goes; a directory that still cannot be removed is only reported.
cleanup() {
  local rc=$? pids p deadline
  pids=$(t list-panes -a -F '#{pane_pid}' 2>/dev/null || true)
  t kill-server 2>/dev/null || true
  deadline=$((SECONDS + 10))
  for p in $pids; do
    while kill -0 "$p" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  done
  for _ in 1 2 3 4 5; do
    rm -rf "$dir" 2>/dev/null && break
    sleep 0.2
  done
  if [[ -e $dir ]]; then echo "note: could not remove $dir"; fi
  exit "$rc"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for pane in srv con; do
    echo "--- pane $pane ---"
    capture "$pane" || true
  done
  exit 1
}

pane_id() { [[ $1 == srv ]] && echo "at:0.0" || echo "at:0.1"; }
capture() { t capture-pane -p -J -S - -t "$(pane_id "$1")"; }
type_line() { t send-keys -t "$(pane_id "$1")" -l "$2"; t send-keys -t "$(pane_id "$1")" Enter; }
keys() { local p=$1; shift; t send-keys -t "$(pane_id "$p")" "$@"; }

# Polls until the command succeeds; the only waiting this script does.
wait_for() {
  local what=$1; shift
  local deadline=$((SECONDS + patience))
  until "$@"; do
    ((SECONDS < deadline)) || fail "$what"
    sleep 0.1
  done
}

has() { capture "$1" | grep -qF -- "$2"; }
count() { capture "$1" | grep -oF -- "$2" | wc -l; }
count_at_least() { (($(count "$1" "$2") >= $3)); }

# The patterns appear in this order, starting at the last line that holds the
# first of them.
in_order() {
  local pane=$1; shift
  local text start n p
  text=$(capture "$pane")
  start=$(grep -nF -- "$1" <<<"$text" | tail -n 1 | cut -d: -f1)
  [[ -n $start ]] || return 1
  text=$(tail -n +"$start" <<<"$text")
  shift
  for p in "$@"; do
    n=$(grep -nF -- "$p" <<<"$text" | head -n 1 | cut -d: -f1)
    [[ -n $n ]] || return 1
    text=$(tail -n +"$((n + 1))" <<<"$text")
  done
}

# The panes' shells keep no history file: a shell hung up by kill-server would
# otherwise write one into the directory while it is being removed.
shell="env -i PATH=$PATH HOME=$dir HISTFILE= TERM=screen PS1=\$\  ASAN_OPTIONS=${ASAN_OPTIONS:-} UBSAN_OPTIONS=${UBSAN_OPTIONS:-} bash --norc --noprofile"
t -f /dev/null new-session -d -s at -x 180 -y 50 -c "$dir" "$shell"
t split-window -t at:0 -c "$dir" "$shell"

# The server, then the console.
type_line srv "$emu $server"
wait_for "server ready" has srv "at_test_server: second table registered"
type_line con "$emu $arvekt"
wait_for "arvekt attached" in_order con "waiting server start..." "server started" "arvekt>"

prompts=1
step() { # console line, then what the server pane shows, in order
  local line=$1; shift
  type_line con "$line"
  wait_for "served: $line" in_order srv "$@"
  prompts=$((prompts + 1))
  wait_for "prompt after: $line" count_at_least con "arvekt>" "$prompts"
}

# An AT line with a slip corrected by backspace.
keys con -l "AT+TEXEZ"
keys con BSpace
keys con -l "C"
keys con Enter
wait_for "corrected line served" in_order srv "=====Starting AT+TEXEC =====" "TEXEC exec" "==AT return msg:OK" \
  "=====End AT+TEXEC ====="
prompts=2
wait_for "prompt after the corrected line" count_at_least con "arvekt>" "$prompts"

step "AT+TINT=-5,9" "=====Starting AT+TINT=-5,9 =====" "TINT set mask=0x3 a=-5 b=9" "==AT return msg:OK" \
  "=====End AT+TINT=-5,9 ====="
step "AT+THEX=2,0aFF" "=====Starting AT+THEX=2,0aFF =====" "THEX set mask=0x3 len=2 fixed=0aff var_len=0 var=(null)" \
  "==AT return msg:OK" "=====End AT+THEX=2,0aFF ====="
step "AT+TINT?" "=====Starting AT+TINT? =====" "==AT return msg:ERROR" "=====End AT+TINT? ====="
step "hello  there" "hello  there"

# "Exit" ends the console; the server serves on.
type_line con "Exit"
wait_for "arvekt exit" in_order con "arvekt>Exit" "Exit"
has srv "loop returned" && fail "server ended on Exit"

# ostrel attaches again; Ctrl-D at its prompt ends it as "Exit" does.
type_line con "$emu $ostrel"
wait_for "ostrel attached" in_order con "waiting server start..." "server started" "ostrel>"
type_line con "AT+TSECOND"
wait_for "ostrel line served" in_order srv "=====Starting AT+TSECOND =====" "TSECOND exec" "==AT return msg:OK"
wait_for "ostrel prompt again" count_at_least con "ostrel>" 2
keys con C-d
wait_for "ostrel ends on Ctrl-D" count_at_least con "Exit" 3
has srv "loop returned" && fail "server ended on Ctrl-D"

# arvekt once more; "quit" ends both.
type_line con "$emu $arvekt"
wait_for "arvekt attached again" count_at_least con "server started" 3
type_line con "quit"
wait_for "arvekt quit" in_order con "quit" "Quit"
wait_for "server quit" in_order srv "client Quit!" "at_test_server: loop returned 0"

queues=$(ipcs -q | grep -c '^0x' || true)
[[ $queues == 0 ]] || fail "queues left: $(ipcs -q)"
echo "PASS"
