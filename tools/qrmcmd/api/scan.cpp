// The combined scan: simulated drives, then SATA, then SCSI, at most 100.
#include "api/api.h"
#include "log/log.h"
#include "scan/scan.h"

namespace {

// The scan runs three family scans in a fixed order and appends each list to one result through
// merge, which applies a shared limit. SATA references also go into a second list, which the SCSI
// scan receives, so SATA must run first. Family only selects the overflow message.
enum class Family { Stub, Sata, Scsi };

void logOverflow(Family family)
{
    int max = static_cast<int>(QRM_SCAN_MAX_DEVICES);
    switch (family) {
    case Family::Stub:
        qrmLog(0, "qrmDevStubLocal attempt to add more than %d devices", max);
        break;
    case Family::Sata:
        qrmLog(0, "qrmSataScanLocal attempt to add more than %d devices", max);
        break;
    case Family::Scsi:
        qrmLog(0, "qrmScsiScanLocal attempt to add more than %d devices", max);
        break;
    }
}

// Appends a family's references while the result has room; logs the rest.
void merge(StrVec* result, StrVec* family, Family which, StrVec* alsoInto = nullptr)
{
    if (!family)
        return;
    for (int32_t i = 0; i < family->count; ++i) {
        // The limit covers the combined list, so earlier families take the room first: 98
        // simulated drives leave space for two others. Each reference beyond it gets its own log
        // line, and a SATA one is then not passed to the SCSI scan either.
        if (static_cast<uint32_t>(result->count) < QRM_SCAN_MAX_DEVICES) {
            svAdd(result, family->items[i]);
            if (alsoInto)
                svAdd(alsoInto, family->items[i]);
        } else {
            logOverflow(which);
        }
    }
}

} // namespace

StrVec* qrmDevicesScanLocal()
{
    StrVec* result = svNew();
    StrVec* sata = svNew();
    if (!result || !sata) {
        svDestruct(result);
        svDestruct(sata);
        return nullptr;
    }
    StrVec* stubs = qrmDevStubScanLocal();
    merge(result, stubs, Family::Stub);
    svDestruct(stubs);

    StrVec* sataFound = qrmSataScanLocal();
    merge(result, sataFound, Family::Sata, sata);
    svDestruct(sataFound);

    StrVec* scsiFound = qrmScsiScanLocal(sata);
    merge(result, scsiFound, Family::Scsi);
    svDestruct(scsiFound);

    svDestruct(sata);
    return result;
}
