// Enumerations of the drive manager, with their name and description tables.
#pragma once

#include <cstddef>
#include <cstdint>

enum class OperationResult : int32_t {
    Unknown = 0,
    Success = 1,
    Pending = 2,
    FailedBadDeviceReference = 3,
    FailedUnsupportedOperation = 4,
    FailedBadRequest = 5,
    FailedInRoute = 6,
    FailedTimeout = 7,
    FailedOnDevice = 8,
    FailedBadFile = 9,
    FailedInsufficientResources = 10,
};

enum class DeviceState : int32_t {
    Unknown = 0,
    Ready = 1,
    Offline = 2,
    BusyFormatting = 3,
    Unsafe = 4,
    BusySanitize = 5,
};

enum class DifLevel : int32_t { Unknown = 0, None = 1, Type1 = 2, Type2 = 3, Type3 = 4 };

enum class ConnectType : int32_t { Unknown = 0, Hba = 1, Sid = 2, Lun = 3, Pci = 4 };

enum class SanitizeType : int32_t { Unknown = -1, Erase = 0, Dod = 1, Afssi = 2, Nsa = 3, Plus = 4 };

enum class StatisticsLevel : int32_t {
    Unknown = 0,
    InProgress = 1,
    Last5Minutes = 2,
    Last1Hour = 3,
    SinceReset = 4,
    SinceMade = 5,
    Clear = 6,
};

enum class Capability : int32_t { Unknown = 0, Unsupported = 2, Allowed = 3 };

enum class DiagnosticType : int32_t { Unknown = 0, Type1 = 1, Type2 = 2, Type3 = 3, Type4 = 4, Type5 = 5 };

enum class DriveType : int32_t {
    Unknown = 0,
    Gen2Fc = 1,
    Gen2Sas = 2,
    Gen3Fc = 3,
    Gen3Sas = 4,
    Gen4Fc = 5,
    Gen4Sas = 6,
    Kest8 = 7,
    Kest16 = 8,
    Kest16SasAtt = 9,
    Quenby = 10,
    Pseudo = 11,
    DevStub = 12,
    Scsi = 13,
    Sata = 14,
    Other = 15,
};

// One entry of a name and description table; a table ends with a nameless entry.
struct EnumStr {
    int32_t value;
    const char* name;
    const char* description;
};

#define QRM_ENUMS(X) \
    X(OperationResult) \
    X(DeviceState) \
    X(DifLevel) \
    X(ConnectType) \
    X(SanitizeType) \
    X(StatisticsLevel) \
    X(Capability) \
    X(DiagnosticType) \
    X(DriveType)

#define QRM_ENUM_DECLARE(E) \
    extern const EnumStr qrm##E##EnumStrTable[]; \
    const char* qrm##E##ToString(E value); \
    int qrm##E##FromString(const char* text, E* value);
QRM_ENUMS(QRM_ENUM_DECLARE)
#undef QRM_ENUM_DECLARE

const EnumStr* enumStrLookupByValue(const EnumStr* table, int32_t value);
const EnumStr* enumStrLookupByNameCaseInsensitive(const EnumStr* table, const char* text);

// The value's name, or "?%d?" in the next of eight rotating process-wide buffers.
const char* enumToString(const EnumStr* table, int32_t value);

// 1 and the value when a name matches ignoring ASCII case; 0 and -1 otherwise.
int enumFromStringCaseInsensitive(const EnumStr* table, const char* text, int32_t* value);

// ASCII-only case-insensitive comparisons (never locale-dependent).
int qrmAsciiCaseCmp(const char* a, const char* b);
int qrmAsciiCaseNCmp(const char* a, const char* b, size_t n);
