#!/usr/bin/env bash
# The start-up menu of fsdisk.img's FAT partition under loader-sim --interactive (real
# time) in a detached tmux session: the countdown, space, key 2, and the pager of help.
# tmux_menu.sh LOADER_SIM FSDISK_IMG
set -euo pipefail
. "$(dirname "$0")/tmux_session.sh"
printf 'disk 0x80 path=%s\nbootdev 0xA020FF00\n' "$2" > "$work/config"
start_session "$1" loader-menu-test 50

wait_for ' 3\. Escape to the loader prompt'
wait_for 'Booting in [1-4] seconds?\.\.\.'
tmux send-keys -t "$session" Space
wait_for 'Countdown halted by space'
tmux send-keys -t "$session" 2
wait_for '^Files in /boot, the devices and the variables:$'
# The item's last line (show) may fill a page: q leaves the pager.
for _ in $(seq 1 50); do
  if screen | grep -q -- '--more--'; then tmux send-keys -t "$session" q; break; fi
  if screen | grep -Eq '^OK ?$'; then break; fi
  sleep 0.1
done
wait_for '^OK ?$'
tmux send-keys -t "$session" 'LINES=5' Enter
tmux send-keys -t "$session" 'help' Enter
wait_for '--more--  <space> page down <enter> line down <q> quit'
tmux send-keys -t "$session" q
wait_for '^OK ?$'
reboot_and_finish
echo "menu session OK"
