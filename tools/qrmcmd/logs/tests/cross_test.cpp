// Cross-decoding: the production qrmcmd and sg_raw on the same model drive
// through the LD_PRELOAD stand-in. The LOGGER header that sg_raw reads holds
// what qrmcmd logged, and the capture's GetConfig entry is the image that
// READ BUFFER returns to sg_raw.
#include "cli_run.h"
#include "gen4sas_population.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The same two numbers stand in the population's log.seed and log.mask lines below; change them
// together.
constexpr const char* SETTINGS = "scrambler_seed = 0x5a17c3e9\nscrambler_feedback_mask = 0x04c11db7\n";

class LogsCross : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitized stand-in cannot be preloaded into unsanitized peers";
#endif
        if (access("/usr/bin/sg_raw", X_OK) != 0)
            GTEST_SKIP() << "sg3-utils not installed (scripts/deps.d/qrmcmd.txt lists it)";
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // literal.
        char home[32] = "/tmp/qrmcmd-logsx-XXXXXX";
        ASSERT_TRUE(mkdtemp(home));
        dir = home;
        std::filesystem::create_directory(dir + "/fsg");
        std::ofstream(dir + "/fsg/population")
            << GEN4SAS_POPULATION << "log.text = cross\\r\\n\nlog.position = 0x1234\nlog.scrambled = 1\n"
            << "log.seed = 0x5a17c3e9\nlog.mask = 0x04c11db7\n";
        std::ofstream(dir + "/qrmcmd.conf") << SETTINGS;
        chmod((dir + "/qrmcmd.conf").c_str(), 0600);
    }
    void TearDown() override
    {
        // dir is still empty when SetUp skipped before making the folder.
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    std::string run(const std::vector<std::string>& command, std::string* log = nullptr)
    {
        CliCase c;
        c.name = "cross";
        c.args = {command.begin() + 1, command.end()};
        c.env["LD_PRELOAD"] = QRMFAKESG_LIBRARY;
        c.env["QRM_FAKESG_DIR"] = dir + "/fsg";
        c.env["QRMCMD_SETTINGS"] = dir + "/qrmcmd.conf";
        CliRun r = runCli(command[0], c);
        EXPECT_EQ(r.status, 0) << command[0] << "\n" << r.out << r.err;
        if (log)
            *log = slurp(r.home + "/qrmlogfile.txt");
        std::filesystem::remove_all(r.home);
        return r.out;
    }
    static std::string slurp(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

unsigned be32(const std::string& b, size_t at)
{
    // Without the step through unsigned char, a byte such as 0xE9 could be sign-extended and its
    // high bits would spoil the bytes above it. The bytes 00 00 12 34 give 0x1234.
    auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[at + i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

} // namespace

// Reads the header a second time with an independent program and compares the fields with the
// lines that GetLog wrote to its log.
TEST_F(LogsCross, LoggerHeaderAgreesWithSgRaw)
{
    std::string log;
    run({QRMCMD_BINARY, "GetLog", "target=gen4sas:Drive0", "filename=" + dir + "/log.bin"}, &log);
    // The last three CDB bytes, 00 02 00, ask for 0x200 = 512 bytes, the same count that -r gives
    // sg_raw.
    run({"/usr/bin/sg_raw", "-r", "512", "-o", dir + "/header.bin", "/dev/sg0", "20", "01", "00", "00", "00", "00",
         "00", "00", "02", "00"});
    std::string header = slurp(dir + "/header.bin");
    ASSERT_EQ(header.size(), 512u);
    char line[96];
    std::snprintf(line, sizeof line, "Get Log current 0x%x magicNumber 0x%x", be32(header, 4), be32(header, 8));
    EXPECT_NE(log.find(line), std::string::npos) << line;
    std::snprintf(line, sizeof line, "Log Encrypted = 0x%x", static_cast<unsigned>(header[1] & 1));
    EXPECT_NE(log.find(line), std::string::npos) << line;
    // Ties the field to the population's log.position, so two readers that agree on a wrong value
    // still fail.
    EXPECT_EQ(be32(header, 4), 0x1234u);
    // The model lays the text down from the ring position on, and GetLog starts its output there,
    // so the file begins with the text. The explicit length 8 keeps the NUL that follows the seven
    // text bytes.
    EXPECT_EQ(slurp(dir + "/log.bin").substr(0, 8), std::string("cross\r\n\0", 8));
}

TEST_F(LogsCross, CaptureConfigEntryIsWhatReadBufferReturns)
{
    run({QRMCMD_BINARY, "CaptureFieldData", "target=gen4sas:Drive0", "filename=" + dir + "/capture.bin"});
    CliCase c;
    c.env["QRMCMD_SETTINGS"] = dir + "/qrmcmd.conf";
    c.args = {dir + "/capture.bin", dir + "/capture.tar"};
    CliRun r = runCli(QRM_DESCRAMBLE, c);
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::remove_all(r.home);
    std::string tar = slurp(dir + "/capture.tar");
    // The last entry's header is followed by the 512-byte image and the 1024-byte end.
    ASSERT_GE(tar.size(), 2048u);
    std::string header = tar.substr(tar.size() - 2048, 512);
    // c_str() ends the name at its first NUL and so drops the padding of the tar name field.
    EXPECT_EQ(std::string(header.c_str()), "CaptureDir/GetConfig");
    // sg_read_buffer 1.46 sends an allocation length of 0 whatever -l says: READ BUFFER through sg_raw.
    run({"/usr/bin/sg_raw", "-r", "512", "-o", dir + "/image.bin", "/dev/sg0", "3c", "02", "d0", "00", "00", "00", "00",
         "02", "00", "00"});
    std::string image = slurp(dir + "/image.bin");
    ASSERT_EQ(image.size(), 512u);
    // 1536 is the image's 512 bytes plus the 1024-byte end. In a 4096-byte archive the header
    // starts at 2048 and the image at 2560.
    EXPECT_EQ(tar.substr(tar.size() - 1536, 512), image);
}
