# What the tmux tests share, sourced by them: a detached tmux session that runs
# loader-sim --interactive on "$work/config", its screen, waiting for text, and the end.
#   start_session LOADER_SIM NAME ROWS   (then $session and $work are set)
export TERM=${TERM:-xterm}
work=$(mktemp -d)
session=
cleanup() { [ -n "$session" ] && tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

start_session() {
  session=$2-$$
  tmux new-session -d -s "$session" -x 120 -y "$3" \
    "'$1' --interactive --config '$work/config'; echo \"EXIT=\$?\" > '$work/status'; sleep 30"
}

screen() { tmux capture-pane -p -t "$session"; }
wait_for() {  # pattern (extended regex)
  for _ in $(seq 1 150); do
    if screen | grep -Eq -- "$1"; then return 0; fi
    sleep 0.1
  done
  echo "FAIL: no '$1' on the screen:" >&2
  screen >&2
  exit 1
}

# Types reboot and checks that the run ends with exit status 0.
reboot_and_finish() {
  tmux send-keys -t "$session" 'reboot' Enter
  wait_for 'Rebooting\.\.\.'
  for _ in $(seq 1 50); do
    [ -s "$work/status" ] && break
    sleep 0.1
  done
  [ "$(cat "$work/status" 2>/dev/null)" = "EXIT=0" ] || { echo "FAIL: status $(cat "$work/status" 2>/dev/null)" >&2; exit 1; }
}
