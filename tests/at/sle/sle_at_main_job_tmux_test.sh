#!/usr/bin/env bash
# The README's main job in a real terminal: the command typed exactly as the
# README gives it, in the source folder, then AT lines typed as a person
# would: enable, seek, connect to the address the seek line shows, use the
# peer's SSAP service (discovery, a read, the CCC write and a written value
# that comes back as a notification), pair, disconnect, Quit. Needs the default build (build/default) in place.
#   sle_at_main_job_tmux_test.sh SOURCE_DIR
# Run it in a private IPC namespace: `unshare --ipc` (root) or `unshare -r -i`.
set -euo pipefail

source_dir=$1
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 1; }
readme_command=$(grep -m1 -x '    bash scripts/run-sle-at' "$source_dir/README.md" | sed 's/^    //')
[[ -n $readme_command ]] || { echo "README gives no main-job command"; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/../tmux_lib.sh"
tmux_begin sle_at_tmux_test
pane_id() { echo "sle:0.0"; }
fail_panes=(main)
patience=120

t -f /dev/null new-session -d -s sle -x 200 -y 60 -c "$source_dir" "$pane_shell"
type_line main "$readme_command"
wait_for "main job started" in_order main "run-sle-at: run directory" "ostrel>"
run_dir=$(capture main | sed -n 's/^run-sle-at: run directory //p' | tail -n 1)
pids=$(capture main | sed -n 's/^run-sle-at: simulator pid \([0-9]*\), peer server pid \([0-9]*\), user server pid \([0-9]*\)$/\1 \2 \3/p')
[[ -d $run_dir && -n $pids ]] || fail "no run directory or pids printed"

# The pane without the stack's timestamped log lines, which can fall between
# the lines of a printed block.
printed() { capture "$1" | grep -v '^\[[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9:.]*\]' || true; }

# A line typed at the console, and its answer; 0 when it answered OK.
at() {
  local before
  before=$(count main "=====End $1 =====")
  type_line main "$1"
  wait_for "answer to $1" count_at_least main "=====End $1 =====" $((before + 1))
  [[ $(capture main | grep -F "==AT return msg:" | tail -n 1) == *OK* ]]
}
# Repeats a line until it answers OK.
until_ok() {
  local deadline=$((SECONDS + patience))
  until at "$1"; do ((SECONDS < deadline)) || fail "$1 never answered OK"; done
}

at "AT+SLEENABLE" || fail "AT+SLEENABLE"
until_ok "AT+SLEGETADDR"
at "AT+SLEATCOMMONREGCBK" || fail "AT+SLEATCOMMONREGCBK"
at "AT+SLESETSCANPAR=1,100,100" || fail "AT+SLESETSCANPAR"
at "AT+SLESTARTSCAN" || fail "AT+SLESTARTSCAN"
wait_for "a seek line" has main "[adv_report] event_type:"
seen=$(capture main | grep -m1 -o '\[adv_report\] event_type: 0x[0-9a-f]*, addr_type: 0x[0-9a-f]*, addr: [0-9a-f:]*' |
  sed 's/.*addr: //')
[[ $seen == 11:22:33:44:55:66 ]] || fail "the seek line shows $seen, not the peer's address"
at "AT+SLESTOPSCAN" || fail "AT+SLESTOPSCAN"
peer=${seen//:/}
at "AT+SLECONN=0,$peer" || fail "AT+SLECONN"
wait_for "connected" has main "[Connected]"
# "[Connected]" comes as the stack reports the link; the connection list the
# commands consult has the peer a moment later.
until_ok "AT+SLEGETPAIRSTA=0,$peer"
handle_hex=$(capture main | grep -m1 -o 'addr:11:\*\*:\*\*:\*\*:55:66, handle:[0-9a-f]*' | sed 's/.*handle://')
[[ -n $handle_hex ]] || fail "no handle on the [Connected] line"
conn=$((16#$handle_hex))

at "AT+SSAPCREGCBK" || fail "AT+SSAPCREGCBK"
at "AT+SSAPCFNDSTRU=0,$conn,1" || fail "AT+SSAPCFNDSTRU"
wait_for "the discovered service" has main "[ssap client] structure uuid:[0xab][0xcd]"
service_range=$(capture main | grep -m1 -o 'find structure structure start_hdl:\[0x[0-9a-f]*\], end_hdl:\[0x[0-9a-f]*\]')
start=$(($(sed 's/.*start_hdl:\[\(0x[0-9a-f]*\)\].*/\1/' <<<"$service_range")))
end=$(($(sed 's/.*end_hdl:\[\(0x[0-9a-f]*\)\].*/\1/' <<<"$service_range")))
at "AT+SSAPCFNDSTRUBYHDL=0,$conn,3,$start,$end" || fail "AT+SSAPCFNDSTRUBYHDL"
wait_for "the property" has main "[ssap client] uuid:[0xab][0xce]"
property=$(($(printed main | grep -B1 -F "[ssap client] uuid:[0xab][0xce]" | grep -o 'find property hdl:\[0x[0-9a-f]*\]' |
  tail -n 1 | grep -o '0x[0-9a-f]*')))
at "AT+SSAPCREADREQ=0,$conn,$property,0" || fail "AT+SSAPCREADREQ"
wait_for "the value read" has main "68 65 6c 6c 6f "
at "AT+SSAPCWRITEREQ=0,$conn,$property,2,2,0100" || fail "the CCC write"
wait_for "the CCC write's confirmation" has main "status: 0x0. handle:0x$(printf '%x' "$property")"
at "AT+SSAPCWRITEREQ=0,$conn,$property,0,3,C0FFEE" || fail "the value write"
# The write's confirmation shows the bytes too: the notification's block is
# the one behind its line.
notified() { printed main | grep -A2 -F "[ssap client] notification info cbk client" | grep -qF "c0 ff ee "; }
wait_for "the notification of the written value" notified
at "AT+SLEPAIR=0,$peer" || fail "AT+SLEPAIR"
deadline=$((SECONDS + patience))
until at "AT+SLEGETPAIRSTA=0,$peer" && capture main | grep -F "[SLE CM SDK] state:" | tail -n 1 | grep -qF "state: 3"; do
  ((SECONDS < deadline)) || fail "pair state never 3"
done
at "AT+SLEDISCONN=0,$peer" || fail "AT+SLEDISCONN"
wait_for "disconnected" has main "[Disconnected]"
peer_log=$run_dir/peer/server.log
peer_has() { grep -qF -- "$1" "$peer_log"; }
wait_for "the peer's write request" peer_has "[AT] ssaps write request cb data len(3)."
wait_for "the peer's notification" peer_has ",$property,0,3,C0FFEE ====="
wait_for "the peer's [Connected]" peer_has "[Connected]"
wait_for "the peer's [Disconnected]" peer_has "[Disconnected]"

type_line main "Quit"
# Back at the shell prompt: the last line of the pane ends with the prompt.
# A log line of the stack's threads written as the job ends may lack its line
# end, and the prompt then follows it on the same line.
at_prompt() { [[ $(capture main | sed 's/ *$//; /^$/d' | tail -n 1) == *'$' ]]; }
wait_for "shell prompt after Quit" at_prompt
for p in $pids; do
  kill -0 "$p" 2>/dev/null && fail "pid $p still runs"
done
[[ $(ipcs -q | grep -c '^0x' || true) == 0 ]] || fail "queues left: $(ipcs -q)"
[[ ! -e $run_dir ]] || fail "run directory $run_dir left"
echo "PASS"
