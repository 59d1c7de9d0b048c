#!/usr/bin/env bash
# Installs a build into a scratch stage and checks it: the staged files are exactly the
# expected list; no staged file defines or references a model's or a test library's symbol;
# no staged program references a stand-in's symbol (a kernel module may: its imports are the
# kernel's); no staged file names a model's environment variable.
#
# check_stage.sh CMAKE NM BUILD-DIR CHECK-DIR [--plant FILE STAGED-PATH]
# CHECK-DIR holds expected.txt, model-environment.txt and {model,standin,production,system}.libs.
# --plant puts FILE in STAGED-PATH's place after the install (the check's own test).
set -euo pipefail
cmake=$1 nm=$2 build=$3 check=$4
shift 4
plant_file="" plant_path=""
if [ "${1:-}" = "--plant" ]; then
  plant_file=$2 plant_path=$3
fi

stage=$(mktemp -d)
scratch=$(mktemp -d)
trap 'rm -rf "$stage" "$scratch"' EXIT
"$cmake" --install "$build" --prefix "$stage" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; echo "stage: cmake --install failed"; exit 1; }
if [ -n "$plant_file" ]; then
  cp "$plant_file" "$stage/$plant_path"
fi

failed=0
fail() { echo "stage: $*"; failed=1; }

# The file list.
grep -v '^#' "$check/expected.txt" | sed '/^$/d' | sort >"$scratch/expected"
(cd "$stage" && find . -mindepth 1 ! -type d | sed 's|^\./||' | sort) >"$scratch/staged"
if ! diff -u "$scratch/expected" "$scratch/staged" >"$scratch/list.diff"; then
  fail "staged files differ from the expected list (- expected, + staged):"
  tail -n +3 "$scratch/list.diff"
fi

# Symbols a library defines for itself: global, not weak (inline and template code is
# weak and lands everywhere).
strong_symbols() {
  local files
  mapfile -t files <"$1"
  [ ${#files[@]} -gt 0 ] || return 0
  "$nm" --defined-only -g "${files[@]}" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TDBRGS]$/ { print $3 }' | sort -u
}
{
  strong_symbols "$check/production.libs"
  mapfile -t system <"$check/system.libs"
  "$nm" -D --defined-only "${system[@]}" | awk 'NF == 3 { sub(/@.*/, "", $3); print $3 }'
} | sort -u >"$scratch/production"
strong_symbols "$check/model.libs" | comm -23 - "$scratch/production" >"$scratch/model"
strong_symbols "$check/standin.libs" | comm -23 - "$scratch/production" >"$scratch/standin"
[ -s "$scratch/model" ] || fail "no model or test symbols to look for (check $check/model.libs)"

# "name(s)" of the symbols in $2 that file $1 also lists, demangled, a few at most.
first_names() { comm -12 "$1" "$2" | head -5 | c++filt | paste -sd ';' | sed 's/;/; /g'; }

while read -r rel; do
  file=$stage/$rel
  if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    { "$nm" -a "$file" 2>/dev/null || true; "$nm" -D "$file" 2>/dev/null || true; } >"$scratch/nm"
    # Names without their symbol version (memcpy@GLIBC_2.14).
    awk '{ sub(/@.*/, "", $NF); print $NF }' "$scratch/nm" | sort -u >"$scratch/all"
    awk 'NF == 2 && $1 == "U" { sub(/@.*/, "", $2); print $2 }' "$scratch/nm" | sort -u >"$scratch/undefined"
    if [ ! -s "$scratch/all" ]; then
      fail "$rel: no symbols to check (stripped?)"
      continue
    fi
    names=$(first_names "$scratch/all" "$scratch/model")
    [ -z "$names" ] || fail "$rel: model or test symbols: $names"
    case "$rel" in
      *.ko) ;;
      *)
        names=$(first_names "$scratch/undefined" "$scratch/standin")
        [ -z "$names" ] || fail "$rel: references stand-in symbols: $names"
        ;;
    esac
  fi
  names=$(grep -a -o -F -f "$check/model-environment.txt" "$file" | sort -u | paste -sd ' ' || true)
  [ -z "$names" ] || fail "$rel: names model environment: $names"
done <"$scratch/staged"

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "stage: $(wc -l <"$scratch/staged") files, none with model, test or stand-in code"
