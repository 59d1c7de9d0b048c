// AES-128 decryption (128-bit blocks, 128-bit key): the tables are generated
// from GF(2^8) arithmetic at start, the key schedule is the standard
// expansion turned into that of the equivalent inverse cipher.
#pragma once

#include <cstddef>
#include <cstdint>

struct AesTables {
    uint8_t sbox[256];
    uint8_t inverseSbox[256];
    uint8_t roundConstants[10];
    uint32_t decryptTables[4][256]; // InvSubBytes with InvMixColumns, one per byte position
};

struct AesContext {
    AesTables tables;
    int keyBits, blockBits; // 128 and 128, the only ones supported
    uint32_t decryptionKeys[44];
    bool keyed;
};

inline constexpr size_t QRM_AES_BLOCK = 16;

// nullptr when memory is short.
AesContext* qrmAesStart();
// 0, or -1 for sizes other than 128.
int qrmAesSetParameters(AesContext* ctx, int keyBits, int blockBits);
// 0, or -1 before valid parameters.
int qrmAesStartDecryption(AesContext* ctx, const uint8_t* key);
// Mode 0: each block on its own. 0, or -1 for another mode or without a key.
int qrmAesDecrypt(AesContext* ctx, const uint8_t* in, uint8_t* out, size_t blocks, int mode);
// Reverses the 16 bytes of each block in place.
void qrmAesChangeOrder(AesContext* ctx, uint8_t* data, size_t blocks);
void qrmAesFinish(AesContext* ctx);

// The generator, and the check of existing tables against it: true when equal.
void qrmAesGenerateTables(AesTables* out);
bool qrmAesCheckTables(const AesTables* tables);
