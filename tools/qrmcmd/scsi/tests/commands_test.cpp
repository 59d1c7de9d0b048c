// The command builders and the version text form.
#include "scsi/scsi_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Checks the functions that turn arguments into SCSI command blocks, and the one that turns
// version digits into dotted text, without a drive or model. Each row of the table holds a call to
// one builder and the request it must leave behind. The loop hands the builder a request full of
// junk, then compares the command bytes, direction, length and buffer, and checks that the
// remaining fields were cleared. The version test is a plain table of digits and expected text.
TEST(ScsiCommands, EachBuilderFillsOnlyItsBytes)
{
    uint8_t buffer[512];
    // Ascending values, so that a swapped or shifted byte in the WRITE BUFFER command is visible:
    // they must land in bytes 2 to 9 in this order.
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t auth[3] = {0xA1, 0xB2, 0xC3};
    struct Row {
        const char* name;
        std::function<void(SSRCB*)> build;
        // Its size is also the expected cdbLength. Multi-byte values stand high byte first: the
        // LOG SENSE length 0x1234 is 12 34 in bytes 7 and 8. Byte 2 of that command is 0x77, the
        // page 0x37 with 0x40 added.
        std::vector<uint8_t> cdb;
        // A command without data still has a fixed direction: DeviceToHost for TEST UNIT READY,
        // HostToDevice for DOZODIZIR, both with length 0.
        uint32_t direction, length;
    } rows[] = {
        {"TEST UNIT READY", [](SSRCB* r) { scsiBuildTestUnitReady(r); }, {0, 0, 0, 0, 0, 0}, DeviceToHost, 0},
        {"INQUIRY", [&](SSRCB* r) { scsiBuildInquiry(r, buffer, 255); }, {0x12, 0, 0, 0, 0xFF, 0}, DeviceToHost, 255},
        {"INQUIRY 64", [&](SSRCB* r) { scsiBuildInquiry(r, buffer, 64); }, {0x12, 0, 0, 0, 0x40, 0}, DeviceToHost, 64},
        {"INQUIRY VPD",
         [&](SSRCB* r) { scsiBuildInquiryVpd(r, 0xDB, buffer); },
         {0x12, 1, 0xDB, 0, 0xFF, 0},
         DeviceToHost,
         255},
        {"READ CAPACITY(16)",
         [&](SSRCB* r) { scsiBuildReadCapacity16(r, buffer); },
         {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0},
         DeviceToHost,
         16},
        {"READ CAPACITY(10)",
         [&](SSRCB* r) { scsiBuildReadCapacity10(r, buffer); },
         {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         DeviceToHost,
         8},
        {"LOG SENSE",
         [&](SSRCB* r) { scsiBuildLogSense(r, 0x37, 1, 0x1234, buffer); },
         {0x4D, 0, 0x77, 1, 0, 0, 0, 0x12, 0x34, 0},
         DeviceToHost,
         0x1234},
        {"MODE SENSE(10)",
         [&](SSRCB* r) { scsiBuildModeSense10(r, 0x30, buffer); },
         {0x5A, 0, 0x30, 0, 0, 0, 0, 0, 0x80, 0},
         DeviceToHost,
         128},
        {"MODE SENSE(6)",
         [&](SSRCB* r) { scsiBuildModeSense6(r, 0x40, buffer); },
         {0x1A, 0, 0x40, 0, 0xFF, 0},
         DeviceToHost,
         255},
        {"MODE SELECT(6)",
         [&](SSRCB* r) { scsiBuildModeSelect6(r, 0x11, buffer, 24); },
         {0x15, 0x11, 0, 0, 24, 0},
         HostToDevice,
         24},
        {"FORMAT UNIT",
         [&](SSRCB* r) { scsiBuildFormatUnit(r, 0x10, buffer); },
         {0x04, 0x10, 0, 0, 0, 0},
         HostToDevice,
         4},
        {"SEND DIAGNOSTIC",
         [&](SSRCB* r) { scsiBuildSendDiagnostic(r, buffer); },
         {0x1D, 0x06, 0, 0, 0, 0},
         HostToDevice,
         12},
        {"READ DEFECT DATA(10)",
         [&](SSRCB* r) { scsiBuildReadDefectData10(r, 0x0400, buffer); },
         {0x37, 0, 0x18, 0, 0, 0, 0, 0x04, 0x00, 0},
         DeviceToHost,
         0x400},
        {"WRITE BUFFER",
         [&](SSRCB* r) { scsiBuildWriteBuffer(r, 0x05, bytes, buffer, 512); },
         {0x3B, 0x05, 1, 2, 3, 4, 5, 6, 7, 8},
         HostToDevice,
         512},
        {"READ BUFFER",
         [&](SSRCB* r) { scsiBuildReadBuffer(r, buffer); },
         {0x3C, 0x02, 0xD0, 0, 0, 0, 0x00, 0x02, 0x00, 0},
         DeviceToHost,
         512},
        {"LOGGER",
         [&](SSRCB* r) { scsiBuildLogger(r, 4, 0x01020304, 0x05060708, buffer, 256); },
         {0x20, 4, 1, 2, 3, 4, 5, 6, 7, 8},
         DeviceToHost,
         256},
        {"DOZODIZIR",
         [&](SSRCB* r) { scsiBuildDozodizir(r, 2, 0x123456, auth); },
         {0x21, 0, 2, 0x12, 0x34, 0x56, 0xA1, 0xB2, 0xC3, 0},
         HostToDevice,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SSRCB rcb;
        // Junk in every byte: a field that a builder forgets to set stays 0xEE and fails a check
        // below.
        std::memset(&rcb, 0xEE, sizeof rcb);
        row.build(&rcb);
        EXPECT_EQ(std::vector<uint8_t>(rcb.cdb, rcb.cdb + rcb.cdbLength), row.cdb);
        // The unused end of the command array must be zeroed too, not just left out of cdbLength.
        EXPECT_TRUE(std::all_of(rcb.cdb + rcb.cdbLength, rcb.cdb + sizeof rcb.cdb, [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(rcb.dataDirection, row.direction);
        EXPECT_EQ(rcb.dataLength, row.length);
        // The buffer pointer is null exactly when no data moves.
        EXPECT_EQ(rcb.dataBuffer == nullptr, row.length == 0);
        EXPECT_EQ(rcb.timeout, 0u);
        EXPECT_EQ(rcb.state, 0u);
        EXPECT_EQ(rcb.senseLength, 0u);
    }
}

TEST(ScsiCommands, PeriodVersion)
{
    // Digits are taken in pairs and a leading zero is dropped, so "010203" gives 1.2.3 and "1020"
    // gives 10.20. A lone "1" still counts, while a lone "0" gives empty text.
    struct Row {
        const char* digits;
        const char* dotted;
    } rows[] = {
        {"010203", "1.2.3"}, {"123456", "12.34.56"}, {"0102", "1.2"}, {"01####", "1."}, {"", ""}, {"0", ""},
        {"1", "1"},          {"1020", "10.20"},
    };
    for (const Row& row : rows) {
        char out[32] = {};
        EXPECT_STREQ(periodVersion(out, sizeof out, row.digits), row.dotted) << row.digits;
    }
    // Four bytes hold three characters and the terminator, so 1.2.3 is cut to 1.2 and the text
    // stays terminated.
    char small[4] = {};
    EXPECT_STREQ(periodVersion(small, sizeof small, "010203"), "1.2");
}
