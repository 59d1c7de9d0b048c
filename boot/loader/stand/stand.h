// Standalone runtime: formatted output, error numbers, guarded heap, string library.
#pragma once

#include "stand/types.h"

namespace ldr {

// ---- error numbers ----
extern int err_no;  // global error number of file, device and heap operations
constexpr int E_PERM = 1, E_NOENT = 2, E_IO = 5, E_NXIO = 6, E_NOEXEC = 8, E_BADF = 9, E_NOMEM = 12,
              E_NODEV = 19, E_NOTDIR = 20, E_ISDIR = 21, E_INVAL = 22, E_MFILE = 24, E_FBIG = 27, E_ROFS = 30,
              E_OPNOTSUPP = 45, E_TIMEDOUT = 60, E_STALE = 70, E_BADRPC = 72, E_FTYPE = 79, E_BADADAPTOR = 94,
              E_BADCTRL = 95, E_BADUNIT = 96, E_BADSLICE = 97, E_BADPART = 98, E_NOLABEL = 99,
              E_UNLABELLED = 100, E_SPIPE = 101;
const char *strerror(int code);

// ---- formatted output ----
using fmt_out = void (*)(int ch, void *arg);
// Writes to func(ch, arg) when func is given, else appends to the char buffer at arg
// (unterminated). Returns the number of characters produced.
int format_engine(const char *fmt, fmt_out func, void *arg, int radix, va_list ap);
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char *fmt, va_list ap);
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char *buf, usize size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, usize size, const char *fmt, va_list ap);

// Console primitives (the console layer provides them).
int putchar(int ch);
int getchar();
int ischar();

// ---- heap ----
constexpr u32 HEAP_GUARD_LIVE = 0x55FF44FD;
constexpr u32 HEAP_GUARD_FREED = 0x5F54F4DF;
constexpr u8 HEAP_TAIL_LIVE = 0xFE;
constexpr u8 HEAP_TAIL_FREED = 0xFF;
constexpr u32 HEAP_OVERHEAD = 13;  // 12-byte header + 1 guard byte

struct heap_region {
    u8 *base;  // aligned up to 16
    usize limit;
    usize used;  // the break, relative to base
};
extern heap_region heap;

void heap_set(void *base, void *top);
void *heap_grow(usize n);  // start of the new zeroed bytes, or none with err_no 12

constexpr u32 POOL_NONE = 0xFFFFFFFFu;
// Free chunks hold {next offset from base, size} in their first 8 bytes.
struct mem_pool {
    u8 *base;
    u8 *end;
    u32 first;  // offset of the first free chunk, POOL_NONE when empty
    u32 total;
    u32 used;
};
extern mem_pool heap_pool;

void *pool_alloc(mem_pool *pool, usize n);
void pool_free(mem_pool *pool, void *p, usize n);
void pool_extend(mem_pool *pool, void *area, usize n);
void pool_stats(mem_pool *pool);

struct alloc_counters {
    int live;
    int max;
};
extern alloc_counters heap_counters;

void *mem_alloc(usize n, const char *file = __builtin_FILE(), int line = __builtin_LINE());
void mem_free(void *p, const char *file = __builtin_FILE(), int line = __builtin_LINE());
void *mem_calloc(usize count, usize size, const char *file = __builtin_FILE(), int line = __builtin_LINE());
void *mem_realloc(void *p, usize n, const char *file = __builtin_FILE(), int line = __builtin_LINE());
void mem_stats();
#ifndef LDR_FREESTANDING
// Test hook of the host build: when >= 0, that many allocations succeed and the next fails.
extern int mem_fail_after;
#endif

char *strdup(const char *s, const char *file = __builtin_FILE(), int line = __builtin_LINE());
void spinner_step();

// ---- little-endian fields ----
// Records from disks and firmware are read byte by byte, never through misaligned loads.
inline u16 le16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 le32(const u8 *p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

// ---- plain library pieces ----
void *memcpy(void *dst, const void *src, usize n);
void *memmove(void *dst, const void *src, usize n);
void *memset(void *dst, int c, usize n);
int memcmp(const void *a, const void *b, usize n);
usize strlen(const char *s);
usize strnlen(const char *s, usize max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, usize n);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, usize n);
char *strcat(char *dst, const char *src);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *hay, const char *needle);
long strtol(const char *s, char **end, int base);
unsigned long strtoul(const char *s, char **end, int base);
long long strtoll(const char *s, char **end, int base);
unsigned long long strtoull(const char *s, char **end, int base);

constexpr int isdigit(int c) { return c >= '0' && c <= '9'; }
constexpr int isupper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr int islower(int c) { return c >= 'a' && c <= 'z'; }
constexpr int isalpha(int c) { return isupper(c) || islower(c); }
constexpr int isalnum(int c) { return isalpha(c) || isdigit(c); }
constexpr int isxdigit(int c) { return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr int isprint(int c) { return c >= 0x20 && c < 0x7F; }
constexpr int iscntrl(int c) { return (c >= 0 && c < 0x20) || c == 0x7F; }
constexpr int ispunct(int c) { return isprint(c) && !isalnum(c) && c != ' '; }
constexpr int toupper(int c) { return islower(c) ? c - 'a' + 'A' : c; }
constexpr int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }

// 64-bit division helpers. The i386 build exports them under the compiler's names;
// the host build compiles the same code under these names so it can be tested.
u64 div_udivmoddi4(u64 a, u64 b, u64 *rem);
u64 div_udivdi3(u64 a, u64 b);
u64 div_umoddi3(u64 a, u64 b);
s64 div_divdi3(s64 a, s64 b);
s64 div_moddi3(s64 a, s64 b);

}  // namespace ldr
