// The operation tables of the drive families and their lookup, in search order.
#include "api/api.h"
#include "api/results.h"
#include "core/enums.h"
#include "logs/logs.h"
#include "sata/sata_ops.h"
#include "scsi/scsi_ops.h"

// Each table ties a family name to the functions that serve it, and the lookups turn a name or a
// device reference into a table. Most families share the SCSI or the SATA set and differ only in
// opsName. An empty slot means the family has no function for that operation, so a caller must
// test the pointer before calling it. The table for other makers' drives has no empty slots: it
// refuses through real functions, which also fill the result.
#define QRM_SLOT_DEVSTUB(Op) .Op = qrmDevStub##Op,
// The expansion yields one initialiser per drive operation, such as .GetInfo = qrmDevStubGetInfo,
// so the slots follow QRM_DRIVE_OPS without being listed here.
const DevOps qrmDevStubOperations = {.opsName = "devstub", QRM_DRIVE_OPS(QRM_SLOT_DEVSTUB)};
#undef QRM_SLOT_DEVSTUB

// The SCSI set: every slot.
#define QRM_SCSI_SET_CAPA(NAME, STATE, TEST, CAPA) \
    { \
        .opsName = NAME, .GetInfo = qrmScsiGetInfo, .GetState = STATE, .FirmwareUpgrade = qrmScsiFirmwareUpgrade, \
        .Format = qrmScsiFormat, .Sanitize = qrmScsiSanitize, .GetStatistics = qrmScsiGetStatistics, \
        .CaptureFieldData = qrmScsiCaptureFieldData, .RunDiagnostic = qrmScsiRunDiagnostic, \
        .SetFactoryDefaults = qrmScsiSetFactoryDefaults, .SetSmartThresholds = qrmScsiSetSmartThresholds, \
        .Resize = qrmScsiResize, .GetLog = qrmScsiGetLog, .GetDefects = qrmScsiGetDefects, \
        .StartTrace = qrmScsiStartTrace, .FinishTrace = qrmScsiFinishTrace, .WriteConfig = qrmScsiWriteConfig, \
        .SetSerial = qrmScsiSetSerial, .SetWwnn = qrmScsiSetWwnn, .SetModel = qrmScsiSetModel, \
        .GetDriveSize = qrmScsiGetDriveSize, .ResizeGb = qrmScsiResizeGb, .TestUnit = TEST, \
        .GetDeviceCapabilities = CAPA, \
    }
// The state, test and capability functions are parameters of the wider macro, so a table can
// replace them and keep the rest; this form fills in the usual ones. Designated initialisers must
// follow member order in C++, so the sets have to keep the order of QRM_DRIVE_OPS.
#define QRM_SCSI_SET(NAME) QRM_SCSI_SET_CAPA(NAME, qrmScsiGetState, qrmScsiTestUnit, qrmScsiGetDeviceCapabilities)

const DevOps qrmGen2FcOperations = QRM_SCSI_SET("gen2fc");
const DevOps qrmGen2SasOperations = QRM_SCSI_SET("gen2sas");
const DevOps qrmGen3FcOperations = QRM_SCSI_SET("gen3fc");
const DevOps qrmGen3SasOperations = QRM_SCSI_SET("gen3sas");
const DevOps qrmGen4FcOperations = QRM_SCSI_SET("gen4fc");
const DevOps qrmGen4SasOperations = QRM_SCSI_SET("gen4sas");
// Lookup goes by the string, so this table is found as "gen4pcie"; the variable's name plays no
// part.
const DevOps qrmQuenbyOperations = QRM_SCSI_SET("gen4pcie");

// The SATA set; RunDiagnostic, SetFactoryDefaults, SetSmartThresholds,
// StartTrace and FinishTrace stay empty.
#define QRM_SATA_SET(NAME) \
    { \
        .opsName = NAME, .GetInfo = qrmSataGetInfo, .GetState = qrmSataGetState, \
        .FirmwareUpgrade = qrmSataFirmwareUpgrade, .Format = qrmSataFormat, .Sanitize = qrmSataSanitize, \
        .GetStatistics = qrmSataGetStatistics, .CaptureFieldData = qrmSataCaptureFieldData, .RunDiagnostic = nullptr, \
        .SetFactoryDefaults = nullptr, .SetSmartThresholds = nullptr, .Resize = qrmSataResize, \
        .GetLog = qrmSataGetLog, .GetDefects = qrmSataGetDefects, .StartTrace = nullptr, .FinishTrace = nullptr, \
        .WriteConfig = qrmSataWriteConfig, .SetSerial = qrmSataSetSerial, .SetWwnn = qrmSataSetWwnn, \
        .SetModel = qrmSataSetModel, .GetDriveSize = qrmSataGetDriveSize, .ResizeGb = qrmSataResizeGb, \
        .TestUnit = qrmSataTestUnit, .GetDeviceCapabilities = qrmScsiGetDeviceCapabilities, \
    }

// Both tables hold the same functions, so a change to the SATA set reaches both. Only the name
// tells them apart.
const DevOps qrmKest16Operations = QRM_SATA_SET("kest16");
const DevOps qrmKest16SasAttOperations = QRM_SATA_SET("kest16sasatt");

// The older SATA family: twelve empty slots; TestUnit is the SATA one.
const DevOps qrmKest8Operations = {
    .opsName = "kest8",
    .GetInfo = qrmKest8GetInfo,
    .GetState = qrmKest8GetState,
    .FirmwareUpgrade = qrmKest8FirmwareUpgrade,
    .Format = nullptr,
    .Sanitize = nullptr,
    .GetStatistics = nullptr,
    .CaptureFieldData = nullptr,
    .RunDiagnostic = nullptr,
    .SetFactoryDefaults = nullptr,
    .SetSmartThresholds = nullptr,
    .Resize = qrmKest8Resize,
    .GetLog = nullptr,
    .GetDefects = nullptr,
    .StartTrace = nullptr,
    .FinishTrace = nullptr,
    .WriteConfig = qrmKest8WriteConfig,
    .SetSerial = qrmKest8SetSerial,
    .SetWwnn = qrmKest8SetWwnn,
    .SetModel = nullptr,
    .GetDriveSize = qrmKest8GetDriveSize,
    .ResizeGb = qrmKest8ResizeGb,
    .TestUnit = qrmSataTestUnit,
    .GetDeviceCapabilities = qrmScsiGetDeviceCapabilities,
};

// Drives of other makers: identified, and every other operation refused
// without looking at the target, so that nothing of this maker's families
// ever reaches them.
#define QRM_OTHER_REFUSED(X) \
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
    X(ResizeGb) \
    X(TestUnit)
// A refusal zeroes the whole result before setting the outcome, so a caller that reads other
// fields finds zeros instead of leftovers from an earlier call.
#define QRM_OTHER_REFUSAL(Op) \
    OperationResult qrmOther##Op(const DriveTarget*, const qrm##Op##Args*, qrm##Op##Result* r) \
    { \
        qrmZeroResult(r, OperationResult::FailedUnsupportedOperation); \
        return r->operationResult; \
    }
// This defines twenty functions. GetInfo, GetDriveSize and GetDeviceCapabilities are left out of
// the list because each has its own definition below; naming one in both places would be a
// redefinition.
QRM_OTHER_REFUSED(QRM_OTHER_REFUSAL)
#undef QRM_OTHER_REFUSAL

OperationResult qrmOtherGetDriveSize(const DriveTarget*, const qrmGetDriveSizeArgs*, qrmGetDriveSizeResult* r)
{
    // Unlike the zeroed refusals, this one returns the placeholder sizes together with the
    // failure.
    qrmPlaceholderDriveSize(r, OperationResult::FailedUnsupportedOperation);
    return r->operationResult;
}

OperationResult qrmOtherGetDeviceCapabilities(const DriveTarget*, const qrmGetDeviceCapabilitiesArgs*,
                                              qrmGetDeviceCapabilitiesResult* r)
{
    // The fill marks GetInfo and GetDriveSize Unsupported like the rest, so the two corrections
    // must come after it. The query itself returns Success, even though most operations it
    // describes are refused.
    qrmFillCapabilities(r, Capability::Unsupported);
    r->capaGetInfo = Capability::Allowed;
    r->capaGetDriveSize = Capability::Unknown;
    return r->operationResult;
}

// GetInfo is the SCSI one, unchanged.
constexpr auto qrmOtherGetInfo = qrmScsiGetInfo;
// The name is pasted together for every operation, GetInfo included, which is why the alias
// qrmOtherGetInfo has to exist before the table.
#define QRM_SLOT_OTHER(Op) .Op = qrmOther##Op,
const DevOps qrmOtherOperations = {.opsName = "other", QRM_DRIVE_OPS(QRM_SLOT_OTHER)};
#undef QRM_SLOT_OTHER

// The closing nullptr is what stops the lookup loop, so a new table goes before it. The first
// match wins, which means a repeated opsName would hide the later table.
const DevOps* const devOpsTable[] = {
    &qrmDevStubOperations,
    &qrmGen2FcOperations,
    &qrmGen2SasOperations,
    &qrmGen3FcOperations,
    &qrmGen3SasOperations,
    &qrmGen4FcOperations,
    &qrmGen4SasOperations,
    &qrmQuenbyOperations,
    &qrmKest16Operations,
    &qrmKest16SasAttOperations,
    &qrmKest8Operations,
    &qrmOtherOperations,
    nullptr,
};

#ifdef QRM_TEST_HOOKS
namespace {
// It is consulted only after the built-in tables, so it cannot replace one of them by reusing its
// name.
const DevOps* testTable = nullptr;
}
// Only the pointer is kept, so the table must outlive every lookup that may return it. A second
// call replaces the first, and nullptr removes the table.
void qrmOpsRegisterTestTable(const DevOps* ops) { testTable = ops; }
#endif

// Returns nullptr for an unknown name, so callers must check before using the table.
const DevOps* qrmOpsLookupByName(const char* name)
{
    for (const DevOps* const* t = devOpsTable; *t; ++t)
        if (qrmAsciiCaseCmp((*t)->opsName, name) == 0)
            return *t;
#ifdef QRM_TEST_HOOKS
    if (testTable && qrmAsciiCaseCmp(testTable->opsName, name) == 0)
        return testTable;
#endif
    return nullptr;
}

const DevOps* qrmOpsLookupByDeviceReference(const char* reference)
{
    char name[QRM_OPS_NAME_SIZE];
    // A reference without a usable name and a name that no table has both end in nullptr; the
    // caller cannot tell them apart.
    if (!qrmDevRefExtractOpsName(reference, name, sizeof name))
        return nullptr;
    return qrmOpsLookupByName(name);
}
