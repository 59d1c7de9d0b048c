#!/usr/bin/env bash
# Checks the i386 loader image: check_image.sh ELF BIN SOURCE_DIR
set -euo pipefail
elf=$1 bin=$2 src=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

[ -s "$bin" ] || fail "flat binary $bin missing"
readelf -h "$elf" | grep -q 'Class:.*ELF32' || fail "not a 32-bit ELF"
readelf -h "$elf" | grep -q 'Machine:.*80386' || fail "not an i386 image"
[ "$(readelf -h "$elf" | awk '/Entry point/ {print $4}')" = 0x0 ] || fail "entry point is not at 0"
[ "$(nm "$elf" | awk '$3 == "_start" {print $1}')" = 00000000 ] || fail "_start is not at offset 0"

undef=$(nm -u "$elf")
[ -z "$undef" ] || fail "undefined symbols: $undef"

if readelf -S -W "$elf" | grep -Eq '\.(init_array|ctors|fini_array|dtors)\b'; then
  fail "constructor or destructor sections present"
fi

total=$(size -A "$elf" | awk '$1 ~ /^\.(text|rodata|data|bss|ctor_check)$/ {s += $2} END {print s + 0}')
[ "$total" -le $((0x60000)) ] || fail "text + data + bss = $total bytes exceeds 0x60000"

# Global symbols outside the loader's namespace: only what the compiler needs, and the
# linker script's markers.
allowed='^(_start|_end|__bss_start|__ctors_start|__ctors_end|memcpy|memset|memmove|memcmp|__udivdi3|__umoddi3|__divdi3|__moddi3|__udivmoddi4)$'
extra=$(nm -g --defined-only "$elf" | awk '{print $3}' | grep -v '^_ZN3ldr' | grep -Ev "$allowed" || true)
[ -z "$extra" ] || fail "unexpected global symbols: $extra"

# Only the two back ends turn pointers into integers.
hits=$(grep -rln 'uintptr_t' "$src" --include='*.cpp' --include='*.h' --include='*.S' | grep -v '/bios/i386/' || true)
[ -z "$hits" ] || fail "uintptr_t outside the back ends: $hits"

echo "loader image OK: $total bytes"
