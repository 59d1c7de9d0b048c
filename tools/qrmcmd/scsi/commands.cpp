// The SCSI and vendor command set of the SCSI operations, one builder per
// command, and the plain execution used by the readiness probe.
#include "scsi/scsi_ops.h"

#include "log/log.h"

#include <cstring>
#include <initializer_list>

namespace {

// Wipes the whole rcb, so a field such as timeout has to be set after the builder, not before. The
// CDB length follows from the number of bytes listed, and null data forces the length to 0.
void start(SSRCB* rcb, std::initializer_list<uint8_t> cdb, uint32_t direction, uint8_t* data, uint32_t length)
{
    std::memset(rcb, 0, sizeof *rcb);
    std::memcpy(rcb->cdb, cdb.begin(), cdb.size());
    rcb->cdbLength = static_cast<uint8_t>(cdb.size());
    rcb->dataDirection = direction;
    rcb->dataBuffer = data;
    rcb->dataLength = data ? length : 0;
}

// Splits a value for big-endian CDB fields: 0x1234 gives 0x12 with shift 8 and 0x34 with shift 0.
uint8_t byteOf(uint32_t value, int shift) { return static_cast<uint8_t>(value >> shift); }

} // namespace

void scsiBuildTestUnitReady(SSRCB* rcb) { start(rcb, {0x00, 0, 0, 0, 0, 0}, DeviceToHost, nullptr, 0); }

void scsiBuildInquiry(SSRCB* rcb, uint8_t* data, uint8_t allocation)
{
    start(rcb, {0x12, 0, 0, 0, allocation, 0}, DeviceToHost, data, allocation);
}

void scsiBuildInquiryVpd(SSRCB* rcb, uint8_t page, uint8_t* data)
{
    start(rcb, {0x12, 0x01, page, 0, 0xFF, 0}, DeviceToHost, data, 255);
}

// The 0x10 in byte 1 is the service action; the one in byte 13 is the allocation length, 16, and
// must match the buffer length.
void scsiBuildReadCapacity16(SSRCB* rcb, uint8_t* data)
{
    start(rcb, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}, DeviceToHost, data, 16);
}

void scsiBuildReadCapacity10(SSRCB* rcb, uint8_t* data)
{
    start(rcb, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DeviceToHost, data, 8);
}

// Adding 0x40 selects cumulative values in the top two bits, so page must stay below 0x40.
void scsiBuildLogSense(SSRCB* rcb, uint8_t page, uint8_t subpage, uint16_t allocation, uint8_t* data)
{
    start(
        rcb,
        {0x4D, 0, static_cast<uint8_t>(0x40 + page), subpage, 0, 0, 0, byteOf(allocation, 8), byteOf(allocation, 0), 0},
        DeviceToHost, data, allocation);
}

void scsiBuildModeSense10(SSRCB* rcb, uint8_t page, uint8_t* data)
{
    start(rcb, {0x5A, 0, page, 0, 0, 0, 0, 0, 0x80, 0}, DeviceToHost, data, 128);
}

// The top two bits choose the kind of values and the low six the page: 0x88 asks for the defaults
// of page 0x08.
void scsiBuildModeSense6(SSRCB* rcb, uint8_t controlAndPage, uint8_t* data)
{
    start(rcb, {0x1A, 0, controlAndPage, 0, 0xFF, 0}, DeviceToHost, data, 255);
}

void scsiBuildModeSelect6(SSRCB* rcb, uint8_t flags, uint8_t* data, uint8_t length)
{
    start(rcb, {0x15, flags, 0, 0, length, 0}, HostToDevice, data, length);
}

void scsiBuildFormatUnit(SSRCB* rcb, uint8_t flags, uint8_t* data)
{
    start(rcb, {0x04, flags, 0, 0, 0, 0}, HostToDevice, data, 4);
}

void scsiBuildSendDiagnostic(SSRCB* rcb, uint8_t* data)
{
    start(rcb, {0x1D, 0x06, 0, 0, 0, 0}, HostToDevice, data, 12);
}

// 0x18 requests both the primary (0x10) and the grown (0x08) defect list.
void scsiBuildReadDefectData10(SSRCB* rcb, uint16_t allocation, uint8_t* data)
{
    start(rcb, {0x37, 0, 0x18, 0, 0, 0, 0, byteOf(allocation, 8), byteOf(allocation, 0), 0}, DeviceToHost, data,
          allocation);
}

// b becomes CDB bytes 2 to 9 unchanged, so the caller encodes offset and length there and keeps
// them consistent with length.
void scsiBuildWriteBuffer(SSRCB* rcb, uint8_t mode, const uint8_t (&b)[8], uint8_t* data, uint32_t length)
{
    start(rcb, {0x3B, mode, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]}, HostToDevice, data, length);
}

void scsiBuildReadBuffer(SSRCB* rcb, uint8_t* data)
{
    start(rcb, {0x3C, 0x02, 0xD0, 0, 0, 0, 0x00, 0x02, 0x00, 0}, DeviceToHost, data, 512);
}

void scsiBuildLogger(SSRCB* rcb, uint8_t subcommand, uint32_t a, uint32_t b, uint8_t* data, uint32_t length)
{
    start(rcb,
          {0x20, subcommand, byteOf(a, 24), byteOf(a, 16), byteOf(a, 8), byteOf(a, 0), byteOf(b, 24), byteOf(b, 16),
           byteOf(b, 8), byteOf(b, 0)},
          DeviceToHost, data, length);
}

// Only the low 24 bits of nandBlocks fit into the CDB.
void scsiBuildDozodizir(SSRCB* rcb, uint8_t sanitizeType, uint32_t nandBlocks, const uint8_t (&auth)[3])
{
    start(rcb,
          {0x21, 0, sanitizeType, byteOf(nandBlocks, 16), byteOf(nandBlocks, 8), byteOf(nandBlocks, 0), auth[0],
           auth[1], auth[2], 0},
          HostToDevice, nullptr, 0);
}

// Repeats a command only when its sense data reports a power-on reset, at most three times, so
// four executions in total. The code of the last one is returned.
int minimalQrmScsiExecute(const char* path, SSRCB* rcb)
{
    for (int retries = 0;;) {
        int rc = vrelScsiExecute(path, rcb);
        if (rcb->statusByte == 0 || !qrmSensePowerOnReset(rcb->senseData, rcb->senseLength) || retries >= 3)
            return rc;
        ++retries;
        qrmLog(0, "Power On Reset Occurred, Do retry number %d", retries);
        // Clears the answer fields but keeps CDB and buffer, so the same command is sent again
        // without old status or sense data.
        rcb->state = Pending;
        rcb->dataXferred = 0;
        rcb->statusByte = 0xFF;
        std::memset(rcb->senseData, 0, sizeof rcb->senseData);
        rcb->senseLength = 0;
    }
}

char* periodVersion(char* out, size_t size, const char* digits)
{
    if (size == 0)
        return out;
    size_t n = std::strlen(out);
    auto put = [&](char c) {
        if (n + 1 < size)
            out[n++] = c;
    };
    for (size_t position = 0; digits[position]; ++position) {
        char c = digits[position];
        // A skipped character still advances position, so it takes up its place in the pair.
        if (c < '0' || c > '9')
            continue;
        if (position % 2 == 0) {
            if (c != '0')
                put(c);
        } else {
            put(c);
            if (digits[position + 1])
                put('.');
        }
    }
    out[n] = '\0';
    return out;
}

// Starts from the unfavourable answer, which stands unless a later step replaces it.
void initTestUnitResult(qrmTestUnitResult* result)
{
    result->deviceState = DeviceState::Offline;
    result->hasAlert = 0;
    result->operationResult = OperationResult::Unknown;
}
