// The feedback scrambler.
#include "logs/scrambler.h"

#include "settings/settings.h"

#include <cstring>

namespace {

// Scrambles each word by XOR with a running state, then steps that state with the 32 bits of the
// plain word, top bit first. The two directions differ only in where the plain word comes from:
// encrypt saves it before overwriting, decrypt recovers it first. The byte forms pass single words
// through the same pair.
void advance(uint32_t plain, QrmScrambler* s)
{
    for (int i = 0; i < 32; ++i) {
        uint32_t bit = ((plain ^ s->state) >> 31) & 1u;
        if (bit)
            s->state ^= s->mask;
        s->state = (s->state << 1) | bit;
        plain <<= 1;
    }
}

template <bool Scramble>
void overBytes(uint8_t* data, size_t length, QrmScrambler* s)
{
    // Only the last call on a stream may have a length that is not a multiple of four. In a short
    // tail the scrambler feeds zero padding to the state, the descrambler feeds state bytes, so
    // their states differ afterwards.
    for (size_t at = 0; at < length; at += 4) {
        size_t n = length - at < 4 ? length - at : 4;
        uint32_t word = 0;
        std::memcpy(&word, data + at, n);
        if constexpr (Scramble)
            encrypt(&word, 1, s);
        else
            decrypt(&word, 1, s);
        std::memcpy(data + at, &word, n);
    }
}

} // namespace

void encrypt(uint32_t* words, size_t count, QrmScrambler* scrambler)
{
    for (size_t i = 0; i < count; ++i) {
        uint32_t plain = words[i];
        words[i] = plain ^ scrambler->state;
        advance(plain, scrambler);
    }
}

void decrypt(uint32_t* words, size_t count, QrmScrambler* scrambler)
{
    for (size_t i = 0; i < count; ++i) {
        uint32_t plain = words[i] ^ scrambler->state;
        words[i] = plain;
        advance(plain, scrambler);
    }
}

void qrmScrambleBytes(uint8_t* data, size_t length, QrmScrambler* scrambler)
{
    overBytes<true>(data, length, scrambler);
}

void qrmDescrambleBytes(uint8_t* data, size_t length, QrmScrambler* scrambler)
{
    overBytes<false>(data, length, scrambler);
}

bool qrmScramblerFromSettings(QrmScrambler* out)
{
    const QrmSettingValue* seed = qrmSettingRequire(QRM_SETTING_SCRAMBLER_SEED);
    const QrmSettingValue* mask = qrmSettingRequire(QRM_SETTING_SCRAMBLER_MASK);
    if (!seed || !mask)
        return false;
    out->state = seed->number;
    out->mask = mask->number;
    return true;
}
