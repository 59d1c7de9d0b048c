// Fuzz target: qrmcmd's decoding of drive answers (sense data, INQUIRY and VPD pages,
// READ CAPACITY, log and mode pages). An input scripts the answers of the drive at
// /dev/sg0, one record per command, each operation starting again at the first record:
//   0x00                      the model drive answers as itself
//   0x01 LEN(u16 LE) DATA     GOOD status, DATA transferred (up to the buffer's length)
//   0x02 LEN(u8) SENSE        CHECK CONDITION with these sense bytes
//   0x03 STATUS HOST(u16 LE) DRIVER(u16 LE)   another status, host and driver codes
// An unknown kind, or the end of the input, leaves the rest to the model drive.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/api.h"
#include "core/fmt.h"
#include "models/sgmodel.h"
#include "log/log.h"

namespace {

struct Script {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;

    bool take(size_t n, const uint8_t** out)
    {
        if (size - pos < n)
            return false;
        *out = data + pos;
        pos += n;
        return true;
    }
};

class ScriptedDrive : public ScsiDriveModel {
public:
    Script script;

    ModelReply execute(const uint8_t* cdb, int cdbLength, int direction, uint8_t* data, uint32_t length) override
    {
        const uint8_t *kind = nullptr, *p = nullptr;
        if (!script.take(1, &kind))
            return ScsiDriveModel::execute(cdb, cdbLength, direction, data, length);
        ModelReply r;
        switch (*kind) {
        case 0x01:
            if (!script.take(2, &p))
                break;
            if (uint16_t n = static_cast<uint16_t>(p[0] | p[1] << 8); script.take(n, &p)) {
                r.transferred = std::min<uint32_t>(n, length);
                if (data)
                    std::memcpy(data, p, r.transferred);
                return r;
            }
            break;
        case 0x02:
            if (!script.take(1, &p))
                break;
            if (uint8_t n = p[0]; script.take(n, &p)) {
                r.status = 2;
                r.sense.assign(p, p + n);
                return r;
            }
            break;
        case 0x03:
            if (!script.take(5, &p))
                break;
            r.status = p[0];
            r.hostStatus = static_cast<uint16_t>(p[1] | p[2] << 8);
            r.driverStatus = static_cast<uint16_t>(p[3] | p[4] << 8);
            return r;
        default:
            break;
        }
        script.pos = script.size;
        return ScsiDriveModel::execute(cdb, cdbLength, direction, data, length);
    }
};

ScriptedDrive* drive;

// A drive that offers every page the operations ask for, so an empty script reaches them all.
void install_drive()
{
    auto d = std::make_unique<ScriptedDrive>();
    d->vpdPages = {0x00, 0x80, 0x83, 0x89, 0xDB};
    d->naa = 0x5000A72B30001234ull;
    d->satVendor = "ATA";
    d->satProduct = "FUZZ";
    d->protect = 1;
    d->protection = 0x03;
    d->db = {{"firmware_type", 0x4105}, {"channels", 8}, {"sector_sizes", 0x0F}, {"protection_type", 0x18}};
    d->dbText = {{"xrom", "0304"}, {"boot_loader", "0102"}, {"hw_config", "654321"}};
    d->page34 = {{4, 0x01}, {9, 0x30}, {20, 0x7F}};
    d->mode0 = {{16, 0x05}};
    drive = d.get();
    sgModel().nodes["/dev/sg0"] = std::move(d);
}

template <typename Args, typename Result, typename Op>
void run(Op op, const uint8_t* data, size_t size)
{
    drive->script = Script{data, size, 0};
    Args args{};
    std::snprintf(args.target, sizeof args.target, "%s", "gen4sas:Drive0");
    auto result = std::make_unique<Result>();
    op(&args, result.get());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!drive) {
        install_drive();
        // Every transaction is dumped to the log too: that formatting reads the answers.
        qrmLogOpen("/dev/null");
    }
    sgModel().transcript.clear();
    run<qrmGetInfoArgs, qrmGetInfoResult>(qrmApiGetInfo, data, size);
    run<qrmGetStateArgs, qrmGetStateResult>(qrmApiGetState, data, size);
    run<qrmTestUnitArgs, qrmTestUnitResult>(qrmApiTestUnit, data, size);
    run<qrmGetDeviceCapabilitiesArgs, qrmGetDeviceCapabilitiesResult>(qrmApiGetDeviceCapabilities, data, size);
    drive->script = Script{data, size, 0};
    auto scan = std::make_unique<qrmScanLocalResult>();
    qrmScanLocalArgs none{};
    qrmApiScanLocal(&none, scan.get());
    return 0;
}
