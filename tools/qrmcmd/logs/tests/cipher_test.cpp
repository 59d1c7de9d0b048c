// The feedback scrambler and the AES-128 decryption component.
#include "logs/aes.h"
#include "logs/scrambler.h"

#include "core/alloc.h"
#include "run_tool.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks the scrambler against its own inverse, a separate Python implementation, and splits
// across calls and alignments; checks AES decryption against a known vector, OpenSSL's encryption
// and damaged tables. Each scrambler run that is compared begins with a fresh QrmScrambler from
// this seed and mask, since a used one has moved on. An AES context takes its parameters, then its
// key, then decrypts; AesPtr finishes it.
constexpr uint32_t SEED = 0x5A17C3E9, MASK = 0x04C11DB7;

std::vector<uint32_t> plainWords()
{
    std::vector<uint32_t> w(20);
    for (uint32_t i = 0; i < 20; ++i)
        w[i] = i * 0x9E3779B9u + 0x1234u;
    return w;
}

TEST(ScramblerTest, RoundTripFirstWordAndDiffusion)
{
    std::vector<uint32_t> plain = plainWords();
    std::vector<uint32_t> scrambled = plain;
    QrmScrambler s{SEED, MASK};
    encrypt(scrambled.data(), scrambled.size(), &s);
    // The state has not been stepped before the first word, so that word is simply XORed with the
    // seed.
    EXPECT_EQ(scrambled[0], plain[0] ^ SEED);
    std::vector<uint32_t> back = scrambled;
    QrmScrambler d{SEED, MASK};
    decrypt(back.data(), back.size(), &d);
    EXPECT_EQ(back, plain);

    // One changed word changes every later one and none before.
    std::vector<uint32_t> changed = plain;
    changed[7] ^= 0x100;
    QrmScrambler c{SEED, MASK};
    encrypt(changed.data(), changed.size(), &c);
    // Word 7 differs because its own plain text does, the later ones because the state was stepped
    // with the changed word.
    for (size_t i = 0; i < plain.size(); ++i)
        EXPECT_EQ(changed[i] == scrambled[i], i < 7) << i;

    // Carried on from call to call: two halves equal one run.
    std::vector<uint32_t> halves = plain;
    QrmScrambler h{SEED, MASK};
    encrypt(halves.data(), 9, &h);
    encrypt(halves.data() + 9, 11, &h);
    EXPECT_EQ(halves, scrambled);
}

TEST(ScramblerTest, EqualsAnIndependentImplementation)
{
    std::vector<uint32_t> words = plainWords();
    QrmScrambler s{SEED, MASK};
    encrypt(words.data(), words.size(), &s);
    std::string ours;
    for (uint32_t w : words) {
        char hex[10];
        // The space goes before every word but the first, to match the script's single line; with
        // 8 digits and the NUL it fills the 10 bytes.
        std::snprintf(hex, sizeof hex, "%s%08x", ours.empty() ? "" : " ", w);
        ours += hex;
    }
    char args[64];
    std::snprintf(args, sizeof args, " 0x%08x 0x%08x", SEED, MASK);
    EXPECT_EQ(runTool("python3 " QRMCMD_LOGS_TEST_DIR "/scrambler_vectors.py" + std::string(args)), ours + "\n");
}

TEST(ScramblerTest, BytesAtAnyAlignmentWithAPartialWord)
{
    std::vector<uint8_t> bytes(23);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    // The spare byte lets the data start at offset 1, off any word boundary; 23 bytes make five
    // words and a 3-byte tail.
    std::vector<uint8_t> work(bytes.size() + 1);
    std::memcpy(work.data() + 1, bytes.data(), bytes.size());
    QrmScrambler s{SEED, MASK}, d{SEED, MASK};
    qrmScrambleBytes(work.data() + 1, bytes.size(), &s);
    EXPECT_NE(std::memcmp(work.data() + 1, bytes.data(), bytes.size()), 0);
    qrmDescrambleBytes(work.data() + 1, bytes.size(), &d);
    EXPECT_EQ(std::memcmp(work.data() + 1, bytes.data(), bytes.size()), 0);
}

std::vector<uint8_t> hex(const char* text)
{
    std::vector<uint8_t> out;
    // Takes two digits at a time and drops an odd last one.
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        unsigned v;
        std::sscanf(text + i, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

struct AesDeleter {
    void operator()(AesContext* c) const { qrmAesFinish(c); }
};
using AesPtr = std::unique_ptr<AesContext, AesDeleter>;

// Returns a context ready to decrypt: the key and block sizes are set before the key is given.
AesPtr keyed(const uint8_t* key)
{
    AesPtr ctx(qrmAesStart());
    EXPECT_EQ(qrmAesSetParameters(ctx.get(), 128, 128), 0);
    EXPECT_EQ(qrmAesStartDecryption(ctx.get(), key), 0);
    return ctx;
}

TEST(AesTest, Fips197AppendixC1)
{
    std::vector<uint8_t> key = hex("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> cipher = hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    AesPtr ctx = keyed(key.data());
    uint8_t plain[16];
    ASSERT_EQ(qrmAesDecrypt(ctx.get(), cipher.data(), plain, 1, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(plain, plain + 16), hex("00112233445566778899aabbccddeeff"));
    // In place, and only mode 0.
    ASSERT_EQ(qrmAesDecrypt(ctx.get(), cipher.data(), cipher.data(), 1, 0), 0);
    EXPECT_EQ(cipher, hex("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(qrmAesDecrypt(ctx.get(), plain, plain, 1, 1), -1);
    EXPECT_EQ(qrmAesSetParameters(ctx.get(), 256, 128), -1);
}

TEST(AesTest, DecryptsWhatOpenSslEncrypted)
{
    // A fixed seed gives the same keys and texts on every run, so a failing round can be repeated.
    std::mt19937 random(20261227);
    EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
    ASSERT_NE(evp, nullptr);
    for (int round = 0; round < 1000; ++round) {
        uint8_t key[16], plain[32], sealed[32], opened[32];
        for (uint8_t& b : key)
            b = static_cast<uint8_t>(random());
        for (uint8_t& b : plain)
            b = static_cast<uint8_t>(random());
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(evp, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
        // Without this, OpenSSL would hold back a padding block. Two whole blocks now give exactly
        // the 32 bytes that sealed has room for.
        EVP_CIPHER_CTX_set_padding(evp, 0);
        ASSERT_EQ(EVP_EncryptUpdate(evp, sealed, &n, plain, sizeof plain), 1);
        AesPtr ctx = keyed(key);
        ASSERT_EQ(qrmAesDecrypt(ctx.get(), sealed, opened, 2, 0), 0);
        ASSERT_EQ(std::memcmp(opened, plain, sizeof plain), 0) << round;
    }
    EVP_CIPHER_CTX_free(evp);
}

TEST(AesTest, TableCheckChangeOrderAndAllocationFailure)
{
    AesPtr ctx(qrmAesStart());
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(qrmAesCheckTables(&ctx->tables));
    EXPECT_EQ(ctx->tables.sbox[0x53], 0xED);
    EXPECT_EQ(ctx->tables.inverseSbox[0xED], 0x53);
    // Flips one bit in each of three different tables, expects the check to notice, and flips it
    // back so that the next round has only its own damage.
    for (uint8_t* byte : {&ctx->tables.sbox[17], &ctx->tables.roundConstants[9],
                          reinterpret_cast<uint8_t*>(&ctx->tables.decryptTables[3][200])}) {
        *byte ^= 1;
        EXPECT_FALSE(qrmAesCheckTables(&ctx->tables));
        *byte ^= 1;
    }

    uint8_t data[32];
    for (int i = 0; i < 32; ++i)
        data[i] = static_cast<uint8_t>(i);
    // Reverses the bytes within each 16-byte block and not across the two: byte 0 becomes 15,
    // while byte 16 becomes 31.
    qrmAesChangeOrder(ctx.get(), data, 2);
    EXPECT_EQ(data[0], 15);
    EXPECT_EQ(data[15], 0);
    EXPECT_EQ(data[16], 31);
    EXPECT_EQ(data[31], 16);

    qrmAllocFailNth(1);
    EXPECT_EQ(qrmAesStart(), nullptr);
    // Ends the forced allocation failure before other tests allocate.
    qrmAllocFailNth(0);
}

} // namespace
