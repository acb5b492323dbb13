# Shell functions of the tests that drive programs in a real terminal: a tmux
# server on a socket inside the test's own temporary directory (so its panes
# share the test's IPC namespace and no other tmux server is reached), keys
# typed with send-keys, screens read with capture-pane. Sourced; the script
# calls tmux_begin first and defines pane_id NAME (the tmux target of a pane)
# and the array fail_panes (the panes shown on failure).

patience=${patience:-60}

# Makes the directory (named after $1) and its tmux socket, enters it, and
# cleans up on every exit.
tmux_begin() {
  dir=$(mktemp -d "/tmp/$1.XXXXXX")
  sock="$dir/tmux.sock"
  cd "$dir"
  trap tmux_cleanup EXIT
  # A clean shell for a pane: no rc files, no history file (a shell hung up
  # by kill-server would otherwise write one into the directory while it is
  # being removed), the sanitizer options passed on.
  pane_shell="env -i PATH=$PATH HOME=$dir HISTFILE= TERM=screen PS1=\$\  ASAN_OPTIONS=${ASAN_OPTIONS:-} UBSAN_OPTIONS=${UBSAN_OPTIONS:-} bash --norc --noprofile"
}

t() { tmux -S "$sock" "$@"; }

# Runs on every exit and keeps the script's status: once the test has passed
# or failed, nothing here may change that. kill-server returns before the
# panes' processes have ended, so they are waited for (a while) before the
# directory goes; a directory that still cannot be removed is only reported.
tmux_cleanup() {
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

fail() {
  local pane
  echo "FAIL: $*"
  for pane in "${fail_panes[@]}"; do
    echo "--- pane $pane ---"
    capture "$pane" || true
  done
  exit 1
}

capture() { t capture-pane -p -J -S - -t "$(pane_id "$1")"; }
type_line() { t send-keys -t "$(pane_id "$1")" -l "$2"; t send-keys -t "$(pane_id "$1")" Enter; }
keys() { local p=$1; shift; t send-keys -t "$(pane_id "$p")" "$@"; }

# Polls until the command succeeds; the only waiting these scripts do.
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
