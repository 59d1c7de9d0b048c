// Request blocks for SCSI commands (SSRCB) and ATA commands in SAT
// pass-through (SARCB), the wrappers that log and execute them, and the dumps.
#pragma once

#include "core/containers.h"
#include "core/enums.h"

#include <cstdint>

enum RcbState : uint32_t {
    SetUp = 0,
    Pending = 1,
    Done = 2,
    BadRequest = 3,
    BadDevice = 4,
    RequestFailedOnDevice = 5,
    RequestFailedInRoute = 6,
    RequestFailedTimeout = 7,
};

enum RcbDataDirection : uint32_t { DirNone = 0, DeviceToHost = 1, HostToDevice = 2 };

struct SSRCB {
    uint32_t state;
    uint8_t cdb[32];
    uint8_t cdbLength;
    uint32_t dataDirection;
    void* dataBuffer;
    uint32_t dataLength;
    uint32_t timeout; // seconds; 0 means 100
    uint8_t statusByte;
    uint8_t senseData[32];
    uint32_t senseLength;
    uint32_t dataXferred;
};

struct SARCB {
    uint32_t state;
    uint8_t ide[8]; // features, sector count, LBA low, mid, high, device, command
    uint32_t ideLength;
    uint32_t dataDirection;
    void* dataBuffer;
    uint32_t dataLength;
    uint32_t timeout;
    uint8_t statusByte;
    uint8_t senseData[32];
    uint32_t senseLength;
    uint32_t dataXferred;
};

OperationResult ssrcbToResult(uint32_t state);
OperationResult sarcbToResult(uint32_t state);

int qrmScsiExecute(const char* path, SSRCB* rcb, const char* label);
int qrmSataExecute(const char* path, SARCB* rcb, const char* label, int opsType);

int vrelScsiExecute(const char* path, SSRCB* rcb);
int vrelSataExecute(const char* path, SARCB* rcb);
int vrelScsiExecute_Linux(const char* path, SSRCB* rcb);
int vrelSataExecute_Linux(const char* path, SARCB* rcb);

StrVec* vrelScsiFormatRcb(const SSRCB* rcb);
StrVec* vrelSataFormatRcb(const SARCB* rcb);
StrVec* vrelScsiFormatData(const char* name, const void* data, uint32_t length);
StrVec* vrelSataFormatData(const char* name, const void* data, uint32_t length);
// Logs vrelScsiFormatData's lines, each as " %s".
void qrmLogDump(const char* name, const void* data, uint32_t length);

const char* vrelScsiRcbStateToString(uint32_t state);
const char* vrelScsiRcbDataDirectionToString(uint32_t direction);
const char* vrelScsiCommandCodeToString(uint8_t code);
const char* vrelScsiStatusCodeToString(uint8_t status);
const char* vrelSataRcbStateToString(uint32_t state);
const char* vrelSataRcbDataDirectionToString(uint32_t direction);
const char* vrelSataCommandCodeToString(uint8_t code);
const char* vrelSataStatusCodeToString(uint8_t status);

// Sense data in either format, reduced to what the judgements need.
struct SenseInfo {
    bool present;    // at least the bytes a rule needs
    bool descriptor; // response code 0x72/0x73
    uint8_t keyByte; // fixed: the whole byte 2; descriptor: the sense key
    uint8_t asc;
    uint8_t ascq;
    bool progressValid;
    uint16_t progress; // sense-key specific progress indication
};

SenseInfo qrmSenseNormalise(const uint8_t* sense, uint32_t length);
// Power-on reset / unit attention that earns a retry.
bool qrmSensePowerOnReset(const uint8_t* sense, uint32_t length);
