/*
 * Reads files back for the tests, turns name/value lists into vectors that compare easily, and
 * gives each test a log of its own.
 */
#include "test_util.h"

#include "fake_platform.h"
#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A line of 21 characters or fewer becomes an empty string instead of being dropped, so indexes
// still match the lines of the file.
std::vector<std::string> messages(const std::string& path)
{
    std::vector<std::string> out;
    for (const std::string& line : readLines(path))
        out.push_back(line.size() > 21 ? line.substr(21) : std::string());
    return out;
}

Pairs toPairs(const NameValVec* v)
{
    Pairs p;
    // A null list gives an empty result.
    for (int i = 0; v && i < v->count; ++i)
        p.emplace_back(v->pairs[i].name, v->pairs[i].value);
    return p;
}

void LoggedTest::reopen()
{
    // The log is closed before its file is removed, so that the new one starts empty under the
    // same name.
    qrmLogClose();
    std::remove(log.c_str());
    qrmLogOpen(log.c_str());
}

LoggedTest::LoggedTest()
{
    fakePlatform().env["HOME"] = dir.path();
    log = dir.file("qrmlogfile.txt");
    qrmLogOpen(log.c_str());
}
