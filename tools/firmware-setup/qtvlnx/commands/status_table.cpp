#include "status_table.h"

namespace qt {

const StatusRow kStatusTable[59] = {
    {0x00, "Success: Successfully completed."},
    {0x01, "Error: Unknown command"},
    {0x02, "Error: BIOS has no flash information available"},
    {0x03, "Error: ROM file size does not match existing BIOS size"},
    {0x04, "Error: ROM file ROMID is not compatible with existing BIOS ROMID"},
    {0x05, "Error: Bootblock error"},
    {0x06, "Error: This BIOS version has more Not-Critical blocks than supported"},
    {0x07, "Error: BIOS checksum error"},
    {0x08, "Error: Invalid option"},
    {0x09, "Error: Size of ROM file does not match the size of system ROM"},
    {0x0A, "Error: Unable to update ROM hole"},
    {0x10, "Error: Unable to load driver"},
    {0x11, "Error: Unable to unload driver"},
    {0x12, "Error: No non-critical blocks found in ROM file"},
    {0x13, "Error: Requested non-critical block not available in ROM file"},
    {0x14, "Error: Non-critical blocks in ROM image file do not match those in the system"},
    {0x20, "Error: Unable to initialize memory manager"},
    {0x21, "Error: Unable to close memory manager"},
    {0x22, "Error: Problem allocating memory"},
    {0x23, "Error: Problem freeing memory"},
    {0x24, "Error: Problem allocating BIOS buffer"},
    {0x25, "Error: Problem freeing BIOS buffer"},
    {0x26, "Error: Problem freeing mapping BIOS"},
    {0x27, "Error: Problem freeing unmapping BIOS"},
    {0x28, "Error: Problem mapping BIOS data"},
    {0x29, "Error: Problem unmapping BIOS data"},
    {0x30, "Error: Problem opening file for reading"},
    {0x31, "Error: Problem reading file"},
    {0x32, "Error: Problem opening file to write"},
    {0x33, "Error: Problem writting file"},
    {0x40, "Error: BIOS is write-protected"},
    {0x41, "Error: Can not close flash interface"},
    {0x42, "Error: Problem reading flash"},
    {0x43, "Error: Problem erasing flash"},
    {0x44, "Error: Problem writting flash"},
    {0x45, "Error: Problem verifying flash"},
    {0x46, "Error: Problem getting flash information"},
    {0x47, "Error: Problem not firmware id"},
    {0x48, "Error: Power cord not connected. Plug in power cord to flash"},
    {0x49, "Error: A platform condition has prevented flashing"},
    {0x50, "Error: This program must be run in MS-DOS mode"},
    {0x60, "Error: Accessing registry"},
    {0x61, "Error: Program already running"},
    {0x70, "Error: BSD access IO"},
    {0x80, "Error: Size of system ROM mismatches size of ROM file"},
    {0x81, "Error: ROM ID mismatch"},
    {0x82, "Error: Bootblock checksum error"},
    {0x90, "Error: Error to shutdown"},
    {0x91, "Error: Error to restart..."},
    {0x92, "Error: Can't open ROM ID file"},
    {0x93, "Error: ROM ID file is not a ROM file"},
    {0x94, "Error: Invalid MAC address"},
    {0x95, "Error: Invalid load current CMOS option"},
    {0x96, "Error: Invalid retry count"},
    {0x97, "Error: Invalid defined ROM ID length"},
    {0x98, "Error: Invalid SMI"},
    {0x99, "Error: ROM File ID don't exist"},
    {0x9A, "Error: System ROM ID don't exist"},
    {0x9B, "Error: Undefined Error Code"},
};

namespace {
constexpr uint64_t kErr = 0x8000000000000000ull;
}

const EfiRow kEfiStatusTable[34] = {
    {0, "EFI_SUCCESS"},
    {kErr + 0x01, "EFI_LOAD_ERROR"},
    {kErr + 0x02, "EFI_INVALID_PARAMETER"},
    {kErr + 0x03, "EFI_UNSUPPORTED"},
    {kErr + 0x04, "EFI_BAD_BUFFER_SIZE"},
    {kErr + 0x05, "EFI_BUFFER_TOO_SMALL"},
    {kErr + 0x06, "EFI_NOT_READY"},
    {kErr + 0x07, "EFI_DEVICE_ERROR"},
    {kErr + 0x08, "EFI_WRITE_PROTECTED"},
    {kErr + 0x09, "EFI_OUT_OF_RESOURCES"},
    {kErr + 0x0A, "EFI_VOLUME_CORRUPTED"},
    {kErr + 0x0B, "EFI_VOLUME_FULL"},
    {kErr + 0x0C, "EFI_NO_MEDIA"},
    {kErr + 0x0D, "EFI_MEDIA_CHANGED"},
    {kErr + 0x0E, "EFI_NOT_FOUND"},
    {kErr + 0x0F, "EFI_ACCESS_DENIED"},
    {kErr + 0x10, "EFI_NO_RESPONSE"},
    {kErr + 0x11, "EFI_NO_MAPPING"},
    {kErr + 0x12, "EFI_TIMEOUT"},
    {kErr + 0x13, "EFI_NOT_STARTED"},
    {kErr + 0x14, "EFI_ALREADY_STARTED"},
    {kErr + 0x15, "EFI_ABORTED"},
    {kErr + 0x16, "EFI_ICMP_ERROR"},
    {kErr + 0x17, "EFI_TFTP_ERROR"},
    {kErr + 0x18, "EFI_PROTOCOL_ERROR"},
    {kErr + 0x19, "EFI_INCOMPATIBLE_VERSION"},
    {kErr + 0x1A, "EFI_SECURITY_VIOLATION"},
    {kErr + 0x1B, "EFI_CRC_ERROR"},
    {kErr + 0x1C, "EFI_END_OF_MEDIA"},
    {kErr + 0x1F, "EFI_END_OF_FILE"},
    {0xC000000000000000ull, "EFI_NOT_AVAILABLE_YET"},
    {0xC000000000000001ull, "EFI_UNLOAD_IMAGE"},
    {0x80000000C0000001ull, "EFI_DBE_EOF"},
    {0x80000000C0000002ull, "EFI_DBE_BOF"},
};

const char* GetStatusText(int value) {
  for (const auto& r : kStatusTable)
    if (r.value == value) return r.text;
  return "Unknown Error...";
}

const char* GetEfiStatusName(uint64_t value) {
  for (const auto& r : kEfiStatusTable)
    if (r.value == value) return r.name;
  return "Unknown Error...";
}

uint64_t EfiStatusOfByte(uint8_t b) { return b == 0 ? 0 : kErr + b; }

}  // namespace qt
