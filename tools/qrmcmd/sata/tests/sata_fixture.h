// A full Kest16 model drive at /dev/sg1 beside the SCSI fixture's drive, and
// calls of the SATA operations through the API.
#pragma once

#include "scsi_fixture.h"

#include "api/api.h"

#include <cstdio>
#include <memory>

class SataOpsTest : public ScsiOpsTest {
protected:
    SatDriveModel* sat = nullptr;

    void SetUp() override;

    // Runs the API operation on target; the result stays owned by the caller.
    template <class Args, class Result>
    OperationResult run(OperationResult (*api)(const Args*, Result*), Result* result, const char* target = "kest16:Drive1",
                        Args args = Args{})
    {
        std::snprintf(args.target, sizeof args.target, "%s", target);
        return api(&args, result);
    }
    // poll_limit_seconds in the test's settings file.
    void pollLimit(uint32_t seconds);
    std::vector<uint32_t> sleeps() const;
    int countLog(const std::string& line) const;
    // A fault on the pass-throughs of one ATA command (and features).
    void addFaultAta(FaultKind kind, int command, int features = -1, std::vector<uint8_t> sense = {}, int count = 1,
                     int value = 0);
};

// The libata answer to an aborted ATA command in fixed sense.
std::vector<uint8_t> ataAborted();
