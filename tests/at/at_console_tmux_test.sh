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

command -v tmux >/dev/null || { echo "tmux is not installed"; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
tmux_begin at_tmux_test
pane_id() { [[ $1 == srv ]] && echo "at:0.0" || echo "at:0.1"; }
fail_panes=(srv con)
shell=$pane_shell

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
