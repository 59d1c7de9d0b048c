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

    // Runs the API operation on a Kest16 target (kest16:Drive1 by default).
    template <class Args, class Result>
    OperationResult run(OperationResult (*api)(const Args*, Result*), Result* result,
                        const char* target = "kest16:Drive1", Args args = Args{})
    {
        return ScsiOpsTest::run(api, result, target, args);
    }
    // A fault on the pass-throughs of one ATA command (and features).
    void addFaultAta(FaultKind kind, int command, int features = -1, std::vector<uint8_t> sense = {}, int count = 1,
                     int value = 0);
};

// The libata answer to an aborted ATA command in fixed sense.
std::vector<uint8_t> ataAborted();
