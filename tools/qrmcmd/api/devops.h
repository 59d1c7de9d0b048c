// Per-family operation tables and their lookup. Every operation receives
// the target as the API resolved it, beside its request and result.
#pragma once

#include "core/devref.h"
#include "core/records.h"

struct DevOps {
    const char* opsName;
#define QRM_DEVOPS_SLOT(Op) \
    OperationResult (*Op)(const DriveTarget* target, const qrm##Op##Args* args, qrm##Op##Result* result);
    QRM_DRIVE_OPS(QRM_DEVOPS_SLOT)
#undef QRM_DEVOPS_SLOT
};

extern const DevOps qrmDevStubOperations;
extern const DevOps qrmGen2FcOperations;
extern const DevOps qrmGen2SasOperations;
extern const DevOps qrmGen3FcOperations;
extern const DevOps qrmGen3SasOperations;
extern const DevOps qrmGen4FcOperations;
extern const DevOps qrmGen4SasOperations;
extern const DevOps qrmQuenbyOperations;
extern const DevOps qrmKest16Operations;
extern const DevOps qrmKest16SasAttOperations;
extern const DevOps qrmKest8Operations;
extern const DevOps qrmOtherOperations;

// The twelve tables in search order, ended by nullptr.
extern const DevOps* const devOpsTable[];

const DevOps* qrmOpsLookupByName(const char* name);
const DevOps* qrmOpsLookupByDeviceReference(const char* reference);

// Test builds only: one more table, searched after the twelve.
void qrmOpsRegisterTestTable(const DevOps* ops);

// Simulated drives.
#define QRM_DEVSTUB_DECLARE(Op) \
    OperationResult qrmDevStub##Op(const DriveTarget* target, const qrm##Op##Args* args, qrm##Op##Result* result);
QRM_DRIVE_OPS(QRM_DEVSTUB_DECLARE)
#undef QRM_DEVSTUB_DECLARE

// The SCSI set's capability operation, shared by the SATA and kest8 tables.
OperationResult qrmScsiGetDeviceCapabilities(const DriveTarget* target, const qrmGetDeviceCapabilitiesArgs* args,
                                             qrmGetDeviceCapabilitiesResult* result);
