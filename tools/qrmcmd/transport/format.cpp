// Dumps of request blocks and data buffers, and the names of codes.
#include "transport/rcb.h"

#include "log/log.h"

#include <cstdio>
#include <string>

namespace {

// One row of a code table. Rows are found by comparing codes, so tables may have gaps.
struct CodeName {
    unsigned code;
    const char* name;
};

// The codes have to match the RcbState values, since both request blocks have their state named
// from this table.
constexpr CodeName rcbStates[] = {{0, "SetUp"},
                                  {1, "Pending"},
                                  {2, "Done"},
                                  {3, "BadRequest"},
                                  {4, "BadDevice"},
                                  {5, "RequestFailedOnDevice"},
                                  {6, "RequestFailedInRoute"},
                                  {7, "RequestFailedTimeout"}};

constexpr CodeName directions[] = {{0, "None"}, {1, "DeviceToHost"}, {2, "HostToDevice"}};

constexpr CodeName scsiCommands[] = {
    {0x00, "TEST_UNIT_READY"},
    {0x03, "REQUEST_SENSE"},
    {0x04, "FORMAT_UNIT"},
    {0x05, "READ_BLOCK_LIMITS"},
    {0x08, "READ_6"},
    {0x0A, "WRITE_6"},
    {0x0B, "SEEK_6"},
    {0x12, "INQUIRY"},
    {0x15, "MODE_SELECT_6"},
    {0x1A, "MODE_SENSE_6"},
    {0x1C, "RECEIVE_DIAGNOSTIC_RESULTS"},
    {0x1D, "SEND_DIAGNOSTIC"},
    {0x20, "LOGGER"},
    {0x21, "DOZODIZIR"},
    {0x25, "READ_CAPACITY_10"},
    {0x28, "READ_10"},
    {0x2A, "WRITE_10"},
    {0x2B, "SEEK_10"},
    {0x35, "SYNCHRONIZE_CACHE"},
    {0x37, "READ_DEFECT_DATA"},
    {0x3B, "WRITE_BUFFER"},
    {0x3C, "READ_BUFFER"},
    {0x3E, "READ_LONG_10"},
    {0x3F, "WRITE_LONG_10"},
    {0x41, "WRITE_SAME_10"},
    {0x4C, "LOG_SELECT"},
    {0x4D, "LOG_SENSE"},
    {0x55, "MODE_SELECT_10"},
    {0x5A, "MODE_SENSE_10"},
    {0x9E, "READ_CAPACITY_16"},
};

// These are looked up by the command byte, ide[6].
constexpr CodeName sataCommands[] = {
    {0x92, "SATA DOWNLOAD MICROCODE"}, {0xA5, "SATA VENDOR SPECIFIC"}, {0xB0, "SMART"}, {0xEC, "SATA IDENTIFY DEVICE"}};

// The codes listed are even. A status with bit 0 set finds no name unless the caller masks that
// bit first, as the SCSI dump does.
constexpr CodeName statuses[] = {{0x00, "GOOD"},       {0x02, "CHECK_CONDITION"},      {0x04, "CONDITION_MET"},
                                 {0x08, "BUSY"},       {0x18, "RESERVATION_CONFLICT"}, {0x28, "TASK_SET_FULL"},
                                 {0x30, "ACA_ACTIVE"}, {0x40, "TASK_ABORTED"}};

// Takes the table by reference so that its length is deduced and a new row needs no count changed.
// Returns null for an unknown code and leaves the fallback text to the caller.
template <size_t N>
const char* lookup(const CodeName (&table)[N], unsigned code)
{
    for (const CodeName& c : table)
        if (c.code == code)
            return c.name;
    return nullptr;
}

// Each name function owns one buffer for its fallback text.
#define QRM_NAME_FN(fn, table, type, fallback) \
    const char* fn##Impl(type code) \
    { \
        static char buf[24]; \
        if (const char* n = lookup(table, code)) \
            return n; \
        std::snprintf(buf, sizeof buf, fallback, static_cast<int>(code)); \
        return buf; \
    }

// SCSI and SATA get separate functions even where they share a table, so their fallback texts sit
// in separate buffers. Such a text lasts only until the same function meets its next unknown code,
// so use it before then. The longest, a negative 10-digit number with "(Invalid)", takes 20
// characters and fits the 24 bytes.
QRM_NAME_FN(scsiState, rcbStates, uint32_t, "%d(Invalid)")
QRM_NAME_FN(sataState, rcbStates, uint32_t, "%d(Invalid)")
QRM_NAME_FN(scsiDirection, directions, uint32_t, "%d(Invalid)")
QRM_NAME_FN(sataDirection, directions, uint32_t, "%d(Invalid)")
QRM_NAME_FN(scsiCommand, scsiCommands, uint8_t, "%d(Unknown)")
QRM_NAME_FN(sataCommand, sataCommands, uint8_t, "%d(Unknown)")
QRM_NAME_FN(scsiStatus, statuses, uint8_t, "%d(Unknown)")
QRM_NAME_FN(sataStatus, statuses, uint8_t, "%d(Unknown)")
#undef QRM_NAME_FN

template <class Rcb>
StrVec* formatRcb(const Rcb* rcb, const char* stateName, const char* commandName, const char* bytesLabel,
                  const uint8_t* bytes, uint32_t byteCount, const char* directionName, const char* statusName,
                  const char* notYet)
{
    // The result belongs to the caller, who has to free it; null means the list could not be
    // created. The name arguments are only read while the lines are being built.
    StrVec* sv = svNew();
    if (!sv)
        return nullptr;
    svAddf(sv, "%-15s : %s", "State", stateName);
    svAddf(sv, "%-15s : %s", "Command", commandName);
    std::string line;
    char buf[600];
    std::snprintf(buf, sizeof buf, "%-15s :", bytesLabel);
    line = buf;
    // byteCount has to stay within the array behind bytes. Both callers cap it, at 32 for a CDB
    // and 8 for the IDE registers, so the len printed after the bytes is the capped number.
    for (uint32_t i = 0; i < byteCount; ++i) {
        std::snprintf(buf, sizeof buf, " %02x", bytes[i]);
        line += buf;
    }
    std::snprintf(buf, sizeof buf, "  len=%d", static_cast<int>(byteCount));
    line += buf;
    svAdd(sv, line.c_str());
    svAddf(sv, "%-15s : %s", "DataDirection", directionName);
    svAddf(sv, "%-15s : %p", "DataBuffer", rcb->dataBuffer);
    svAddf(sv, "%-15s : %d", "DataLength", static_cast<int>(rcb->dataLength));
    svAddf(sv, "%-15s : %d", "Timeout", static_cast<int>(rcb->timeout));
    // In these two states the fields below hold no result yet, and the extra line tells the reader
    // so. It also shifts the lines after it by one.
    if (rcb->state == SetUp || rcb->state == Pending)
        svAdd(sv, notYet);
    svAddf(sv, "%-15s : %02x  %s", "StatusByte", rcb->statusByte, statusName);
    std::snprintf(buf, sizeof buf, "%-15s :", "SenseData");
    line = buf;
    // At most 32 sense bytes are printed, but len shows the length as reported: a senseLength of
    // 40 gives 32 bytes and "len=40".
    uint32_t senseCount = rcb->senseLength > 32 ? 32 : rcb->senseLength;
    for (uint32_t i = 0; i < senseCount; ++i) {
        std::snprintf(buf, sizeof buf, " %02x", rcb->senseData[i]);
        line += buf;
    }
    std::snprintf(buf, sizeof buf, "  len=%d", static_cast<int>(rcb->senseLength));
    line += buf;
    svAdd(sv, line.c_str());
    svAddf(sv, "%-15s : %d", "DataXferred", static_cast<int>(rcb->dataXferred));
    return sv;
}

// Builds one line per eight bytes, with the offset, the hex and the text. A length of 0 gives an
// empty list, while null means that the list could not be created. The caller frees the result.
StrVec* formatData(const char* name, const void* data, uint32_t length, bool swap)
{
    StrVec* sv = svNew();
    if (!sv)
        return nullptr;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t start = 0; start < length; start += 8) {
        std::string hex, text;
        for (uint32_t i = 0; i < 8; ++i) {
            // Leaves a gap after the fourth byte in both columns. It comes before the end-of-data
            // check so that short lines keep the same width.
            if (i == 4) {
                hex += ' ';
                text += ' ';
            }
            uint32_t pos = start + i;
            // A position past the end takes as much room as a printed byte: three characters of
            // hex, one of text.
            if (pos >= length) {
                hex += "   ";
                text += ' ';
                continue;
            }
            uint32_t at = pos;
            if (swap) {
                // Even positions take the byte after them and odd ones the byte before, so 0 and 1
                // change places. With nine bytes, position 8 would want byte 9, which is past the
                // end, so it shows its own.
                uint32_t partner = (pos % 2 == 0) ? pos + 1 : pos - 1;
                if (partner < length)
                    at = partner; // a lone last byte stays in its own place
            }
            uint8_t b = bytes[at];
            char buf[8];
            std::snprintf(buf, sizeof buf, " %02X", b);
            hex += buf;
            // Space (0x20) and "~" (0x7E) lie just outside the range and show as dots, so a blank
            // in the text column can only be a gap or padding.
            text += (b >= 0x21 && b <= 0x7D) ? static_cast<char>(b) : '.';
        }
        char label[64];
        std::snprintf(label, sizeof label, "%s[%d]", name, static_cast<int>(start));
        // The label is right-aligned to 12 characters: "dataIn[0]" gets three leading spaces. A
        // longer label isn't cut here and pushes its line to the right.
        svAddf(sv, "%12s %s  %s", label, hex.c_str(), text.c_str());
    }
    return sv;
}

} // namespace

// These give the tables' names to other code. An unknown code returns that function's own buffer,
// which its next unknown code overwrites.
const char* vrelScsiRcbStateToString(uint32_t state) { return scsiStateImpl(state); }
const char* vrelScsiRcbDataDirectionToString(uint32_t direction) { return scsiDirectionImpl(direction); }
const char* vrelScsiCommandCodeToString(uint8_t code) { return scsiCommandImpl(code); }
const char* vrelScsiStatusCodeToString(uint8_t status) { return scsiStatusImpl(status); }
const char* vrelSataRcbStateToString(uint32_t state) { return sataStateImpl(state); }
const char* vrelSataRcbDataDirectionToString(uint32_t direction) { return sataDirectionImpl(direction); }
const char* vrelSataCommandCodeToString(uint8_t code) { return sataCommandImpl(code); }
const char* vrelSataStatusCodeToString(uint8_t status) { return sataStatusImpl(status); }

StrVec* vrelScsiFormatRcb(const SSRCB* rcb)
{
    // The SCSI dump names the status without its bit 0.
    return formatRcb(
        rcb, vrelScsiRcbStateToString(rcb->state), vrelScsiCommandCodeToString(rcb->cdb[0]), "CDB", rcb->cdb,
        rcb->cdbLength > 32 ? 32 : rcb->cdbLength, vrelScsiRcbDataDirectionToString(rcb->dataDirection),
        vrelScsiStatusCodeToString(static_cast<uint8_t>(rcb->statusByte & 0xFE)), "SSRCB has not been executed yet");
}

StrVec* vrelSataFormatRcb(const SARCB* rcb)
{
    // The command is taken from ide[6], where the SCSI dump uses byte 0 of the CDB. The status is
    // looked up unmasked, so 0x03 prints as "3(Unknown)".
    return formatRcb(rcb, vrelSataRcbStateToString(rcb->state), vrelSataCommandCodeToString(rcb->ide[6]), "IDE",
                     rcb->ide, rcb->ideLength > 8 ? 8 : rcb->ideLength,
                     vrelSataRcbDataDirectionToString(rcb->dataDirection), vrelSataStatusCodeToString(rcb->statusByte),
                     "SARCB has not been executed yet");
}

StrVec* vrelScsiFormatData(const char* name, const void* data, uint32_t length)
{
    return formatData(name, data, length, false);
}

// Swaps the bytes of each pair because ATA data comes in 16-bit words, with the first character of
// a text in the high byte. Strings such as the model name become readable this way.
StrVec* vrelSataFormatData(const char* name, const void* data, uint32_t length)
{
    return formatData(name, data, length, true);
}

// Writes the dump in the SCSI form, without swapping, and frees the list itself. If the list can't
// be created, nothing is logged.
void qrmLogDump(const char* name, const void* data, uint32_t length)
{
    StrVec* lines = vrelScsiFormatData(name, data, length);
    if (!lines)
        return;
    for (int32_t i = 0; i < lines->count; ++i)
        qrmLog(0, " %s", lines->items[i]);
    svDestruct(lines);
}
