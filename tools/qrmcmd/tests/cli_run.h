// Runs a built qrmcmd as a child process and renders what it did as a
// transcript (exit status, stdout, stderr, written files, the log with
// timestamps masked) for comparison with golden files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct CliCase {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> devstubCount; // QRMDEVSTUB_COUNT
    bool homeSet = true;
    std::map<std::string, std::string> files;    // made in HOME before the run
    std::vector<std::string> outputs;            // files to report after the run
    std::map<std::string, std::string> symlinks; // link name -> target, made in HOME
    std::string cwd;                             // relative to HOME; empty: HOME itself
    int homeOwner = -1;                          // chown HOME to this uid first (root only)
    std::map<std::string, std::string> env;      // more variables; "$HOME" in a value is the case's HOME
};

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
    std::string home;
};

CliRun runCli(const std::string& binary, const CliCase& c);
std::string transcript(const CliCase& c, const CliRun& r);

// The "    name = value" lines of a qrmcmd result by name; quotes and the hex
// twin dropped.
std::map<std::string, std::string> resultFields(const std::string& out);

// Compares with tests/golden/<file>, or rewrites it when QRM_UPDATE_GOLDEN=1.
void expectGolden(const std::string& file, const std::string& actual);
