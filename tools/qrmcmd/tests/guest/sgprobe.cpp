// qrm-sgprobe: sends one scripted request block through the transport and
// prints its outcome, for runs against the real SCSI generic driver.
//   qrm-sgprobe NODE tur | rc16 | dsense | ata-vendor-nodata | ata-vendor-in
#include "log/log.h"
#include "transport/rcb.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void report(const char* what, int rc, uint32_t state, const uint8_t* sense, uint32_t senseLength)
{
    std::printf("%s rc=%d state=%s sense=", what, rc, vrelScsiRcbStateToString(state));
    for (uint32_t i = 0; i < senseLength && i < 32; ++i)
        std::printf("%02x", sense[i]);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s NODE tur|rc16|dsense|ata-vendor-nodata|ata-vendor-in [LOG]\n", argv[0]);
        return 2;
    }
    const char* node = argv[1];
    std::string what = argv[2];
    if (argc > 3)
        qrmLogOpen(argv[3]);
    static uint8_t data[512];
    if (what == "tur" || what == "rc16" || what == "dsense") {
        SSRCB r;
        std::memset(&r, 0, sizeof r);
        if (what == "tur") {
            r.cdbLength = 6;
            r.dataDirection = DirNone;
        } else if (what == "rc16") {
            const uint8_t cdb[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
            std::memcpy(r.cdb, cdb, sizeof cdb);
            r.cdbLength = 16;
            r.dataDirection = DeviceToHost;
            r.dataBuffer = data;
            r.dataLength = 32;
        } else {
            // MODE SELECT(10) of the control page with D_SENSE set.
            const uint8_t cdb[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, 20, 0};
            std::memcpy(r.cdb, cdb, sizeof cdb);
            // libata refuses a page whose other fields differ from its own values.
            const uint8_t page[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x0A, 0x06, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 30};
            std::memcpy(data, page, sizeof page);
            r.cdbLength = 10;
            r.dataDirection = HostToDevice;
            r.dataBuffer = data;
            r.dataLength = 20;
        }
        r.timeout = 5;
        int rc = qrmScsiExecute(node, &r, "qrm-sgprobe");
        report(what.c_str(), rc, r.state, r.senseData, r.senseLength);
        return 0;
    }
    SARCB a;
    std::memset(&a, 0, sizeof a);
    a.ide[6] = 0xA5;
    a.ideLength = 8;
    a.timeout = 5;
    if (what == "ata-vendor-in") {
        a.ide[1] = 1;
        a.dataDirection = DeviceToHost;
        a.dataBuffer = data;
        a.dataLength = 512;
    }
    int rc = qrmSataExecute(node, &a, "qrm-sgprobe", 1);
    report(what.c_str(), rc, a.state, a.senseData, a.senseLength);
    return 0;
}
