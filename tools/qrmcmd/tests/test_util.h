// Helpers shared by the qrmcmd tests: a temporary folder, the open log's
// lines, and name/value lists as plain vectors.
#pragma once

#include "core/containers.h"
#include "testsupport/temp_dir.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

using toolstest::TempDir;

std::string readFile(const std::string& path);
std::vector<std::string> readLines(const std::string& path);
// The lines without their 21-character timestamp.
std::vector<std::string> messages(const std::string& path);

using Pairs = std::vector<std::pair<std::string, std::string>>;
Pairs toPairs(const NameValVec* v);

using NvvPtr = std::unique_ptr<NameValVec, NvvDeleter>;

// Opens a log in a fresh folder; the fake HOME points there.
struct LoggedTest {
    TempDir dir;
    std::string log;
    LoggedTest();
    // Starts the log afresh (for the next case of a table).
    void reopen();
};
