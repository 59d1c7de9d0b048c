// The ATA commands and the vendor functions of command 0xA5, one builder per
// command, taking only the registers that vary.
#include "sata/sata_ops.h"

#include "log/log.h"

#include <cstring>

namespace {

constexpr uint8_t ATA_IDENTIFY = 0xEC;
constexpr uint8_t ATA_SMART = 0xB0;
constexpr uint8_t ATA_DOWNLOAD_MICROCODE = 0x92;
constexpr uint8_t ATA_VENDOR = 0xA5;

struct Registers {
    uint8_t features = 0, count = 0, low = 0, mid = 0, high = 0, device = 0, command = 0;
};

void build(SARCB* rcb, const Registers& r, uint32_t direction, const void* data, uint32_t length)
{
    std::memset(rcb, 0, sizeof *rcb);
    const uint8_t ide[8] = {r.features, r.count, r.low, r.mid, r.high, r.device, r.command, 0};
    std::memcpy(rcb->ide, ide, sizeof ide);
    rcb->ideLength = 8;
    rcb->dataDirection = direction;
    rcb->dataBuffer = direction == DirNone ? nullptr : const_cast<void*>(data);
    rcb->dataLength = direction == DirNone ? 0 : length;
}

void vendor(SARCB* rcb, Registers r, uint32_t direction = DirNone, const void* data = nullptr, uint32_t length = 0)
{
    r.command = ATA_VENDOR;
    build(rcb, r, direction, data, length);
}

void smart(SARCB* rcb, uint8_t features, uint8_t* data)
{
    build(rcb,
          {.features = features, .count = 1, .mid = 0x4F, .high = 0xC2, .device = ATA_DEVICE_LBA, .command = ATA_SMART},
          DeviceToHost, data, ATA_SECTOR);
}

} // namespace

void sataBuildIdentify(SARCB* rcb, uint8_t device, uint8_t* data, uint32_t length)
{
    build(rcb, {.count = 1, .device = device, .command = ATA_IDENTIFY}, DeviceToHost, data, length);
}

void sataBuildSmartReadData(SARCB* rcb, uint8_t* data) { smart(rcb, 0xD0, data); }
void sataBuildSmartReadThresholds(SARCB* rcb, uint8_t* data) { smart(rcb, 0xD1, data); }

void sataBuildDownloadMicrocode(SARCB* rcb, uint8_t mode, uint16_t sectors, uint32_t offset, const uint8_t* data,
                                uint32_t length)
{
    build(rcb,
          {.features = mode,
           .count = static_cast<uint8_t>(sectors),
           .low = static_cast<uint8_t>(sectors >> 8),
           .mid = static_cast<uint8_t>(offset / ATA_SECTOR),
           .high = static_cast<uint8_t>(offset >> 17),
           .command = ATA_DOWNLOAD_MICROCODE},
          HostToDevice, data, length);
}

void sataBuildSetCapacity(SARCB* rcb, uint32_t size)
{
    vendor(rcb, {.features = 0x61,
                 .count = static_cast<uint8_t>(size >> 24),
                 .low = static_cast<uint8_t>(size),
                 .mid = static_cast<uint8_t>(size >> 8),
                 .high = static_cast<uint8_t>(size >> 16),
                 .device = ATA_DEVICE_LBA});
}

void sataBuildWriteSerial(SARCB* rcb, uint8_t device, const uint8_t* data)
{
    vendor(rcb, {.features = 0x69, .low = 20, .device = device}, HostToDevice, data, ATA_SECTOR);
}

void sataBuildWriteConfigKest8(SARCB* rcb, const uint8_t* data)
{
    vendor(rcb, {.features = 0x6D, .count = 8}, HostToDevice, data, ATA_SECTOR);
}

void sataBuildWriteModel(SARCB* rcb, const uint8_t* data)
{
    vendor(rcb, {.features = 0x72, .low = 40, .device = ATA_DEVICE_LBA}, HostToDevice, data, ATA_SECTOR);
}

void sataBuildWriteWwnn(SARCB* rcb, const uint8_t* data)
{
    vendor(rcb, {.features = 0x73, .low = 24, .device = ATA_DEVICE_LBA}, HostToDevice, data, ATA_SECTOR);
}

void sataBuildWriteWwnnKest8(SARCB* rcb, const uint8_t* data)
{
    vendor(rcb, {.features = 0x73, .count = 1, .low = 16}, HostToDevice, data, ATA_SECTOR);
}

void sataBuildFormat(SARCB* rcb) { vendor(rcb, {.features = 0xA0, .count = 1, .device = ATA_DEVICE_LBA}); }

void sataBuildSanitize(SARCB* rcb, uint8_t features, uint8_t sectorCount)
{
    vendor(rcb, {.features = features, .count = sectorCount});
}

void sataBuildReadDefects(SARCB* rcb, uint8_t sectors, uint8_t* data)
{
    vendor(rcb, {.features = 0xB6, .count = sectors, .device = ATA_DEVICE_LBA}, DeviceToHost, data,
           uint32_t{sectors} * ATA_SECTOR);
}

void sataBuildWriteConfig(SARCB* rcb, const uint8_t* data)
{
    vendor(rcb, {.features = 0xC2, .device = ATA_DEVICE_LBA}, HostToDevice, data, ATA_SECTOR);
}

void sataBuildReadConfig(SARCB* rcb, uint8_t* data)
{
    vendor(rcb, {.features = 0xC4, .count = 1, .device = ATA_DEVICE_LBA}, DeviceToHost, data, ATA_SECTOR);
}

void sataBuildReadLogSector(SARCB* rcb, uint16_t sector, uint8_t* data)
{
    vendor(rcb,
           {.features = 0x65,
            .count = 1,
            .mid = static_cast<uint8_t>(sector >> 8),
            .high = static_cast<uint8_t>(sector),
            .device = 0x42},
           DeviceToHost, data, ATA_SECTOR);
}

void sataBuildReadStatistics(SARCB* rcb, uint8_t page, uint8_t* data)
{
    vendor(rcb, {.features = 0xD3, .count = 1, .low = page, .device = ATA_DEVICE_LBA}, DeviceToHost, data, ATA_SECTOR);
}

bool sataSend(const DriveTarget* target, SARCB* rcb, const char* label, OperationResult* failure)
{
    if (qrmSataExecute(target->path, rcb, label, target->opsType) == 0)
        return true;
    *failure = target->opsType == UNKNOWN_OPS ? OperationResult::FailedBadRequest : sarcbToResult(rcb->state);
    return false;
}
