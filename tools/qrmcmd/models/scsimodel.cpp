// The SCSI drive model's maintenance commands: the configuration image on
// buffer 0xD0 (READ/WRITE BUFFER), DOZODIZIR, the microcode download (WRITE
// BUFFER mode 7), MODE SELECT(6) and FORMAT UNIT, with their population keys
// and state.
#include "models/sgmodel.h"

#include "models/modelbytes.h"

#include <algorithm>
#include <cstring>
#include <sstream>

using namespace model;

namespace {

// Carries out the commands that change a SCSI drive's identity, size, format and firmware. The
// centre is a 512-byte configuration image: configImage() builds it from the fields when first
// needed, and applyImage() takes the fields back out after a write or a state load. maintenance()
// picks the command by opcode and hands those it does not know to pages(). Population keys reach
// the image as presets, which are read only while it is built, so they must be set before that.
constexpr size_t IMAGE_SIZE = 512;
// Byte offsets of little-endian 32-bit numbers in the image.
constexpr size_t USER_BLOCKS = 116, FIRMWARE_TYPE = 120, HOST_BLOCKS = 124;

struct ImageField {
    const char* key;
    size_t at;
};
constexpr ImageField imageFields[] = {
    {"config.user_blocks", USER_BLOCKS},
    {"config.firmware_type", FIRMWARE_TYPE},
    {"config.host_blocks", HOST_BLOCKS},
    {"config.host512", 236},
    {"config.host520", 240},
    {"config.host524", 244},
    {"config.host528", 248},
};

// Reads a big-endian CDB or parameter field of up to four bytes: 00 02 00 gives 512.
uint32_t be(const uint8_t* p, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

// Padding blanks stay in the result. The vector must reach at + width.
std::string text(const std::vector<uint8_t>& v, size_t at, size_t width)
{
    return std::string(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + width));
}

} // namespace

// Any size but 512 counts as not built. Once built, the image is returned as it is, so later
// changes to the fields do not reach it by themselves.
std::vector<uint8_t>& ScsiDriveModel::configImage()
{
    if (image.size() != IMAGE_SIZE) {
        image.assign(IMAGE_SIZE, 0);
        putText(image, 24, 8, vendor);
        putText(image, 32, 16, product);
        putText(image, 48, 16, serial);
        // The node name a..h in image byte order d c b a h g f e.
        for (int i = 0; i < 8; ++i) {
            // For 0x5000C50012345678 the bytes from 16 on are 00 C5 00 50 78 56 34 12.
            uint8_t byte = static_cast<uint8_t>(naa >> (8 * (7 - i)));
            image[16 + (i < 4 ? 3 - i : 11 - i)] = byte;
        }
        // Two further names start as copies of the node name; their first bytes are then set to
        // the node's first byte plus 10 and plus 11, wrapping at 256. The copies have to come
        // first or they would undo this.
        for (size_t at : {0, 8})
            std::copy(image.begin() + 16, image.begin() + 24, image.begin() + static_cast<long>(at));
        image[0] = static_cast<uint8_t>(image[16] + 10);
        image[8] = static_cast<uint8_t>(image[16] + 11);
        // Presets go in last, so they win over anything built above.
        for (auto [at, value] : imagePresets)
            putLe(image, at, 4, value);
    }
    return image;
}

bool ScsiDriveModel::refuses(const char* command) const
{
    return std::find(refusedCommands.begin(), refusedCommands.end(), command) != refusedCommands.end();
}

// Needs a full 512-byte image. It undoes the byte order of configImage() for the name.
void ScsiDriveModel::applyImage()
{
    vendor = text(image, 24, 8);
    product = text(image, 32, 16);
    serial = text(image, 48, 16);
    uint64_t name = 0;
    for (int i = 0; i < 8; ++i)
        name = name << 8 | image[16 + (i < 4 ? 3 - i : 11 - i)];
    naa = name;
    uint64_t hostBlocks = getLe(image, HOST_BLOCKS, 4);
    // Zero or all ones gives no usable size and leaves the capacity alone; 1000 host blocks make
    // 999 the last LBA.
    if (hostBlocks != 0 && hostBlocks != 0xFFFFFFFFu)
        lastLba = hostBlocks - 1;
}

ModelReply ScsiDriveModel::maintenance(const uint8_t* cdb, uint8_t* data, uint32_t length)
{
    auto refused = [&] { return checkCondition(0x05, 0x24, 0x00); };
    switch (cdb[0]) {
    case 0x3C: // READ BUFFER, data mode, buffer 0xD0
        if (refuses("readbuffer") || (cdb[1] & 0x1F) != 0x02 || cdb[2] != 0xD0)
            return refused();
        return reply(configImage(), data, length, be(cdb + 6, 3));
    case 0x3B: { // WRITE BUFFER
        uint8_t mode = cdb[1] & 0x1F;
        // The CDB's length cannot reach past the buffer the caller gave.
        uint32_t n = std::min(be(cdb + 6, 3), length);
        if (mode == 0x05 && cdb[2] == 0xD0) {
            // The image is written whole or not at all.
            if (refuses("writebuffer") || n != IMAGE_SIZE || !data)
                return refused();
            image.assign(data, data + IMAGE_SIZE);
            applyImage();
            // Each change that keeps the drive busy reloads this count from the "busy_after" key.
            busyTurs = busyTursAfter;
            return {};
        }
        if (mode == 0x07) {
            if (refuses("microcode"))
                return refused();
            uint32_t offset = be(cdb + 2, 4);
            // Compared before the buffer grows: a piece must start where the data so far ends,
            // 4096 after a first piece of 4096. One gap or overlap makes the flag false for good,
            // but the piece is still stored.
            microcodeContiguous = microcodeContiguous && offset == microcode.size();
            // Bytes skipped by a gap are zero.
            if (microcode.size() < offset + n)
                microcode.resize(offset + n);
            if (data)
                std::memcpy(microcode.data() + offset, data, n);
            microcodeControl = cdb[9];
            busyTurs = busyTursAfter;
            microcodeAttention = true;
            return {};
        }
        return refused();
    }
    case 0x21: { // DOZODIZIR: a size resizes, none sanitizes
        // CDB bytes 6 to 8 must equal the three bytes of "dozodizir_auth". While that key is unset
        // the list is empty and the command is refused.
        if (refuses("dozodizir") || dozodizirAuth.size() != 3 ||
            !std::equal(dozodizirAuth.begin(), dozodizirAuth.end(), cdb + 6))
            return refused();
        uint32_t nandBlocks = be(cdb + 3, 3);
        // Through configImage(), not the field, so that the sizes exist even if nobody has read
        // the image yet.
        std::vector<uint8_t>& img = configImage();
        if (nandBlocks != 0) {
            uint64_t user = getLe(img, USER_BLOCKS, 4), host = getLe(img, HOST_BLOCKS, 4);
            // The ratio survives the resize: 8000 host to 1000 user blocks is 8, so 500 makes 4000
            // host blocks and last LBA 3999. Unusable counts give a ratio of 1.
            uint64_t perNand = user != 0 && user != 0xFFFFFFFFu && host >= user ? host / user : 1;
            putLe(img, USER_BLOCKS, 4, nandBlocks);
            putLe(img, HOST_BLOCKS, 4, nandBlocks * perNand);
            lastLba = nandBlocks * perNand - 1;
        } else {
            sanitized = cdb[2];
        }
        busyTurs = busyTursAfter;
        return {};
    }
    case 0x15: { // MODE SELECT(6): recorded; a block descriptor sets the block length
        if (refuses("modeselect"))
            return refused();
        uint32_t n = std::min<uint32_t>(cdb[4], length);
        modeSelectFlags = cdb[1];
        modeSelected.assign(data, data + (data ? n : 0));
        // Pages follow the 4-byte header and the block descriptors, whose length is in byte 3: a
        // length of 8 puts the first page at 12.
        size_t at = n >= 4 ? 4u + modeSelected[3] : n;
        // This pass only checks, so a refused page leaves the block length and the stored pages
        // unchanged.
        for (size_t p = at; p + 1 < n; p += 2u + modeSelected[p + 1])
            if (std::find(selectRefused.begin(), selectRefused.end(), modeSelected[p] & 0x3F) != selectRefused.end())
                return checkCondition(0x05, 0x26, 0x00);
        // The block length is in bytes 5 to 7 of the first descriptor, which are bytes 9 to 11 of
        // the list.
        if (n >= 12 && modeSelected[3] >= 8)
            blockLength = be(modeSelected.data() + 9, 3);
        for (size_t p = at; p + 1 < n; p += 2u + modeSelected[p + 1]) {
            // A page cut off by the end of the list is stored as far as it goes.
            size_t end = std::min<size_t>(n, p + 2u + modeSelected[p + 1]);
            // Stored without its two header bytes, which MODE SENSE adds again; the mask drops the
            // two flag bits above the page code.
            mode6[modeSelected[p] & 0x3F].assign(modeSelected.begin() + static_cast<long>(p + 2),
                                                 modeSelected.begin() + static_cast<long>(end));
        }
        return {};
    }
    case 0x04: // FORMAT UNIT: FMTPINFO gives PROT_EN and P_TYPE
        if (refuses("format"))
            return refused();
        formatList.assign(data, data + (data ? std::min<uint32_t>(length, 4) : 0));
        // The result has PROT_EN in bit 0 and P_TYPE above it: 0x01 is type 1, 0x03 type 2 and
        // 0x05 type 3. Types 2 and 3 share 0xC0 and are told apart by the low three bits of the
        // parameter list.
        switch (cdb[1] & 0xC0) {
        case 0x80:
            protection = 0x01;
            break;
        case 0xC0:
            protection = data && length > 0 && (data[0] & 0x07) == 1 ? 0x05 : 0x03;
            break;
        default:
            protection = 0;
        }
        busyTurs = busyTursAfter;
        return {};
    default:
        return pages(cdb, data, length);
    }
}

void ScsiDriveModel::saveMaintenanceState(std::vector<std::pair<std::string, std::string>>* words) const
{
    // Goes before last_lba: loading an image may set the last LBA from its host blocks, and the
    // saved value must then win. An image not yet built is saved as an empty text.
    words->emplace_back("image", hexText(image));
    words->emplace_back("last_lba", std::to_string(lastLba));
    words->emplace_back("block_length", std::to_string(blockLength));
    words->emplace_back("protection", std::to_string(protection));
    words->emplace_back("microcode_attention", microcodeAttention ? "1" : "0");
    // Pages and counters are written under their population keys, so loading them goes through
    // setPageKey().
    for (const auto& [code, page] : mode6)
        words->emplace_back("mode6." + hexText({code}), hexText(page));
    for (const auto& [selector, counters] : log37)
        for (auto [offset, value] : counters)
            words->emplace_back("log37." + std::to_string(selector) + "." + std::to_string(offset),
                                std::to_string(value));
    words->emplace_back("total_erase_count", std::to_string(totalEraseCount));
}

bool ScsiDriveModel::loadMaintenanceState(const std::string& key, const std::string& value)
{
    if (key == "image") {
        image = hexBytes(value);
        // An empty image leaves the fields alone and is built on the next use.
        if (image.size() == IMAGE_SIZE)
            applyImage();
    } else if (key == "last_lba") {
        lastLba = number(value);
    } else if (key == "block_length") {
        blockLength = static_cast<uint32_t>(number(value));
    } else if (key == "protection") {
        protection = static_cast<uint8_t>(number(value));
    } else if (key == "microcode_attention") {
        microcodeAttention = value == "1";
    } else if (key == "total_erase_count") {
        totalEraseCount = number(value);
    } else if (setPageKey(key, value)) {
    } else {
        // The key is not one of these; the caller may try elsewhere.
        return false;
    }
    return true;
}

// Tries the image presets, then the page keys, then its own. Text that is not a number throws from
// number() to the caller.
bool ScsiDriveModel::setMaintenanceKey(const std::string& key, const std::string& value)
{
    for (const ImageField& f : imageFields)
        if (key == f.key) {
            imagePresets[f.at] = static_cast<uint32_t>(number(value));
            return true;
        }
    if (setPageKey(key, value))
        return true;
    if (key == "dozodizir_auth")
        dozodizirAuth = hexBytes(value);
    else if (key == "busy_after")
        busyTursAfter = static_cast<int>(number(value));
    else if (key == "refuse") {
        std::istringstream words(value);
        for (std::string w; words >> w;)
            refusedCommands.push_back(w);
    } else
        return false;
    return true;
}
