// Request and result records of every operation, each described once as a
// field table. The tables generate the structs and the field descriptors
// that the formatters, the help text and the capture lines walk.
//
// A table entry is X(C, KIND, name, param):
//   ENUM  param = enumeration type      U32, U64, BOOL
//   U32Z  a u32 that the GetState preset leaves at 0 (the SATA thresholds)
//   TEXT  param = bytes, NUL-padded     REF   a DeviceReference (text[128])
//   BYTES param = bytes, then a u32 <name>Count
//   BYTEPTR  pointer to a caller's read-only buffer
//   U32ARR, DIFARR, DIAGARR, SANARR  param = slots, then a u32 <name>Count
//   REFARR param = DeviceReference slots, then a u32 <name>Count
#pragma once

#include "core/enums.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Every REF member and every REFARR slot takes this many bytes, so a change here resizes each
// request that has a target as well as the device list of ScanLocal.
inline constexpr size_t QRM_DEVICE_REFERENCE_SIZE = 128;
// One megabyte, 1024 * 1024. The FirmwareUpgrade request carries its image as a bare pointer
// without a count, so the record alone cannot tell how long the buffer is.
inline constexpr size_t QRM_FIRMWARE_IMAGE_SIZE = 1048576;
// The devices array of ScanLocal and the assertion on its size both spell out the literal 100, so
// a change here does not resize the record. Keep the three in step.
inline constexpr uint32_t QRM_SCAN_MAX_DEVICES = 100;

// The 23 drive operations, in operation-table slot order.
#define QRM_DRIVE_OPS(X) \
    X(GetInfo) \
    X(GetState) \
    X(FirmwareUpgrade) \
    X(Format) \
    X(Sanitize) \
    X(GetStatistics) \
    X(CaptureFieldData) \
    X(RunDiagnostic) \
    X(SetFactoryDefaults) \
    X(SetSmartThresholds) \
    X(Resize) \
    X(GetLog) \
    X(GetDefects) \
    X(StartTrace) \
    X(FinishTrace) \
    X(WriteConfig) \
    X(SetSerial) \
    X(SetWwnn) \
    X(SetModel) \
    X(GetDriveSize) \
    X(ResizeGb) \
    X(TestUnit) \
    X(GetDeviceCapabilities)

// The nine operations without a drive.
#define QRM_NODEV_OPS(X) \
    X(ScanLocal) \
    X(LogMessage) \
    X(GetDefaultPath) \
    X(OpenLog) \
    X(CloseLog) \
    X(GetVersion) \
    X(GetChecksum) \
    X(Delay) \
    X(GetSystemName)

// Drive operations come first, then those without a drive, 23 + 9 = 32 in all. Each name listed
// needs both a QRM_ARGS_ and a QRM_RESULT_ macro, even an empty one, because the generators below
// paste the name onto those prefixes.
#define QRM_ALL_OPS(X) QRM_DRIVE_OPS(X) QRM_NODEV_OPS(X)

// X is the macro applied to each entry, and C is a token handed through to it untouched, so that a
// generator can receive context such as the operation's name.
#define QRM_TARGET_ONLY(X, C) X(C, REF, target, 0)
#define QRM_RESULT_ONLY(X, C) X(C, ENUM, operationResult, OperationResult)

// ---- requests ----
#define QRM_ARGS_GetInfo(X, C) QRM_TARGET_ONLY(X, C)
#define QRM_ARGS_GetState(X, C) QRM_TARGET_ONLY(X, C)
// Copying this request copies only the address of the image. The caller's buffer has to stay alive
// and unchanged for as long as the request is in use.
#define QRM_ARGS_FirmwareUpgrade(X, C) \
    X(C, REF, target, 0) \
    X(C, BYTEPTR, firmwareImage, 0)
#define QRM_ARGS_Format(X, C) \
    X(C, REF, target, 0) \
    X(C, U32, sectorSize, 0) \
    X(C, ENUM, difLevel, DifLevel)
#define QRM_ARGS_Sanitize(X, C) \
    X(C, REF, target, 0) \
    X(C, ENUM, sanitizeType, SanitizeType)
#define QRM_ARGS_GetStatistics(X, C) \
    X(C, REF, target, 0) \
    X(C, ENUM, level, StatisticsLevel)
#define QRM_ARGS_CaptureFieldData(X, C) QRM_TARGET_ONLY(X, C)
#define QRM_ARGS_RunDiagnostic(X, C) \
    X(C, REF, target, 0) \
    X(C, ENUM, diagnosticType, DiagnosticType)
#define QRM_ARGS_SetFactoryDefaults(X, C) QRM_TARGET_ONLY(X, C)
// The order is that of the threshold bytes 18 to 23 described in fields/fields.h, but not that of
// the thresholds in the GetState result, which starts with read errors. Match the two by name, not
// by position.
#define QRM_ARGS_SetSmartThresholds(X, C) \
    X(C, REF, target, 0) \
    X(C, U32, lowFreePages, 0) \
    X(C, U32, writeErrorRate, 0) \
    X(C, U32, readErrorRate, 0) \
    X(C, U32, eraseErrorRate, 0) \
    X(C, U32, temperatures, 0) \
    X(C, U32, eccCorrection, 0)
// A u32 block count tops out at 4294967295, which with 512-byte sectors is just under 2 TiB.
#define QRM_ARGS_Resize(X, C) \
    X(C, REF, target, 0) \
    X(C, U32, logicalBlocks, 0)
#define QRM_ARGS_GetLog(X, C) QRM_TARGET_ONLY(X, C)
#define QRM_ARGS_GetDefects(X, C) QRM_TARGET_ONLY(X, C)
#define QRM_ARGS_StartTrace(X, C) QRM_TARGET_ONLY(X, C)
#define QRM_ARGS_FinishTrace(X, C) QRM_TARGET_ONLY(X, C)
// Expands to uint8_t configImage[512] followed by uint32_t configImageCount.
#define QRM_ARGS_WriteConfig(X, C) \
    X(C, REF, target, 0) \
    X(C, BYTES, configImage, 512)
#define QRM_ARGS_SetSerial(X, C) \
    X(C, REF, target, 0) \
    X(C, TEXT, serialNumber, 64)
#define QRM_ARGS_SetWwnn(X, C) \
    X(C, REF, target, 0) \
    X(C, TEXT, wwnn, 64)
#define QRM_ARGS_SetModel(X, C) \
    X(C, REF, target, 0) \
    X(C, TEXT, modelNumber, 64)
#define QRM_ARGS_GetDriveSize(X, C) QRM_TARGET_ONLY(X, C)
#define QRM_ARGS_ResizeGb(X, C) \
    X(C, REF, target, 0) \
    X(C, U32, gigaBytes, 0)
#define QRM_ARGS_TestUnit(X, C) QRM_TARGET_ONLY(X, C)
#define QRM_ARGS_GetDeviceCapabilities(X, C) QRM_TARGET_ONLY(X, C)
// An empty table still yields a struct, whose size is 1 in C++ and not 0, and a descriptor table
// is declared for it too. Walks therefore need no special case for operations without arguments.
#define QRM_ARGS_ScanLocal(X, C)
#define QRM_ARGS_LogMessage(X, C) X(C, TEXT, message, 256)
#define QRM_ARGS_GetDefaultPath(X, C)
#define QRM_ARGS_OpenLog(X, C) X(C, TEXT, filename, 256)
#define QRM_ARGS_CloseLog(X, C)
#define QRM_ARGS_GetVersion(X, C)
#define QRM_ARGS_GetChecksum(X, C)
#define QRM_ARGS_Delay(X, C) X(C, U32, delay, 0)
#define QRM_ARGS_GetSystemName(X, C)

// ---- results ----
#define QRM_RESULT_GetInfo(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, TEXT, modelName, 64) \
    X(C, TEXT, firmwareVersion, 32) \
    X(C, TEXT, bootLoaderVersion, 32) \
    X(C, TEXT, hwConfigVersion, 32) \
    X(C, TEXT, xRomVersion, 32) \
    X(C, U64, capacityInSectors, 0) \
    X(C, U32, capacityInGB, 0) \
    X(C, U32, sectorSize, 0) \
    X(C, TEXT, physicalPath, 64) \
    X(C, TEXT, logicalPath, 64) \
    X(C, ENUM, driveType, DriveType) \
    X(C, ENUM, connectType, ConnectType) \
    X(C, TEXT, serialNumber, 64) \
    X(C, TEXT, wwnn, 64) \
    X(C, ENUM, difLevel, DifLevel) \
    X(C, U32ARR, supportedSectorSizes, 4) \
    X(C, DIFARR, supportedDifLevels, 4) \
    X(C, DIAGARR, supportedDiagnostics, 5) \
    X(C, SANARR, supportedSanitizeTypes, 5) \
    X(C, U32, userMin, 0) \
    X(C, U32, userMax, 0) \
    X(C, U32, nandTotal, 0) \
    X(C, U32, channels, 0) \
    X(C, U32, logical, 0) \
    X(C, U32, nandBlock, 0) \
    X(C, U32, memSize, 0) \
    X(C, U32, firmwareType, 0)

// A SATA SMART group: Attr, Value, Threshold, ValueRaw; the E form has Exceeded after Attr.
#define QRM_SATA_GROUP(X, C, W) \
    X(C, U32, sataSmart##W##Attr, 0) \
    X(C, U32, sataSmart##W##Value, 0) \
    X(C, U32Z, sataSmart##W##Threshold, 0) \
    X(C, U64, sataSmart##W##ValueRaw, 0)
// W is pasted into every member name, so RawReadErrorRate gives sataSmartRawReadErrorRateAttr,
// then Exceeded, Value, Threshold and ValueRaw. Exceeded sits in second place, which is why this
// form cannot be the plain group plus one extra entry.
#define QRM_SATA_GROUP_E(X, C, W) \
    X(C, U32, sataSmart##W##Attr, 0) \
    X(C, BOOL, sataSmart##W##Exceeded, 0) \
    X(C, U32, sataSmart##W##Value, 0) \
    X(C, U32Z, sataSmart##W##Threshold, 0) \
    X(C, U64, sataSmart##W##ValueRaw, 0)

// The printed names keep the drive manager's historic spellings
// (EraseCountRateAttr, Endotend/Endtoend): peers parse them.
#define QRM_RESULT_GetState(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, ENUM, deviceState, DeviceState) \
    X(C, U32, percentDone, 0) \
    X(C, U32, smartReadErrorsRate, 0) \
    X(C, BOOL, smartReadErrorsExceeded, 0) \
    X(C, U32, smartWriteErrorsRate, 0) \
    X(C, BOOL, smartWriteErrorsExceeded, 0) \
    X(C, U32, smartEccCorrectionRate, 0) \
    X(C, BOOL, smartEccCorrectionExceeded, 0) \
    X(C, U32, smartEraseErrorRate, 0) \
    X(C, BOOL, smartEraseErrorExceeded, 0) \
    X(C, U32, smartPowerOnHours, 0) \
    X(C, U32, smartPowerCycleCount, 0) \
    X(C, U32, smartTemperature, 0) \
    X(C, BOOL, smartTemperatureExceeded, 0) \
    X(C, U32, smartFreeBlocksPercentage, 0) \
    X(C, BOOL, smartFreeBlocksPercentageExceeded, 0) \
    X(C, BOOL, smartPowerBackupConditionFault, 0) \
    X(C, U32, smartTranslationTableRebuildCount, 0) \
    X(C, BOOL, smartTranslationTableRebuildRequired, 0) \
    X(C, BOOL, smartRomCheckFault, 0) \
    X(C, BOOL, smartWrongFirmwareFault, 0) \
    X(C, U32, estimatedRemainingLifePercentage, 0) \
    X(C, U32, smartReadErrorRateThreshold, 0) \
    X(C, U32, smartWriteErrorRateThreshold, 0) \
    X(C, U32, smartEccCorrectionThreshold, 0) \
    X(C, U32, smartEraseErrorRateThreshold, 0) \
    X(C, U32, smartTemperatureThreshold, 0) \
    X(C, U32, smartLowFreepagesThreshold, 0) \
    QRM_SATA_GROUP_E(X, C, RawReadErrorRate) \
    QRM_SATA_GROUP_E(X, C, ThroughputPerformance) \
    QRM_SATA_GROUP_E(X, C, ReallocatedBlockCount) \
    QRM_SATA_GROUP(X, C, PowerOnHours) \
    QRM_SATA_GROUP(X, C, PowerCycleCount) \
    QRM_SATA_GROUP(X, C, SoftReadErrorRate) \
    X(C, U32, sataSmartEraseCountRateAttr, 0) \
    X(C, U32, sataSmartEraseCountValue, 0) \
    X(C, U32Z, sataSmartEraseCountThreshold, 0) \
    X(C, U64, sataSmartEraseCountValueRaw, 0) \
    QRM_SATA_GROUP(X, C, RecoveryEventCount) \
    QRM_SATA_GROUP(X, C, WearLevelingCount) \
    QRM_SATA_GROUP(X, C, UnexpectedPowerLoss) \
    QRM_SATA_GROUP(X, C, ReservedBlockCount) \
    QRM_SATA_GROUP(X, C, ProgramFailCount) \
    QRM_SATA_GROUP(X, C, EraseFailCount) \
    QRM_SATA_GROUP(X, C, RuntimeBadBlock) \
    X(C, U32, sataSmartEndotendErrorDetectionAttr, 0) \
    X(C, U32, sataSmartEndotendErrorDetectionValue, 0) \
    X(C, U32Z, sataSmartEndotendErrorDetectionThreshold, 0) \
    X(C, U64, sataSmartEndtoendErrorDetectionValueRaw, 0) \
    QRM_SATA_GROUP(X, C, ReportedUncorrectableErrors) \
    QRM_SATA_GROUP(X, C, CommandTimeout) \
    QRM_SATA_GROUP(X, C, CurrentTemperature) \
    QRM_SATA_GROUP(X, C, CorrectableErrorCount) \
    QRM_SATA_GROUP(X, C, OfflineSurfaceScan) \
    QRM_SATA_GROUP(X, C, UDMACRCErrorCount) \
    QRM_SATA_GROUP(X, C, WriteCount) \
    QRM_SATA_GROUP(X, C, FirmwareLogicTrapCount) \
    QRM_SATA_GROUP(X, C, UncorrectableErrorCount) \
    QRM_SATA_GROUP(X, C, ReadRetryRate) \
    X(C, BOOL, sataSmartVolatileMemoryBackupSourceFailureExceeded, 0) \
    QRM_SATA_GROUP(X, C, VolatileMemoryBackupSourceFailure) \
    QRM_SATA_GROUP(X, C, SsdLifeRemaining) \
    QRM_SATA_GROUP(X, C, LinkErrorEvents) \
    QRM_SATA_GROUP(X, C, HostBlocksWritten) \
    QRM_SATA_GROUP(X, C, HostBlocksRead)

#define QRM_RESULT_FirmwareUpgrade(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_Format(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_Sanitize(X, C) QRM_RESULT_ONLY(X, C)
// The members do not follow the order of the drive's own data: there readBlocks comes before
// readCommandHits, and totalEraseCount is described apart from the other counters. Fill them by
// name.
#define QRM_RESULT_GetStatistics(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, ENUM, level, StatisticsLevel) \
    X(C, U64, readCommands, 0) \
    X(C, U64, readCommandHits, 0) \
    X(C, U64, readBlocks, 0) \
    X(C, U64, readBlockHits, 0) \
    X(C, U64, readStalled, 0) \
    X(C, U64, writeCommands, 0) \
    X(C, U64, writeBlocks, 0) \
    X(C, U64, totalEraseCount, 0) \
    X(C, U64, writeOddStart, 0) \
    X(C, U64, writeOddEnd, 0) \
    X(C, U64, writeStalled, 0) \
    X(C, U64, nandReadCommands, 0) \
    X(C, U64, nandReadBlocks, 0) \
    X(C, U64, nandWriteCommands, 0) \
    X(C, U64, nandWriteBlocks, 0) \
    X(C, U64, nandReadBefWrite, 0)
// 1179648 bytes is 1 MiB plus 128 KiB, held by value inside the struct. A local variable of this
// type puts all of it on the stack; the log and defect results are nearly as large.
#define QRM_RESULT_CaptureFieldData(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, BYTES, fieldData, 1179648)
#define QRM_RESULT_RunDiagnostic(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_SetFactoryDefaults(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_SetSmartThresholds(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_Resize(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_GetLog(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, BYTES, logData, 1048576)
#define QRM_RESULT_GetDefects(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, BYTES, defectData, 1048576)
#define QRM_RESULT_StartTrace(X, C) QRM_RESULT_ONLY(X, C)
// 262144 bytes is 256 KiB, followed by traceLogDataCount.
#define QRM_RESULT_FinishTrace(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, BYTES, traceLogData, 262144)
#define QRM_RESULT_WriteConfig(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_SetSerial(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_SetWwnn(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_SetModel(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_GetDriveSize(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, U32, hostBlocks, 0) \
    X(C, U32, userBlocks, 0)
#define QRM_RESULT_ResizeGb(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_TestUnit(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, ENUM, deviceState, DeviceState) \
    X(C, BOOL, hasAlert, 0)
// One entry for each of the 23 drive operations, named capa plus the operation and in the order of
// QRM_DRIVE_OPS. The list is written out by hand, so a new drive operation compiles without an
// entry here; add both together.
#define QRM_RESULT_GetDeviceCapabilities(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, ENUM, capaGetInfo, Capability) \
    X(C, ENUM, capaGetState, Capability) \
    X(C, ENUM, capaFirmwareUpgrade, Capability) \
    X(C, ENUM, capaFormat, Capability) \
    X(C, ENUM, capaSanitize, Capability) \
    X(C, ENUM, capaGetStatistics, Capability) \
    X(C, ENUM, capaCaptureFieldData, Capability) \
    X(C, ENUM, capaRunDiagnostic, Capability) \
    X(C, ENUM, capaSetFactoryDefaults, Capability) \
    X(C, ENUM, capaSetSmartThresholds, Capability) \
    X(C, ENUM, capaResize, Capability) \
    X(C, ENUM, capaGetLog, Capability) \
    X(C, ENUM, capaGetDefects, Capability) \
    X(C, ENUM, capaStartTrace, Capability) \
    X(C, ENUM, capaFinishTrace, Capability) \
    X(C, ENUM, capaWriteConfig, Capability) \
    X(C, ENUM, capaSetSerial, Capability) \
    X(C, ENUM, capaSetWwnn, Capability) \
    X(C, ENUM, capaSetModel, Capability) \
    X(C, ENUM, capaGetDriveSize, Capability) \
    X(C, ENUM, capaResizeGb, Capability) \
    X(C, ENUM, capaTestUnit, Capability) \
    X(C, ENUM, capaGetDeviceCapabilities, Capability)
// 100 slots of 128 bytes make 12800 bytes of references, followed by devicesCount.
#define QRM_RESULT_ScanLocal(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, REFARR, devices, 100)
#define QRM_RESULT_LogMessage(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_GetDefaultPath(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, TEXT, path, 256)
#define QRM_RESULT_OpenLog(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_CloseLog(X, C) QRM_RESULT_ONLY(X, C)
#define QRM_RESULT_GetVersion(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, TEXT, version, 128)
#define QRM_RESULT_GetChecksum(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, U32, checksum, 0)
#define QRM_RESULT_Delay(X, C) QRM_RESULT_ONLY(X, C)
// version is a number here, while the member of the same name in the GetVersion result is a text
// of 128 bytes.
#define QRM_RESULT_GetSystemName(X, C) \
    X(C, ENUM, operationResult, OperationResult) \
    X(C, U32, majorName, 0) \
    X(C, U32, minorName, 0) \
    X(C, U32, version, 0)

// ---- structs ----
#define QRM_MEMBER_ENUM(name, T) T name;
// The second parameter is unused for scalars, but it has to be accepted because QRM_MEMBER passes
// it for every kind.
#define QRM_MEMBER_U32(name, p) uint32_t name;
// Storage is the same as for U32. The separate kind exists so that the tables can mark which
// thresholds the GetState preset leaves at 0.
#define QRM_MEMBER_U32Z(name, p) uint32_t name;
// Alignment can put padding before such a member, for example after the three u32 values that
// precede ValueRaw in a SATA group. Locate members through the descriptor's offset, never by
// adding up widths.
#define QRM_MEMBER_U64(name, p) uint64_t name;
// Flags take four bytes, not the size of a C++ bool, so a reader must load a uint32_t. The wider
// type can also hold patterns other than 0 and 1.
#define QRM_MEMBER_BOOL(name, p) uint32_t name;
// N is the whole array, so a terminating NUL, where there is one, comes out of it.
#define QRM_MEMBER_TEXT(name, N) char name[N];
#define QRM_MEMBER_REF(name, p) char name[QRM_DEVICE_REFERENCE_SIZE];
// The count's name is built by pasting: logData gets logDataCount. It belongs to the buffer, and
// code that fills one must set the other.
#define QRM_MEMBER_BYTES(name, N) \
    uint8_t name[N]; \
    uint32_t name##Count;
// The record does not own the bytes, and unlike BYTES this kind generates no count.
#define QRM_MEMBER_BYTEPTR(name, p) const uint8_t* name;
#define QRM_MEMBER_U32ARR(name, N) \
    uint32_t name[N]; \
    uint32_t name##Count;
// Each enumeration array has a kind of its own because the single param of an entry already holds
// the slot count, which leaves no room for the element type.
#define QRM_MEMBER_DIFARR(name, N) \
    DifLevel name[N]; \
    uint32_t name##Count;
#define QRM_MEMBER_DIAGARR(name, N) \
    DiagnosticType name[N]; \
    uint32_t name##Count;
#define QRM_MEMBER_SANARR(name, N) \
    SanitizeType name[N]; \
    uint32_t name##Count;
// A two-dimensional array, so slot i starts at i * 128 bytes: the third reference is at byte 256.
#define QRM_MEMBER_REFARR(name, N) \
    char name[N][QRM_DEVICE_REFERENCE_SIZE]; \
    uint32_t name##Count;
// Picks the member macro by pasting KIND, and drops C, which the structs do not need. X(C, U32ARR,
// supportedSectorSizes, 4) thus becomes uint32_t supportedSectorSizes[4] and uint32_t
// supportedSectorSizesCount.
#define QRM_MEMBER(C, KIND, name, p) QRM_MEMBER_##KIND(name, p)

// The underscore merely fills the unused C slot. Trivial copyability is what makes it valid to
// copy a record as raw bytes, and standard layout is what offsetof needs for the results; a member
// with a constructor, such as std::string, would stop the build here.
#define QRM_DECLARE_RECORDS(Op) \
    struct qrm##Op##Args { \
        QRM_ARGS_##Op(QRM_MEMBER, _) \
    }; \
    struct qrm##Op##Result { \
        QRM_RESULT_##Op(QRM_MEMBER, _) \
    }; \
    static_assert(std::is_trivially_copyable_v<qrm##Op##Args>); \
    static_assert(std::is_trivially_copyable_v<qrm##Op##Result>); \
    static_assert(std::is_standard_layout_v<qrm##Op##Result>);
// Generates 64 structs, an Args and a Result for each of the 32 operations.
QRM_ALL_OPS(QRM_DECLARE_RECORDS)
#undef QRM_DECLARE_RECORDS

static_assert(sizeof(qrmCaptureFieldDataResult::fieldData) == 1179648);
// sizeof on a member needs no object, so these checks cost nothing at run time. They stop a buffer
// size in the tables from changing unnoticed.
static_assert(sizeof(qrmGetLogResult::logData) == 1048576);
static_assert(sizeof(qrmGetDefectsResult::defectData) == 1048576);
static_assert(sizeof(qrmFinishTraceResult::traceLogData) == 262144);
static_assert(sizeof(qrmWriteConfigArgs::configImage) == 512);
// Slots are multiplied by the reference size, so this catches a changed slot count but follows a
// changed QRM_DEVICE_REFERENCE_SIZE.
static_assert(sizeof(qrmScanLocalResult::devices) == 100 * QRM_DEVICE_REFERENCE_SIZE);
// Every result table begins with operationResult. Standard layout puts a struct's first member at
// offset 0, so the same holds for the other results as long as new tables keep that entry first.
static_assert(offsetof(qrmGetInfoResult, operationResult) == 0);

// ---- field descriptors ----
enum class QrmFieldKind : uint8_t {
    Enum,
    U32,
    U64,
    // Stored as a uint32_t in the record.
    Bool,
    Text,
    DeviceReference,
    // A buffer inside the record with its own count, in contrast to BytePtr, where the record
    // holds just an address.
    ByteArray,
    BytePtr,
    U32Array,
    // One kind serves the arrays of DifLevel, DiagnosticType and SanitizeType; the enumTable of
    // the descriptor tells them apart.
    EnumArray,
    DeviceReferenceArray,
};

// Describes one member so that generic code can reach it without knowing the struct: the record's
// address plus offset gives the member, and kind says how to read it.
struct QrmFieldDesc {
    const char* name; // nullptr ends a table
    QrmFieldKind kind;
    // The unit depends on kind. For logData it is 1048576 bytes, for supportedDifLevels it is 4
    // slots.
    uint32_t width; // text bytes, buffer bytes or slot count
    uint32_t offset;
    // Stored and not worked out from offset and width, since width counts slots for arrays and not
    // bytes.
    uint32_t countOffset;     // arrays and buffers: offset of the count
    const EnumStr* enumTable; // enumerations and enumeration arrays
    // U32Z members are the numbers that must not have this set.
    bool presetAllOnes;       // set to all ones by the GetState preset
};

// The arrays are declared without a bound, so sizeof cannot be used on them in code that sees this
// header alone. A walk has to stop at the entry whose name is nullptr.
#define QRM_DECLARE_DESCS(Op) \
    extern const QrmFieldDesc qrm##Op##ArgsFields[]; \
    extern const QrmFieldDesc qrm##Op##ResultFields[];
QRM_ALL_OPS(QRM_DECLARE_DESCS)
#undef QRM_DECLARE_DESCS

// Every record's name and descriptor table, for walks over all of them.
struct QrmRecordInfo {
    const char* name;
    // Ends with a nullptr name, so a walk over all records has two nested loops with the same kind
    // of end test.
    const QrmFieldDesc* fields;
    size_t size;
};
// The bound is unknown here as well; test name before using fields or size.
extern const QrmRecordInfo qrmAllRecords[]; // ends with a nameless entry

// GetState preset: a zeroed result with every unreported quantity all ones.
void initGetStateResult(qrmGetStateResult* result);
