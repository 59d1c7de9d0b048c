// MD5 as RFC 1321 defines it.
#include "common/md5.h"

#include "stand/stand.h"

namespace ldr {

namespace {

// Hashes a byte stream in 64-byte blocks. The context must pass through md5_init, then md5_update
// as often as needed, then md5_final. The running length does double duty: its low six bits tell
// how many bytes wait in the block buffer, and its full value goes into the final padding.
constexpr u32 K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr u8 S[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

// n must be 1 to 31, since a shift by 32 is undefined; the S table stays within 4 to 23.
constexpr u32 rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

void transform(u32 st[4], const u8 *p)
{
    u32 x[16];
    // Assembling bytes by hand makes the result independent of host byte order and of p's
    // alignment: 01 02 03 04 becomes 0x04030201. Widening first keeps the shift by 24 unsigned.
    for (int i = 0; i < 16; ++i)
        x[i] = u32{p[i * 4]} | u32{p[i * 4 + 1]} << 8 | u32{p[i * 4 + 2]} << 16 | u32{p[i * 4 + 3]} << 24;
    u32 a = st[0], b = st[1], c = st[2], d = st[3];
    for (int i = 0; i < 64; ++i) {
        u32 f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The mask wraps the word index: step 16 reads word 81 & 15 = 1, step 17 reads word 6.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // The order matters: c must take the old b, and the sum must use the old a, before either
        // is overwritten.
        u32 t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + K[i] + x[g], S[i]);
        a = t;
    }
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
}

}  // namespace

void md5_init(md5_ctx *c)
{
    c->state[0] = 0x67452301;
    c->state[1] = 0xefcdab89;
    c->state[2] = 0x98badcfe;
    c->state[3] = 0x10325476;
    c->length = 0;
}

void md5_update(md5_ctx *c, const void *data, usize len)
{
    const auto *p = static_cast<const u8 *>(data);
    // Must be read before the length grows, or it would no longer describe the buffer.
    usize have = static_cast<usize>(c->length & 63);
    c->length += len;
    if (have) {
        usize take = 64 - have < len ? 64 - have : len;
        memcpy(c->block + have, p, take);
        p += take;
        len -= take;
        // Still short of a block: 10 waiting bytes plus 20 new ones just leave 30 buffered.
        if (have + take < 64)
            return;
        transform(c->state, c->block);
    }
    for (; len >= 64; p += 64, len -= 64)
        transform(c->state, p);
    // The buffer is empty by now, so the tail goes to its start.
    if (len)
        memcpy(c->block, p, len);
}

void md5_final(md5_ctx *c, u8 digest[16])
{
    // Saved first, because the padding below also adds to the length.
    u64 bits = c->length * 8;
    static const u8 pad[64] = {0x80};
    usize have = static_cast<usize>(c->length & 63);
    // Fills up to byte 56 of a block, leaving 8 for the length. With 3 bytes waiting it adds 53;
    // with 60 it adds 60 and spills into another block. The count runs from 1 to 64, so the 0x80
    // always goes in and pad is never overrun.
    md5_update(c, pad, have < 56 ? 56 - have : 120 - have);
    u8 len_le[8];
    for (int i = 0; i < 8; ++i)
        len_le[i] = static_cast<u8>(bits >> (8 * i));
    md5_update(c, len_le, 8);
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<u8>(c->state[i / 4] >> (8 * (i % 4)));
}

}  // namespace ldr
