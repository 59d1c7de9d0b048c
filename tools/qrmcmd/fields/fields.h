// Field descriptors: every number or text that the drive manager reads out of
// drive data is described once and extracted with bounds checks, byte order
// of the protocol (SCSI big-endian, ATA little-endian with swapped text), the
// descriptor's mask, one log line and an error counter the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>

// The Hex kinds are read exactly like their plain partners and differ only in the log line, 0x10
// as against 16. The table in this header generates U32Hex, U64Hex and String.
enum class FieldKind : uint32_t { U32 = 1, U32Hex = 2, String = 3, U64 = 4, U64Hex = 5 };

// One place in a drive buffer and how to read it. The extract functions take it by pointer and do
// not change it, so a single constant serves every call.
struct FieldDescriptor {
    // Shown in the log line of each extraction. It is not unique: LogicalBlockAddress names three
    // descriptors with different offsets or lengths, so identify a descriptor by its symbol.
    const char* name;
    // Where the table passes nullptr, this points to the name with blanks added, so UserBlocks
    // reads "User Blocks". Descriptors from the table never hold a null here.
    const char* description;
    // Has to fit the function called: the U32 functions accept U32 and U32Hex, the U64 functions
    // U64 and U64Hex, the string functions String. A mismatch counts as an error and nothing is
    // read.
    FieldKind kind;
    // Bytes from the start of the buffer handed to the extract function, not from the start of a
    // larger reply around it.
    uint32_t offset;
    // For texts, the number of bytes to copy. For numbers the table uses it to choose the kind and
    // the default mask, while the bytes actually read follow from the mask; an explicit mask has
    // to match it.
    uint32_t length;
    // Bits to keep, already spread to cover the whole length when the table gives 0. T10DifLevel
    // has 0x0F, so a byte of 0x32 reads as 2. It is 0 for texts.
    uint64_t mask;
};

// Raw extraction: 1 on success, 0 on failure (numbers then read all ones).
int fieldU32MaskLength(uint32_t mask);
// Gives 0 to 8, the bytes up to the highest set bit: 0xFF00 needs 2 although only one byte of it
// is kept.
int fieldU64MaskLength(uint64_t mask);
// Reads big-endian. A field that really holds 0xFFFFFFFF looks the same in out as a failed read,
// so only the return value tells them apart.
int fieldU32Extract(const uint8_t* data, int validLength, int offset, uint32_t mask, uint32_t* out);
// All the bytes the mask covers must lie below validLength; a number is never put together from
// part of its bytes.
int fieldU64Extract(const uint8_t* data, int validLength, int offset, uint64_t mask, uint64_t* out);
// Little-endian: bytes 00 02 00 00 read as 512, where the SCSI form would give 0x00020000.
int fieldSataU32Extract(const uint8_t* data, int validLength, int offset, uint32_t mask, uint32_t* out);
// Masking and the shift down to bit 0 come after the bytes are put in order, so a mask means the
// same bits of the value in both protocols.
int fieldSataU64Extract(const uint8_t* data, int validLength, int offset, uint64_t mask, uint64_t* out);
// out must have room for length + 1 characters, a size that this function cannot check. Bytes
// outside printable ASCII become '.', and positions beyond the valid data become '#', which also
// makes the result 0.
int fieldStringExtract(const uint8_t* data, int validLength, int offset, int length, char* out);
// ATA stores each pair of text characters swapped, so the bytes "BA" come out as "AB". Keep length
// even: with an odd one the last character is taken from the byte after the field.
int fieldSataStringExtract(const uint8_t* data, int validLength, int offset, int length, char* out);

// Descriptor checks without logging; problems add to *errors.
uint32_t vrelExtractU32(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors);
// *errors is only added to, never reset. Set it to 0 once, extract a whole page, and test it at
// the end.
uint64_t vrelExtractU64(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors);
// size is the whole buffer including the NUL, so the 8 characters of VendorId need at least 9. A
// smaller buffer still gets a cut, terminated text, at the price of an error.
void vrelExtractString(const FieldDescriptor* f, const uint8_t* data, int validLength, char* out, size_t size,
                       uint32_t* errors);
// For data from ATA commands. Nothing in the descriptor says which byte order applies, so the
// choice of function has to match the source of the buffer.
uint32_t vrelSataExtractU32(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors);
// Returns 0 for a descriptor of the wrong kind and all ones when the field lies outside the valid
// data, so neither value proves success without the counter.
uint64_t vrelSataExtractU64(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors);
// When the buffer is shorter than the field, the swap still works on the pairs of the original
// field, so the characters that fit are the right ones.
void vrelSataExtractString(const FieldDescriptor* f, const uint8_t* data, int validLength, char* out, size_t size,
                           uint32_t* errors);

// Logged extraction: the checks above plus one " extract ..." log line.
uint32_t qrmScsiExtractU32(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors);
// The line carries " (ERROR)" when this very extraction failed, whatever the counter held before.
uint64_t qrmScsiExtractU64(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors);
// Logs the text as it was stored in out, with '.' and '#' already in place, and at most the
// descriptor's length of it.
void qrmScsiExtractString(const FieldDescriptor* f, const uint8_t* data, int validLength, char* out, size_t size,
                          uint32_t* errors);
// The value and the effect on *errors are those of vrelSataExtractU32. Use that one where a log
// line per value is not wanted.
uint32_t qrmSataExtractU32(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors);
// Kinds ending in Hex are logged in hexadecimal; a plain U64 would be logged as a signed decimal.
uint64_t qrmSataExtractU64(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors);
// Unlike the numeric forms it returns nothing, so the counter is the sole sign that the text is
// incomplete.
void qrmSataExtractString(const FieldDescriptor* f, const uint8_t* data, int validLength, char* out, size_t size,
                          uint32_t* errors);

// The descriptors: FIELD(symbol, offset, length, name, description or nullptr, mask or 0 for "all bits").
// A numeric length of 1-4 bytes is U32Hex, 8 bytes U64Hex; T for texts.
#define QRM_FIELDS(N, T) \
    N(fld_readCap16LogicalBlockAddress, 0, 4, "LogicalBlockAddress", nullptr, 0) \
    N(fld_readCap16BlockLength, 8, 4, "BlockLength", nullptr, 0) \
    N(fld_readCap16T10DifLevel, 12, 1, "T10DifLevel", nullptr, 0x0F) \
    N(fld_readCapLogicalBlockAddress, 0, 8, "LogicalBlockAddress", nullptr, 0) \
    N(fld_readCapBlockLength, 8, 4, "BlockLength", nullptr, 0) \
    N(fld_readCapProtectionInfo, 12, 1, "ProtectionInfo", nullptr, 0) \
    N(fld_readCap10LogicalBlockAddress, 0, 4, "LogicalBlockAddress", nullptr, 0) \
    N(fld_readCap10BlockLength, 4, 4, "BlockLength", nullptr, 0) \
    T(fld_inquiryPage0VendorId, 8, 8, "VendorId", "Vendor ID") \
    T(fld_inquiryPage0ProductId, 16, 16, "ProductId", "Product ID") \
    T(fld_inquiryPage0VendorProductId, 8, 24, "VendorProductId", "Vendor Product ID") \
    T(fld_inquiryPage0ProductRevLevel, 32, 4, "ProductRevLevel", "Product Revision Level") \
    T(fld_inquiryPage0DriveSerialNumber, 36, 16, "DriveSerialNumber", nullptr) \
    N(fld_inquiryPage0Protect, 5, 1, "Protect", nullptr, 0) \
    N(fld_logInquiryPage0Length, 4, 1, "Page0Length", "Page 0 Length", 0) \
    N(fld_inquiryVpdPageCode, 1, 1, "VPD Page Code", "VPDPageCode", 0) \
    N(fld_inquiryPage0Length, 3, 1, "Page0Length", "Page 0 Length", 0) \
    T(fld_inquiryPageDBVendorId, 4, 4, "PageDBVendorId", "PageDB Vendor Id") \
    T(fld_inquiryPageDBXRomVersion, 82, 4, "XROMVersion", "XROM Version") \
    N(fld_inquiryPageDBSupportedProtectionType, 86, 1, "SupportedProtectionType", nullptr, 0) \
    N(fld_inquiryPageDBSupportedSectorSizes, 87, 1, "SupportedSectorSizes", nullptr, 0) \
    T(fld_inquiryPageDBBootLoaderVersion, 88, 6, "BootLoaderVersion", nullptr) \
    T(fld_inquiryPageDBHwConfigVersion, 94, 6, "HardwareConfigVersion", nullptr) \
    N(fld_inquiryPageDBChannels, 104, 2, "Channels", "ChannelsMin", 0) \
    N(fld_inquiryPageDBUserMin, 106, 4, "UserMin", nullptr, 0) \
    N(fld_inquiryPageDBUserMax, 110, 4, "UserMax", nullptr, 0) \
    N(fld_inquiryPageDBNandTotal, 114, 4, "NandTotal", nullptr, 0) \
    N(fld_inquiryPageDBLogical, 118, 2, "Logical", nullptr, 0) \
    N(fld_inquiryPageDBNandBlock, 120, 2, "NandBlock", nullptr, 0) \
    N(fld_inquiryPageDBMemSize, 122, 2, "MemSize", nullptr, 0) \
    N(fld_inquiryPageDBFirmwareType, 124, 2, "FirmwareType", nullptr, 0) \
    N(fld_inquiryPage83Length, 2, 2, "Page83Length", "Page 83 Length", 0) \
    N(fld_inquiryPage83Wwnn, 8, 8, "WWNN", "WWNN ID", 0) \
    N(fld_logSensePage34PageLength, 2, 2, "Page34Length", nullptr, 0) \
    N(fld_logSensePage34ReadErrorsExceeded, 5, 1, "ReadErrorsExceeded", nullptr, 0) \
    N(fld_logSensePage34ReadErrorsRate, 6, 1, "ReadErrorsRate", nullptr, 0) \
    N(fld_logSensePage34WriteErrorsExceeded, 13, 1, "WriteErrorsExceeded", nullptr, 0) \
    N(fld_logSensePage34WriteErrorsRate, 14, 1, "WriteErrorsRate", nullptr, 0) \
    N(fld_logSensePage34EccCorrectionExceeded, 21, 1, "EccCorrectionExceeded", nullptr, 0) \
    N(fld_logSensePage34EccCorrectionRate, 22, 1, "EccCorrectionRate", nullptr, 0) \
    N(fld_logSensePage34EraseErrorExceeded, 29, 1, "EraseErrorExceeded", nullptr, 0) \
    N(fld_logSensePage34EraseErrorRate, 30, 1, "EraseErrorRate", nullptr, 0) \
    N(fld_logSensePage34PowerOnHours, 38, 1, "PowerOnHours", nullptr, 0) \
    N(fld_logSensePage34PowerOnHoursUpperByte, 42, 1, "PowerOnHoursUpperByte", "Power On HoursUpper Byte", 0) \
    N(fld_logSensePage34PowerCycleCount, 46, 1, "PowerCycleCount", nullptr, 0) \
    N(fld_logSensePage34TemperatureExceeded, 53, 1, "TemperatureExceeded", nullptr, 0) \
    N(fld_logSensePage34Temperature, 54, 1, "Temperature", nullptr, 0) \
    N(fld_logSensePage34FreeBlocksPercentageExceeded, 61, 1, "FreeBlocksPercentageExceeded", nullptr, 0) \
    N(fld_logSensePage34FreeBlocksPercentage, 62, 1, "FreeBlocksPercentage", nullptr, 0) \
    N(fld_logSensePage34PowerBackupConditionFault, 69, 1, "PowerBackupConditionFault", nullptr, 0) \
    N(fld_logSensePage34TranslationTableRebuildRequired, 77, 1, "TranslationTableRebuildRequired", nullptr, 0) \
    N(fld_logSensePage34RomCheckFault, 85, 1, "RomCheckFault", nullptr, 0) \
    N(fld_logSensePage34TranslationTableRebuildCount, 102, 1, "TranslationTableRebuildCount", nullptr, 0) \
    N(fld_logSensePage34LifetimeRemaining, 126, 1, "LifetimeRemaining", nullptr, 0) \
    N(fld_logSensePage37Pagelength, 2, 2, "Page37Length", nullptr, 0) \
    N(fld_logSensePage37ReadCommands, 4, 8, "ReadCommands", nullptr, 0) \
    N(fld_logSensePage37ReadBlocks, 12, 8, "ReadBlocks", nullptr, 0) \
    N(fld_logSensePage37ReadCommandHits, 20, 8, "readCommandHits", "read Command Cache Hits", 0) \
    N(fld_logSensePage37ReadBlockHits, 28, 8, "ReadBlockHits", "Read Block Cache Hits", 0) \
    N(fld_logSensePage37ReadStalled, 36, 8, "ReadStalled", "Read Commands Stalled", 0) \
    N(fld_logSensePage37WriteCommands, 44, 8, "WriteCommands", nullptr, 0) \
    N(fld_logSensePage37WriteBlocks, 52, 8, "WriteBlocks", nullptr, 0) \
    N(fld_logSensePage37WriteOddStart, 60, 8, "WriteOddStart", nullptr, 0) \
    N(fld_logSensePage37WriteOddEnd, 68, 8, "WriteOddEnd", nullptr, 0) \
    N(fld_logSensePage37WriteStalled, 76, 8, "WriteStalled", "Write Commands Stalled", 0) \
    N(fld_logSensePage37NandReadCommands, 84, 8, "NandReadCommands", nullptr, 0) \
    N(fld_logSensePage37NandReadBlocks, 92, 8, "NandReadBlocks", nullptr, 0) \
    N(fld_logSensePage37NandWriteCommands, 100, 8, "NandWriteCommands", nullptr, 0) \
    N(fld_logSensePage37NandWriteBlocks, 108, 8, "NandWriteBlocks", nullptr, 0) \
    N(fld_logSensePage37NandReadBefWrite, 116, 8, "NandReadBefWrite", "Nand Read Before Write", 0) \
    N(fld_logSensePage31Pagelength, 2, 2, "Page31Length", nullptr, 0) \
    N(fld_logSensePage31TotalEraseCount, 8, 8, "TotalEraseCount", nullptr, 0) \
    N(fld_modeSense6Length, 0, 1, "ModeSense6Length", nullptr, 0) \
    N(fld_modeSense10Length, 1, 2, "ModeSense10Length", nullptr, 0) \
    N(fld_modeSensePage0LowFreepagesThreshold, 18, 1, "LowFreepagesThreshold", "Low Free pages Threshold", 0) \
    N(fld_modeSensePage0WriteErrorRateThreshold, 19, 1, "WriteErrorRateThreshold", nullptr, 0) \
    N(fld_modeSensePage0ReadErrorRateThreshold, 20, 1, "ReadErrorRateThreshold", nullptr, 0) \
    N(fld_modeSensePage0EraseErrorRateThreshold, 21, 1, "EraseErrorRateThreshold", nullptr, 0) \
    N(fld_modeSensePage0TemperatureThreshold, 22, 1, "TemperatureThreshold", nullptr, 0) \
    N(fld_modeSensePage0EccCorrectionThreshold, 23, 1, "EccCorrectionThreshold", nullptr, 0) \
    N(fld_firmwareLength, 0, 4, "FirmwareLength", nullptr, 0) \
    N(fld_firmwareUnique, 4, 4, "FirmwareUnique", nullptr, 0) \
    N(fld_firmwareChecksum, 8, 4, "FirmwareChecksum", nullptr, 0) \
    N(fld_firmwareType, 16, 4, "NewFirmwareType", nullptr, 0) \
    N(fld_sataFirmwareLength, 8, 4, "FirmwareLength", nullptr, 0) \
    N(fld_LoggerInfoGen2Current, 0, 4, "Gen2Current", nullptr, 0) \
    N(fld_LogEncrypted, 1, 1, "LogEncrypted", nullptr, 0) \
    N(fld_LoggerInfoCurrent, 4, 4, "Current", nullptr, 0) \
    N(fld_LoggerInfoMagicNumber, 8, 4, "MagicNumber", nullptr, 0) \
    N(fld_DefectDataLength, 2, 2, "DefectDataLength", nullptr, 0) \
    N(fld_userBlocks, 116, 4, "UserBlocks", nullptr, 0) \
    N(fld_configFirmwareType, 120, 4, "ConfigFirmwareType", nullptr, 0) \
    N(fld_hostBlocks, 124, 4, "HostBlocks", nullptr, 0) \
    N(fld_host512Blocks, 236, 4, "Host512Blocks", "Host 512 Blocks", 0) \
    N(fld_host520Blocks, 240, 4, "Host520Blocks", "Host 520 Blocks", 0) \
    N(fld_host524Blocks, 244, 4, "Host524Blocks", "Host 524 Blocks", 0) \
    N(fld_host528Blocks, 248, 4, "Host528Blocks", "Host 528 Blocks", 0) \
    N(fld_sataUserBlocks, 116, 4, "UserBlocks", nullptr, 0) \
    N(fld_sataHostBlocks, 124, 4, "HostBlocks", nullptr, 0) \
    T(fld_identifyDeviceDriveSerialNumber, 20, 20, "DriveSerialNumber", nullptr) \
    T(fld_identifyDeviceProductRevLevel, 46, 8, "ProductRevLevel", "Product Revision Level") \
    T(fld_identifyDeviceVendorId, 54, 8, "VendorId", "Vendor ID") \
    T(fld_identifyDeviceVendorProductId, 54, 32, "VendorProductId", "Vendor Product ID") \
    T(fld_identifyDeviceProductId, 62, 16, "ProductId", "Product ID") \
    N(fld_identifyDeviceSectorSize, 92, 2, "SectorSize", nullptr, 0) \
    N(fld_identifyDeviceLastLogicalBlockAddress, 200, 4, "DriveCapacity", nullptr, 0) \
    N(fld_identifyDeviceWwnn, 216, 8, "WWNN", "WWNN ID", 0) \
    N(fld_identifyDeviceChannels, 258, 2, "Channels", "ChannelsMin", 0) \
    N(fld_identifyDeviceUserMin, 260, 4, "UserMin", nullptr, 0) \
    N(fld_identifyDeviceUserMax, 264, 4, "UserMax", nullptr, 0) \
    N(fld_identifyDeviceNandTotal, 268, 4, "NandTotal", nullptr, 0) \
    N(fld_identifyDeviceLogical, 272, 2, "Logical", nullptr, 0) \
    N(fld_identifyDeviceNandBlock, 274, 2, "NandBlock", nullptr, 0) \
    N(fld_identifyDeviceMemSize, 276, 2, "MemSize", nullptr, 0) \
    N(fld_identifyDeviceFirmwareType, 278, 2, "FirmwareType", nullptr, 0) \
    N(fld_SmartRawReadErrorRateThreshold, 3, 1, "SmartRawReadErrorRateThreshold", \
      "SMART Raw Read Error Rate threshold", 0) \
    N(fld_SmartRawReadErrorRateValue, 5, 1, "SmartRawReadErrorRateValue", "SMART Raw Read Error Rate value", 0) \
    N(fld_SmartThroughputPerformanceThreshold, 15, 1, "SmartThroughputPerformanceThreshold", \
      "SMART Throughput Performance threshold", 0) \
    N(fld_SmartThroughputPerformanceValue, 17, 1, "SmartThroughputPerformanceValue", \
      "SMART Throughput Performance value", 0) \
    N(fld_SmartReallocatedBlockCountThreshold, 27, 1, "SmartReallocatedBlockCountThreshold", \
      "SMART Reallocated Block Count threshold", 0) \
    N(fld_SmartReallocatedBlockCountValue, 29, 1, "SmartReallocatedBlockCountValue", \
      "SMART Reallocated Block Count value", 0) \
    N(fld_SmartUnexpectedPowerLossAttr, 110, 1, "SmartUnexpectedPowerLossAttr", \
      "SMART Unexpected Power Loss attribute", 0) \
    N(fld_SmartVolatileMemoryBackupSourceFailureValue, 209, 1, "SmartVolatileMemoryBackupSourceFailureValue", \
      "SMART Volatile Memory Backup Source Failure Value", 0) \
    N(fld_statisticsReadCommands, 16, 8, "ReadCommands", nullptr, 0) \
    N(fld_statisticsReadBlocks, 24, 8, "ReadBlocks", nullptr, 0) \
    N(fld_statisticsReadCommandHits, 32, 8, "readCommandHits", "read Command Cache Hits", 0) \
    N(fld_statisticsReadBlockHits, 40, 8, "ReadBlockHits", "Read Block Cache Hits", 0) \
    N(fld_statisticsReadStalled, 48, 8, "ReadStalled", "Read Commands Stalled", 0) \
    N(fld_statisticsWriteCommands, 56, 8, "WriteCommands", nullptr, 0) \
    N(fld_statisticsWriteBlocks, 64, 8, "WriteBlocks", nullptr, 0) \
    N(fld_statisticsWriteOddStart, 72, 8, "WriteOddStart", nullptr, 0) \
    N(fld_statisticsWriteOddEnd, 80, 8, "WriteOddEnd", nullptr, 0) \
    N(fld_statisticsWriteStalled, 88, 8, "WriteStalled", "Write Commands Stalled", 0) \
    N(fld_statisticsNandReadCommands, 96, 8, "NandReadCommands", nullptr, 0) \
    N(fld_statisticsNandReadBlocks, 104, 8, "NandReadBlocks", nullptr, 0) \
    N(fld_statisticsNandWriteCommands, 112, 8, "NandWriteCommands", nullptr, 0) \
    N(fld_statisticsNandWriteBlocks, 120, 8, "NandWriteBlocks", nullptr, 0) \
    N(fld_statisticsNandReadBefWrite, 128, 8, "NandReadBefWrite", "Nand Read Before Write", 0) \
    N(fld_statisticsTotalEraseCount, 216, 8, "TotalEraseCount", nullptr, 0)

// The extern matters beyond this header: fields.cpp includes it before defining the constants,
// which would otherwise have internal linkage and fail to link elsewhere. All parameters but sym
// are dropped.
#define QRM_FIELD_DECLARE_N(sym, off, len, name, desc, mask) extern const FieldDescriptor sym;
// Texts have no mask, so their entries have one argument fewer and need a macro of their own,
// though the declaration is the same.
#define QRM_FIELD_DECLARE_T(sym, off, len, name, desc) extern const FieldDescriptor sym;
// The same table is expanded again in fields.cpp, once to define the constants and once to list
// their addresses. A new entry in QRM_FIELDS is therefore all it takes to add a descriptor, and
// order in the table is order in the walk.
QRM_FIELDS(QRM_FIELD_DECLARE_N, QRM_FIELD_DECLARE_T)
#undef QRM_FIELD_DECLARE_N
#undef QRM_FIELD_DECLARE_T

// Every descriptor in table order, for walks over all of them.
extern const FieldDescriptor* const qrmAllFieldDescriptors[];
// The number of pointers in the array above, which has no end marker and whose bound is unknown
// here. A walk must run from 0 to one less than this.
extern const size_t qrmFieldDescriptorCount;
