// Host drive scans. No SATA or SCSI drive is found until the scan of the
// SCSI generic nodes is built; the lists are then filled here.
#include "api/api.h"

StrVec* qrmSataScanLocal() { return svNew(); }

StrVec* qrmScsiScanLocal(const StrVec*) { return svNew(); }
