// Result pieces shared by the simulated drives and the refusals of the
// other makers' table.
#pragma once

#include "core/records.h"

#include <cstring>

template <class Result>
void qrmZeroResult(Result* result, OperationResult outcome)
{
    std::memset(result, 0, sizeof *result);
    result->operationResult = outcome;
}

// GetDriveSize's placeholder sizes, beside the outcome.
void qrmPlaceholderDriveSize(qrmGetDriveSizeResult* result, OperationResult outcome);

// Success, every capability set to each but ResizeGb, TestUnit and
// GetDeviceCapabilities, which stay Unknown.
void qrmFillCapabilities(qrmGetDeviceCapabilitiesResult* result, Capability each);
