// Entries of drive families whose operations are not built yet. They refuse:
// FailedBadDeviceReference for a path that does not resolve, otherwise
// FailedUnsupportedOperation. The result is zeroed either way.
#pragma once

#include "api/devops.h"

#include <cstring>

template <class Args, class Result>
OperationResult qrmUnbuiltOperation(const DriveTarget* target, const Args*, Result* result)
{
    std::memset(result, 0, sizeof *result);
    result->operationResult =
        target->hasPath ? OperationResult::FailedUnsupportedOperation : OperationResult::FailedBadDeviceReference;
    return result->operationResult;
}

#define QRM_UNBUILT(Op) (qrmUnbuiltOperation<qrm##Op##Args, qrm##Op##Result>)
