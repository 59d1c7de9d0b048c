// Every kest16 subcommand once through qrmcmd-model on a model population:
// result lines, exit status and written files, as one golden table.
#include "cli_run.h"
#include "kest16_population.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {


std::string firmware()
{
    std::string image(2048, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7 + 3);
    image[8] = 0x00;
    image[9] = 0x04;  // 1024 bytes
    image[10] = image[11] = 0;
    image[17] = 'y';
    return image;
}

} // namespace

TEST(SataCommandLine, EveryKest16SubcommandOnTheModel)
{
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
        c.files["short.bin"] = std::string(511, 'C');
        c.env["QRMCMD_MODEL_POPULATION"] = "$HOME/drives.pop";
        CliRun r = runCli(QRMCMD_MODEL_BINARY, c);
        table += "$ qrmcmd";
        for (const std::string& a : c.args)
            table += " " + a;
        table += "\nexit " + std::to_string(r.status) + "\n" + r.out + r.err;
        if (command[0] == "GetDefects") {
            std::string text;
            std::FILE* f = std::fopen((r.home + "/defects.txt").c_str(), "rb");
            for (int ch; f && (ch = std::fgetc(f)) != EOF;)
                text += ch ? static_cast<char>(ch) : '~';
            if (f)
                std::fclose(f);
            table += "--- defects.txt ('~' a zero byte)\n" + text;
        }
        transcript(c, r);  // removes the run's HOME
    }
    expectGolden("cli_kest16.txt", table);
}
