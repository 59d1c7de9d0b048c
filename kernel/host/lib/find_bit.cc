/*
 * Searches for a set or clear bit in arrays of 64-bit words, returning size when there is none
 * from offset on.
 */
#include "linux/bitops.h"

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset) {
  for (unsigned long i = offset; i < size; i++)
    if (addr[i / 64] & (1UL << (i % 64))) return i;
  return size;
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset) {
  while (offset < size) {
    unsigned long w = ~addr[offset / 64] >> (offset % 64);
    if (w) {
      // A hit can lie past size in the last word, hence the clamp below.
      unsigned long i = offset + __builtin_ctzl(w);
      return i < size ? i : size;
    }
    offset = (offset / 64 + 1) * 64;
  }
  return size;
}
