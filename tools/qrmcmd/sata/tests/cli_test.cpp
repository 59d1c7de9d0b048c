// Every kest16 subcommand once through qrmcmd-model on a model population:
// result lines, exit status and written files, as one golden table.
#include "cli_run.h"
#include "kest16_population.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Fills 2048 bytes with a pattern in which byte i is i * 7 + 3 modulo 256, then overwrites bytes 8
// to 11 with 00 04 00 00, which read low byte first give 0x400 = 1024, half the file. Byte 17 must
// be set after the fill too: the pattern alone would leave 17 * 7 + 3 = 122, a 'z', there.
std::string firmware()
{
    std::string image(2048, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7 + 3);
    image[8] = 0x00;
    image[9] = 0x04; // 1024 bytes
    image[10] = image[11] = 0;
    image[17] = 'y';
    return image;
}

} // namespace

TEST(SataCommandLine, EveryKest16SubcommandOnTheModel)
{
    // The first string of a row is the subcommand and the rest are its arguments; the loop puts
    // the target between them. Rows share no drive state, because the loop writes the population
    // file anew for each run, so the order here only fixes the order of the golden table. Several
    // subcommands come twice to show an accepted and an edge value, such as a node name of 16
    // digits and one of 12.
    const std::vector<std::vector<std::string>> commands = {
        {"GetInfo"},
        {"GetState"},
        {"TestUnit"},
        {"GetStatistics", "level=SinceReset"},
        {"GetDriveSize"},
        {"GetDeviceCapabilities"},
        {"FirmwareUpgrade", "firmwareImage=fw.bin"},
        {"Format", "sectorSize=512", "difLevel=None"},
        {"Format", "sectorSize=4096", "difLevel=None"},
        {"Sanitize", "sanitizeType=Erase"},
        {"Resize", "logicalBlocks=5000000"},
        {"Resize", "logicalBlocks=100"},
        {"ResizeGb", "gigaBytes=40"},
        {"GetDefects", "filename=defects.txt"},
        {"WriteConfig", "configImage=config.bin"},
        {"WriteConfig", "configImage=short.bin"},
        {"SetSerial", "serialNumber=SN77"},
        {"SetModel", "modelNumber=VREL    KEST16 NEW"},
        {"SetWwnn", "wwnn=5000C5001A2B3C4E"},
        {"SetWwnn", "wwnn=5000C5001A2B"},
        {"GetLog", "filename=log.bin"},
        {"CaptureFieldData", "filename=capture.bin"},
    };
    std::string table;
    for (const auto& command : commands) {
        CliCase c;
        c.name = command[0];
        c.args = {command[0], "target=kest16:Drive1"};
        c.args.insert(c.args.end(), command.begin() + 1, command.end());
        c.files["drives.pop"] = KEST16_POPULATION;
        c.files["fw.bin"] = firmware();
        c.files["config.bin"] = std::string(512, 'C');
        // One byte less than the 512 that WriteConfig takes, so this row shows the length check.
        c.files["short.bin"] = std::string(511, 'C');
        c.env["QRMCMD_MODEL_POPULATION"] = "$HOME/drives.pop";
        CliRun r = runCli(QRMCMD_MODEL_BINARY, c);
        table += "$ qrmcmd";
        for (const std::string& a : c.args)
            table += " " + a;
        // All of stdout comes before stderr, so the table does not show how the two were
        // interleaved.
        std::string said = r.out + r.err;
        // The HOME path differs from run to run and would break the golden comparison. The search
        // restarts at the beginning after each replacement, so it ends only if r.home is not empty
        // and does not occur in "$HOME".
        for (size_t at; (at = said.find(r.home)) != std::string::npos;)
            said.replace(at, r.home.size(), "$HOME");
        table += "\nexit " + std::to_string(r.status) + "\n" + said;
        if (command[0] == "GetDefects") {
            std::string text;
            std::FILE* f = std::fopen((r.home + "/defects.txt").c_str(), "rb");
            // If the file could not be opened, the loop does not run and the table shows the
            // heading with no text under it.
            for (int ch; f && (ch = std::fgetc(f)) != EOF;)
                text += ch ? static_cast<char>(ch) : '~';
            if (f)
                std::fclose(f);
            table += "--- defects.txt ('~' a zero byte)\n" + text;
        }
        transcript(c, r); // removes the run's HOME
    }
    // Compared once after the loop, so a single mismatch still shows the results of all the rows.
    expectGolden("cli_kest16.txt", table);
}

TEST(SataCommandLine, EveryKest8SubcommandOnTheModel)
{
    const std::string population = R"([sg3]
kind = sat
model = VREL    KEST8 IOPS
ata_serial = K8SER
firmware = 0101
wwn = 0x5000c5001a2b3c50
sectors = 50000000
channels = 4
user_min = 9000
user_max = 30000
nand_total = 32000
logical = 4
nand_block = 256
mem_size = 128
firmware_type = 0x08
smart = 1:100:0:6 9:99:1234:0 12:100:56:0 194:60:40:0
)";
    // The resize rows ask for 40000000 blocks, fewer than the 50000000 sectors of the population,
    // and for the lower edge 0. As above, each row starts from a fresh population file.
    const std::vector<std::vector<std::string>> commands = {
        {"GetInfo"},
        {"GetState"},
        {"GetDriveSize"},
        {"FirmwareUpgrade", "firmwareImage=fw.bin"},
        {"Resize", "logicalBlocks=40000000"},
        {"Resize", "logicalBlocks=0"},
        {"ResizeGb", "gigaBytes=100"},
        {"WriteConfig", "configImage=config.bin"},
        {"SetSerial", "serialNumber=ABCDE"},
        {"SetWwnn", "wwnn=5000C5001A2B3C51"},
        {"Format", "sectorSize=512", "difLevel=None"},
    };
    std::string table;
    for (const auto& command : commands) {
        CliCase c;
        c.name = command[0];
        c.args = {command[0], "target=kest8:Drive3"};
        c.args.insert(c.args.end(), command.begin() + 1, command.end());
        c.files["drives.pop"] = population;
        c.files["fw.bin"] = firmware();
        c.files["config.bin"] = std::string(512, 'C');
        c.env["QRMCMD_MODEL_POPULATION"] = "$HOME/drives.pop";
        CliRun r = runCli(QRMCMD_MODEL_BINARY, c);
        table += "$ qrmcmd";
        for (const std::string& a : c.args)
            table += " " + a;
        // The output goes in as printed, without replacing the HOME path. A row whose messages
        // name a file under HOME would need the replacement loop of the Kest16 test, or the table
        // would change with each run.
        table += "\nexit " + std::to_string(r.status) + "\n" + r.out + r.err;
        transcript(c, r);
    }
    expectGolden("cli_kest8.txt", table);
}
