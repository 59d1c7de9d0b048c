// Runs a shell command of the test's own making and returns its standard output.
#pragma once

#include <cstdio>
#include <string>

inline std::string runTool(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
        out.append(buffer, n);
    int rc = ::pclose(p);
    if (status)
        *status = rc;
    return out;
}
