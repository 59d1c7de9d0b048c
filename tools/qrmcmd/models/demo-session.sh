# Sourced by the qrmcmd sections of the demonstration: a scratch HOME under the build tree
# (log and settings files there), qrmcmd-model on PATH, the demonstration population.
# Usage: . demo-session.sh BUILD_DIR NAME  (sets build, src and home; changes into home)
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
home="$build/$2"
rm -rf "$home"
mkdir -p "$home"
cd "$home"
export HOME="$home"
export PATH="$build/tools/qrmcmd:$PATH"
export QRMCMD_SETTINGS="$home/qrmcmd.conf"
export QRMCMD_MODEL_POPULATION="$src/tools/qrmcmd/models/demo.pop"
unset POSIXLY_CORRECT QRMDEVSTUB_COUNT
