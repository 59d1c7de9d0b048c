// The 32-bit feedback scrambler of capture files and scrambled drive logs.
// The state follows the plain words alone, so decrypt inverts encrypt from
// the same starting state; both carry the state on from call to call.
#pragma once

#include <cstddef>
#include <cstdint>

struct QrmScrambler {
    uint32_t state;
    uint32_t mask; // the feedback mask
};

void encrypt(uint32_t* words, size_t count, QrmScrambler* scrambler);
void decrypt(uint32_t* words, size_t count, QrmScrambler* scrambler);

// The same over bytes at any alignment, as host-order words; a last partial
// word is scrambled as if zero-padded and only its bytes are written back.
void qrmScrambleBytes(uint8_t* data, size_t length, QrmScrambler* scrambler);
void qrmDescrambleBytes(uint8_t* data, size_t length, QrmScrambler* scrambler);

// The seed and mask settings; false (each missing name logged and recorded)
// when either is not set.
bool qrmScramblerFromSettings(QrmScrambler* out);
