// The SATA drive model behind a SAT layer: INQUIRY and VPD pages as the SAT
// layer answers them, and the ATA commands that reach the drive.
#include "models/sgmodel.h"

#include "models/modelbytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

using namespace model;

// Plays a SATA drive as a SCSI host sees it through a SAT layer. INQUIRY and VPD answers start
// from the SCSI base model and differ where ATA does, while ATA PASS-THROUGH CDBs reach other(),
// which unpacks them into registers and picks an answer by command and feature. Identify, SMART
// and configuration sectors are built from the fields at each read, so a resize or an identity
// write shows in the next one. Some writes also start a countdown that makes the following
// IDENTIFYs abort. setKey() populates the model; saveState() and loadState() carry fields as key
// and value texts.
SatDriveModel::SatDriveModel()
{
    vendor = "ATA";
    vpdPages = {0x00, 0x80, 0x83, 0x89, 0xB0, 0xB1, 0xB2};
}

// Overwrites the base answer's texts in place. putText() pads with blanks and cuts at the width,
// so an eight-character firmware shows its first four characters here but all eight in the
// identify data.
std::vector<uint8_t> SatDriveModel::standardInquiry() const
{
    std::vector<uint8_t> v = ScsiDriveModel::standardInquiry();
    putText(v, 8, 8, "ATA");
    putText(v, 16, 16, model.substr(0, std::min<size_t>(16, model.size())));
    putText(v, 32, 4, firmware);
    return v;
}

bool SatDriveModel::vpdPage(uint8_t page, std::vector<uint8_t>* out) const
{
    // The ATA information page is built here; any other page is the base model's answer.
    if (page != 0x89)
        return ScsiDriveModel::vpdPage(page, out);
    // 56 bytes of SAT layer fields and the 512 identify bytes make 568; the copy below fills the
    // rest exactly. With the page header the answer is 572 bytes.
    std::vector<uint8_t> payload(568, 0);
    if (personality == Personality::Hba) {
        putText(payload, 4, 8, "LSI");
        putText(payload, 12, 16, "LSI SATL");
    } else {
        putText(payload, 4, 8, "linux");
        putText(payload, 12, 16, "libata");
    }
    std::vector<uint8_t> id = identifyData();
    std::copy(id.begin(), id.end(), payload.begin() + 56);
    *out = vpdHeader(peripheral, 0x89, payload);
    return true;
}

namespace {

// The fields of the vendor words 129-139: byte offset and width, big-endian.
struct VendorWord {
    // Also the population key that setKey() accepts for this field.
    const char* key;
    // Counted in bytes, not words: word 129 starts at byte 258. putBe() stores the value high byte
    // first, unlike the little-endian words that putWord() writes.
    size_t at, width;
};
constexpr VendorWord vendorWordFields[] = {
    {"channels", 258, 2}, {"user_min", 260, 4},   {"user_max", 264, 4}, {"nand_total", 268, 4},
    {"logical", 272, 2},  {"nand_block", 274, 2}, {"mem_size", 276, 2}, {"firmware_type", 278, 2},
};

// Sets the last byte so that all 512 add up to 0 modulo 256: a sum of 0x30 gives 0xD0. It must run
// after every other byte is in place.
void checksum(std::vector<uint8_t>& v)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < 511; ++i)
        sum = static_cast<uint8_t>(sum + v[i]);
    v[511] = static_cast<uint8_t>(-sum);
}

// A text written by the drive manager: up to width characters, blanks and
// NULs at the end dropped.
std::string identityText(const uint8_t* data, size_t width)
{
    std::string text(reinterpret_cast<const char*>(data), width);
    // The explicit length 2 keeps the NUL in the set; without it the literal would end at the
    // blank. Blanks and NULs inside the text stay, and a field of nothing else becomes an empty
    // text.
    size_t end = text.find_last_not_of(std::string(" \0", 2));
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The ATA registers of ATA PASS-THROUGH(12) or (16).
struct AtaRegisters {
    uint8_t protocol, features, count, low, mid, high, device, command;
    bool checkCondition;
};

AtaRegisters registersOf(const uint8_t* cdb)
{
    AtaRegisters r{};
    // The protocol sits in bits 4 to 1: 0x08 gives 4 (PIO data-in), 0x0A gives 5 (PIO data-out).
    r.protocol = (cdb[1] >> 1) & 0x0F;
    r.checkCondition = cdb[2] & 0x20;
    if (cdb[0] == 0xA1) {
        r.features = cdb[3], r.count = cdb[4], r.low = cdb[5], r.mid = cdb[6], r.high = cdb[7];
        r.device = cdb[8], r.command = cdb[9];
    } else {
        // The 16-byte form pairs each register with a high-order byte for 48-bit commands; the
        // offsets step over those, so just the low-order bytes are kept.
        r.features = cdb[4], r.count = cdb[6], r.low = cdb[8], r.mid = cdb[10], r.high = cdb[12];
        r.device = cdb[13], r.command = cdb[14];
    }
    return r;
}

} // namespace

// Shared by IDENTIFY DEVICE and VPD page 0x89, so both show the same identity and capacity.
std::vector<uint8_t> SatDriveModel::identifyData() const
{
    // The full size must be there from the start, since putWord() and putAtaText() index without
    // growing the vector.
    std::vector<uint8_t> v(512, 0);
    putAtaText(v, 10, 10, ataSerial);
    putAtaText(v, 23, 4, firmware);
    putAtaText(v, 27, 20, model);
    // In words 83, 84 and 87, bit 14 set with bit 15 clear marks the contents as valid.
    putWord(v, 83, 0x4000 | 1 << 10);      // 48-bit addressing
    putWord(v, 84, wwn ? 0x4100 : 0x4000); // the WWN is there
    putWord(v, 87, wwn ? 0x4100 : 0x4000);
    // The sector count goes low word first, into words 100 to 103.
    for (int i = 0; i < 4; ++i)
        putWord(v, static_cast<size_t>(100 + i), static_cast<uint16_t>(sectors >> (16 * i)));
    // The WWN goes the other way, high word first: 0x5000 at the top of the name lands in word
    // 108.
    for (int i = 0; i < 4; ++i)
        putWord(v, static_cast<size_t>(108 + i), static_cast<uint16_t>(wwn >> (16 * (3 - i))));
    putWord(v, 49, 0x0200); // LBA supported
    // The 28-bit capacity stops at 0x0FFFFFFF; a larger drive shows its real size in words 100 to
    // 103.
    uint32_t lba28 = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0x0FFFFFFF));
    putWord(v, 60, static_cast<uint16_t>(lba28));
    putWord(v, 61, static_cast<uint16_t>(lba28 >> 16));
    // Bit 0 is the SMART feature set, in word 82 as supported and in word 85 as enabled; one field
    // drives both.
    putWord(v, 82, smartEnabled ? 0x4021 : 0x4020);
    putWord(v, 85, smartEnabled ? 0x4021 : 0x4020);
    // Vendor words without a population value stay zero.
    for (const VendorWord& w : vendorWordFields)
        if (auto it = vendorWords.find(w.key); it != vendorWords.end())
            putBe(v, w.at, w.width, it->second);
    return v;
}

std::vector<uint8_t> SatDriveModel::smartData() const
{
    std::vector<uint8_t> v(512, 0);
    v[0] = 0x10;
    // Entries of 12 bytes start at byte 2, and 30 is what the table holds; later attributes are
    // left out.
    for (size_t i = 0; i < smart.size() && i < 30; ++i) {
        size_t at = 2 + 12 * i;
        v[at] = smart[i].id;
        v[at + 1] = 0x03;
        v[at + 3] = smart[i].value;
        // The worst value, reported equal to the current one.
        v[at + 4] = smart[i].value;
        // The raw field has six bytes, so bits 48 and up are dropped.
        putLe(v, at + 5, 6, smart[i].raw);
    }
    checksum(v);
    return v;
}

// Walks the attributes in the same order as smartData(), so a threshold has the same slot number
// as its value.
std::vector<uint8_t> SatDriveModel::smartThresholds() const
{
    std::vector<uint8_t> v(512, 0);
    v[0] = 0x10;
    for (size_t i = 0; i < smart.size() && i < 30; ++i) {
        v[2 + 12 * i] = smart[i].id;
        v[3 + 12 * i] = smart[i].threshold;
    }
    checksum(v);
    return v;
}

std::vector<uint8_t> SatDriveModel::configData() const
{
    std::vector<uint8_t> v(512, 0);
    auto type = vendorWords.find("firmware_type");
    putLe(v, 116, 4, userBlocks);
    putLe(v, 120, 4, type == vendorWords.end() ? 0 : type->second);
    // A host block count of zero means not set; the sector count then takes its place.
    putLe(v, 124, 4, hostBlocks ? hostBlocks : static_cast<uint32_t>(sectors));
    return v;
}

// Numbers that do not parse throw inside the conversions and come back as false. "smart" and
// "defects" replace their lists, while "refuse" adds to what is already refused.
bool SatDriveModel::setKey(const std::string& key, const std::string& value)
{
    try {
        if (key == "smart_enabled") {
            smartEnabled = value == "1";
        } else if (key == "smart") {
            smart.clear();
            std::istringstream entries(value);
            for (std::string e; entries >> e;) {
                SmartEntry entry{};
                unsigned long long raw = 0;
                unsigned id = 0, val = 0, threshold = 0;
                // All four parts are required. %lli takes decimal, hex or octal, so
                // "5:100:0x10:36" means id 5, value 100, raw 16 and threshold 36.
                if (std::sscanf(e.c_str(), "%u:%u:%lli:%u", &id, &val, &raw, &threshold) != 4)
                    return false;
                entry.id = static_cast<uint8_t>(id);
                entry.value = static_cast<uint8_t>(val);
                entry.raw = raw;
                entry.threshold = static_cast<uint8_t>(threshold);
                smart.push_back(entry);
            }
        } else if (key.rfind("stat.", 0) == 0) {
            // The number after "stat." is the byte offset in the statistics page: "stat.24" fills
            // bytes 24 to 31.
            statistics[std::stoi(key.substr(5))] = number(value);
        } else if (key == "user_blocks") {
            userBlocks = static_cast<uint32_t>(number(value));
        } else if (key == "host_blocks") {
            hostBlocks = static_cast<uint32_t>(number(value));
        } else if (key == "defects") {
            defects.clear();
            std::istringstream words(value);
            for (std::string w; words >> w;)
                defects.push_back(static_cast<uint32_t>(number(w)));
        } else if (key == "log.key") {
            logKey = hexBytes(value);
            // 32 hex digits make the 16 bytes required.
            if (logKey.size() != 16)
                return false;
        } else if (key == "busy_after") {
            // The number of IDENTIFYs to abort after a write that leaves the drive busy.
            busyAfter = static_cast<int>(number(value));
        } else if (key == "refuse") {
            std::istringstream words(value);
            for (std::string w; words >> w;)
                refused.push_back(w);
        } else {
            for (const VendorWord& w : vendorWordFields)
                if (key == w.key)
                    vendorWords[key] = static_cast<uint32_t>(number(value));
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Each key added here needs its branch in loadState(), which passes names it does not know to the
// base model.
void SatDriveModel::saveState(std::vector<std::pair<std::string, std::string>>* words) const
{
    ScsiDriveModel::saveState(words);
    words->emplace_back("ata_serial", ataSerial);
    words->emplace_back("model", model);
    words->emplace_back("wwn", std::to_string(wwn));
    words->emplace_back("sectors", std::to_string(sectors));
    words->emplace_back("user_blocks", std::to_string(userBlocks));
    words->emplace_back("host_blocks", std::to_string(hostBlocks));
    words->emplace_back("busy_identify", std::to_string(busyIdentify));
    words->emplace_back("stored_config", hexText(storedConfig));
}

void SatDriveModel::loadState(const std::string& key, const std::string& value)
{
    if (key == "ata_serial")
        ataSerial = value;
    else if (key == "model")
        model = value;
    else if (key == "wwn")
        wwn = number(value);
    else if (key == "sectors")
        sectors = number(value);
    else if (key == "user_blocks")
        userBlocks = static_cast<uint32_t>(number(value));
    else if (key == "host_blocks")
        hostBlocks = static_cast<uint32_t>(number(value));
    else if (key == "busy_identify")
        busyIdentify = std::atoi(value.c_str());
    else if (key == "stored_config")
        storedConfig = hexBytes(value);
    else
        ScsiDriveModel::loadState(key, value);
}

// Conditions that do not match, such as a missing buffer or a refused function, fall through to an
// aborted reply. Opcodes other than the two pass-through forms get invalid command operation code.
ModelReply SatDriveModel::other(const uint8_t* cdb, int, int, uint8_t* data, uint32_t length)
{
    uint8_t op = cdb[0];
    if (op != 0xA1 && op != 0x85)
        return checkCondition(0x05, 0x20, 0x00);
    AtaRegisters a = registersOf(cdb);
    auto refuses = [&](const char* function) {
        return std::find(refused.begin(), refused.end(), function) != refused.end();
    };
    // Aborted the way libata reports it.
    auto aborted = [&] {
        // Sense key 0x0B with ATA error 0x04 (abort) and status 0x41. The descriptor form has them
        // in bytes 11 and 21, the fixed form in bytes 8 and 9.
        ModelReply r;
        r.status = 2;
        if (descriptorSense)
            r.sense = {0x72, 0x0B, 0x00, 0x00, 0, 0, 0, 14, 0x09, 0x0C, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x41};
        else
            r.sense = {0x70, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 10, 0x04, 0x41, 0, 0, 0x00, 0x00, 0, 0, 0, 0};
        return r;
    };
    // The common end of accepted writes. Busy reloads the IDENTIFY countdown, and the length
    // counts as transferred only for PIO data-out.
    auto written = [&](bool busy) {
        if (busy)
            busyIdentify = busyAfter;
        ModelReply r;
        r.transferred = a.protocol == 5 ? length : 0;
        return r;
    };
    // A null buffer makes both false, so commands that need data are aborted before any pointer is
    // used.
    bool in = a.protocol == 4 && data, out = a.protocol == 5 && data;

    if (a.command == 0xEC && in) {
        // With busy_after 2, two IDENTIFYs abort and the third answers. Other commands neither
        // wait for the countdown nor lower it.
        if (busyIdentify > 0) {
            --busyIdentify;
            return aborted();
        }
        ModelReply r = reply(identifyData(), data, length, 512);
        // The host asked for the registers back: status 2 here carries sense 01/00/1D and ATA
        // status 0x50, and the data is delivered all the same.
        if (a.checkCondition) {
            r.status = 2;
            r.sense = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14, 0x09, 0x0C, 0x00,
                       0x00, 0,    0x01, 0,    0, 0, 0, 0,  0,    0xA0, 0x50};
        }
        return r;
    }
    // 0x4F and 0xC2 are the signature SMART commands must carry. When SMART is off or refused, the
    // command ends at the abort below.
    if (a.command == 0xB0 && a.mid == 0x4F && a.high == 0xC2 && smartEnabled && !refuses("smart")) {
        if (a.features == 0xD0 && in)
            return reply(smartData(), data, length, 512);
        if (a.features == 0xD1 && in)
            return reply(smartThresholds(), data, length, 512);
        // RETURN STATUS gives its verdict in the registers: 4F/C2 is passing, F4/2C failing, in
        // sense bytes 17 and 19. Without the check condition bit the reply carries no verdict.
        if (a.features == 0xDA) {
            bool failing = false;
            for (const SmartEntry& e : smart)
                failing |= e.threshold && e.value <= e.threshold;
            ModelReply r;
            if (a.checkCondition) {
                r.status = 2;
                r.sense = {0x72, 0x01,
                           0x00, 0x1D,
                           0,    0,
                           0,    14,
                           0x09, 0x0C,
                           0x00, 0x00,
                           0,    0,
                           0,    0,
                           0,    static_cast<uint8_t>(failing ? 0xF4 : 0x4F),
                           0,    static_cast<uint8_t>(failing ? 0x2C : 0xC2),
                           0x00, 0x50};
            }
            return r;
        }
    }
    if (a.command == 0x92 && out) {
        // The byte offset of this piece in 512-byte units: mid 2 and high 0 give 1024.
        uint32_t block = (uint32_t{a.high} << 8 | a.mid) * 512;
        if (a.features == 7 && !refuses("mode7")) {
            firmwareImage.assign(data, data + length);
            return written(true);
        }
        // Pieces are one sector each and must come in order: offset 0 starts a new image, and a
        // later offset has to equal the bytes held so far.
        if (a.features == 3 && !refuses("mode3") && length == 512) {
            if (block == 0)
                firmwareImage.clear();
            if (block != firmwareImage.size())
                return aborted();
            firmwareImage.insert(firmwareImage.end(), data, data + length);
            return written(true);
        }
        return aborted();
    }
    if (a.command != 0xA5)
        return aborted();
    switch (a.features) {
    case 0x61: {
        if (refuses("resize"))
            return aborted();
        uint32_t size = a.low | uint32_t{a.mid} << 8 | uint32_t{a.high} << 16 | uint32_t{a.count} << 24;
        uint32_t current = userBlocks;
        // 0xFFFFFFFF in the user size stands for the maximum, which comes from the vendor words.
        if (current == 0xFFFFFFFFu)
            current = vendorWords.count("user_max") ? vendorWords["user_max"] : 0;
        uint32_t host = hostBlocks ? hostBlocks : static_cast<uint32_t>(sectors);
        // The resize keeps the ratio of host to user blocks: 8000 to 1000 gives 8, so a new size
        // of 500 makes 4000 host blocks. Zero user blocks would divide by zero, hence the fallback
        // to 1.
        uint32_t perNand = current ? std::max<uint32_t>(1, host / current) : 1;
        userBlocks = size;
        hostBlocks = size * perNand;
        // IDENTIFY takes its capacity from here.
        sectors = hostBlocks;
        return written(true);
    }
    // Identity writes need a whole sector but use its start: 20 bytes of serial, 40 of model or 8
    // of WWN, high byte first. They cause no busy period.
    case 0x69:
    case 0x72:
    case 0x73:
        if (!out || length < 512 || refuses("identity"))
            return aborted();
        if (a.features == 0x69)
            ataSerial = identityText(data, 20);
        else if (a.features == 0x72)
            model = identityText(data, 40);
        else {
            wwn = 0;
            for (int i = 0; i < 8; ++i)
                wwn = wwn << 8 | data[i];
        }
        return written(false);
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA3:
        // The device register decides which refusal name applies; when accepted, the drive just
        // turns busy.
        if (refuses(a.device == 0xE0 ? "format" : "sanitize"))
            return aborted();
        return written(true);
    case 0xB6: {
        if (!in || refuses("defects"))
            return aborted();
        std::vector<uint8_t> list((defects.size() + 1) * 4, 0);
        // One step past the last defect writes the end mark 0xFFFFFFFF, so two defects take 12
        // bytes and an empty list is the mark alone.
        for (size_t i = 0; i <= defects.size(); ++i)
            putLe(list, 4 * i, 4, i < defects.size() ? defects[i] : 0xFFFFFFFFu);
        // Zeros fill the rest of the sectors the host asked for.
        list.resize(std::max<size_t>(list.size(), size_t{a.count} * 512));
        return reply(list, data, length, uint32_t{a.count} * 512);
    }
    case 0x6D: // the older family's configuration write
    case 0xC2:
        if (!out || length < 512 || refuses("config"))
            return aborted();
        // Kept for the saved state; the read at 0xC4 builds its sector from the fields instead.
        storedConfig.assign(data, data + 512);
        return written(true);
    case 0xC4:
        if (!in)
            return aborted();
        return reply(configData(), data, length, 512);
    case 0x65: {
        if (!in || length < 512)
            return aborted();
        // Here mid is the high byte: mid 1 and high 2 give sector 258.
        size_t sector = size_t{a.mid} << 8 | a.high;
        if (sector >= 2048)
            return aborted();
        // The slice below has no size check of its own: logSectors() must hold 2048 sectors of 512
        // bytes for the limit above to suffice.
        const std::vector<uint8_t>& log = logSectors();
        std::vector<uint8_t> piece(log.begin() + static_cast<long>(sector * 512),
                                   log.begin() + static_cast<long>(sector * 512 + 512));
        return reply(piece, data, length, 512);
    }
    case 0xD3: {
        if (!in || refuses("statistics"))
            return aborted();
        std::vector<uint8_t> page(512, 0);
        page[0] = a.low;
        for (auto& [at, value] : statistics)
            if (at >= 0 && at + 8 <= 512)
                putLe(page, static_cast<size_t>(at), 8, value);
        return reply(page, data, length, 512);
    }
    default:
        return aborted();
    }
}
