// Device references "<opsName>:<path>": taken apart, resolved to device nodes
// and, for the drive operations, resolved once into a DriveTarget.
#pragma once

#include <cstddef>

inline constexpr size_t QRM_OPS_NAME_SIZE = 32;
inline constexpr size_t QRM_DEVICE_PATH_SIZE = 32;
inline constexpr size_t QRM_LOGICAL_PATH_SIZE = 64;

char* qrmDevRefExtractOpsName(const char* reference, char* out, size_t size);
char* qrmDevRefExtractLogicalPath(const char* reference, char* out, size_t size);
char* qrmDevRefExtractPath(const char* reference, char* out); // out holds QRM_DEVICE_PATH_SIZE bytes
enum { UNKNOWN_OPS = 0, KEST_OPS = 1, KEST_SASATT_OPS = 2 };
char* qrmDevRefExtractPathOpsType(const char* reference, char* out, int* opsType);
char* qrmDevRefPhysicalToDrive(const char* reference, char* out, size_t size);

// What a drive operation needs of its target, resolved by the API before
// dispatch. An operation reports FailedBadDeviceReference when !hasPath.
struct DriveTarget {
    const char* reference; // the request's target text
    bool hasPath;
    char path[QRM_DEVICE_PATH_SIZE]; // the device node
    bool hasLogical;
    char logical[QRM_LOGICAL_PATH_SIZE]; // the text after the colon
    int opsType;                         // UNKNOWN_OPS, KEST_OPS or KEST_SASATT_OPS
};

void qrmDevRefResolve(const char* reference, DriveTarget* target);
