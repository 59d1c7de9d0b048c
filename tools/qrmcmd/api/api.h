// The API layer: the one door to the drives.
#pragma once

#include "api/devops.h"
#include "api/version.h"
#include "core/containers.h"
#include "core/devref.h"
#include "core/records.h"

#include <cstddef>

#define QRM_API_DECLARE(Op) OperationResult qrmApi##Op(const qrm##Op##Args* args, qrm##Op##Result* result);
QRM_ALL_OPS(QRM_API_DECLARE)
#undef QRM_API_DECLARE

// Workers of the device-less operations.
StrVec* qrmDevicesScanLocal();
StrVec* qrmDevStubScanLocal();
int qrmGetDefaultPath(char* out, size_t size); // 0, or -1 when HOME is unusable
void qrmGetVersion(char* out, size_t size);
void qrmGetChecksum(uint32_t* out);
void qrmDelay(uint32_t seconds);
void qrmGetSystemName(uint32_t* major, uint32_t* minor, uint32_t* version);

// Capabilities.
OperationResult qrmGetDeviceCapabilities(const char* reference, qrmGetDeviceCapabilitiesResult* result);
OperationResult qrmGetDriveCapabilities(const char* reference, qrmGetDeviceCapabilitiesResult* result);
bool driveTypeOnlyOther(const qrmScanLocalResult* scan);

// Long-operation polling: 0 when the drive became ready, -1 when the wait
// reached poll_limit_seconds (callers then report FailedTimeout).
int qrmCheckLongOperation(const char* reference, uint32_t pollSeconds);
int qrmCheckMediumOperation(const char* reference, uint32_t pollSeconds);
int qrmCheckKest16MediumOperation(const char* reference, uint32_t pollSeconds);
// What an operation reports after one of them.
inline OperationResult qrmPollResult(int polled)
{
    return polled == 0 ? OperationResult::Success : OperationResult::FailedTimeout;
}
