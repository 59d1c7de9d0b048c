// Entries of drive families whose operations are not built yet. They resolve
// the reference as every family operation does first, then refuse:
// FailedBadDeviceReference for a path that does not resolve, otherwise
// FailedUnsupportedOperation. The result is zeroed either way.
#pragma once

#include "api/api.h"

#include <cstring>

template <class Args, class Result>
OperationResult qrmUnbuiltOperation(const Args* args, Result* result)
{
    std::memset(result, 0, sizeof *result);
    char path[QRM_DEVICE_PATH_SIZE];
    result->operationResult = qrmDevRefExtractPath(args->target, path) ? OperationResult::FailedUnsupportedOperation
                                                                       : OperationResult::FailedBadDeviceReference;
    return result->operationResult;
}

#define QRM_UNBUILT(Op) (qrmUnbuiltOperation<qrm##Op##Args, qrm##Op##Result>)
