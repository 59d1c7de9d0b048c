// A model SCSI drive at /dev/sg0 (a full gen4sas drive by default), a fresh
// log, and views of what the operation sent and logged; the SATA tests
// build on it.
#pragma once

#include "api/api.h"
#include "models/sgmodel.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

class ScsiOpsTest : public ::testing::Test {
protected:
    LoggedTest logged;
    ScsiDriveModel* drive = nullptr;

    void SetUp() override;
    void TearDown() override;

    // The whole log without timestamps, and a check for one line.
    std::vector<std::string> log() const { return messages(logged.log); }
    bool logHas(const std::string& line, size_t from = 0) const;
    // The labels of the logged SCSI and SATA transactions, in order.
    std::vector<std::string> labels() const;
    // The CDBs sent, as hex text, in order.
    std::vector<std::string> cdbs() const;
    // The ATA registers of each pass-through sent, as "features count low
    // mid high device command" in hex.
    std::vector<std::string> ataRegisters() const;
    ModelFault& addFault(FaultKind kind, int opcode, std::vector<uint8_t> sense = {}, int count = 1, int value = 0);

    // Runs the API operation on target; the result stays owned by the caller.
    template <class Args, class Result>
    OperationResult run(OperationResult (*api)(const Args*, Result*), Result* result, const char* target,
                        Args args = Args{})
    {
        std::snprintf(args.target, sizeof args.target, "%s", target);
        return api(&args, result);
    }
    // The test's settings file (mode 0600) holding these lines.
    void settings(const std::string& lines);
    // poll_limit_seconds in the test's settings file.
    void pollLimit(uint32_t seconds);
    // The sleeps of Delay and the polling, in seconds.
    std::vector<uint32_t> sleeps() const;
    int countLog(const std::string& line) const;
};

// A fixed-format CHECK CONDITION sense of 18 bytes.
std::vector<uint8_t> fixedSense(uint8_t key, uint8_t asc, uint8_t ascq);
