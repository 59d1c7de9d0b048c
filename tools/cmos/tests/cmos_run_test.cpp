// In-process tests of the command line: one cmos_run per table row, on the memory model.
#include <gtest/gtest.h>

#include <numeric>

#include "cmos_test_util.h"

namespace cmos::test {
namespace {

using Trace = std::vector<std::string>;

// ---- Argument errors: exit 1, the reason and usage, and no port access at all ----------

struct ArgErrorCase {
    std::vector<std::string> args;
    std::string reason;  // "" = usage without an Error line
};

// Compared byte for byte, so the tabs inside the text and its closing newline count.
const std::string kHwTypeReason =
    "hw_type can be KX2218, KX2238, KX2239, MX2239, \t\t\tNX2239, NX591, NX2254 or NX2284.\n";

// An empty trace proves that the whole command line is checked before the ports are opened. A bad
// later argument therefore cannot leave a command half done.
TEST(CmosArguments, ErrorsPrintReasonAndUsageAndTouchNoPort) {
    // Some rows guard against silent narrowing: 4294967297 is 2^32 + 1 and would pass as 1 if cut
    // to 32 bits, and the 23-digit index overflows 64 bits too. Others fix the order of checks:
    // with --index=128 and --bogus together, the index is reported first. "09" fails because the
    // leading 0 selects octal, where 9 is no digit, so conversion stops early.
    const ArgErrorCase cases[] = {
        {{}, ""},
        {{"KX2218"}, ""},
        {{"kx2218", "--query"}, kHwTypeReason},
        {{"KX9999", "--getresult"}, kHwTypeReason},
        {{"KX2218", "--index=128"}, "invalid index specified"},
        {{"KX2218", "--index=-1"}, "invalid index specified"},
        {{"KX2218", "--index=4294967297"}, "invalid index specified"},
        {{"KX2218", "--index=99999999999999999999999"}, "invalid index specified"},
        {{"KX2218", "--index=0x80"}, "invalid index specified"},
        {{"KX2218", "--index=128", "--bogus", "x"}, "invalid index specified"},
        {{"KX2218", "--index=1", "--write=256"}, "invalid value specified"},
        {{"KX2218", "--index=1", "--write=-1"}, "invalid value specified"},
        {{"KX2218", "--index=1", "--write=4294967297"}, "invalid value specified"},
        {{"KX2218", "--index=1", "--read", "--read"}, "too many parameters"},
        {{"KX2218", "--index=1", "--bogus"}, "invalid parameter"},
        {{"KX2218", "--index=1", "--write"}, "invalid parameter"},
        {{"KX2218", "--index"}, "invalid parameter"},
        {{"KX2218", "--dump"}, "invalid parameter"},
        {{"KX2218", "--query=1"}, "invalid parameter"},
        {{"KX2218", "--bootseq"}, "must specify at least one boot device"},
        {{"KX2218", "--bootseq", "DISK0", "disk1"}, "invalid boot device specified"},
        {{"NX591", "--bootseq", "FLOPPY"}, "invalid boot device specified"},
        {{"KX2218", "--setresult"}, "must specify at least summary result"},
        {{"KX2218", "--setresult", "PF"}, "invalid result summary character specified"},
        {{"KX2218", "--setresult", "P", "256"}, "invalid result code specified"},
        {{"KX2218", "--setresult", "P", "-1"}, "invalid result code specified"},
        {{"KX2218", "--setresult", "P", "-5", "msg"}, "invalid result code specified"},
        // Texts that are not wholly a number: nothing converted, or the conversion stops early.
        {{"KX2218", "--index=abc", "--write=7"}, "invalid index specified"},
        {{"KX2239", "--index=foo"}, "invalid index specified"},
        {{"KX2239", "--index="}, "invalid index specified"},
        {{"KX2218", "--index=1x", "--read"}, "invalid index specified"},
        {{"KX2218", "--index=0x"}, "invalid index specified"},
        {{"KX2218", "--index=09"}, "invalid index specified"},
        {{"KX2218", "--index=1", "--write=abc"}, "invalid value specified"},
        {{"KX2218", "--index=1", "--write="}, "invalid value specified"},
        {{"KX2218", "--index=1", "--write=7 "}, "invalid value specified"},
        {{"KX2218", "--setresult", "P", "abc"}, "invalid result code specified"},
        {{"KX2218", "--setresult", "P", ""}, "invalid result code specified"},
        {{"KX2218", "--setresult", "P", "12b", "msg"}, "invalid result code specified"},
    };
    for (const ArgErrorCase& tc : cases) {
        // Labels a failure with the arguments of its row, as the rows have no names.
        std::string shown;
        for (const std::string& a : tc.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        MemoryCmosPorts m = identityModel();
        // A copy, since the run works on the model itself.
        auto before = m.mem;
        Result r = run(m, tc.args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usageText(tc.reason));
        // Not even "open failed" may appear: open must not have been tried.
        EXPECT_EQ(m.trace, Trace{});
        EXPECT_EQ(m.mem, before);
    }
}

// ---- Single bytes ---------------------------------------------------------------------

struct ByteCase {
    std::vector<std::string> args;
    std::string out;
    Trace trace;
};

// The traces are compared whole, so the order is fixed too: open, select the index, one data
// access, close. A write is not read back to verify it.
TEST(CmosIndex, ReadsAndWritesOneByteThroughTheIndexLatch) {
    // The base follows the prefix, so 0x1e, 30 and 036 all mean byte 30. In the last row 0177 is
    // 127 and 010 is 8. Values print as three decimal digits and two hex digits, so 5 shows as 005
    // (0x05).
    const ByteCase cases[] = {
        {{"KX2218", "--index=0x1e"},
         "cmos[0x1E] = 135 (0x87)\n",
         {"open", "out 0x70 0x1e", "in 0x71 0x87", "close"}},
        {{"KX2238", "--index=30", "--read"},
         "cmos[0x1E] = 135 (0x87)\n",
         {"open", "out 0x70 0x1e", "in 0x71 0x87", "close"}},
        {{"NX591", "--index=036"},
         "cmos[0x1E] = 135 (0x87)\n",
         {"open", "out 0x70 0x1e", "in 0x71 0x87", "close"}},
        {{"KX2239", "--index=0"},
         "cmos[0x00] = 005 (0x05)\n",
         {"open", "out 0x70 0x00", "in 0x71 0x05", "close"}},
        {{"KX2239", "--index=0x0", "--read"},
         "cmos[0x00] = 005 (0x05)\n",
         {"open", "out 0x70 0x00", "in 0x71 0x05", "close"}},
        {{"NX2284", "--index=127"},
         "cmos[0x7F] = 255 (0xFF)\n",
         {"open", "out 0x70 0x7f", "in 0x71 0xff", "close"}},
        {{"KX2218", "--index=0x40", "--write=0x5a"},
         "",
         {"open", "out 0x70 0x40", "out 0x71 0x5a", "close"}},
        {{"KX2218", "--index=0", "--write=255"},
         "",
         {"open", "out 0x70 0x00", "out 0x71 0xff", "close"}},
        {{"KX2218", "--index=0177", "--write=010"},
         "",
         {"open", "out 0x70 0x7f", "out 0x71 0x08", "close"}},
    };
    for (const ByteCase& tc : cases) {
        SCOPED_TRACE(tc.args[1]);
        // The other bytes are zero, so a read from a wrong index would not show the expected
        // value.
        MemoryCmosPorts m;
        m.mem[0x00] = 0x05;
        m.mem[0x1E] = 0x87;
        m.mem[0x7F] = 0xFF;
        Result r = run(m, tc.args);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, tc.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(m.trace, tc.trace);
        // The expected trace also says what memory must hold afterwards. Rows that only read list
        // no writes, so the loop does nothing for them.
        for (auto [index, value] : writesOf(tc.trace))
            EXPECT_EQ(m.mem[index], value);
    }
}

// ---- Query ----------------------------------------------------------------------------

// Identity image with boot-order bytes that name real devices.
MemoryCmosPorts queryModel() {
    MemoryCmosPorts m = identityModel();
    // Both layouts are filled at once. KX2218 reads the nibbles of 0x1E and then 0x1D: 8, C, 6, 7
    // give DISK0 CDROM NET UNUSED. KX2239 reads both nibbles of 0x1C, then the high nibbles of
    // 0x1B and 0x13: 9, 5, 6, C give DISK1 SYSPRT NET CDROM. The low nibbles F and 3 are no part
    // of the order.
    m.mem[0x13] = 0xC3;
    m.mem[0x1B] = 0x6F;
    m.mem[0x1C] = 0x95;
    m.mem[0x1D] = 0x67;
    m.mem[0x1E] = 0x8C;
    return m;
}

// The sum covers 0x10-0x2D only, although the rows run to 0x2F. The identity bytes give 915 and
// the five boot bytes add 565, so 1480 = 0x5C8. The stored value is bytes 0x2E and 0x2F, high byte
// first. The two differ on purpose: query reports a mismatch and still exits with 0.
const std::string kQueryRows = "cmos[0x10]: 10 11 12 C3 14 15 16 17\n"
                               "cmos[0x18]: 18 19 1A 6F 95 67 8C 1F\n"
                               "cmos[0x20]: 20 21 22 23 24 25 26 27\n"
                               "cmos[0x28]: 28 29 2A 2B 2C 2D 2E 2F\n"
                               "Sum = 0x000005C8 vs stored checksum = 0x2E2F\n";

// The whole CMOS in 16 rows of 8, the checksum bytes included.
const std::string kDump = "cmos[0x00]: 00 01 02 03 04 05 06 07\n"
                          "cmos[0x08]: 08 09 0A 0B 0C 0D 0E 0F\n"
                          "cmos[0x10]: 10 11 12 C3 14 15 16 17\n"
                          "cmos[0x18]: 18 19 1A 6F 95 67 8C 1F\n"
                          "cmos[0x20]: 20 21 22 23 24 25 26 27\n"
                          "cmos[0x28]: 28 29 2A 2B 2C 2D 2E 2F\n"
                          "cmos[0x30]: 30 31 32 33 34 35 36 37\n"
                          "cmos[0x38]: 38 39 3A 3B 3C 3D 3E 3F\n"
                          "cmos[0x40]: 40 41 42 43 44 45 46 47\n"
                          "cmos[0x48]: 48 49 4A 4B 4C 4D 4E 4F\n"
                          "cmos[0x50]: 50 51 52 53 54 55 56 57\n"
                          "cmos[0x58]: 58 59 5A 5B 5C 5D 5E 5F\n"
                          "cmos[0x60]: 60 61 62 63 64 65 66 67\n"
                          "cmos[0x68]: 68 69 6A 6B 6C 6D 6E 6F\n"
                          "cmos[0x70]: 70 71 72 73 74 75 76 77\n"
                          "cmos[0x78]: 78 79 7A 7B 7C 7D 7E 7F\n";

// Query must never write, and it ignores surplus arguments. A model without a known boot layout is
// refused only after the rows are printed, so its output holds the rows but neither boot order nor
// dump.
TEST(CmosQuery, GoldenOutputPerModelClass) {
    struct Case {
        const char* hw;
        const char* boot;  // nullptr: unsupported
    };
    const Case cases[] = {
        {"KX2218", "DISK0 CDROM NET UNUSED"},
        {"KX2238", "DISK0 CDROM NET UNUSED"},
        {"KX2239", "DISK1 SYSPRT NET CDROM"},
        {"MX2239", "DISK1 SYSPRT NET CDROM"},
        {"NX2239", "DISK1 SYSPRT NET CDROM"},
        {"NX2254", nullptr},
        {"NX2284", nullptr},
        {"NX591", nullptr},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.hw);
        MemoryCmosPorts m = queryModel();
        auto before = m.mem;
        Result r = run(m, {tc.hw, "--query", "extra", "ignored"});
        EXPECT_TRUE(accessesInsideOpen(m.trace));
        EXPECT_EQ(writesOf(m.trace).size(), 0u);
        EXPECT_EQ(m.mem, before);
        if (tc.boot) {
            EXPECT_EQ(r.rc, 0);
            // Comparing the full text also fixes the order: rows, boot order, blank line, dump.
            EXPECT_EQ(r.out, kQueryRows + "Primary Boot Order: " + tc.boot + "\n\n" + kDump);
            EXPECT_EQ(r.err, "");
            // 32 reads, then the full dump: two open/close pairs.
            EXPECT_EQ(m.trace.size(), 2 + 2 * 32 + 2 + 2 * 128u);
        } else {
            EXPECT_EQ(r.rc, 1);
            EXPECT_EQ(r.out, kQueryRows);
            EXPECT_EQ(r.err, usageText("unsupported hw_type."));
            // Each read leaves two trace lines, the index write and the data read, so 32 reads
            // with open and close make 66. The refusal comes before the second open.
            EXPECT_EQ(m.trace.size(), 2 + 2 * 32u);
        }
    }
}

TEST(CmosQuery, ShowsEveryDeviceCodeByName) {
    // Indexed by the 4-bit device code. A code without a device shows its hex digit between
    // dashes.
    const char* names[16] = {"--0--", "--1--",  "--2--", "--3--", "--4--", "SYSPRT",
                             "NET",   "UNUSED", "DISK0", "DISK1", "--A--", "--B--",
                             "CDROM", "--D--",  "--E--", "--F--"};
    for (unsigned code = 0; code < 16; ++code) {
        MemoryCmosPorts m;
        // The low nibble runs backwards, so both positions meet all 16 codes. Code 6 gives 0x69,
        // shown as NET DISK1, and 0x1D becomes 0x66, shown as NET NET.
        m.mem[0x1E] = static_cast<std::uint8_t>(code << 4 | (15 - code));
        m.mem[0x1D] = static_cast<std::uint8_t>(code << 4 | code);
        Result r = run(m, {"KX2218", "--query"});
        std::string want = std::string("Primary Boot Order: ") + names[code] + " " +
                           names[15 - code] + " " + names[code] + " " + names[code] + "\n";
        // Only the boot line matters here, so the rest of the output is not compared.
        EXPECT_NE(r.out.find(want), std::string::npos) << code;
    }
}

// ---- Boot order -----------------------------------------------------------------------

struct BootCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<unsigned, std::uint8_t>> seed;     // bytes set before the run
    // Checksum bytes are left out, as the test derives them itself.
    std::vector<std::pair<unsigned, std::uint8_t>> changed;  // boot bytes, in write order
};

// Positions not named on the command line are filled with UNUSED, code 7. On KX2218, DISK0 alone
// gives 0x87 in 0x1E and 0x77 in 0x1D. On KX2239, DISK1 CDROM NET UNUSED gives 0x9C in 0x1C, then
// 0x60 and 0x70 in 0x1B and 0x13, whose low nibbles become zero whatever they held.
TEST(CmosBootSeq, SetsBootBytesAndRewritesTheChecksumLast) {
    const BootCase cases[] = {
        {"one device", {"KX2218", "--bootseq", "DISK0"}, {}, {{0x1E, 0x87}, {0x1D, 0x77}}},
        {"two devices",
         {"KX2238", "--bootseq", "DISK0", "CDROM"},
         {},
         {{0x1E, 0x8C}, {0x1D, 0x77}}},
        {"four devices",
         {"KX2239", "--bootseq", "DISK1", "CDROM", "NET", "UNUSED"},
         {},
         {{0x1C, 0x9C}, {0x1B, 0x60}, {0x13, 0x70}}},
        {"fifth argument ignored",
         {"NX2239", "--bootseq", "NET", "DISK0", "DISK1", "CDROM", "no-such-device"},
         {},
         {{0x1C, 0x68}, {0x1B, 0x90}, {0x13, 0xC0}}},
        {"low nibbles cleared",
         {"MX2239", "--bootseq", "CDROM", "DISK0"},
         {{0x1B, 0x3F}, {0x13, 0x0A}},
         {{0x1C, 0xC8}, {0x1B, 0x70}, {0x13, 0x70}}},
        {"stale checksum replaced",
         {"KX2218", "--bootseq", "NET", "NET", "NET", "NET"},
         {{0x2E, 0xFF}, {0x2F, 0xFF}, {0x10, 0xFF}},
         {{0x1E, 0x66}, {0x1D, 0x66}}},
    };
    for (const BootCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        MemoryCmosPorts m = identityModel();
        for (auto [i, v] : tc.seed)
            m.mem[i] = v;
        // Starting from the seeded memory means that bytes outside the boot order and the checksum
        // must survive unchanged.
        auto expected = m.mem;
        for (auto [i, v] : tc.changed)
            expected[i] = v;
        // Taken after the new boot bytes are in place; the end iterator leaves the checksum bytes
        // out. In the stale row, 915 plus 239 for 0x10, 72 for 0x1E and 73 for 0x1D gives 1299 =
        // 0x513, so 0x05 and 0x13 replace the two 0xFF bytes. A tool that only adjusted the old
        // checksum would fail here.
        std::uint32_t sum = std::accumulate(expected.begin() + 0x10, expected.begin() + 0x2E, 0u);
        expected[0x2E] = static_cast<std::uint8_t>(sum >> 8);
        expected[0x2F] = static_cast<std::uint8_t>(sum);

        Result r = run(m, tc.args);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(m.mem, expected);

        std::vector<std::pair<unsigned, unsigned>> want;
        for (auto [i, v] : tc.changed)
            want.emplace_back(i, v);
        // The checksum goes out after the boot bytes, high byte first.
        want.emplace_back(0x2E, sum >> 8 & 0xFF);
        want.emplace_back(0x2F, sum & 0xFF);
        EXPECT_EQ(writesOf(m.trace), want);
        // One open: the 32 reads of 0x10-0x2F come before any write.
        ASSERT_TRUE(accessesInsideOpen(m.trace));
        EXPECT_EQ(m.trace.size(), 2 + 2 * 32 + 2 * want.size());
        // Entry 0 is "open" and read n takes entries 1 + 2n and 2 + 2n, so the last of the 32, n =
        // 31, selects 0x2F at entry 63. With the exact trace length, this places the writes after
        // the reads.
        EXPECT_EQ(m.trace[1 + 2 * 32 - 2], "out 0x70 0x2f");
    }
}

// Unlike an argument error, this refusal comes after the ports were opened and the 32 bytes read,
// so the trace is not empty. The ports must still be closed, and neither a boot byte nor the
// checksum may be written.
TEST(CmosBootSeq, UnsupportedModelReadsThenRefusesWithoutWriting) {
    for (const char* hw : {"NX2254", "NX2284", "NX591"}) {
        SCOPED_TRACE(hw);
        MemoryCmosPorts m = identityModel();
        auto before = m.mem;
        Result r = run(m, {hw, "--bootseq", "DISK0"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usageText("unsupported hw_type."));
        EXPECT_EQ(m.mem, before);
        EXPECT_TRUE(accessesInsideOpen(m.trace));
        EXPECT_EQ(m.trace.size(), 2 + 2 * 32u);
        EXPECT_EQ(writesOf(m.trace).size(), 0u);
    }
}

// Checks the checksum through the tool's own query instead of a sum made by the test. On this
// image both numbers are 0x45B.
TEST(CmosBootSeq, QueryAfterBootSeqShowsMatchingChecksum) {
    MemoryCmosPorts m = identityModel();
    ASSERT_EQ(run(m, {"KX2218", "--bootseq", "DISK0", "CDROM"}).rc, 0);
    Result r = run(m, {"KX2218", "--query"});
    EXPECT_NE(r.out.find("Primary Boot Order: DISK0 CDROM UNUSED UNUSED\n"), std::string::npos);
    unsigned sum = 0, stored = 0;
    auto at = r.out.find("Sum = ");
    ASSERT_NE(at, std::string::npos);
    // Both numbers must be parsed: with fewer than 2 conversions the zero defaults could compare
    // equal.
    ASSERT_EQ(
        std::sscanf(r.out.c_str() + at, "Sum = 0x%X vs stored checksum = 0x%X", &sum, &stored), 2);
    EXPECT_EQ(sum, stored);
}

// ---- Result record --------------------------------------------------------------------

std::array<std::uint8_t, 25> record(std::uint8_t summary, std::uint8_t code, const std::string& msg,
                                    std::uint8_t tail = 0) {
    // Layout: summary at 0, code at 1, up to 21 message bytes at 2-22, then two more bytes. Longer
    // messages are cut, as the tool does, and shorter ones leave zeros behind them. A message of
    // 21 characters has no terminator inside its field. tail sets byte 23, which lies at 0x67 in
    // CMOS; byte 24 stays zero.
    std::array<std::uint8_t, 25> r{};
    r[0] = summary;
    r[1] = code;
    for (std::size_t i = 0; i < msg.size() && i < 21; ++i)
        r[2 + i] = static_cast<std::uint8_t>(msg[i]);
    r[23] = tail;
    return r;
}

// The record lies outside 0x10-0x2D, so the checksum does not cover it and must stay as it was. A
// missing code or message is stored as zero, and an empty summary gives a zero byte.
TEST(CmosSetResult, WritesTheWholeRecordInOrderAndLeavesTheChecksum) {
    // One text is too long and one fits exactly: 30 characters are cut to the 21 from a to u with
    // a warning, while 21 pass without one. The cut is no error, and the exit status stays 0.
    const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
    const std::string twentyone = "123456789012345678901";
    struct Case {
        std::vector<std::string> args;
        std::array<std::uint8_t, 25> rec;
        std::string err;
    };
    const Case cases[] = {
        {{"KX2218", "--setresult", "P", "7", "selftest ok"}, record('P', 7, "selftest ok"), ""},
        {{"NX591", "--setresult", "F"}, record('F', 0, ""), ""},
        {{"KX2218", "--setresult", "P", "255"}, record('P', 255, ""), ""},
        {{"KX2218", "--setresult", "P", "0x10"}, record('P', 16, ""), ""},
        {{"KX2218", "--setresult", "", "1"}, record(0, 1, ""), ""},
        {{"KX2218", "--setresult", "P", "1", twentyone}, record('P', 1, twentyone), ""},
        {{"KX2218", "--setresult", "P", "2", thirty},
         record('P', 2, thirty),
         kProg + ": result msg too long.\n\tmsg truncated to: \"abcdefghijklmnopqrstu\"\n"},
        {{"KX2218", "--setresult", "P", "3", "m", "extra"}, record('P', 3, "m"), ""},
    };
    for (const Case& tc : cases) {
        // Rows with a message are labelled by it, the shorter ones by their summary.
        SCOPED_TRACE(tc.args.size() > 4 ? tc.args[4] : tc.args[2]);
        MemoryCmosPorts m = identityModel();
        // Old content in the record area must not survive: a short message has to overwrite these
        // bytes with zeros up to 0x68.
        for (unsigned i = 0x50; i <= 0x68; ++i)
            m.mem[i] = 0xEE;
        auto expected = m.mem;
        std::copy(tc.rec.begin(), tc.rec.end(), expected.begin() + 0x50);

        Result r = run(m, tc.args);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(m.mem, expected);
        auto writes = writesOf(m.trace);
        // Stops the test on a wrong count, since the loop below indexes writes up to 24.
        ASSERT_EQ(writes.size(), 25u);
        for (unsigned i = 0; i < 25; ++i)
            EXPECT_EQ(writes[i], (std::pair<unsigned, unsigned>(0x50 + i, tc.rec[i])));
        EXPECT_TRUE(accessesInsideOpen(m.trace));
        EXPECT_EQ(m.trace.front(), "open");
        EXPECT_EQ(m.trace.size(), 2 + 2 * 25u);
    }
}

// The raw summary byte is shown in hex beside its character, so a blanked one can still be told
// apart.
TEST(CmosGetResult, PrintsTheRecordWithBlanksForUnprintables) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 25> rec;
        std::string out;
    };
    // The summary prints as itself only when alphanumeric, so 0x21 shows as a blank though it is
    // printable. In the message, 0x01, 0x7F, 0xFF and the tab each become one blank, and a zero
    // byte ends the text. The literals there are split because \x01 followed directly by b would
    // be read as one longer hex escape.
    const Case cases[] = {
        {"plain", record('P', 7, "selftest ok"),
         "Result information equals:\n\tSummary:  'P' (0x50)\n\tCode:     7\n"
         "\tMessage:  (selftest ok)\n"},
        {"summary not alphanumeric", record(0x21, 255, ""),
         "Result information equals:\n\tSummary:  ' ' (0x21)\n\tCode:     255\n\tMessage:  ()\n"},
        {"empty record", record(0, 0, ""),
         "Result information equals:\n\tSummary:  ' ' (0x00)\n\tCode:     0\n\tMessage:  ()\n"},
        {"full field", record('7', 1, "123456789012345678901"),
         "Result information equals:\n\tSummary:  '7' (0x37)\n\tCode:     1\n"
         "\tMessage:  (123456789012345678901)\n"},
        {"byte 0x67 shows as the 22nd", record('z', 2, "123456789012345678901", 'X'),
         "Result information equals:\n\tSummary:  'z' (0x7A)\n\tCode:     2\n"
         "\tMessage:  (123456789012345678901X)\n"},
        {"unprintables",
         record('P', 3,
                "a\x01"
                "b\x7f\xff"
                "c\tz"),
         "Result information equals:\n\tSummary:  'P' (0x50)\n\tCode:     3\n"
         "\tMessage:  (a b  c z)\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        MemoryCmosPorts m = identityModel();
        std::copy(tc.rec.begin(), tc.rec.end(), m.mem.begin() + 0x50);
        m.mem[0x69] = 'Y';  // past the record: never shown
        auto before = m.mem;
        Result r = run(m, {"NX2254", "--getresult"});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, tc.out);
        EXPECT_EQ(r.err, "");
        // Reading the result must leave the record in place, so it can be shown again.
        EXPECT_EQ(m.mem, before);
        EXPECT_TRUE(accessesInsideOpen(m.trace));
        EXPECT_EQ(m.trace.size(), 2 + 2 * 25u);
        EXPECT_EQ(m.trace[1], "out 0x70 0x50");
        // Entry 49 is the 25th index write, so the whole record is read up to 0x68 even when the
        // message ends sooner.
        EXPECT_EQ(m.trace[2 * 25 - 1], "out 0x70 0x68");
    }
}

// Shows that set and get agree on the layout. A mistake made alike in both would pass here, which
// is why the tests above compare bytes at fixed addresses.
TEST(CmosResult, SetThenGetRoundTrips) {
    MemoryCmosPorts m;
    ASSERT_EQ(run(m, {"KX2239", "--setresult", "P", "7", "selftest ok"}).rc, 0);
    Result r = run(m, {"KX2239", "--getresult"});
    EXPECT_EQ(r.out, "Result information equals:\n\tSummary:  'P' (0x50)\n\tCode:     7\n"
                     "\tMessage:  (selftest ok)\n");
}

// ---- Refused port access --------------------------------------------------------------

TEST(CmosPorts, RefusedOpenExits255WithTheMessageAndNoAccess) {
    // The arguments are valid, so each command gets as far as opening the ports. Reading and
    // writing commands are both listed, as each must stop there.
    const std::vector<std::string> commands[] = {
        {"KX2218", "--index=1"},        {"KX2218", "--index=1", "--write=2"},
        {"KX2218", "--query"},          {"KX2218", "--bootseq", "DISK0"},
        {"KX2218", "--setresult", "P"}, {"KX2218", "--getresult"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[1]);
        MemoryCmosPorts m = identityModel();
        m.fail_open = true;
        auto before = m.mem;
        Result r = run(m, args);
        EXPECT_EQ(r.rc, 255);
        EXPECT_EQ(r.out, "");
        // The memory model does not claim to have explained the refusal, so the tool prints its
        // own message.
        EXPECT_EQ(r.err, "ioperm failed (are you running this program as root?)!\n");
        // A single entry means one attempt only, and no close after an open that failed.
        EXPECT_EQ(m.trace, Trace{"open failed"});
        EXPECT_EQ(m.mem, before);
    }
}

}  // namespace
}  // namespace cmos::test
