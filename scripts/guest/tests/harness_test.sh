#!/usr/bin/env bash
# The guest harness: harness_test.sh CASE RUN_GUEST WORK_DIR
#   report   the script's output and status come back; a dynamic program runs with its
#            libraries; a missing kernel fails with a line naming it
#   timeout  a script that hangs ends at the limit, its qemu killed, the console's tail shown
#            (the limit leaves a loaded machine time to boot the guest first)
set -uo pipefail
case=$1 run_guest=$2 work=$3
fails=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; fails=$((fails + 1)); fi
}
has() { grep -qxF -- "$2" <<<"$1"; }
rm -rf "$work"
mkdir -p "$work"

case $case in
report)
  cat >"$work/script.sh" <<'SCRIPT'
echo "to stdout"
echo "to stderr" >&2
/usr/bin/expr 6 \* 7
lsmod | grep -q '^nvram ' && echo "nvram loaded"
exit 3
SCRIPT
  out=$("$run_guest" --work "$work/run" --limit 120 --module nvram \
    --copy "$(command -v expr):/usr/bin/expr" "$work/script.sh" 2>"$work/stderr")
  rc=$?
  echo "$out"
  check "the script's status is the harness's" [ "$rc" -eq 3 ]
  check "stdout comes back" has "$out" "to stdout"
  check "stderr comes back" has "$out" "to stderr"
  check "a dynamic program runs with its libraries" has "$out" "42"
  check "the module was loaded before the script" has "$out" "nvram loaded"

  "$run_guest" --work "$work/nokernel" --kernel "$work/none" "$work/script.sh" 2>"$work/stderr"
  rc=$?
  cat "$work/stderr"
  check "a missing kernel fails" [ "$rc" -eq 1 ]
  check "a missing kernel is named" grep -q "^missing: the guest kernel in $work/none" "$work/stderr"
  ;;
timeout)
  printf 'echo "going to sleep"\nsleep 600\n' >"$work/script.sh"
  "$run_guest" --work "$work/run" --limit 60 "$work/script.sh" >"$work/stdout" 2>"$work/stderr"
  rc=$?
  cat "$work/stdout" "$work/stderr"
  check "the harness reports the time-out" [ "$rc" -eq 124 ]
  check "the limit is named" grep -q "did not finish within 60s" "$work/stderr"
  check "the console's tail is shown" grep -qF "guest: running the script" "$work/stderr"
  check "the script's output so far is shown" grep -qxF "going to sleep" "$work/stderr"
  pid=$(cat "$work/run/qemu.pid")
  check "its qemu is gone" bash -c "! kill -0 $pid 2>/dev/null"
  ;;
*) echo "unknown case $case"; exit 2 ;;
esac
exit $((fails != 0))
