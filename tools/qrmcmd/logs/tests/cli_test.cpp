// GetLog and CaptureFieldData through qrmcmd-model on a model population:
// result lines, exit statuses, the output files' modes and sizes, the
// missing-settings errors and what reached the drives.
#include "cli_run.h"
#include "gen4sas_population.h"
#include "kest16_population.h"
#include "logs_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

// Builds the model's population text: a SAS drive with a scrambled log, then a Kest16 drive with a
// sealed one. The doubled backslashes put a literal \r\n into the file, because a real line end
// would end the setting; the model's unescape() turns them into CR LF. Seed, mask and key are the
// constants that settings() writes, and the two must stay equal for the logs to be readable.
std::string population()
{
    return std::string(GEN4SAS_POPULATION) +
           "log.text = alpha\\r\\nbeta\\r\\n\nlog.position = 100\nlog.scrambled = 1\n" +
           "log.seed = " + std::to_string(TEST_SEED) + "\nlog.mask = " + std::to_string(TEST_MASK) + "\n" +
           KEST16_POPULATION + "log.text = sata line\\n\nlog.key = " + TEST_KEY + "\n";
}

std::string settings(bool key, bool pair)
{
    std::string s;
    // A false flag leaves the name out of the file altogether, rather than giving it an empty
    // value.
    if (key)
        s += std::string("sata_log_key = ") + TEST_KEY + "\n";
    if (pair)
        s += "scrambler_seed = " + std::to_string(TEST_SEED) +
             "\nscrambler_feedback_mask = " + std::to_string(TEST_MASK) + "\n";
    return s;
}

TEST(LogsCommandLine, GetLogAndCaptureOnTheModel)
{
    // The last two rows each drop the one secret that their drive's log needs.
    struct Row {
        std::vector<std::string> args;
        bool key, pair;
    } rows[] = {
        {{"GetLog", "target=gen4sas:Drive0", "filename=log.bin"}, true, true},
        {{"GetLog", "target=kest16:Drive1", "filename=log.bin"}, true, true},
        {{"CaptureFieldData", "target=gen4sas:Drive0", "filename=capture.bin"}, true, true},
        {{"CaptureFieldData", "target=kest16:Drive1", "filename=capture.bin"}, true, true},
        {{"GetLog", "target=kest16:Drive1", "filename=log.bin"}, false, true},
        {{"CaptureFieldData", "target=gen4sas:Drive0", "filename=capture.bin"}, true, false},
    };
    std::string table;
    for (const Row& row : rows) {
        CliCase c;
        c.name = row.args[0];
        c.args = row.args;
        c.files["drives.pop"] = population();
        c.files["qrmcmd.conf"] = settings(row.key, row.pair);
        c.env["QRMCMD_MODEL_POPULATION"] = "$HOME/drives.pop";
        c.env["QRMCMD_MODEL_TRANSCRIPT"] = "$HOME/transcript.txt";
        c.env["QRMCMD_SETTINGS"] = "$HOME/qrmcmd.conf";
        CliRun r = runCli(QRMCMD_MODEL_BINARY, c);
        std::string said = r.out + r.err;
        // The home path is replaced with a fixed word so that the golden text does not depend on
        // where the run took place.
        for (size_t at; (at = said.find(r.home)) != std::string::npos;)
            said.replace(at, r.home.size(), "$HOME");
        table += "$ qrmcmd";
        for (const std::string& a : c.args)
            table += " " + a;
        table += row.key ? "" : "    (no sata_log_key)";
        table += row.pair ? "" : "    (no scrambler pair)";
        table += "\nexit " + std::to_string(r.status) + "\n" + said;
        // Drops the nine characters of "filename=", so "filename=log.bin" becomes "log.bin". Each
        // row must therefore keep the file name as its third argument.
        std::string file = r.home + "/" + c.args[2].substr(9);
        struct stat st;
        // A run that leaves no output file simply gets no such line in the table; the golden text
        // then shows its absence.
        if (stat(file.c_str(), &st) == 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            table += "--- " + c.args[2].substr(9) + ": mode " + mode + ", " + std::to_string(st.st_size) + " bytes\n";
        }
        std::vector<std::string> sent = readLines(r.home + "/transcript.txt");
        table += "--- transcript: " + std::to_string(sent.size()) + " lines\n";
        transcript(c, r); // removes the run's HOME
    }
    expectGolden("cli_logs.txt", table);
}

} // namespace
