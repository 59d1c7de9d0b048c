// Every subcommand of the SCSI set once through qrmcmd-model on a model
// population: result lines, exit status and written files, as one golden
// table; and the missing authorisation setting.
#include "cli_run.h"
#include "gen4sas_population.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A firmware file of 100 bytes with a valid checksum (big-endian header).
std::string firmware()
{
    // Bytes 20 to 99 get the pattern i * 13 + 5, cut to a byte, so byte 20 (265) becomes 0x09. The
    // first 20 bytes are the header and stay zero except where put writes below.
    std::string image(100, '\0');
    for (size_t i = 20; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 13 + 5);
    // Stores v high byte first: 100 becomes 00 00 00 64.
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            image[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    };
    // Unlike the header, the summed words are read low byte first: 09 16 23 30 at 20 counts as
    // 0x30231609. The sum wraps at 32 bits. It starts behind the header, so the order of the put
    // calls does not affect it.
    uint32_t sum = 0;
    for (size_t at = 20; at + 4 < image.size(); at += 4)
        sum += static_cast<uint32_t>(static_cast<uint8_t>(image[at]) | static_cast<uint8_t>(image[at + 1]) << 8 |
                                     static_cast<uint8_t>(image[at + 2]) << 16) |
               static_cast<uint32_t>(static_cast<uint8_t>(image[at + 3])) << 24;
    put(0, 100);
    put(4, 0x4321C0DE);
    put(8, sum);
    // The same 0x4105 that configImage stores low byte first at 120.
    put(16, 0x4105);
    return image;
}

std::string configImage()
{
    std::string image(512, 'C');
    // 0x4105, low byte first. WriteConfig refuses an image whose type differs from the drive's.
    image[120] = 0x05;
    image[121] = 0x41;
    return image;
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as empty text, so a command that wrote nothing shows up
    // as a difference in the golden table.
    std::string text;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    for (int ch; f && (ch = std::fgetc(f)) != EOF;)
        text += static_cast<char>(ch);
    if (f)
        std::fclose(f);
    return text;
}

CliCase gen4sasCase(const std::vector<std::string>& command, const std::string& settings)
{
    CliCase c;
    c.name = command[0];
    // The target goes in right after the subcommand: {"Resize", "logicalBlocks=100"} runs as
    // Resize target=gen4sas:Drive0 logicalBlocks=100.
    c.args = {command[0], "target=gen4sas:Drive0"};
    c.args.insert(c.args.end(), command.begin() + 1, command.end());
    c.files["drives.pop"] = GEN4SAS_POPULATION;
    c.files["fw.bin"] = firmware();
    c.files["config.bin"] = configImage();
    // One byte less than the 512 that WriteConfig demands.
    c.files["short.bin"] = std::string(511, 'C');
    c.files["qrmcmd.conf"] = settings;
    c.env["QRMCMD_MODEL_POPULATION"] = "$HOME/drives.pop";
    c.env["QRMCMD_SETTINGS"] = "$HOME/qrmcmd.conf";
    return c;
}

// The command, its exit status and its output, the run's HOME shown as $HOME.
std::string heading(const CliCase& c, const CliRun& r)
{
    std::string t = "$ qrmcmd";
    for (const std::string& a : c.args)
        t += " " + a;
    t += "\nexit " + std::to_string(r.status) + "\n" + r.out + r.err;
    // Every occurrence is replaced, which keeps the run's own directory out of the golden text.
    // The check for an empty home is needed because find("") matches at 0 each time and the loop
    // would not end.
    for (size_t at; !r.home.empty() && (at = t.find(r.home)) != std::string::npos;)
        t.replace(at, r.home.size(), "$HOME");
    return t;
}

} // namespace

TEST(ScsiCommandLine, EveryScsiSubcommandOnTheModel)
{
    // Some rows are there for their refusal: the 511-byte image, the serial of 17 characters and
    // the node name of 12 digits.
    const std::vector<std::vector<std::string>> commands = {
        {"GetDriveSize"},
        {"FirmwareUpgrade", "firmwareImage=fw.bin"},
        {"Format", "sectorSize=520", "difLevel=Type1"},
        {"Format", "sectorSize=4096", "difLevel=None"},
        {"Sanitize", "sanitizeType=Erase"},
        {"Sanitize", "sanitizeType=Plus"},
        {"GetStatistics", "level=SinceMade"},
        {"GetStatistics", "level=Clear"},
        {"RunDiagnostic", "diagnosticType=Type1"},
        {"SetFactoryDefaults"},
        {"SetSmartThresholds", "lowFreePages=1", "writeErrorRate=2", "readErrorRate=3", "eraseErrorRate=4",
         "temperatures=300", "eccCorrection=6"},
        {"Resize", "logicalBlocks=150000000"},
        {"Resize", "logicalBlocks=100"},
        {"ResizeGb", "gigaBytes=40"},
        {"GetDefects", "filename=defects.txt"},
        {"StartTrace"},
        {"FinishTrace", "filename=trace.bin"},
        {"WriteConfig", "configImage=config.bin"},
        {"WriteConfig", "configImage=short.bin"},
        {"SetSerial", "serialNumber=SN77"},
        {"SetSerial", "serialNumber=ABCDEFGHIJKLMNOPQ"},
        {"SetModel", "modelNumber=VREL    QF730-NEW"},
        {"SetWwnn", "wwnn=5001234500ABCDEF"},
        {"SetWwnn", "wwnn=5001234500AB"},
    };
    std::string table;
    for (const auto& command : commands) {
        // Resize and Sanitize need this setting; the other test leaves it out.
        CliCase c = gen4sasCase(command, "dozodizir_auth = 000011\n");
        CliRun r = runCli(QRMCMD_MODEL_BINARY, c);
        table += heading(c, r);
        // Written files are read here because the transcript call below deletes the directory they
        // are in.
        if (command[0] == "GetDefects")
            table += "--- defects.txt\n" + readFile(r.home + "/defects.txt");
        if (command[0] == "FinishTrace")
            table += "--- trace.bin: " + std::to_string(readFile(r.home + "/trace.bin").size()) + " bytes\n";
        // Has to stay the last use of r.home in the loop.
        transcript(c, r); // removes the run's HOME
    }
    expectGolden("cli_gen4sas.txt", table);
}

TEST(ScsiCommandLine, ResizeAndSanitizeWithoutTheAuthorisationSetting)
{
    std::string table;
    for (const std::vector<std::string>& command : {std::vector<std::string>{"Resize", "logicalBlocks=150000000"},
                                                    std::vector<std::string>{"Sanitize", "sanitizeType=Erase"}}) {
        // The settings file exists and is readable but has no dozodizir_auth line.
        CliCase c = gen4sasCase(command, "poll_limit_seconds = 100\n");
        c.env["QRMCMD_MODEL_TRANSCRIPT"] = "$HOME/transcript.txt";
        CliRun r = runCli(QRMCMD_MODEL_BINARY, c);
        std::string sent = readFile(r.home + "/transcript.txt");
        // to_string of a bool gives 0 or 1, so this tells whether any command was sent, not how
        // many. A transcript that was not written also gives 0.
        table +=
            heading(c, r) + "--- commands sent: " + std::to_string(sent.find("sg_io ") != std::string::npos) + "\n";
        transcript(c, r);
    }
    expectGolden("cli_gen4sas_no_auth.txt", table);
}
