// Execution of request blocks through the SCSI generic driver, and the
// logging wrappers with the power-on reset retry.
#include "transport/rcb.h"

#include "log/log.h"
#include "platform/platform.h"

#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>

namespace {

constexpr int SG_MIN_VERSION = 30000;
constexpr uint16_t DID_TIME_OUT = 3;
constexpr uint16_t DRIVER_TIMEOUT = 6;
constexpr uint16_t DRIVER_SENSE = 8;

// Wipes what an earlier run left, so a retry is judged on its own sense bytes. Status 0xFF means
// no device status arrived yet: a request that fails before the driver runs it keeps 0xFF with
// senseLength 0, which the reset test refuses to retry.
template <class Rcb>
void prepare(Rcb* rcb)
{
    rcb->state = Pending;
    rcb->dataXferred = 0;
    rcb->statusByte = 0xFF;
    std::memset(rcb->senseData, 0, sizeof rcb->senseData);
    rcb->senseLength = 0;
}

bool sgDirection(uint32_t direction, int* out)
{
    switch (direction) {
    case DirNone:
        *out = SG_DXFER_NONE;
        return true;
    case DeviceToHost:
        *out = SG_DXFER_FROM_DEV;
        return true;
    case HostToDevice:
        *out = SG_DXFER_TO_DEV;
        return true;
    }
    return false;
}

// One request: open, version check, SG_IO, close. Returns 0 when the driver
// ran it; otherwise the state is set and -1 returned.
template <class Rcb>
int sendOnce(const char* path, Rcb* rcb, uint8_t* cdb, uint8_t cdbLength, bool readOnly)
{
    int direction;
    if (!sgDirection(rcb->dataDirection, &direction)) {
        rcb->state = BadRequest;
        return -1;
    }
    sg_io_hdr_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.interface_id = 'S';
    hdr.cmd_len = cdbLength;
    hdr.cmdp = cdb;
    hdr.mx_sb_len = sizeof rcb->senseData;
    hdr.sbp = rcb->senseData;
    hdr.dxfer_len = rcb->dataLength;
    hdr.dxferp = rcb->dataBuffer;
    hdr.dxfer_direction = direction;
    // The driver counts in milliseconds: a timeout of 30 becomes 30000, and 0 becomes 100000, the
    // 100 seconds named in the header.
    hdr.timeout = rcb->timeout ? rcb->timeout * 1000 : 100000;

    const QrmSgPort& sg = qrmPlatform().sg;
    int fd = sg.open(path, readOnly ? O_RDONLY : O_RDWR);
    if (fd < 0) {
        qrmLog(0, "File open errno = %d", -fd);
        rcb->state = BadDevice;
        return -1;
    }
    int version = 0;
    if (sg.getVersion(fd, &version) != 0 || version < SG_MIN_VERSION) {
        sg.close(fd);
        rcb->state = BadDevice;
        return -1;
    }
    int rc = sg.sgIo(fd, &hdr);
    sg.close(fd);
    if (rc != 0) {
        qrmLog(0, "ioctl errno = %d", -rc);
        rcb->state = RequestFailedInRoute;
        return -1;
    }
    rcb->statusByte = hdr.status;
    // The residual count is clamped, so the transferred count never exceeds the buffer.
    int resid = hdr.resid;
    if (resid < 0)
        resid = 0;
    if (static_cast<uint32_t>(resid) > rcb->dataLength)
        resid = static_cast<int>(rcb->dataLength);
    // With dataLength 512, a residual of 100 gives 412 bytes transferred, and a residual of 600 is
    // cut to 512 and gives 0.
    rcb->dataXferred = rcb->dataLength - static_cast<uint32_t>(resid);
    if ((hdr.info & SG_INFO_CHECK) && hdr.sb_len_wr != 0)
        rcb->senseLength = hdr.sb_len_wr > sizeof rcb->senseData ? sizeof rcb->senseData : hdr.sb_len_wr;
    // A timeout or an adapter error can come with status 0: never take it as done.
    uint16_t driver = hdr.driver_status & 0x0F;
    // Driver value 8 only says that sense data came along, so it passes on to the status check; 6,
    // or host status 3, is a timeout. Status, sense and transferred count are already stored here,
    // so qrmScsiExecute can still retry on a reset reported with such an error.
    if (hdr.host_status != 0 || (driver != 0 && driver != DRIVER_SENSE)) {
        rcb->state =
            (hdr.host_status == DID_TIME_OUT || driver == DRIVER_TIMEOUT) ? RequestFailedTimeout : RequestFailedInRoute;
        return -1;
    }
    return 0;
}

template <class Rcb>
OperationResult rcbToResult(uint32_t state)
{
    switch (state) {
    case Pending:
        return OperationResult::Pending;
    case Done:
        return OperationResult::Success;
    case BadDevice:
        return OperationResult::FailedBadDeviceReference;
    case RequestFailedOnDevice:
        return OperationResult::FailedOnDevice;
    case RequestFailedInRoute:
        return OperationResult::FailedInRoute;
    case RequestFailedTimeout:
        return OperationResult::FailedTimeout;
    // SetUp, BadRequest and values outside the enum all end here.
    default:
        return OperationResult::FailedBadRequest;
    }
}

// Takes over the list and frees it after logging, so the caller must not use it again.
void logLines(StrVec* lines, bool before, const char* nullLine)
{
    if (!lines) {
        qrmLog(0, "%s", nullLine);
        return;
    }
    for (int32_t i = 0; i < lines->count; ++i) {
        if (before)
            qrmLog(0, "  Before %s", lines->items[i]);
        else
            qrmLog(0, "  After  %s", lines->items[i]);
    }
    svDestruct(lines);
}

void logDataIn(StrVec* lines)
{
    if (!lines)
        return;
    for (int32_t i = 0; i < lines->count; ++i)
        qrmLog(0, "  After  %s", lines->items[i]);
    svDestruct(lines);
}

} // namespace

OperationResult ssrcbToResult(uint32_t state) { return rcbToResult<SSRCB>(state); }
OperationResult sarcbToResult(uint32_t state) { return rcbToResult<SARCB>(state); }

int vrelScsiExecute_Linux(const char* path, SSRCB* rcb)
{
    prepare(rcb);
    bool readOnly = std::strstr(path, "skd") != nullptr;
    if (sendOnce(path, rcb, rcb->cdb, rcb->cdbLength, readOnly) != 0)
        return -1;
    if (rcb->statusByte == 0) {
        rcb->state = Done;
        return 0;
    }
    // Status 2 is CHECK CONDITION, where the sense key decides. For fixed format the whole byte 2
    // is compared, so 0x01 counts as recovered while 0x21, the same key with a flag bit set, stays
    // a device failure.
    if (rcb->statusByte == 2 && rcb->senseLength > 2) {
        SenseInfo s = qrmSenseNormalise(rcb->senseData, rcb->senseLength);
        if (s.present && s.keyByte == 1) {
            qrmLog(0, "SCSI Recovered error encountered");
            rcb->state = Done;
            return 0;
        }
        // A medium error still delivered data on a read; a write or a
        // command without data did not do what was asked.
        if (s.present && s.keyByte == 3 && rcb->dataDirection == DeviceToHost) {
            qrmLog(0, "SCSI Medium error encountered");
            rcb->state = Done;
            return 0;
        }
    }
    rcb->state = RequestFailedOnDevice;
    return -1;
}

// Carries the ATA registers in a 12-byte ATA PASS-THROUGH command. Byte 1 holds the protocol
// shifted left by one: 3 for no data gives 0x06, 4 for PIO in gives 0x08, 5 for PIO out gives
// 0x0A. In byte 2, 0x06 says the length is counted in blocks and taken from the sector count, and
// 0x08 on top marks a transfer from the device.
int vrelSataExecute_Linux(const char* path, SARCB* rcb)
{
    prepare(rcb);
    uint8_t cdb[12] = {};
    cdb[0] = 0xA1;
    switch (rcb->dataDirection) {
    case DirNone:
        cdb[1] = 0x06;
        cdb[2] = 0x00;
        break;
    case DeviceToHost:
        cdb[1] = 0x08;
        cdb[2] = 0x0E;
        break;
    case HostToDevice:
        cdb[1] = 0x0A;
        cdb[2] = 0x06;
        break;
    default:
        rcb->state = BadRequest;
        return -1;
    }
    // ide[0] to ide[6] land in cdb[3] to cdb[9], which puts the command register last; the two
    // bytes after it stay 0.
    std::memcpy(cdb + 3, rcb->ide, 7);
    if (sendOnce(path, rcb, cdb, sizeof cdb, false) != 0)
        return -1;
    // Tested ahead of the status, so a command that should have moved data but moved none fails
    // even with status 0.
    if (rcb->dataLength > 0 && rcb->dataXferred == 0) {
        rcb->state = RequestFailedOnDevice;
        return -1;
    }
    if (rcb->statusByte == 0) {
        rcb->state = Done;
        return 0;
    }
    // Two bytes are enough for descriptor format, whose key sits in byte 1; two bytes of fixed
    // format leave present false and fail below. Keys 0 and 1, no sense and recovered error, count
    // as done.
    if (rcb->senseLength >= 2) {
        SenseInfo s = qrmSenseNormalise(rcb->senseData, rcb->senseLength);
        if (s.present && s.keyByte <= 1) {
            rcb->state = Done;
            return 0;
        }
    }
    rcb->state = RequestFailedOnDevice;
    return -1;
}

int vrelScsiExecute(const char* path, SSRCB* rcb) { return vrelScsiExecute_Linux(path, rcb); }
int vrelSataExecute(const char* path, SARCB* rcb) { return vrelSataExecute_Linux(path, rcb); }

int qrmScsiExecute(const char* path, SSRCB* rcb, const char* label)
{
    int retries = 0;
    for (;;) {
        if (qrmLogTest(0)) {
            qrmLog(0, "SCSI transaction for %s", label);
            logLines(vrelScsiFormatRcb(rcb), true, "  vrelScsiFormatRcb() returned NULL");
        }
        int rc = vrelScsiExecute(path, rcb);
        if (qrmLogTest(0)) {
            qrmLog(0, "SCSI done for %s, rc=%d", label, rc);
            logLines(vrelScsiFormatRcb(rcb), false, "  vrelScsiFormatRcb() returned NULL");
            uint8_t op = rcb->cdb[0];
            // INQUIRY, LOG SENSE and the two MODE SENSE forms are the commands whose answer is
            // dumped, and only the bytes that arrived.
            if (rc == 0 && (op == 0x12 || op == 0x1A || op == 0x4D || op == 0x5A))
                logDataIn(vrelScsiFormatData("dataIn", rcb->dataBuffer, rcb->dataXferred));
        }
        // Three retries at most, so one call sends the command up to four times. The block is
        // cleared before looping, so the next Before dump shows no leftovers of the failed run.
        if (rcb->statusByte != 0 && qrmSensePowerOnReset(rcb->senseData, rcb->senseLength) && retries < 3) {
            ++retries;
            qrmLog(0, "Power On Reset Occurred, Do retry number %d", retries);
            prepare(rcb);
            continue;
        }
        return rc;
    }
}

int qrmSataExecute(const char* path, SARCB* rcb, const char* label, int opsType)
{
    if (qrmLogTest(0)) {
        qrmLog(0, "SATA transaction for %s", label);
        logLines(vrelSataFormatRcb(rcb), true, "  vrelSataFormatRcb() returned NULL");
    }
    if (opsType == 0) {
        qrmLog(0, "qrmSataExecute called with opsType UNKNOWN_OPS");
        return -1;
    }
    int rc = vrelSataExecute(path, rcb);
    if (qrmLogTest(0)) {
        qrmLog(0, "SATA done for %s, rc=%d", label, rc);
        logLines(vrelSataFormatRcb(rcb), false, "  vrelSataFormatRcb() returned NULL");
        // ide[6] is the command register: SMART answers go through the SCSI dump, IDENTIFY DEVICE
        // answers through the SATA one.
        if (rc == 0 && rcb->ide[6] == 0xB0)
            logDataIn(vrelScsiFormatData("dataIn", rcb->dataBuffer, rcb->dataXferred));
        if (rc == 0 && rcb->ide[6] == 0xEC)
            logDataIn(vrelSataFormatData("dataIn", rcb->dataBuffer, rcb->dataXferred));
    }
    return rc;
}
