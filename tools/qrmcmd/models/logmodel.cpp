// The drive models' logs: the SCSI LOGGER area and the SATA log sectors.
// The scrambler and the sector encryption are the kit's own (OpenSSL for
// AES), independent of the program's readers.
#include "models/sgmodel.h"

#include "models/modelbytes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

using namespace model;

namespace {

constexpr size_t PIECE = 65536;

// Looks only at bits 12 to 15 of the type: 0x2105 masks to 0x2000 and is not current, while 0x4105
// would be.
bool currentDrive(uint64_t firmwareType)
{
    switch (firmwareType & 0xF000) {
    case 0x4000:
    case 0x6000:
    case 0x8000:
    case 0x9000:
    case 0xA000:
    case 0xB000:
    case 0xC000:
        return true;
    default:
        return false;
    }
}

// The feedback scrambler, word by word from the seed over one piece.
void scramblePiece(uint8_t* p, size_t length, uint32_t seed, uint32_t mask)
{
    // The state runs on through the data of each word, so a word can only be recovered by working
    // from the start of its piece. One to three bytes left over at the end would stay as they are.
    uint32_t state = seed;
    for (size_t at = 0; at + 4 <= length; at += 4) {
        uint32_t w;
        std::memcpy(&w, p + at, 4);
        uint32_t out = w ^ state;
        for (int i = 0; i < 32; ++i) {
            // Each step takes the top bit of data and state combined. When it is set, the mask is
            // mixed in before the shift and a 1 enters at the bottom.
            bool top = ((w ^ state) & 0x80000000u) != 0;
            state = ((top ? state ^ mask : state) << 1) | (top ? 1u : 0u);
            w <<= 1;
        }
        std::memcpy(p + at, &out, 4);
    }
}

std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end is kept. Before a character without a meaning of its own it
        // is dropped, so a doubled backslash gives one.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == '0' ? '\0' : c;
    }
    return out;
}

void reverseBlocks(uint8_t* p, size_t length)
{
    for (size_t at = 0; at + 16 <= length; at += 16)
        std::reverse(p + at, p + at + 16);
}

} // namespace

// Builds the whole area as the drive would return it and keeps it until an input changes.
const std::vector<uint8_t>& ScsiDriveModel::logArea() const
{
    auto it = db.find("firmware_type");
    bool current = it != db.end() && currentDrive(it->second);
    // Every value that shapes the area has to be part of this string; one left out would let a
    // stale area be served.
    std::string madeFrom = logText + '|' + std::to_string(logPosition) + '|' + std::to_string(logMagic) + '|' +
                           std::to_string(logScrambled) + '|' + std::to_string(logSeed) + '|' +
                           std::to_string(logMask) + '|' + std::to_string(current);
    if (!logArea_.empty() && madeFrom == logAreaMadeFrom_)
        return logArea_;
    size_t header = current ? 64 : 8, area = current ? 1048576 : PIECE;
    std::vector<uint8_t> v(area, 0);
    if (current) {
        v[1] = logScrambled ? 1 : 0;
        putBe(v, 4, 4, logPosition);
        putBe(v, 8, 4, logMagic);
    } else {
        putBe(v, 0, 4, logPosition);
        putBe(v, 4, 4, logMagic);
    }
    size_t ring = area - header;
    // The text wraps at the end of the ring and is cut at its size. With a ring of 1048512 and
    // position 1048500, twelve bytes fit at the end and the thirteenth lands right behind the
    // header.
    for (size_t i = 0; i < logText.size() && i < ring; ++i)
        v[header + (logPosition + i) % ring] = static_cast<uint8_t>(logText[i]);
    if (current && logScrambled)
        for (size_t at = 0; at < area; at += PIECE) {
            // The header stays plain, since a reader needs its flag and position before it can
            // descramble. The first piece is therefore 65472 bytes and the others 65536, each
            // starting again from the seed.
            size_t from = at == 0 ? header : at;
            scramblePiece(v.data() + from, at + PIECE - from, logSeed, logMask);
        }
    logArea_ = std::move(v);
    logAreaMadeFrom_ = madeFrom;
    return logArea_;
}

// Returns false for a key that is not a log setting. Only the value "1" turns scrambling on.
bool ScsiDriveModel::setLogKey(const std::string& key, const std::string& value)
{
    if (key == "log.text")
        logText = unescape(value);
    else if (key == "log.position")
        logPosition = static_cast<uint32_t>(number(value));
    else if (key == "log.magic")
        logMagic = static_cast<uint32_t>(number(value));
    else if (key == "log.scrambled")
        logScrambled = value == "1";
    else if (key == "log.seed")
        logSeed = static_cast<uint32_t>(number(value));
    else if (key == "log.mask")
        logMask = static_cast<uint32_t>(number(value));
    else
        return false;
    return true;
}

const std::vector<uint8_t>& SatDriveModel::logSectors() const
{
    std::string madeFrom = logText + '|' + hexText(logKey);
    if (!logSectors_.empty() && madeFrom == logSectorsMadeFrom_)
        return logSectors_;
    // Bytes behind the text stay 0xFF, and text beyond 1 MiB is cut.
    std::vector<uint8_t> plain(1048576, 0xFF);
    std::memcpy(plain.data(), logText.data(), std::min(logText.size(), plain.size()));
    // The bytes of each 16-byte block are reversed both before and after encryption, so a reader
    // has to do the same around its decryption.
    reverseBlocks(plain.data(), plain.size());
    std::vector<uint8_t> key = logKey;
    // AES-128 reads exactly 16 key bytes, so a shorter key is filled with zeros.
    key.resize(16, 0);
    std::vector<uint8_t> sealed(plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // ECB treats each block alone, so any 512-byte sector can be decrypted without its neighbours.
    // Padding is off because the size is already a multiple of 16.
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1;
    // Freed before the check so that the throw does not leak it; a null context is accepted.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("log sector encryption failed");
    reverseBlocks(sealed.data(), sealed.size());
    logSectors_ = std::move(sealed);
    logSectorsMadeFrom_ = madeFrom;
    return logSectors_;
}
