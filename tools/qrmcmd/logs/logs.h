// Drive logs and the capture archive: the SCSI LOGGER ring, the SATA
// encrypted log sectors, and CaptureFieldData's scrambled tar archive.
#pragma once

#include "capture/cfd.h"
#include "core/devref.h"
#include "core/records.h"

#include <cstdint>

// What a log reader may write: the largest log area.
inline constexpr uint32_t QRM_LOG_AREA = 1048576;
inline constexpr int32_t QRM_CAPTURE_CAPACITY = 1179648;

// Each clears room bytes of out, writes the log (at most QRM_LOG_AREA bytes,
// never more than room) and its length.
OperationResult getLogHelper(const DriveTarget* target, uint8_t* out, uint32_t room, uint32_t* length);
OperationResult getSataLogHelper(const DriveTarget* target, uint8_t* out, uint32_t room, uint32_t* length);

OperationResult qrmScsiGetLog(const DriveTarget* target, const qrmGetLogArgs* args, qrmGetLogResult* result);
OperationResult qrmSataGetLog(const DriveTarget* target, const qrmGetLogArgs* args, qrmGetLogResult* result);
OperationResult qrmScsiCaptureFieldData(const DriveTarget* target, const qrmCaptureFieldDataArgs* args,
                                        qrmCaptureFieldDataResult* result);
OperationResult qrmSataCaptureFieldData(const DriveTarget* target, const qrmCaptureFieldDataArgs* args,
                                        qrmCaptureFieldDataResult* result);

// The capture into any buffer (the operations pass fieldData and
// QRM_CAPTURE_CAPACITY): the scrambled archive and its length in *count
// (0 unless Success).
OperationResult qrmCaptureInto(const DriveTarget* target, bool sata, uint8_t* buffer, int32_t capacity,
                               uint32_t* count);
