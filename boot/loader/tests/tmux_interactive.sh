#!/usr/bin/env bash
# loader-sim --interactive in a detached tmux session, driven as a person would.
# tmux_interactive.sh LOADER_SIM
set -euo pipefail
export TERM=${TERM:-xterm}
sim=$1
session=loader-sim-test-$$
work=$(mktemp -d)
cleanup() { tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
: > "$work/config"

tmux new-session -d -s "$session" -x 120 -y 40 \
  "'$sim' --interactive --config '$work/config'; echo \"EXIT=\$?\" > '$work/status'; sleep 30"

screen() { tmux capture-pane -p -t "$session"; }
wait_for() {  # pattern
  for _ in $(seq 1 100); do
    if screen | grep -Eq "$1"; then return 0; fi
    sleep 0.1
  done
  echo "FAIL: no '$1' on the screen:" >&2
  screen >&2
  exit 1
}

wait_for 'Tolva/x86 bootstrap loader, Revision 1.1'
tmux send-keys -t "$session" 'heap' Enter
wait_for '^heap base at 0x[0-9a-f]+, top at 0x[0-9a-f]+, upper limit at 0x[0-9a-f]+'
# Backspace editing: "hx", BSpace, "elp" arrives as "help".
tmux send-keys -t "$session" 'hx' BSpace 'elp' Enter
wait_for '^OK help$'
wait_for 'Verbose help not available'
tmux send-keys -t "$session" 'reboot' Enter
wait_for 'Rebooting\.\.\.'
for _ in $(seq 1 50); do
  [ -s "$work/status" ] && break
  sleep 0.1
done
[ "$(cat "$work/status" 2>/dev/null)" = "EXIT=0" ] || { echo "FAIL: status $(cat "$work/status" 2>/dev/null)" >&2; exit 1; }
echo "interactive session OK"
