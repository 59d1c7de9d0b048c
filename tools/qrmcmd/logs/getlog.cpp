// GetLog: the SCSI drives' LOGGER ring and the SATA drives' encrypted sectors.
#include "logs/logs.h"

#include "core/alloc.h"
#include "fields/fields.h"
#include "log/log.h"
#include "logs/aes.h"
#include "logs/scrambler.h"
#include "sata/sata_ops.h"
#include "scsi/scsi_ops.h"
#include "settings/settings.h"

#include <cstring>

namespace {

// Reads a drive's log into a caller's buffer, by one path for SCSI and another for SATA.
// getLogHelper identifies the drive, picks a LogLayout, checks the log header and reads the whole
// area, which unrollRing then puts in order through a second buffer. getSataLogHelper reads a
// fixed run of sectors, decrypts them one at a time and cuts the 0xFF bytes at the end. Both clear
// the buffer and zero the length before anything can fail, so an error leaves a length of zero.
// The last two functions wrap them for a result record.
constexpr uint32_t LOG_PIECE = 65536;
constexpr uint32_t LOG_HEADER_READ = 512;
// This many sectors of ATA_SECTOR bytes must fit in QRM_LOG_AREA, the size the room is checked
// against before the loop writes them.
constexpr uint32_t SATA_LOG_SECTORS = 2048;

struct LogLayout {
    bool current;
    // Both are byte counts. area includes the header, so the ring itself holds area - header
    // bytes: 65536 - 8 = 65528 in the older layout.
    uint32_t header, area;
};

// Compares the start of the vendor text, with case, so padding or further letters after an
// accepted name don't matter.
bool acceptedVendor(const char* vendor)
{
    static const char* const accepted[] = {"Fenwyk", "Lomara", "VREL", "NDZ", "HLD", "HALD-PV"};
    for (const char* a : accepted)
        if (std::strncmp(vendor, a, std::strlen(a)) == 0)
            return true;
    return false;
}

bool currentGeneration(uint32_t firmwareType)
{
    // Bits 12 to 15 alone decide: 0x4123 gives 0x4000 and counts as current, while 0x5123 gives
    // 0x5000 and does not. Higher bits are ignored.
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

// A piece runs to and including the next CR, or up to the next LF after its
// first byte, or to the part's end.
uint32_t pieceEnd(const uint8_t* area, uint32_t from, uint32_t end)
{
    for (uint32_t i = from; i < end; ++i) {
        if (area[i] == 0x0D)
            return i + 1;
        // The test i > from keeps a piece from being empty when it starts with LF; without it the
        // copy loops would stop advancing. For "ab", CR, LF, "cd" the first piece is the three
        // bytes through CR, and the second starts at the LF and runs on to the end.
        if (area[i] == 0x0A && i > from)
            return i;
    }
    return end;
}

// The ring unrolled into hold: the older part up to its first piece that
// starts with NUL, then the newer part without its NUL stretches.
void unrollRing(const uint8_t* area, const LogLayout& layout, uint32_t position, uint8_t* hold)
{
    // position counts from the end of the header. With header 8 and position 0x100, the older part
    // runs from 0x108 to the area's end and the newer from 8 to 0x108. The two don't overlap, so
    // hold needs at most area - header bytes.
    uint32_t at = layout.header + position, cp = 0;
    qrmLog(0, "Start First Copy Loop current = 0x%x bufInx = 0x%x cpInx = 0x%x", position, at, cp);
    while (at < layout.area) {
        // Just the first byte of a piece is tested; a NUL further inside is copied with its piece.
        if (area[at] == 0) {
            qrmLog(0, "First Log pruned from bufInx = 0x%x to 0x100000", at);
            break;
        }
        uint32_t end = pieceEnd(area, at, layout.area);
        std::memcpy(hold + cp, area + at, end - at);
        cp += end - at;
        at = end;
    }
    qrmLog(0, "First Copy Loop Done bufInx = 0x%x cpInx = 0x%x", at, cp);
    at = layout.header;
    uint32_t newerEnd = layout.header + position;
    qrmLog(0, "Start Second Copy Loop bufInx = 0x%x cpInx = 0x%x", at, cp);
    while (at < newerEnd) {
        uint32_t skipped = at;
        // A NUL stretch is stepped over here and not taken as the end, unlike in the first loop,
        // because valid text may follow it.
        while (at < newerEnd && area[at] == 0)
            ++at;
        if (at != skipped)
            qrmLog(0, "Second Log pruned by 0x%x bufInx = 0x%x", at - skipped, skipped);
        if (at == newerEnd)
            break;
        uint32_t end = pieceEnd(area, at, newerEnd);
        std::memcpy(hold + cp, area + at, end - at);
        cp += end - at;
        at = end;
    }
    qrmLog(0, "Second Copy Loop Done bufInx = 0x%x cpInx = 0x%x", at, cp);
}

// The whole area in pieces that never pass its end; each piece of a
// scrambled area descrambled from the seed.
void readArea(const DriveTarget* target, uint8_t* out, const LogLayout& layout, const QrmScrambler* scrambler)
{
    qrmLog(0, "Get Log bufInx 0x%x ", 0u);
    uint32_t offset = 0;
    SSRCB rcb;
    for (;;) {
        // Takes 64 KiB or what remains, if that is less. The older area of 0x10000 bytes is a
        // single piece.
        uint32_t ask = layout.area - offset < LOG_PIECE ? layout.area - offset : LOG_PIECE;
        scsiBuildLogger(&rcb, 1, offset, ask, out + offset, ask);
        qrmScsiExecute(target->path, &rcb, "qrmScsiGetLog Entire Log Data");
        if (scrambler) {
            QrmScrambler s = *scrambler;
            // The header at the front of the first piece is not scrambled, so descrambling must
            // start behind it.
            uint32_t skip = offset == 0 ? layout.header : 0;
            qrmDescrambleBytes(out + offset + skip, ask - skip, &s);
        }
        // Capped at what was asked, so offset can't pass the area's end and the subtraction at the
        // top of the loop can't wrap.
        uint32_t actual = rcb.dataXferred < ask ? rcb.dataXferred : ask;
        if (actual != ask)
            qrmLog(0, "Loop actualLength = 0x%x != readLength = 0x%x", actual, ask);
        // Without this exit, a drive that sends nothing would be asked for the same offset
        // forever.
        if (actual == 0) {
            qrmLog(0, "actualLength = 0 Loop readLength 0x%x bufInx 0x%x", ask, offset);
            return;
        }
        offset += actual;
        if (offset >= layout.area) {
            qrmLog(0, "Loop readLength 0x%x bufInx 0x%x", ask, offset);
            return;
        }
    }
}

} // namespace

// The checks run from cheap to costly: vendor, firmware type, room, header, settings, and then the
// full read. On Success the length is the layout's whole area, however much was pruned.
OperationResult getLogHelper(const DriveTarget* target, uint8_t* out, uint32_t room, uint32_t* length)
{
    std::memset(out, 0, room);
    *length = 0;
    if (!target->hasPath)
        return OperationResult::FailedBadDeviceReference;
    uint8_t data[256] = {};
    SSRCB rcb;
    scsiBuildInquiry(&rcb, data, 255);
    if (qrmScsiExecute(target->path, &rcb, "qrmScsiGetLog Inquiry Page 0") != 0)
        return ssrcbToResult(rcb.state);
    // Limits the field extraction to bytes the drive really sent, so a short answer is not read
    // past its end.
    int valid = inquiryValidLength(data, rcb.dataXferred);
    uint32_t errors = 0;
    char vendor[32], revision[32];
    qrmScsiExtractString(&fld_inquiryPage0VendorId, data, valid, vendor, sizeof vendor, &errors);
    qrmScsiExtractString(&fld_inquiryPage0ProductRevLevel, data, valid, revision, sizeof revision, &errors);
    if (!acceptedVendor(vendor))
        return OperationResult::FailedUnsupportedOperation;

    std::memset(data, 0, sizeof data);
    scsiBuildInquiryVpd(&rcb, 0xDB, data);
    if (qrmScsiExecute(target->path, &rcb, "qrmScsiGetLog Inquiry Page DB") != 0)
        return ssrcbToResult(rcb.state);
    uint32_t type = qrmScsiExtractU32(&fld_inquiryPageDBFirmwareType, data, static_cast<int>(rcb.dataXferred), &errors);
    // The two layouts differ in header size and in area, so every offset after this line depends
    // on the firmware type being read first.
    LogLayout layout = currentGeneration(type) ? LogLayout{true, 64, QRM_LOG_AREA} : LogLayout{false, 8, LOG_PIECE};
    if (room < layout.area) {
        qrmLog(0, "Log area 0x%x larger than the room 0x%x", layout.area, room);
        return OperationResult::FailedInsufficientResources;
    }

    scsiBuildLogger(&rcb, 1, 0, LOG_HEADER_READ, out, LOG_HEADER_READ);
    if (qrmScsiExecute(target->path, &rcb, "qrmScsiGetLog Logger Header") != 0)
        return ssrcbToResult(rcb.state);
    qrmLogDump("Log Data", out, 40);
    int got = static_cast<int>(rcb.dataXferred < LOG_HEADER_READ ? rcb.dataXferred : LOG_HEADER_READ);
    uint32_t position, magic;
    bool scrambled = false;
    if (!layout.current) {
        // In the older layout the field named Current holds the magic number and the position
        // comes from a field of its own; in the current layout the same field holds the position.
        // Swapping these reads would make the check below reject the log.
        position = qrmScsiExtractU32(&fld_LoggerInfoGen2Current, out, got, &errors);
        magic = qrmScsiExtractU32(&fld_LoggerInfoCurrent, out, got, &errors);
        qrmLog(0, "Get Log This is a Gen 2 drive");
    } else {
        position = qrmScsiExtractU32(&fld_LoggerInfoCurrent, out, got, &errors);
        magic = qrmScsiExtractU32(&fld_LoggerInfoMagicNumber, out, got, &errors);
        uint32_t flag = qrmScsiExtractU32(&fld_LogEncrypted, out, got, &errors) & 1u;
        scrambled = flag != 0;
        qrmLog(0, "Log Encrypted = 0x%x", flag);
    }
    qrmLog(0, "Get Log current 0x%x magicNumber 0x%x", position, magic);
    // Either of two neighbouring values will do. Checking before the position is used keeps a
    // header that is not a log's from steering the copy.
    if (magic != 0x4C4F4753 && magic != 0x4C4F4752) {
        qrmLog(0, "Log readLength != 0x4c4f4752(+1)");
        return OperationResult::FailedBadRequest;
    }
    // Keeps both copy loops inside the area. For the older layout the limit is 0xFFF8; a position
    // equal to it is allowed and leaves the older part empty.
    if (position > layout.area - layout.header) {
        qrmLog(0, "Log ring position 0x%x beyond log area 0x%x", position, layout.area);
        return OperationResult::FailedBadRequest;
    }
    QrmScrambler scrambler{};
    // The settings are consulted just for a log flagged as scrambled, so a plain log can be read
    // without a seed and mask.
    if (scrambled && !qrmScramblerFromSettings(&scrambler))
        return OperationResult::FailedUnsupportedOperation;

    // Removes the header probe, so its bytes can't pass for log data if the full read falls short.
    std::memset(out, 0, LOG_HEADER_READ);
    readArea(target, out, layout, scrambled ? &scrambler : nullptr);
    if (scrambled)
        qrmLog(0, "Log Encrypted logHeader = 0x%x, logLength = 0x%x total Length %d", layout.header, layout.area,
               static_cast<int>(layout.area - layout.header));

    // The rearrangement can't be done in place: the part at the back of the area has to go to the
    // front, over bytes that are still to be copied.
    auto* hold = static_cast<uint8_t*>(qrmAlloc(layout.area));
    if (!hold) {
        qrmLog(0, "Malloc of log holding buffer failed");
        return OperationResult::FailedInsufficientResources;
    }
    unrollRing(out, layout, position, hold);
    std::memcpy(out, hold, layout.area);
    qrmFree(hold);
    *length = layout.area;
    return OperationResult::Success;
}

OperationResult getSataLogHelper(const DriveTarget* target, uint8_t* out, uint32_t room, uint32_t* length)
{
    std::memset(out, 0, room);
    *length = 0;
    if (!target->hasPath || target->opsType == UNKNOWN_OPS)
        return OperationResult::FailedBadDeviceReference;
    if (room < QRM_LOG_AREA) {
        qrmLog(0, "Log area 0x%x larger than the room 0x%x", QRM_LOG_AREA, room);
        return OperationResult::FailedInsufficientResources;
    }
    // Fetched before any sector is read, since without the key no sector could be turned into
    // text.
    const QrmSettingValue* key = qrmSettingRequire(QRM_SETTING_SATA_LOG_KEY);
    if (!key)
        return OperationResult::FailedUnsupportedOperation;
    qrmLog(0, "Force operationalLogSectCount = %d, 0x%x", static_cast<int>(SATA_LOG_SECTORS), SATA_LOG_SECTORS);
    // From here on the context must reach qrmAesFinish, so the loop has no return inside it, even
    // when reads fail.
    AesContext* aes = qrmAesStart();
    if (!aes)
        return OperationResult::FailedInsufficientResources;

    uint8_t sector[ATA_SECTOR] = {};
    // Whole cipher blocks in a sector: 32 if the sector is 512 bytes and the block 16.
    constexpr size_t blocks = ATA_SECTOR / QRM_AES_BLOCK;
    SARCB rcb;
    OperationResult failure = OperationResult::Success;
    uint32_t failed = 0;
    for (uint32_t s = 0; s < SATA_LOG_SECTORS; ++s) {
        uint8_t* dest = out + s * ATA_SECTOR;
        sataBuildReadLogSector(&rcb, static_cast<uint16_t>(s), sector);
        if (!sataSend(target, &rcb, "qrmSataGetLog", &failure)) {
            // Read as unwritten log space, which the tail cut treats as empty.
            qrmLog(0, "qrmSataGetLog sector %d read failed", static_cast<int>(s));
            std::memset(dest, 0xFF, ATA_SECTOR);
            ++failed;
            continue;
        }
        // The byte order is changed on the way in and back on the way out; both calls belong to
        // the one decryption. sector is altered in place, which does no harm because the next read
        // refills it.
        qrmAesChangeOrder(aes, sector, blocks);
        qrmAesSetParameters(aes, 128, 128);
        qrmAesStartDecryption(aes, key->bytes);
        qrmAesDecrypt(aes, sector, dest, blocks, 0);
        qrmAesChangeOrder(aes, dest, blocks);
    }
    qrmLog(0, "End Get Log readLength 0x%x bufInx 0x%x", ATA_SECTOR, QRM_LOG_AREA);
    qrmAesFinish(aes);
    // Some unreadable sectors are tolerated and stay as 0xFF gaps. If none could be read, the
    // error of the last attempt is returned.
    if (failed == SATA_LOG_SECTORS)
        return failure;

    uint32_t end = QRM_LOG_AREA;
    // Stops at the last byte that is not 0xFF: if the final three sectors failed and the byte
    // before them is text, 3 * ATA_SECTOR bytes go. The bound of 1 means even a log of nothing but
    // 0xFF reports one byte, not zero.
    while (end > 1 && out[end - 1] == 0xFF)
        --end;
    if (end != QRM_LOG_AREA)
        qrmLog(0, "Current Log pruned by %d", static_cast<int>(QRM_LOG_AREA - end));
    *length = end;
    return OperationResult::Success;
}

OperationResult qrmScsiGetLog(const DriveTarget* target, const qrmGetLogArgs*, qrmGetLogResult* r)
{
    // The room is the array's own size, so the helper can't write past it. The helper also clears
    // the data and the count, which is why r is not cleared here.
    r->operationResult = getLogHelper(target, r->logData, sizeof r->logData, &r->logDataCount);
    return r->operationResult;
}

OperationResult qrmSataGetLog(const DriveTarget* target, const qrmGetLogArgs*, qrmGetLogResult* r)
{
    r->operationResult = getSataLogHelper(target, r->logData, sizeof r->logData, &r->logDataCount);
    return r->operationResult;
}
