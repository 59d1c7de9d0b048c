// The SCSI operations on mode pages, log pages, the defect list, the trace
// buffer and the self-test: SetFactoryDefaults, SetSmartThresholds,
// GetStatistics, GetDefects, StartTrace, FinishTrace and RunDiagnostic.
#include "scsi/scsi_ops.h"

#include "fields/fields.h"
#include "log/log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

namespace {

// Reads and rewrites a drive's mode pages, collects its counters, defect list and trace data, and
// starts its self-test, keeping no state between calls. Each operation first turns away a target
// without a device path, then fills a command block with a scsiBuild function and passes it to
// scsiSend, which writes the mapped failure into the result. Success is set by the operation
// itself. One block serves several commands in turn, so the dataXferred of an answer has to be
// used before the next build clears it. Mode and log page lengths are cut to the bytes that
// arrived before fields are read.
constexpr uint32_t MODE_BUFFER = 256;
// MODE SELECT(6) carries its list length in one byte.
constexpr uint32_t MODE_LIST_LIMIT = 255;
constexpr uint32_t TRACE_PIECE = 2048, TRACE_SIZE = 262144;
constexpr uint32_t DEFECT_BUFFER = 1048576;

// Sets only operationResult, unlike qrmOpenOperation, which zeroes the whole result first. Unknown
// stands until the operation writes its real outcome, so each way out after a true answer has to
// set one.
template <class Result>
bool resolved(const DriveTarget* target, Result* r)
{
    r->operationResult = target->hasPath ? OperationResult::Unknown : OperationResult::FailedBadDeviceReference;
    return target->hasPath;
}

// True when the ops name of the device reference starts with gen4 in either letter case: GEN4
// matches, gen3 and gen do not. A name that cannot be extracted counts as no match. The length
// test comes first so that four real characters are compared.
bool gen4Table(const char* reference)
{
    char name[QRM_OPS_NAME_SIZE] = {};
    if (!qrmDevRefExtractOpsName(reference, name, sizeof name))
        return false;
    return std::strlen(name) >= 4 && std::tolower(static_cast<unsigned char>(name[0])) == 'g' &&
           std::tolower(static_cast<unsigned char>(name[1])) == 'e' &&
           std::tolower(static_cast<unsigned char>(name[2])) == 'n' && name[3] == '4';
}

// The valid length of a MODE SENSE(6) answer: its mode data length, at most what came.
uint32_t modeValid(const uint8_t* data, uint32_t xferred)
{
    // A reported length beyond the transfer is clipped: 80 with only 40 bytes received gives 40.
    // Callers test the outcome against a byte index before they read that byte.
    uint32_t errors = 0;
    uint32_t length = vrelExtractU32(&fld_modeSense6Length, data, static_cast<int>(xferred), &errors);
    return std::min(length, xferred);
}

// Pairs a field of log page 0x37 with the result member that receives it. GetStatistics walks the
// table, so a further counter needs a row here and no change to the loop.
struct StatisticsCounter {
    const FieldDescriptor* field;
    uint64_t qrmGetStatisticsResult::*member;
};
const StatisticsCounter page37Counters[] = {
    {&fld_logSensePage37ReadCommands, &qrmGetStatisticsResult::readCommands},
    {&fld_logSensePage37ReadBlocks, &qrmGetStatisticsResult::readBlocks},
    {&fld_logSensePage37ReadCommandHits, &qrmGetStatisticsResult::readCommandHits},
    {&fld_logSensePage37ReadBlockHits, &qrmGetStatisticsResult::readBlockHits},
    {&fld_logSensePage37ReadStalled, &qrmGetStatisticsResult::readStalled},
    {&fld_logSensePage37WriteCommands, &qrmGetStatisticsResult::writeCommands},
    {&fld_logSensePage37WriteBlocks, &qrmGetStatisticsResult::writeBlocks},
    {&fld_logSensePage37WriteOddStart, &qrmGetStatisticsResult::writeOddStart},
    {&fld_logSensePage37WriteOddEnd, &qrmGetStatisticsResult::writeOddEnd},
    {&fld_logSensePage37WriteStalled, &qrmGetStatisticsResult::writeStalled},
    {&fld_logSensePage37NandReadCommands, &qrmGetStatisticsResult::nandReadCommands},
    {&fld_logSensePage37NandReadBlocks, &qrmGetStatisticsResult::nandReadBlocks},
    {&fld_logSensePage37NandWriteCommands, &qrmGetStatisticsResult::nandWriteCommands},
    {&fld_logSensePage37NandWriteBlocks, &qrmGetStatisticsResult::nandWriteBlocks},
    {&fld_logSensePage37NandReadBefWrite, &qrmGetStatisticsResult::nandReadBefWrite},
};

// The interval selector of a level; -1 for none.
int statisticsSelector(StatisticsLevel level)
{
    switch (level) {
    case StatisticsLevel::InProgress:
        return 0;
    case StatisticsLevel::Last5Minutes:
        return 1;
    case StatisticsLevel::Last1Hour:
        return 13;
    case StatisticsLevel::SinceReset:
        return 14;
    case StatisticsLevel::SinceMade:
        return 15;
    // Not a log subpage like the selectors above: GetStatistics handles Clear first and puts this
    // number in bytes 2-5 of a logger command.
    case StatisticsLevel::Clear:
        return 20;
    default:
        return -1;
    }
}

// The page length does not count the 4 header bytes, hence the added 4: a length of 60 with 128
// bytes received gives 64. The sum is made in 64 bits because 0xFFFFFFFF + 4 would wrap to 3 in 32
// bits and cut the page short instead of being clipped to the transfer.
int logPageValid(const FieldDescriptor* length, const uint8_t* data, uint32_t xferred)
{
    uint32_t errors = 0;
    uint32_t n = vrelExtractU32(length, data, static_cast<int>(xferred), &errors);
    return static_cast<int>(std::min<uint64_t>(uint64_t{n} + 4, xferred));
}

// The defect text from the start of the result's buffer.
class DefectText {
public:
    explicit DefectText(uint8_t* out) : out_(out) {}
    // Appends without a closing zero; GetDefects writes that once, after the last piece.
    void put(const char* text)
    {
        size_t n = std::strlen(text);
        std::memcpy(out_ + at_, text, n);
        at_ += n;
    }
    // Turns the 8 bytes of a descriptor into 20 characters, joining multi-byte numbers high byte
    // first: 00 00 01 2C 03 00 45 02 becomes "0000012c 03 0045 02" and a line feed.
    void descriptor(const uint8_t* d)
    {
        char line[32];
        std::snprintf(line, sizeof line, "%08x %02x %04x %02x\n",
                      static_cast<unsigned>(d[0] << 24 | d[1] << 16 | d[2] << 8 | d[3]), d[4], d[5] << 8 | d[6], d[7]);
        put(line);
    }
    uint32_t length() const { return static_cast<uint32_t>(at_); }

private:
    uint8_t* out_;
    size_t at_ = 0;
};

// The 128 trace pieces into out (TRACE_SIZE bytes); false with *result set at the first failure.
bool readTrace(const DriveTarget* target, uint8_t subcommand, const char* label, uint8_t* out, OperationResult* result)
{
    SSRCB rcb;
    // The command carries the offset in bytes 2-5 and the piece length in bytes 6-9, so the
    // offsets run 0, 2048 and on to 260096. When a piece fails, those before it stay in out. On
    // success the caller sets the result.
    for (uint32_t at = 0; at < TRACE_SIZE; at += TRACE_PIECE) {
        scsiBuildLogger(&rcb, subcommand, at, TRACE_PIECE, out + at, TRACE_PIECE);
        if (!scsiSend(target, &rcb, label, result))
            return false;
    }
    return true;
}

} // namespace

// Reads all pages with their default values, packs them into one MODE SELECT list without the
// pages this kind of drive rejects, and sends it back. The kind comes from the ops name and from a
// probe of page 0.
OperationResult qrmScsiSetFactoryDefaults(const DriveTarget* target, const qrmSetFactoryDefaultsArgs*,
                                          qrmSetFactoryDefaultsResult* r)
{
    if (!resolved(target, r))
        return r->operationResult;
    bool gen4 = gen4Table(target->reference);
    if (gen4)
        qrmLog(0, "Gen 4 Drive");
    uint8_t sense[MODE_BUFFER] = {};
    SSRCB rcb;
    bool ardo = false;
    scsiBuildModeSense6(&rcb, 0x00, sense);
    OperationResult ignored;
    // A failed probe is tolerated: its outcome is dropped and the drive is treated as non Ardo. An
    // answer that did come must reach byte 13, the length byte of page 0, so 13 valid bytes are
    // refused and 14 accepted.
    if (scsiSend(target, &rcb, "qrmScsiSetFactoryDefaults Test Mode Sense Page 0", &ignored)) {
        if (modeValid(sense, rcb.dataXferred) < 14) {
            r->operationResult = OperationResult::FailedBadRequest;
            return r->operationResult;
        }
        ardo = sense[13] == 0x10;
        qrmLog(0, "%s", ardo ? "Ardo Type drive" : "non Ardo Type drive");
    }

    std::memset(sense, 0, sizeof sense);
    // In 0xBF the low six bits, 0x3F, ask for all pages and the top two, 10b, for default values,
    // so the walk below copies defaults and not the current settings.
    scsiBuildModeSense6(&rcb, 0xBF, sense);
    if (!scsiSend(target, &rcb, "qrmScsiSetFactoryDefaults Mode Sense All Pages", &r->operationResult))
        return r->operationResult;
    uint32_t valid = modeValid(sense, rcb.dataXferred);
    qrmLog(0, "modeSenseDataLength 0x%x\n", valid);

    static constexpr uint8_t gen4Out[] = {0x07, 0x08, 0x23}, otherOut[] = {0x07, 0x23}, ardoOut[] = {0x00};
    // The gen 4 test wins over the Ardo test. The chosen range holds the page codes to leave out
    // of the list.
    const uint8_t* outBegin = gen4 ? gen4Out : ardo ? ardoOut : otherOut;
    const uint8_t* outEnd = gen4 ? std::end(gen4Out) : ardo ? std::end(ardoOut) : std::end(otherOut);
    uint8_t list[MODE_BUFFER] = {};
    // Pages in the answer start at 12, after a 4-byte header and an 8-byte block descriptor. The
    // list has only a zeroed header, so its pages start at 4. The gap between the two indexes
    // grows with each page left out.
    uint32_t sen = 12, sel = 4;
    int controlPages = 0;
    // A page that would run past the answer or the list ends the walk.
    while (sen <= valid && sen + 1 < MODE_BUFFER && sel < MODE_LIST_LIMIT) {
        // The mask drops the top bit, which in MODE SENSE says that the page can be saved and is
        // reserved in MODE SELECT. The code is stored before the page is accepted; if the page is
        // left out, sel stays put, and the byte is overwritten by the next page or lies past the
        // sel bytes sent.
        uint8_t code = sense[sen] & 0x7F;
        list[sel] = code;
        // The length byte counts neither itself nor the page code, so a page reporting 10 takes up
        // 12 bytes.
        uint32_t length = sense[sen + 1] + 2u;
        qrmLog(0, "senInx %d selInx %d page 0x%x senLen %d", static_cast<int>(sen), static_cast<int>(sel), code,
               static_cast<int>(length));
        if (sen + length > MODE_BUFFER)
            break;
        // The count never goes down, so from the second page 0x0A on, that page and all later ones
        // are left out.
        if (code == 0x0A)
            ++controlPages;
        if (controlPages >= 2) {
            qrmLog(0, "Ignoring page 0x%x because it has already been seen", code);
        } else if (std::find(outBegin, outEnd, code) != outEnd) {
            qrmLog(0, "Ignoring page 0x%x because it gets a check condition", code);
        } else {
            // Keeps sel at 255 or below, so the one-byte cast at the send loses nothing. With sel
            // at 250, a 6-byte page would make 256 and ends the walk.
            if (sel + length > MODE_LIST_LIMIT)
                break;
            std::memcpy(list + sel + 1, sense + sen + 1, length - 1);
            sel += length;
        }
        sen += length;
    }
    r->operationResult = OperationResult::Success;
    qrmLogDump("modeSelectData", list, 210);
    // Flag 0x01 asks the drive to save the pages, so that they outlast a power cycle.
    scsiBuildModeSelect6(&rcb, 0x01, list, static_cast<uint8_t>(sel));
    if (!scsiSend(target, &rcb, "qrmScsiSetFactoryDefaults Mode Select All Pages", &r->operationResult))
        return r->operationResult;
    return r->operationResult;
}

// Sends a list with a single page: page 0 at the length the drive reported for it, or page 0x30
// with 6 bytes on an Ardo drive. The six thresholds sit at the same place in both.
OperationResult qrmScsiSetSmartThresholds(const DriveTarget* target, const qrmSetSmartThresholdsArgs* args,
                                          qrmSetSmartThresholdsResult* r)
{
    if (!resolved(target, r))
        return r->operationResult;
    uint8_t sense[MODE_BUFFER] = {};
    SSRCB rcb;
    scsiBuildModeSense6(&rcb, 0x00, sense);
    if (!scsiSend(target, &rcb, "qrmScsiSetSmartThresholds Mode Sense Page 0", &r->operationResult))
        return r->operationResult;
    if (modeValid(sense, rcb.dataXferred) <= 13) {
        r->operationResult = OperationResult::FailedBadRequest;
        return r->operationResult;
    }
    uint8_t list[MODE_BUFFER] = {};
    uint32_t length;
    if (sense[13] != 0x10) {
        qrmLog(0, "non Ardo drive type modeSenseData[13] = 0x%x", sense[13]);
        // The list would outgrow what MODE SELECT(6) carries.
        if (sense[13] > MODE_LIST_LIMIT - 6) {
            qrmLog(0, "SetSmartThresholds page length %d too long", sense[13]);
            r->operationResult = OperationResult::FailedBadRequest;
            return r->operationResult;
        }
        list[4] = 0x00;
        list[5] = sense[13];
        // The 6 is the 4-byte list header plus the 2-byte page header, so the longest page let
        // through, 249 bytes, gives exactly 255.
        length = sense[13] + 6u;
    } else {
        qrmLog(0, "Ardo drive type modeSenseData[13] = 0x%x", sense[13]);
        list[4] = 0x30;
        list[5] = 6;
        length = 12;
    }
    // The order here is the byte order in the page. Only the low 8 bits of each value are sent,
    // and page bytes after the sixth stay zero.
    const uint32_t values[] = {args->lowFreePages,   args->writeErrorRate, args->readErrorRate,
                               args->eraseErrorRate, args->temperatures,   args->eccCorrection};
    for (size_t i = 0; i < std::size(values); ++i)
        list[6 + i] = static_cast<uint8_t>(values[i]);
    r->operationResult = OperationResult::Success;
    qrmLogDump("modeSelectData", list, 32);
    scsiBuildModeSelect6(&rcb, 0x01, list, static_cast<uint8_t>(length));
    scsiSend(target, &rcb, "qrmScsiSetSmartThresholds Mode Select Page 0", &r->operationResult);
    return r->operationResult;
}

// Log page 0x37 gives the counters of the chosen interval and page 0x31 the total erase count.
// Clear sends a single logger command instead and reads neither page.
OperationResult qrmScsiGetStatistics(const DriveTarget* target, const qrmGetStatisticsArgs* args,
                                     qrmGetStatisticsResult* r)
{
    if (!qrmOpenOperation(target, r))
        return r->operationResult;
    int selector = statisticsSelector(args->level);
    if (selector < 0) {
        r->operationResult = OperationResult::FailedUnsupportedOperation;
        return r->operationResult;
    }
    SSRCB rcb;
    if (args->level == StatisticsLevel::Clear) {
        uint8_t data[256] = {};
        scsiBuildLogger(&rcb, 3, static_cast<uint32_t>(selector), sizeof data, data, sizeof data);
        if (scsiSend(target, &rcb, "qrmScsiGetStatistics Logger Clear", &r->operationResult))
            r->operationResult = OperationResult::Success;
        return r->operationResult;
    }
    uint8_t page37[128] = {};
    scsiBuildLogSense(&rcb, 0x37, static_cast<uint8_t>(selector), sizeof page37, page37);
    // A failure here does not end the call: counters and level keep the zeros from
    // qrmOpenOperation, and the page 0x31 request below decides the result returned.
    if (scsiSend(target, &rcb, "qrmScsiGetStatistics Log Sense Page 37", &r->operationResult)) {
        int valid = logPageValid(&fld_logSensePage37Pagelength, page37, rcb.dataXferred);
        uint32_t errors = 0;
        for (const StatisticsCounter& c : page37Counters)
            r->*c.member = vrelExtractU64(c.field, page37, valid, &errors);
        r->level = args->level;
        r->operationResult = OperationResult::Success;
    }
    uint8_t page31[592] = {};
    scsiBuildLogSense(&rcb, 0x31, 0, sizeof page31, page31);
    OperationResult failed;
    // Whatever the mapped state, a failure here is returned as FailedOnDevice, and counters
    // already read stay in the result.
    if (!scsiSend(target, &rcb, "qrmScsiGetStatistics Log Sense Page 31", &failed)) {
        r->operationResult = OperationResult::FailedOnDevice;
        return r->operationResult;
    }
    uint32_t errors = 0;
    int valid = logPageValid(&fld_logSensePage31Pagelength, page31, rcb.dataXferred);
    r->totalEraseCount = vrelExtractU64(&fld_logSensePage31TotalEraseCount, page31, valid, &errors);
    r->operationResult = OperationResult::Success;
    return r->operationResult;
}

// Asks twice: for up to 512 bytes to learn the length, then for the list itself. Raw list and text
// share defectData, the raw bytes at its end and the text growing from its start.
OperationResult qrmScsiGetDefects(const DriveTarget* target, const qrmGetDefectsArgs*, qrmGetDefectsResult* r)
{
    if (!qrmOpenOperation(target, r))
        return r->operationResult;
    uint8_t* buffer = r->defectData;
    SSRCB rcb;
    scsiBuildReadDefectData10(&rcb, 512, buffer);
    if (!scsiSend(target, &rcb, "qrmScsiGetDefect Defect Header", &r->operationResult))
        return r->operationResult;
    qrmLogDump("Defect Data", buffer, 40);
    uint32_t errors = 0;
    uint32_t length = qrmScsiExtractU32(&fld_DefectDataLength, buffer, static_cast<int>(rcb.dataXferred), &errors);
    if (length == 0xFFFFFFFFu)
        length = 0;
    // A list of 100 bytes goes to 1048475 through 1048574. Each 8-byte descriptor grows to a
    // 20-character line, so the text must start well ahead of the raw bytes still to be read.
    uint32_t position = DEFECT_BUFFER - 1 - length;
    qrmLog(0, "Length of defect data %d", static_cast<int>(length));
    qrmLog(0, "defectPos %d", static_cast<int>(position));
    uint8_t* raw = buffer + position;
    scsiBuildReadDefectData10(&rcb, static_cast<uint16_t>(length), raw);
    if (!scsiSend(target, &rcb, "qrmScsiGetDefect Defect Data", &r->operationResult))
        return r->operationResult;

    DefectText text(buffer);
    char header[32];
    std::snprintf(header, sizeof header, "Header\n%04x %04x\n", raw[0] << 8 | raw[1], raw[2] << 8 | raw[3]);
    text.put(header);
    text.put("Defect Descriptors 4 bytes 0 4 bytes 0xCC NNNN TT\n");
    text.put("C - Channel Number  N - Nand Block  T - Defect Type 0-Mfg, 1-BIST, 2-Grown\n");
    // Descriptor k lies wholly within the L bytes read when 8k + 11 < L.
    auto shown = [&](uint32_t k) { return 8ull * k + 11 < length; };
    text.put("     Grown Defect List\n");
    bool grown = false;
    // With 20 bytes read, descriptors 0 and 1 are shown, ending at bytes 11 and 19, and descriptor
    // 2 is not. This pass takes type 2 and the later one every other type, so none is printed
    // twice.
    for (uint32_t k = 0; shown(k); ++k)
        if (raw[4 + 8 * k + 7] == 2) {
            text.descriptor(raw + 4 + 8 * k);
            grown = true;
        }
    if (!grown)
        text.put("     Grown Defect List is empty\n");
    text.put("     Manufacturing and BIST Defect List\n");
    for (uint32_t k = 0; shown(k); ++k)
        if (raw[4 + 8 * k + 7] != 2)
            text.descriptor(raw + 4 + 8 * k);
    // The closing zero is not counted in defectDataCount.
    buffer[text.length()] = 0;
    r->defectDataCount = text.length();
    r->operationResult = OperationResult::Success;
    return r->operationResult;
}

OperationResult qrmScsiStartTrace(const DriveTarget* target, const qrmStartTraceArgs*, qrmStartTraceResult* r)
{
    if (!resolved(target, r))
        return r->operationResult;
    // What subcommand 4 returns is dropped when the function ends; the buffer only gives readTrace
    // a place for its pieces.
    auto scratch = std::make_unique<uint8_t[]>(TRACE_SIZE);
    if (readTrace(target, 4, "qrmScsiStartTrace", scratch.get(), &r->operationResult))
        r->operationResult = OperationResult::Success;
    return r->operationResult;
}

OperationResult qrmScsiFinishTrace(const DriveTarget* target, const qrmFinishTraceArgs*, qrmFinishTraceResult* r)
{
    if (!qrmOpenOperation(target, r))
        return r->operationResult;
    // The count is set only once all pieces have arrived. After a failure it stays 0, even if
    // earlier pieces already lie in traceLogData.
    if (readTrace(target, 5, "qrmScsiFinishTrace", r->traceLogData, &r->operationResult)) {
        r->traceLogDataCount = TRACE_SIZE;
        r->operationResult = OperationResult::Success;
    }
    return r->operationResult;
}

OperationResult qrmScsiRunDiagnostic(const DriveTarget* target, const qrmRunDiagnosticArgs*, qrmRunDiagnosticResult* r)
{
    if (!resolved(target, r))
        return r->operationResult;
    // The 12 parameter bytes are all zero. The result stays Unknown until the command ends.
    uint8_t data[12] = {};
    SSRCB rcb;
    scsiBuildSendDiagnostic(&rcb, data);
    if (scsiSend(target, &rcb, "qrmScsiRunDiagnostic SEND_DIAGNOSTIC", &r->operationResult))
        r->operationResult = OperationResult::Success;
    return r->operationResult;
}
