// Device scan: list the SCSI generic and PCIe drive nodes, identify the drive
// behind each (INQUIRY, VPD pages, ATA IDENTIFY DEVICE through SAT), decide its
// type and name it by a device reference.
#pragma once

#include "core/containers.h"
#include "core/devref.h"
#include "core/enums.h"

#include <cstdint>

struct DriveIdentification {
    char vendor[32];
    char product[32];
};

struct PageDbInfo {
    uint32_t firmwareType;
    char vendor[32];
};

// The family scans: SATA first, then SCSI skipping the nodes SATA found.
StrVec* qrmSataScanLocal();
StrVec* qrmScsiScanLocal(const StrVec* sataReferences);

StrVec* vrelScsiGetDeviceList();
StrVec* vrelSataGetDeviceList();
StrVec* vrelScsiGetDeviceList_Linux();
StrVec* vrelSataGetDeviceList_Linux();

DriveType getDriveType(const char* vendor, const char* product, uint32_t firmwareType);
void classifyDriveType(DriveType type, StrVec* result, int position, const char* path);

int doInquiry(const char* path, DriveIdentification* id);
int doInquiryEvpd(const char* path);
int doInquiryPageDb(const char* path, PageDbInfo* info);
int analyzeDevice(StrVec* result, int position, const char* path);
int doIdentifyDevice(const char* path, DriveIdentification* id);
int analyzeSataDevice(StrVec* result, int position, const char* path);
bool alreadyFound(const char* path, const StrVec* references);
