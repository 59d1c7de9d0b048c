// Plain library pieces: memory and string routines, number parsing with base prefixes.
#include "stand/stand.h"

namespace ldr {

// Copies upward from the first byte, so a destination that overlaps and lies above the source
// would read bytes already overwritten. Such callers need memmove.
void *memcpy(void *dst, const void *src, usize n)
{
    auto *d = static_cast<u8 *>(dst);
    auto *s = static_cast<const u8 *>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, usize n)
{
    auto *d = static_cast<u8 *>(dst);
    auto *s = static_cast<const u8 *>(src);
    if (d == s || n == 0)
        return dst;
    // Pointers into one object compare meaningfully; copy backwards when dst is above src.
    if (d > s && d < s + n) {
        // The test has already lowered n when the body runs, so n = 3 moves indexes 2, 1, 0. The
        // last bytes move first, before the overlap can overwrite them.
        while (n--)
            d[n] = s[n];
    } else {
        while (n--)
            *d++ = *s++;
    }
    return dst;
}

// Only the low byte of c is stored, so 0x1FF fills with 0xFF.
void *memset(void *dst, int c, usize n)
{
    auto *d = static_cast<u8 *>(dst);
    while (n--)
        *d++ = static_cast<u8>(c);
    return dst;
}

int memcmp(const void *a, const void *b, usize n)
{
    auto *x = static_cast<const u8 *>(a);
    auto *y = static_cast<const u8 *>(b);
    // Bytes are compared unsigned, so 0x80 sorts above 0x7F. With n = 0 nothing is read and the
    // result is 0.
    for (; n--; ++x, ++y)
        if (*x != *y)
            return *x - *y;
    return 0;
}

usize strlen(const char *s)
{
    usize n = 0;
    while (s[n])
        ++n;
    return n;
}

usize strnlen(const char *s, usize max)
{
    usize n = 0;
    // The bound is tested before the byte, so s[max] is never read and an unterminated buffer of
    // max bytes is allowed.
    while (n < max && s[n])
        ++n;
    return n;
}

int strcmp(const char *a, const char *b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return static_cast<u8>(*a) - static_cast<u8>(*b);
}

int strncmp(const char *a, const char *b, usize n)
{
    for (; n; --n, ++a, ++b) {
        if (*a != *b)
            return static_cast<u8>(*a) - static_cast<u8>(*b);
        // Both bytes are equal here, so a zero ends both strings. Going on would read past their
        // terminators.
        if (!*a)
            return 0;
    }
    return 0;
}

char *strcpy(char *dst, const char *src)
{
    char *d = dst;
    // The value of the assignment ends the loop, so the terminator is copied before the test sees
    // it.
    while ((*d++ = *src++)) {
    }
    return dst;
}

// Fills exactly n bytes. A shorter source is padded with zeros, but one of n or more characters
// leaves dst without a terminator.
char *strncpy(char *dst, const char *src, usize n)
{
    usize i = 0;
    for (; i < n && src[i]; ++i)
        dst[i] = src[i];
    for (; i < n; ++i)
        dst[i] = '\0';
    return dst;
}

char *strcat(char *dst, const char *src)
{
    strcpy(dst + strlen(dst), src);
    return dst;
}

char *strchr(const char *s, int c)
{
    for (;; ++s) {
        // The match is tested before the end, so searching for 0 returns the terminator's address.
        if (*s == static_cast<char>(c))
            return const_cast<char *>(s);
        if (!*s)
            return nullptr;
    }
}

char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c))
            last = s;
        if (!*s)
            return const_cast<char *>(last);
    }
}

char *strstr(const char *hay, const char *needle)
{
    usize n = strlen(needle);
    for (; *hay; ++hay)
        if (strncmp(hay, needle, n) == 0)
            return const_cast<char *>(hay);
    // Reached with a non-empty needle that was not found, or with an empty hay, where only an
    // empty needle matches. In a non-empty hay an empty needle already matched at the first
    // character.
    return n == 0 ? const_cast<char *>(hay) : nullptr;
}

namespace {

// Shared parser: sign, base prefix (0x hexadecimal, leading 0 octal with base 0),
// digits. Saturates on overflow, as the C library does.
u64 parse_number(const char *s, char **end, int base, bool *neg, bool *overflow, bool *any)
{
    const char *p = s;
    *neg = false;
    *overflow = false;
    *any = false;
    while (isspace(static_cast<u8>(*p)))
        ++p;
    if (*p == '-' || *p == '+')
        *neg = (*p++ == '-');
    // The prefix counts only when a hexadecimal digit follows. "0xg" therefore parses as the
    // single digit 0 and leaves the end at the 'x'.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        isxdigit(static_cast<u8>(p[2]))) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = (p[0] == '0') ? 8 : 10;
    }
    u64 v = 0;
    // A base outside 2 to 36 reads no digits, so the value is 0 and *any stays false.
    if (base >= 2 && base <= 36) {
        for (;; ++p) {
            int c = static_cast<u8>(*p);
            int d;
            if (isdigit(c))
                d = c - '0';
            else if (isalpha(c))
                d = tolower(c) - 'a' + 10;
            else
                break;
            // A digit too large for the base ends the number: "089" with base 0 is octal, gives 0
            // and stops at the '8'.
            if (d >= base)
                break;
            *any = true;
            u64 next = v * static_cast<u64>(base) + static_cast<u64>(d);
            if ((next - static_cast<u64>(d)) / static_cast<u64>(base) != v)
                *overflow = true;
            v = next;
        }
    }
    // Without any digit the end goes back to s itself, not past the blanks and sign, so callers
    // can detect "no number" by end == s.
    if (end)
        *end = const_cast<char *>(*any ? p : s);
    return v;
}

}  // namespace

long long strtoll(const char *s, char **end, int base)
{
    bool neg, ovf, any;
    u64 v = parse_number(s, end, base, &neg, &ovf, &any);
    constexpr u64 max = 0x7FFFFFFFFFFFFFFFull;
    // The negative range reaches one further than the positive, so the allowed magnitude grows by
    // one when neg is set.
    if (ovf || v > max + (neg ? 1 : 0))
        return neg ? static_cast<long long>(-max - 1) : static_cast<long long>(max);
    // Negation is done unsigned, because a magnitude of 2^63 has no positive signed form to
    // negate.
    return neg ? static_cast<long long>(u64{0} - v) : static_cast<long long>(v);
}

unsigned long long strtoull(const char *s, char **end, int base)
{
    bool neg, ovf, any;
    u64 v = parse_number(s, end, base, &neg, &ovf, &any);
    if (ovf)
        return ~0ull;
    // A minus sign wraps modulo 2^64 and is no error: "-1" gives all ones.
    return neg ? u64{0} - v : v;
}

long strtol(const char *s, char **end, int base)
{
    long long v = strtoll(s, end, base);
    // Derived from the width of long. The two clamps matter only where long is narrower than long
    // long.
    constexpr long max = static_cast<long>(~0ul >> 1);
    if (v > max)
        return max;
    if (v < -max - 1)
        return -max - 1;
    return static_cast<long>(v);
}

unsigned long strtoul(const char *s, char **end, int base)
{
    bool neg, ovf, any;
    u64 v = parse_number(s, end, base, &neg, &ovf, &any);
    // The magnitude is checked before negation. Going through strtoull would turn "-1" into a huge
    // value that a 32-bit unsigned long could not hold.
    if (ovf || v > static_cast<u64>(~0ul))
        return ~0ul;
    return static_cast<unsigned long>(neg ? u64{0} - v : v);
}

}  // namespace ldr
