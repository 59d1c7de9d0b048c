// AES-128 decryption.
#include "logs/aes.h"

#include "core/alloc.h"

#include <cstring>

namespace {

// Doubles a in the field: a set top bit shifts out and is folded back as 0x1B, so 0x40 gives 0x80
// and 0x80 gives 0x1B.
uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (0x11B).
uint8_t gfMul(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    // Shift and add, with XOR as the addition: for a = 0x80 and b = 3 the product takes 0x80, then
    // 0x1B, giving 0x9B.
    while (b) {
        if (b & 1)
            product ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return product;
}

uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }
// The zero case is split off because shifting a 32-bit value by 32 is undefined; the first
// decryption table does ask for 0.
uint32_t rotr32(uint32_t x, int n) { return n == 0 ? x : (x >> n) | (x << (32 - n)); }

uint32_t load(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void store(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t subWord(const AesTables& t, uint32_t w)
{
    return static_cast<uint32_t>(t.sbox[w >> 24]) << 24 | static_cast<uint32_t>(t.sbox[(w >> 16) & 0xFF]) << 16 |
           static_cast<uint32_t>(t.sbox[(w >> 8) & 0xFF]) << 8 | t.sbox[w & 0xFF];
}

// InvMixColumns of one column: the S-box undoes the tables' inverse S-box.
uint32_t invMixColumn(const AesTables& t, uint32_t w)
{
    const auto& d = t.decryptTables;
    return d[0][t.sbox[w >> 24]] ^ d[1][t.sbox[(w >> 16) & 0xFF]] ^ d[2][t.sbox[(w >> 8) & 0xFF]] ^
           d[3][t.sbox[w & 0xFF]];
}

} // namespace

void qrmAesGenerateTables(AesTables* out)
{
    // Also zeroes the padding between the 10 round constants and the 32-bit tables, since
    // qrmAesCheckTables compares whole structures with memcmp.
    std::memset(out, 0, sizeof *out);
    // Powers and logarithms of the generator 3.
    uint8_t power[255], logarithm[256] = {};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        power[i] = x;
        logarithm[x] = static_cast<uint8_t>(i);
        x = gfMul(x, 3);
    }
    for (int a = 0; a < 256; ++a) {
        // The inverse of 3^n is 3^(255-n). The remainder handles a = 1, whose logarithm 0 would
        // otherwise index power[255], past the end; 0 has no inverse and maps to itself.
        uint8_t inverse = a == 0 ? 0 : power[(255 - logarithm[a]) % 255];
        // The affine step of the S-box: a = 0 gives 0x63, and a = 1 gives 0x1F ^ 0x63 = 0x7C.
        uint8_t s = static_cast<uint8_t>(inverse ^ rotl8(inverse, 1) ^ rotl8(inverse, 2) ^ rotl8(inverse, 3) ^
                                         rotl8(inverse, 4) ^ 0x63);
        out->sbox[a] = s;
        out->inverseSbox[s] = static_cast<uint8_t>(a);
    }
    uint8_t rc = 1;
    for (uint8_t& r : out->roundConstants) {
        r = rc;
        rc = xtime(rc);
    }
    // Needs the inverse S-box complete from the loop above. Table k is the first one rotated right
    // by k bytes, so it serves the byte in row k of a column.
    for (int a = 0; a < 256; ++a) {
        uint8_t s = out->inverseSbox[a];
        uint32_t column = static_cast<uint32_t>(gfMul(s, 0x0E)) << 24 | static_cast<uint32_t>(gfMul(s, 0x09)) << 16 |
                          static_cast<uint32_t>(gfMul(s, 0x0D)) << 8 | gfMul(s, 0x0B);
        for (int k = 0; k < 4; ++k)
            out->decryptTables[k][a] = rotr32(column, 8 * k);
    }
}

bool qrmAesCheckTables(const AesTables* tables)
{
    AesTables fresh;
    qrmAesGenerateTables(&fresh);
    return std::memcmp(&fresh, tables, sizeof fresh) == 0;
}

AesContext* qrmAesStart()
{
    auto* ctx = static_cast<AesContext*>(qrmAlloc(sizeof(AesContext)));
    if (ctx)
        qrmAesGenerateTables(&ctx->tables);
    return ctx;
}

int qrmAesSetParameters(AesContext* ctx, int keyBits, int blockBits)
{
    if (keyBits != 128 || blockBits != 128)
        return -1;
    ctx->keyBits = keyBits;
    ctx->blockBits = blockBits;
    // Setting parameters drops a loaded key: decryption is refused until qrmAesStartDecryption
    // runs again.
    ctx->keyed = false;
    return 0;
}

int qrmAesStartDecryption(AesContext* ctx, const uint8_t* key)
{
    if (ctx->keyBits != 128 || ctx->blockBits != 128)
        return -1;
    const AesTables& t = ctx->tables;
    uint32_t w[44];
    for (int i = 0; i < 4; ++i)
        w[i] = load(key + 4 * i);
    // Expands the key to 11 round keys of 4 words. At every fourth word the previous one is
    // rotated left by a byte, substituted and mixed with a round constant, from index 0 at i = 4
    // to 9 at i = 40.
    for (int i = 4; i < 44; ++i) {
        uint32_t temp = w[i - 1];
        if (i % 4 == 0)
            temp = subWord(t, (temp << 8) | (temp >> 24)) ^ static_cast<uint32_t>(t.roundConstants[i / 4 - 1]) << 24;
        w[i] = w[i - 4] ^ temp;
    }
    // The rounds in reverse order; the inner ones through InvMixColumns.
    for (int round = 0; round <= 10; ++round)
        for (int c = 0; c < 4; ++c) {
            // Round 0 takes w[40] to w[43] and round 10 takes w[0] to w[3]. Those two stay as they
            // are because InvMixColumns is not part of the opening XOR or the last round.
            uint32_t k = w[4 * (10 - round) + c];
            ctx->decryptionKeys[4 * round + c] = round == 0 || round == 10 ? k : invMixColumn(t, k);
        }
    ctx->keyed = true;
    return 0;
}

// One inner round of the equivalent inverse cipher, from s into d.
#define QRM_AES_ROUND(d, s, r) \
    d##0 = T[0][s##0 >> 24] ^ T[1][(s##3 >> 16) & 0xFF] ^ T[2][(s##2 >> 8) & 0xFF] ^ T[3][s##1 & 0xFF] ^ rk[4 * (r)]; \
    d##1 = \
        T[0][s##1 >> 24] ^ T[1][(s##0 >> 16) & 0xFF] ^ T[2][(s##3 >> 8) & 0xFF] ^ T[3][s##2 & 0xFF] ^ rk[4 * (r) + 1]; \
    d##2 = \
        T[0][s##2 >> 24] ^ T[1][(s##1 >> 16) & 0xFF] ^ T[2][(s##0 >> 8) & 0xFF] ^ T[3][s##3 & 0xFF] ^ rk[4 * (r) + 2]; \
    d##3 = \
        T[0][s##3 >> 24] ^ T[1][(s##2 >> 16) & 0xFF] ^ T[2][(s##1 >> 8) & 0xFF] ^ T[3][s##0 & 0xFF] ^ rk[4 * (r) + 3];

// The last round's column c: InvShiftRows and InvSubBytes, then the first key.
#define QRM_AES_LAST(c, a, b, e, f) \
    (static_cast<uint32_t>(Si[a >> 24]) << 24 ^ static_cast<uint32_t>(Si[(b >> 16) & 0xFF]) << 16 ^ \
     static_cast<uint32_t>(Si[(e >> 8) & 0xFF]) << 8 ^ static_cast<uint32_t>(Si[f & 0xFF]) ^ rk[40 + (c)])

int qrmAesDecrypt(AesContext* ctx, const uint8_t* in, uint8_t* out, size_t blocks, int mode)
{
    if (mode != 0 || !ctx->keyed)
        return -1;
    const auto& T = ctx->tables.decryptTables;
    const uint8_t* Si = ctx->tables.inverseSbox;
    const uint32_t* rk = ctx->decryptionKeys;
    for (size_t b = 0; b < blocks; ++b, in += QRM_AES_BLOCK, out += QRM_AES_BLOCK) {
        // All 16 input bytes of the block are read before its output is written, so out may be the
        // same buffer as in.
        uint32_t s0 = load(in) ^ rk[0], s1 = load(in + 4) ^ rk[1], s2 = load(in + 8) ^ rk[2],
                 s3 = load(in + 12) ^ rk[3];
        uint32_t t0, t1, t2, t3;
        // The rounds alternate between s and t; nine of them, an odd number, leave the state in t
        // for the last round.
        QRM_AES_ROUND(t, s, 1)
        QRM_AES_ROUND(s, t, 2)
        QRM_AES_ROUND(t, s, 3)
        QRM_AES_ROUND(s, t, 4)
        QRM_AES_ROUND(t, s, 5)
        QRM_AES_ROUND(s, t, 6)
        QRM_AES_ROUND(t, s, 7)
        QRM_AES_ROUND(s, t, 8)
        QRM_AES_ROUND(t, s, 9)
        store(out, QRM_AES_LAST(0, t0, t3, t2, t1));
        store(out + 4, QRM_AES_LAST(1, t1, t0, t3, t2));
        store(out + 8, QRM_AES_LAST(2, t2, t1, t0, t3));
        store(out + 12, QRM_AES_LAST(3, t3, t2, t1, t0));
    }
    return 0;
}

#undef QRM_AES_ROUND
#undef QRM_AES_LAST

void qrmAesChangeOrder(AesContext*, uint8_t* data, size_t blocks)
{
    for (size_t b = 0; b < blocks; ++b, data += QRM_AES_BLOCK)
        for (size_t i = 0; i < QRM_AES_BLOCK / 2; ++i) {
            // Byte 0 trades with 15, 1 with 14, up to 7 with 8; going only halfway keeps the swaps
            // from undoing themselves.
            uint8_t keep = data[i];
            data[i] = data[QRM_AES_BLOCK - 1 - i];
            data[QRM_AES_BLOCK - 1 - i] = keep;
        }
}

void qrmAesFinish(AesContext* ctx)
{
    if (ctx) {
        std::memset(ctx->decryptionKeys, 0, sizeof ctx->decryptionKeys);
        qrmFree(ctx);
    }
}
