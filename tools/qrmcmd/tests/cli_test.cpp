// End-to-end: the built qrmcmd-model (and qrmcmd for a smoke subset) run as
// child processes against the simulated drives, compared with golden files.
#include "cli_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string model = QRMCMD_MODEL_BINARY;
const std::string production = QRMCMD_BINARY;

// The transcripts follow the order of the cases, so moving, adding or renaming a case changes the
// golden file. Every run gets a folder of its own, which means that no case can see files left by
// an earlier one.
std::string runAll(const std::string& binary, const std::vector<CliCase>& cases)
{
    std::string all;
    for (const CliCase& c : cases)
        all += transcript(c, runCli(binary, c));
    return all;
}

const std::string unit0 = "target=devstub:unit0";

// The values in braces fill CliCase in its declared order: name, args, devstubCount, homeSet,
// files, outputs. A bare {} therefore leaves the count unset or the files empty, and true keeps
// HOME set so that the later members can be reached. Subcommands that write a file list it in
// outputs, which puts its mode, size and bytes into the golden text.
std::vector<CliCase> devstubCases()
{
    return {
        {"ScanLocal", {"ScanLocal"}, "3"},
        {"GetInfo", {"GetInfo", "target=devstub:unit1"}},
        {"GetState", {"GetState", unit0}},
        {"FirmwareUpgrade", {"FirmwareUpgrade", unit0, "firmwareImage=fw.bin"}, {}, true, {{"fw.bin", "FWIMAGE"}}},
        {"Format", {"Format", unit0, "sectorSize=512", "difLevel=None"}},
        {"Format with the request echo", {"-v", "-v", "Format", unit0, "sectorSize=4096", "difLevel=type1"}},
        {"Sanitize", {"Sanitize", unit0, "sanitizeType=Erase"}},
        {"GetStatistics", {"GetStatistics", unit0, "level=SinceMade"}},
        {"CaptureFieldData", {"CaptureFieldData", unit0, "filename=capture.bin"}, {}, true, {}, {"capture.bin"}},
        {"RunDiagnostic", {"RunDiagnostic", unit0, "diagnosticType=Type1"}},
        {"SetFactoryDefaults", {"SetFactoryDefaults", unit0}},
        {"SetSmartThresholds",
         {"SetSmartThresholds", unit0, "lowFreePages=10", "writeErrorRate=20", "readErrorRate=30", "eraseErrorRate=40",
          "temperatures=70", "eccCorrection=0x32"}},
        {"Resize", {"Resize", unit0, "logicalBlocks=1000000"}},
        {"GetLog", {"GetLog", unit0, "filename=log.bin"}, {}, true, {}, {"log.bin"}},
        {"GetDefects", {"GetDefects", unit0, "filename=defects.bin"}, {}, true, {}, {"defects.bin"}},
        {"StartTrace", {"StartTrace", unit0}},
        {"FinishTrace", {"FinishTrace", unit0, "filename=trace.bin"}, {}, true, {}, {"trace.bin"}},
        {"WriteConfig", {"WriteConfig", unit0, "configImage=config.bin"}, {}, true, {{"config.bin", "CONFIG"}}},
        {"SetSerial", {"SetSerial", unit0, "serialNumber=SN0001"}},
        {"SetWwnn", {"SetWwnn", unit0, "wwnn=5000c50012345678"}},
        {"SetModel", {"SetModel", unit0, "modelNumber=QF730"}},
        {"GetDriveSize", {"GetDriveSize", unit0}},
        {"ResizeGb", {"ResizeGb", unit0, "gigaBytes=400"}},
        {"TestUnit", {"TestUnit", unit0}},
        {"GetDeviceCapabilities", {"GetDeviceCapabilities", unit0}},
        {"LogMessage", {"LogMessage", "message=hello from the test"}},
        {"GetDefaultPath", {"GetDefaultPath"}},
        {"OpenLog", {"OpenLog", "filename=other.txt"}, {}, true, {}, {"other.txt"}},
        {"CloseLog", {"CloseLog"}},
        {"GetVersion", {"GetVersion"}},
        {"GetChecksum", {"GetChecksum"}},
        {"Delay", {"Delay", "delay=0x10"}},
        {"GetSystemName", {"GetSystemName"}},
    };
}

std::vector<CliCase> errorCases()
{
    // No arguments at all: the program sees just its own name.
    CliCase none{"no word", {}};
    CliCase homeless{"HOME unset", {"GetVersion"}};
    homeless.homeSet = false;
    CliCase fallback{"input file found only under HOME",
                     {"FirmwareUpgrade", unit0, "firmwareImage=fw.bin"},
                     {},
                     true,
                     {{"fw.bin", "FW"}}};
    // The program starts in HOME/work while fw.bin lies in HOME, so the relative name fails in the
    // current folder and can only be found by the second try under HOME.
    fallback.cwd = "work";
    CliCase noFallbackAbsolute{"absolute input path gets no second try",
                               {"FirmwareUpgrade", unit0, "firmwareImage=/nonexistent/fw.bin"}};
    // The link points at "victim", which the case does not create. Reporting victim instead of the
    // link shows whether the program wrote through it: if the link was followed, the file would
    // exist after the run.
    CliCase symlinkOut{"symbolic link at the output file is refused", {"GetLog", unit0, "filename=link.bin"}};
    symlinkOut.symlinks["link.bin"] = "victim";
    symlinkOut.outputs = {"victim"};
    // GetVersion and 119 made-up parameters give 120 words after the program name. The names x0 to
    // x118 all differ, so none of them is a duplicate.
    std::vector<std::string> many{"GetVersion"};
    for (int i = 0; i < 119; ++i)
        many.push_back("x" + std::to_string(i) + "=1");
    // Several cases sit just past a boundary: 4294967296 is 2^32, one more than a u32 can hold;
    // 1048577 bytes is 1 MiB plus one; 513 bytes is 512 plus one. Keep those sizes exact, since a
    // rounder number would no longer test the edge.
    return {
        none,
        {"unknown option", {"-x", "GetInfo", unit0}},
        {"no subcommand", {"target=a:b"}},
        {"case-insensitive names", {"getinfo", "TARGET=devstub:unit0"}},
        {"-v after the subcommand", {"GetVersion", "-v"}},
        {"bad u32", {"Delay", "delay=10s"}},
        {"empty u32 is zero", {"Delay", "delay="}},
        {"negative u32", {"Resize", unit0, "logicalBlocks=-1"}},
        {"u32 past 32 bits", {"Resize", unit0, "logicalBlocks=4294967296"}},
        {"0x alone", {"Resize", unit0, "logicalBlocks=0x"}},
        {"missing argument, no API call", {"Format", unit0, "sectorSize=512"}},
        {"every bad argument is reported", {"Format", "sectorSize=big", "difLevel=Type 2"}},
        {"bad sanitize type shows the value", {"Sanitize", unit0, "sanitizeType=Shred"}},
        {"64-character serial", {"SetSerial", unit0, "serialNumber=" + std::string(64, '9')}},
        {"128-character target", {"GetInfo", "target=devstub:" + std::string(120, 'u')}},
        fallback,
        noFallbackAbsolute,
        {"input file too large",
         {"FirmwareUpgrade", unit0, "firmwareImage=big.bin"},
         {},
         true,
         {{"big.bin", std::string(1048577, 'c')}}},
        {"config image too large",
         {"WriteConfig", unit0, "configImage=big.bin"},
         {},
         true,
         {{"big.bin", std::string(513, 'c')}}},
        {"unwritable output file", {"GetLog", unit0, "filename=nodir/log.bin"}},
        symlinkOut,
        {"unknown subcommand", {"Reboot"}},
        {"empty slot is no subcommand", {"Format", "target=kest8:/dev/sg2", "sectorSize=512", "difLevel=None"}},
        {"other drive refuses Format", {"Format", "target=other:/dev/sg4", "sectorSize=512", "difLevel=None"}},
        {"malformed reference", {"GetInfo", "target=gen4sas:Drive3x"}},
        {"ScanLocal without drives warns", {"ScanLocal"}},
        {"Run", {"Run", "script=x"}},
        homeless,
        {"too many words", many},
    };
}

// The kest8 target appears with a list, with a single subcommand and with no help word at all,
// because the target also decides which subcommands help can show.
std::vector<CliCase> helpCases()
{
    return {
        {"overview", {"help"}},
        {"everything", {"help", "everything"}},
        {"GetInfo", {"help", "GetInfo"}},
        {"topic", {"help", "drivetype"}},
        {"help", {"help", "help"}},
        {"unknown word", {"help", "nope"}},
        {"everything for kest8", {"help", "everything", "target=kest8:/dev/sg2"}},
        {"empty slot for kest8", {"help", "Format", "target=kest8:/dev/sg2"}},
        {"target as the word", {"help", "target=kest8:/dev/sg2"}},
    };
}

} // namespace

TEST(CliEndToEnd, EveryApiSubcommandOnDevstub) { expectGolden("cli_devstub.txt", runAll(model, devstubCases())); }

TEST(CliEndToEnd, ExitStatusesAndMessages) { expectGolden("cli_errors.txt", runAll(model, errorCases())); }

// The setup matches the case where the input file is found only under HOME, except that HOME
// belongs to another uid. The child still runs as root and could read the file, so the failure has
// to come from the program's own check of the owner, not from file permissions.
TEST(CliEndToEnd, NoSecondTryUnderAHomeOwnedByAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder away";
    // fw.bin does exist in HOME, so a second try there would succeed and the expected error would
    // not appear.
    CliCase c{"foreign HOME", {"FirmwareUpgrade", unit0, "firmwareImage=fw.bin"}, {}, true, {{"fw.bin", "FW"}}};
    c.cwd = "work";
    c.homeOwner = 4242;
    CliRun r = runCli(model, c);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "ERROR cannot open file firmwareImage='fw.bin'\n");
    transcript(c, r); // removes the folder
}

namespace {

// One section describes one device node. The same text feeds both the preloaded library and the
// in-process model, so a change here affects both sides of the comparison as well as the device
// names, model strings and serials that the tests below expect.
const char* shimPopulation = R"([sg0]
kind = scsi
vendor = VREL
product = QF730
serial = SHIM00000001
vpd = 00 83 DB
db.vendor = VREL
db.firmware_type = 0x4105
[sg1]
kind = sat
sat = libata
model = VREL    KEST16 QA
ata_serial = AB12
wwn = 0x5000c5001a2b3c4d
[sg2]
kind = sat
sat = hba
model = VREL    KEST16 QB
[sg3]
kind = scsi
vendor = ACME
product = WIDGET
[sg7]
kind = scsi
vendor = HALD-PV
product = HWPL902X
[skd/c0d0]
kind = scsi
vendor = VREL
product = PCIE
vpd = 00 83 DB
db.firmware_type = 0x4300
)";

// The folder name is not known until runCli makes it, so the path is written with $HOME and filled
// in there. Setting LD_PRELOAD also makes runCli relax the sanitizer's link order check.
CliCase shimCase(const std::string& name, std::vector<std::string> args)
{
    CliCase c{name, std::move(args)};
    c.files["fsg/population"] = shimPopulation;
    c.env["LD_PRELOAD"] = QRMFAKESG_LIBRARY;
    c.env["QRM_FAKESG_DIR"] = "$HOME/fsg";
    return c;
}

// Runs a peer program (sg3-utils, smartctl) on the shim; its stdout.
std::string peer(const std::vector<std::string>& command)
{
    // The first word is the program's path and the rest are its arguments, so the command must not
    // be empty. The program still receives "qrmcmd" as argv[0], because runCli sets that for every
    // child.
    CliCase c = shimCase("peer", {});
    c.args.assign(command.begin() + 1, command.end());
    CliRun r = runCli(command[0], c);
    std::string out = r.out;
    // Called to remove the folder; the text is dropped. The output was already read into r, so it
    // outlives the files.
    transcript(c, r);
    return out;
}

// Expects a full path; PATH is not searched.
bool onPath(const char* program) { return access(program, X_OK) == 0; }

} // namespace

// Runs the same scan twice, once with the production binary on the preloaded library and once with
// the model binary reading the population itself, and requires the same transcript from both.
TEST(CliUnderTheShim, ProductionScanMatchesTheInProcessModel)
{
    CliCase shimmed = shimCase("ScanLocal", {"ScanLocal"});
    shimmed.outputs = {"fsg/transcript"};
    // Copying the case keeps name, arguments, files and outputs equal, so the heading and the
    // reported file names cannot cause a difference. Only the environment is swapped, which also
    // drops the preload.
    CliCase modelled = shimmed;
    modelled.env.clear();
    modelled.env["QRMCMD_MODEL_POPULATION"] = "$HOME/fsg/population";
    // The model records its device commands under the same relative name that the other run
    // reports. The comparison therefore covers the commands sent to the drives as well as the
    // printed result.
    modelled.env["QRMCMD_MODEL_TRANSCRIPT"] = "$HOME/fsg/transcript";
    // The two runs use different folders, but transcript replaces each path with $HOME before the
    // texts are compared.
    std::string viaShim = transcript(shimmed, runCli(production, shimmed));
    std::string inProcess = transcript(modelled, runCli(model, modelled));
    EXPECT_EQ(viaShim, inProcess);
    // Equality alone would also hold if both runs found nothing, so the expected devices are
    // spelled out. The order is that of the scan result, not of the sections: sg1 comes first and
    // sg0 third.
    for (const char* device :
         {"devices[0] = kest16:Drive1", "devices[1] = kest16sasatt:Drive2", "devices[2] = gen4sas:Drive0",
          "devices[3] = other:Drive3", "devices[4] = gen4sas:Drive7", "devices[5] = gen4pcie:Drive0"})
        EXPECT_NE(viaShim.find(device), std::string::npos) << device;
    // Pins one recorded command, which proves that the reported file holds real device traffic and
    // is not just empty on both sides.
    EXPECT_NE(viaShim.find("sg_io /dev/sg1 cdb=a1 08 0e 00 01 00 00 00 00 ec 00 00"), std::string::npos);
}

TEST(CliUnderTheShim, SuccessiveProgramsSeeOneDrive)
{
    // The device state has to outlast both programs, and transcript deletes each run's HOME. It
    // therefore lives in a folder of its own, which the test removes at the end.
    char dir[] = "/tmp/qrmcmd-fsg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fsg = dir;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first child starts.
    std::ofstream(fsg + "/population")
        << "[sg0]\nkind = scsi\nvpd = 00 83 DB\ndb.firmware_type = 0x4105\npower_on = 1\n";
    // Every call starts a new process with a new HOME, and only fsg is shared between them.
    auto run = [&] {
        CliCase c{"scan", {"ScanLocal"}};
        c.env["LD_PRELOAD"] = QRMFAKESG_LIBRARY;
        c.env["QRM_FAKESG_DIR"] = fsg;
        CliRun r = runCli(production, c);
        transcript(c, r);
        return r.status;
    };
    // Counts matching lines in the whole recording. If the second program were given the same
    // sense data again, the total would be 2 instead of 1.
    auto attentions = [&] {
        std::ifstream in(fsg + "/transcript");
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find("sense=70 00 06") != std::string::npos;
        return n;
    };
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(attentions(), 1); // owed once, to the first command other than INQUIRY
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(attentions(), 1); // the second program finds it already taken
    std::filesystem::remove_all(fsg);
}

TEST(CliUnderTheShim, NodesThatDoNotOpenGiveNoDrives)
{
    CliCase c = shimCase("unprivileged", {"ScanLocal"});
    // Errno 13 is EACCES on Linux, as an ordinary user would get from a device node.
    c.env["QRM_FAKESG_OPEN_ERRNO"] = "13";
    CliRun r = runCli(production, c);
    transcript(c, r);
    // Finding no drives is not an error: the scan ends with status 0, a count of zero and a
    // warning.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("devices.count = 0"), std::string::npos);
    EXPECT_NE(r.out.find("********* No Vrel drives seen."), std::string::npos);
}

TEST(CliUnderTheShim, PeerToolsReadTheSameModelFields)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitized shim cannot be preloaded into unsanitized peers";
#endif
    // The paths are spelled out because peer hands them to execve, which does not search PATH. If
    // one tool is absent the whole test is skipped, not just its part.
    if (!onPath("/usr/bin/sg_inq") || !onPath("/usr/bin/sg_vpd") || !onPath("/usr/sbin/smartctl"))
        GTEST_SKIP() << "sg3-utils or smartmontools not installed (scripts/deps.d/qrmcmd.txt lists them)";
    std::string inq = peer({"/usr/bin/sg_inq", "/dev/sg0"});
    EXPECT_NE(inq.find("Vendor identification: VREL"), std::string::npos) << inq;
    EXPECT_NE(inq.find("Product identification: QF730"), std::string::npos) << inq;
    EXPECT_NE(inq.find("Unit serial number") == std::string::npos ? inq.find("QF730") : 0, std::string::npos);
    // Asks about sg2, the section with sat = hba; sg1 uses libata instead.
    std::string sat = peer({"/usr/bin/sg_vpd", "-p", "0x89", "/dev/sg2"});
    EXPECT_NE(sat.find("SAT Vendor identification: LSI"), std::string::npos) << sat;
    // The dump is plain hex, so the match is on the ASCII codes of VREL, the value of db.vendor.
    std::string db = peer({"/usr/bin/sg_vpd", "-p", "0xdb", "-H", "/dev/sg0"});
    EXPECT_NE(db.find("56 52 45 4c"), std::string::npos) << db; // the vendor word at offset 4
    std::string smart = peer({"/usr/sbin/smartctl", "-d", "sat,12", "-i", "/dev/sg1"});
    EXPECT_NE(smart.find("Device Model:     VREL    KEST16 QA"), std::string::npos) << smart;
    EXPECT_NE(smart.find("Serial Number:    AB12"), std::string::npos) << smart;
    // The tool prints the identifier in three groups: 0x5000c5001a2b3c4d becomes 5, 000c50 and
    // 01a2b3c4d.
    EXPECT_NE(smart.find("LU WWN Device Id: 5 000c50 01a2b3c4d"), std::string::npos) << smart;
}

TEST(CliEndToEnd, Help) { expectGolden("cli_help.txt", runAll(model, helpCases())); }

TEST(CliEndToEnd, ProductionBinaryMatchesTheModelOnTheSmokeSet)
{
    // A short list suffices because the full set is checked on the model binary. No golden file is
    // used here; each binary is the reference for the other.
    std::vector<CliCase> smoke = {
        {"usage", {}},
        {"ScanLocal", {"ScanLocal"}, "2"},
        {"GetInfo", {"GetInfo", "target=devstub:unit1"}},
        {"help", {"help", "GetInfo"}},
    };
    for (const CliCase& c : smoke) {
        SCOPED_TRACE(c.name);
        // The same case is run twice in separate folders, and each transcript call removes its
        // own.
        EXPECT_EQ(transcript(c, runCli(production, c)), transcript(c, runCli(model, c)));
    }
}
