// 64-bit division on 32-bit operations only: the i386 image exports these under the
// names the compiler calls; the host build tests the same code under div_* names.
#include "stand/stand.h"

namespace ldr {

u64 div_udivmoddi4(u64 a, u64 b, u64 *rem)
{
    if (b == 0) {
        // Division by zero has no answer; give all ones rather than trap the loader.
        if (rem)
            *rem = a;
        return ~u64{0};
    }
    u64 q = 0;
    if (b <= a) {
        // Align the divisor's top bit with the dividend's, then subtract and shift.
        int shift = __builtin_clzll(b) - __builtin_clzll(a);
        b <<= shift;
        for (int i = 0; i <= shift; ++i) {
            q <<= 1;
            if (a >= b) {
                a -= b;
                q |= 1;
            }
            b >>= 1;
        }
    }
    if (rem)
        *rem = a;
    return q;
}

u64 div_udivdi3(u64 a, u64 b) { return div_udivmoddi4(a, b, nullptr); }

u64 div_umoddi3(u64 a, u64 b)
{
    u64 r;
    div_udivmoddi4(a, b, &r);
    return r;
}

s64 div_divdi3(s64 a, s64 b)
{
    bool neg = (a < 0) != (b < 0);
    u64 ua = a < 0 ? u64{0} - static_cast<u64>(a) : static_cast<u64>(a);
    u64 ub = b < 0 ? u64{0} - static_cast<u64>(b) : static_cast<u64>(b);
    u64 q = div_udivmoddi4(ua, ub, nullptr);
    return static_cast<s64>(neg ? u64{0} - q : q);
}

s64 div_moddi3(s64 a, s64 b)
{
    u64 ua = a < 0 ? u64{0} - static_cast<u64>(a) : static_cast<u64>(a);
    u64 ub = b < 0 ? u64{0} - static_cast<u64>(b) : static_cast<u64>(b);
    u64 r;
    div_udivmoddi4(ua, ub, &r);
    return static_cast<s64>(a < 0 ? u64{0} - r : r);
}

}  // namespace ldr

#if defined(LDR_FREESTANDING)
// The compiler's own entry points, and the memory routines it may call by itself.
extern "C" {
unsigned long long __udivmoddi4(unsigned long long a, unsigned long long b, unsigned long long *rem)
{
    return ldr::div_udivmoddi4(a, b, rem);
}
unsigned long long __udivdi3(unsigned long long a, unsigned long long b) { return ldr::div_udivdi3(a, b); }
unsigned long long __umoddi3(unsigned long long a, unsigned long long b) { return ldr::div_umoddi3(a, b); }
long long __divdi3(long long a, long long b) { return ldr::div_divdi3(a, b); }
long long __moddi3(long long a, long long b) { return ldr::div_moddi3(a, b); }

void *memcpy(void *d, const void *s, size_t n) { return ldr::memcpy(d, s, n); }
void *memmove(void *d, const void *s, size_t n) { return ldr::memmove(d, s, n); }
void *memset(void *d, int c, size_t n) { return ldr::memset(d, c, n); }
int memcmp(const void *a, const void *b, size_t n) { return ldr::memcmp(a, b, n); }
}
#endif
