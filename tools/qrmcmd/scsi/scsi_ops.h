// SCSI drive operations of the SAS, Fibre Channel and PCIe families: the
// command builders every SCSI operation uses, the read-only status
// operations (GetInfo, GetState, TestUnit, GetDeviceCapabilities), the plain
// execution of the readiness probe, and the operations on the configuration
// image, the firmware, the medium, the mode and log pages, the defect list,
// the trace buffer and the self-test.
#pragma once

#include "core/devref.h"
#include "core/records.h"
#include "transport/rcb.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Each builder starts from an all-zero block; timeout stays 0 (the
// transport's default). Buffers are the caller's and must hold the length
// named beside each builder.
void scsiBuildTestUnitReady(SSRCB* rcb);
void scsiBuildInquiry(SSRCB* rcb, uint8_t* data, uint8_t allocation); // allocation bytes in
void scsiBuildInquiryVpd(SSRCB* rcb, uint8_t page, uint8_t* data);    // 255 bytes in
void scsiBuildReadCapacity16(SSRCB* rcb, uint8_t* data);              // 16 bytes in
void scsiBuildReadCapacity10(SSRCB* rcb, uint8_t* data);              // 8 bytes in
void scsiBuildLogSense(SSRCB* rcb, uint8_t page, uint8_t subpage, uint16_t allocation, uint8_t* data);
void scsiBuildModeSense10(SSRCB* rcb, uint8_t page, uint8_t* data);          // 128 bytes in
void scsiBuildModeSense6(SSRCB* rcb, uint8_t controlAndPage, uint8_t* data); // 255 bytes in
void scsiBuildModeSelect6(SSRCB* rcb, uint8_t flags, uint8_t* data, uint8_t length);
void scsiBuildFormatUnit(SSRCB* rcb, uint8_t flags, uint8_t* data); // 4 bytes out
void scsiBuildSendDiagnostic(SSRCB* rcb, uint8_t* data);            // 12 bytes out
void scsiBuildReadDefectData10(SSRCB* rcb, uint16_t allocation, uint8_t* data);
// CDB bytes 2-9 as the use gives them.
void scsiBuildWriteBuffer(SSRCB* rcb, uint8_t mode, const uint8_t (&bytes2to9)[8], uint8_t* data, uint32_t length);
void scsiBuildReadBuffer(SSRCB* rcb, uint8_t* data); // 512 bytes in
void scsiBuildLogger(SSRCB* rcb, uint8_t subcommand, uint32_t bytes2to5, uint32_t bytes6to9, uint8_t* data,
                     uint32_t length);
// The authorisation bytes come from the caller's settings; there is no default.
void scsiBuildDozodizir(SSRCB* rcb, uint8_t sanitizeType, uint32_t nandBlocks, const uint8_t (&authorisation)[3]);

// Executes like qrmScsiExecute, without label or dumps, with the same
// power-on reset retry (up to three). 0 when the block ends Done.
int minimalQrmScsiExecute(const char* path, SSRCB* rcb);

// A version text of digit pairs in dotted form: "010203" -> "1.2.3". The
// caller zeroes out; at most size - 1 characters are written.
char* periodVersion(char* out, size_t size, const char* digits);

void initTestUnitResult(qrmTestUnitResult* result);

// The valid length of a standard INQUIRY answer: additional length + 5 when
// it is not 0, clipped to what was transferred.
int inquiryValidLength(const uint8_t* data, uint32_t xferred);

// capacityInGB from capacityInSectors and sectorSize by the IDEMA rule; logs
// when the decimal size differs.
void qrmSetCapacityInGB(qrmGetInfoResult* result);

// The opening of the status operations: zero, preset, and refuse a target
// without a device node (FailedBadDeviceReference, false).
template <class Result>
bool qrmOpenOperation(const DriveTarget* target, Result* result, void (*preset)(Result*) = nullptr)
{
    std::memset(result, 0, sizeof *result);
    if (preset)
        preset(result);
    if (target->hasPath)
        return true;
    result->operationResult = OperationResult::FailedBadDeviceReference;
    return false;
}

// The "  After  " dump of a block that came back from the drive.
void qrmLogRcbAfter(const SSRCB* rcb);
void qrmLogRcbAfter(const SARCB* rcb);

OperationResult qrmScsiGetInfo(const DriveTarget* target, const qrmGetInfoArgs* args, qrmGetInfoResult* result);
OperationResult qrmScsiGetState(const DriveTarget* target, const qrmGetStateArgs* args, qrmGetStateResult* result);
OperationResult qrmScsiTestUnit(const DriveTarget* target, const qrmTestUnitArgs* args, qrmTestUnitResult* result);
OperationResult qrmScsiGetDeviceCapabilities(const DriveTarget* target, const qrmGetDeviceCapabilitiesArgs* args,
                                             qrmGetDeviceCapabilitiesResult* result);

// Sends a logged command. False when it did not end Done, with the block's
// state mapped in *failure.
bool scsiSend(const DriveTarget* target, SSRCB* rcb, const char* label, OperationResult* failure);

// The configuration image (512 bytes, buffer 0xD0): true when UserBlocks is
// neither 0 nor all ones; the node name in the three slots of image byte order.
bool checkIfConfigFile(const uint8_t* image, int validLength);
void swapChar(uint8_t* bytes, int i, int j);
void scsiPutNodeName(uint8_t* image, const char* wwnn);

// The operations that change the drive, read its image or its logs.
OperationResult qrmScsiWriteConfig(const DriveTarget* target, const qrmWriteConfigArgs* args,
                                   qrmWriteConfigResult* result);
OperationResult qrmScsiSetSerial(const DriveTarget* target, const qrmSetSerialArgs* args, qrmSetSerialResult* result);
OperationResult qrmScsiSetModel(const DriveTarget* target, const qrmSetModelArgs* args, qrmSetModelResult* result);
OperationResult qrmScsiSetWwnn(const DriveTarget* target, const qrmSetWwnnArgs* args, qrmSetWwnnResult* result);
OperationResult qrmScsiGetDriveSize(const DriveTarget* target, const qrmGetDriveSizeArgs* args,
                                    qrmGetDriveSizeResult* result);
OperationResult qrmScsiResize(const DriveTarget* target, const qrmResizeArgs* args, qrmResizeResult* result);
OperationResult qrmScsiResizeGb(const DriveTarget* target, const qrmResizeGbArgs* args, qrmResizeGbResult* result);
OperationResult qrmScsiFirmwareUpgrade(const DriveTarget* target, const qrmFirmwareUpgradeArgs* args,
                                       qrmFirmwareUpgradeResult* result);
OperationResult qrmScsiFormat(const DriveTarget* target, const qrmFormatArgs* args, qrmFormatResult* result);
OperationResult qrmScsiSanitize(const DriveTarget* target, const qrmSanitizeArgs* args, qrmSanitizeResult* result);
OperationResult qrmScsiSetFactoryDefaults(const DriveTarget* target, const qrmSetFactoryDefaultsArgs* args,
                                          qrmSetFactoryDefaultsResult* result);
OperationResult qrmScsiSetSmartThresholds(const DriveTarget* target, const qrmSetSmartThresholdsArgs* args,
                                          qrmSetSmartThresholdsResult* result);
OperationResult qrmScsiGetStatistics(const DriveTarget* target, const qrmGetStatisticsArgs* args,
                                     qrmGetStatisticsResult* result);
OperationResult qrmScsiGetDefects(const DriveTarget* target, const qrmGetDefectsArgs* args,
                                  qrmGetDefectsResult* result);
OperationResult qrmScsiStartTrace(const DriveTarget* target, const qrmStartTraceArgs* args,
                                  qrmStartTraceResult* result);
OperationResult qrmScsiFinishTrace(const DriveTarget* target, const qrmFinishTraceArgs* args,
                                   qrmFinishTraceResult* result);
OperationResult qrmScsiRunDiagnostic(const DriveTarget* target, const qrmRunDiagnosticArgs* args,
                                     qrmRunDiagnosticResult* result);
