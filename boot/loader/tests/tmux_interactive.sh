#!/usr/bin/env bash
# loader-sim --interactive in a detached tmux session, driven as a person would.
# tmux_interactive.sh LOADER_SIM
set -euo pipefail
. "$(dirname "$0")/tmux_session.sh"
: > "$work/config"
start_session "$1" loader-sim-test 40

wait_for 'Tolva/x86 bootstrap loader, Revision 1.1'
tmux send-keys -t "$session" 'heap' Enter
wait_for '^heap base at 0x[0-9a-f]+, top at 0x[0-9a-f]+, upper limit at 0x[0-9a-f]+'
# Backspace editing: "hx", BSpace, "elp" arrives as "help".
tmux send-keys -t "$session" 'hx' BSpace 'elp' Enter
wait_for '^OK help$'
wait_for 'Verbose help not available'
reboot_and_finish
echo "interactive session OK"
