/*
 * Gathers common headers and adds helpers for rounding, comparing, bounded printing and number
 * parsing.
 */
#pragma once
#include <climits>
#include <cstdio>
#include <cstring>
#include "linux/types.h"
#include "linux/errno.h"
#include "linux/list.h"
#include "linux/printk.h"
#include "linux/bug.h"
#include "linux/err.h"

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
// The mask works only when a is a power of two: ALIGN(13, 8) is 20 & ~7 = 16.
#define ALIGN(x, a) (((x) + (a)-1) & ~((__typeof__(x))(a)-1))
#define DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))
// Division lets y be any positive integer: roundup(13, 6) is 18.
#define roundup(x, y) ((((x) + ((y)-1)) / (y)) * (y))
// Functions, not macros, so that host headers included later still compile.
template <typename A, typename B>
constexpr auto min(A a, B b) {
  // Mixed signedness follows the usual conversions, so min(-1, 1u) yields 1.
  return a < b ? a : b;
}
template <typename A, typename B>
constexpr auto max(A a, B b) {
  return a > b ? a : b;
}
#define min_t(t, a, b) ((t)(a) < (t)(b) ? (t)(a) : (t)(b))
#define max_t(t, a, b) ((t)(a) > (t)(b) ? (t)(a) : (t)(b))
// The upper bound is applied last, so hi wins if lo exceeds it.
#define clamp_t(t, v, lo, hi) min_t(t, max_t(t, v, lo), hi)
#define USHRT_MAX_K 0xffff
#define BITS_PER_LONG 64
#define BITS_PER_BYTE 8
#define BITS_TO_LONGS(n) DIV_ROUND_UP(n, BITS_PER_LONG)

int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
