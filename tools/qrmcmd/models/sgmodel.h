// Drive models behind a stand-in SCSI generic driver: SCSI drives, SATA drives
// behind a SAT layer (libata-like or HBA-like), a population of nodes read
// from a file, fault injection and a transcript of every call.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct sg_io_hdr;

struct ModelReply {
    uint8_t status = 0;
    std::vector<uint8_t> sense;
    uint32_t transferred = 0;
    uint16_t hostStatus = 0;
    uint16_t driverStatus = 0;
};

class DriveModel {
public:
    virtual ~DriveModel() = default;
    // Runs one command; data is the caller's buffer of length bytes.
    virtual ModelReply execute(const uint8_t* cdb, int cdbLength, int direction, uint8_t* data, uint32_t length) = 0;
    bool descriptorSense = false;
    bool powerOnAttention = false; // owed to the first command other than INQUIRY
    // State kept between invocations, as key=value words.
    virtual void saveState(std::vector<std::pair<std::string, std::string>>* words) const;
    virtual void loadState(const std::string& key, const std::string& value);

protected:
    ModelReply checkCondition(uint8_t key, uint8_t asc, uint8_t ascq) const;
    ModelReply reply(const std::vector<uint8_t>& answer, uint8_t* data, uint32_t length, uint32_t allocation) const;
};

class ScsiDriveModel : public DriveModel {
public:
    uint8_t peripheral = 0; // qualifier and device type
    std::string vendor = "VREL", product = "QF730", revision = "0100", serial = "SN0000000001";
    uint8_t protect = 0;
    std::vector<uint8_t> vpdPages = {0x00, 0x83};
    uint64_t naa = 0;                  // VPD 0x83: NAA-8 when set, else the serial in ASCII
    std::string satVendor, satProduct; // VPD 0x89
    std::string dbVendor = "VREL";
    std::map<std::string, uint64_t> db;        // VPD 0xDB fields: firmware_type, channels, ...
    std::map<std::string, std::string> dbText; // VPD 0xDB texts: xrom, boot_loader, hw_config
    // READ CAPACITY: last LBA, block length, and RC16 byte 12 (PROT_EN, P_TYPE).
    uint64_t lastLba = 781422767;
    uint32_t blockLength = 512;
    uint8_t protection = 0;
    bool refuseRc16 = false, refuseRc10 = false;
    // LOG SENSE page 0x34: a zero page of page34Length + 4 bytes with these bytes set.
    bool logPage34 = true;
    uint16_t page34Length = 124;
    std::map<int, uint8_t> page34;
    // MODE SENSE(10) page 0 (length 0x0E, or 0x10 on Ardo drives, which keep
    // their thresholds in page 0x30): bytes by offset in the whole answer.
    bool modePage0 = true, modePage30 = true, ardo = false;
    std::map<int, uint8_t> mode0, mode30;
    // Formatting: the next busyTurs TEST UNIT READYs answer NOT READY 04/04
    // with this progress indication.
    int busyTurs = 0;
    uint16_t busyProgress = 0;
    int busyTursAfter = 0; // busyTurs after an image write, DOZODIZIR, microcode and FORMAT UNIT

    // The configuration image of buffer 0xD0 (512 bytes, made from the
    // identity on first use). A written image is applied: vendor and model to
    // INQUIRY, serial, the third name slot to VPD 0x83, HostBlocks to READ CAPACITY.
    std::vector<uint8_t> image;
    std::map<size_t, uint32_t> imagePresets; // config.* keys: little-endian fields by offset
    std::vector<uint8_t> dozodizirAuth;      // bytes 6-8 that DOZODIZIR must carry
    int sanitized = -1;                      // the last sanitize type
    // WRITE BUFFER mode 7: the pieces reassembled at their offsets, whether
    // each followed the previous one, and the last control byte.
    std::vector<uint8_t> microcode;
    bool microcodeContiguous = true;
    int microcodeControl = -1;
    bool microcodeAttention = false; // 06/3F/01 owed to the next command after the download
    // MODE SELECT(6): the last flags byte and parameter list.
    int modeSelectFlags = -1;
    std::vector<uint8_t> modeSelected;
    std::vector<uint8_t> formatList; // FORMAT UNIT's parameter list
    // MODE SENSE(6): pages by code, current and default values (the bytes
    // after code and length; no defaults: the current ones), optionally a
    // second control page 0x0A after the first, and pages that MODE SELECT
    // refuses (05/26/00). MODE SELECT applies the pages it gets.
    std::map<uint8_t, std::vector<uint8_t>> mode6, mode6Defaults;
    bool secondControlPage = false;
    std::vector<uint8_t> selectRefused;
    // LOG SENSE 0x37: u64 counters by selector and offset; 0x31: the total
    // erase count. LOGGER 3 clears both; LOGGER 4 and 5 read the trace buffer.
    std::map<int, std::map<int, uint64_t>> log37;
    uint64_t totalEraseCount = 0;
    std::vector<uint8_t> trace; // 256 KiB, made on first use
    // READ DEFECT DATA(10): 8-byte descriptors; L counts the header or not.
    std::vector<uint64_t> defectList;
    bool defectLengthCountsHeader = false;
    // Commands refused with 05/24/00: "readbuffer", "writebuffer", "microcode",
    // "dozodizir", "modeselect", "format", "modesense", "log37", "log31",
    // "logger", "defects", "diagnostic".
    std::vector<std::string> refusedCommands;
    // LOGGER 1: the log area (header and ring; 64 KiB on generation 2
    // drives, 1 MiB on current ones, by db.firmware_type). logText is laid
    // into the ring so that reading from logPosition on gives it back, NUL
    // bytes elsewhere. A scrambled area is scrambled in 64 KiB pieces with
    // logSeed and logMask. Keys log.text (\n \r \0 \\ escapes),
    // log.position, log.magic, log.scrambled, log.seed, log.mask.
    std::string logText;
    uint32_t logPosition = 0;
    uint32_t logMagic = 0x4C4F4753; // "LOGS"
    bool logScrambled = false;
    uint32_t logSeed = 0, logMask = 0;
    const std::vector<uint8_t>& logArea() const;

    ModelReply execute(const uint8_t* cdb, int cdbLength, int direction, uint8_t* data, uint32_t length) override;
    void saveState(std::vector<std::pair<std::string, std::string>>* words) const override;
    void loadState(const std::string& key, const std::string& value) override;
    // Population keys of the configuration image and the maintenance
    // commands; false when the key is not one of them.
    bool setMaintenanceKey(const std::string& key, const std::string& value);
    std::vector<uint8_t>& configImage();

protected:
    virtual std::vector<uint8_t> standardInquiry() const;
    virtual bool vpdPage(uint8_t page, std::vector<uint8_t>* out) const;
    virtual ModelReply other(const uint8_t* cdb, int cdbLength, int direction, uint8_t* data, uint32_t length);
    ModelReply notReadyFormatting() const;
    // The commands that change the drive (scsimodel.cpp).
    ModelReply maintenance(const uint8_t* cdb, uint8_t* data, uint32_t length);
    ModelReply pages(const uint8_t* cdb, uint8_t* data, uint32_t length);
    std::vector<uint8_t>& traceBuffer();
    bool setPageKey(const std::string& key, const std::string& value);
    bool setLogKey(const std::string& key, const std::string& value);
    bool refuses(const char* command) const;
    void applyImage();
    void saveMaintenanceState(std::vector<std::pair<std::string, std::string>>* words) const;
    bool loadMaintenanceState(const std::string& key, const std::string& value);
    std::vector<uint8_t> modeAnswer(uint8_t page, const std::map<int, uint8_t>& bytes) const;

private:
    mutable std::vector<uint8_t> logArea_;
    mutable std::string logAreaMadeFrom_;
};

// A SATA drive behind a SAT layer: ATA PASS-THROUGH(12/16) reaches the drive.
class SatDriveModel : public ScsiDriveModel {
public:
    enum class Personality { Libata, Hba } personality = Personality::Libata;
    std::string model = "VREL    KEST16 QA", ataSerial = "AB12", firmware = "1.0";
    uint64_t wwn = 0;
    uint64_t sectors = 1000000;
    bool smartEnabled = true; // IDENTIFY words 82 and 85
    // The vendor words 129-139 by name: channels, user_min, user_max,
    // nand_total, logical, nand_block, mem_size, firmware_type.
    std::map<std::string, uint32_t> vendorWords;
    struct SmartEntry {
        uint8_t id, value;
        uint64_t raw;
        uint8_t threshold;
    };
    std::vector<SmartEntry> smart;                     // in table order; the tenth entry marks the form
    std::map<int, uint64_t> statistics;                // 0xD3: u64 counters by offset, every page
    uint32_t userBlocks = 0xFFFFFFFFu, hostBlocks = 0; // 0xC4 (hostBlocks 0: the sector count)
    std::vector<uint8_t> storedConfig;                 // the last 0xC2 image
    std::vector<uint8_t> firmwareImage;                // DOWNLOAD MICROCODE, reassembled
    std::vector<uint32_t> defects;                     // 0xB6, the end marker follows
    // Functions refused: "format", "sanitize", "resize", "config", "identity",
    // "mode7", "mode3", "defects", "statistics", "smart".
    std::vector<std::string> refused;
    int busyAfter = 0;    // IDENTIFYs aborted after a long operation
    int busyIdentify = 0; // still to abort
    // 0xA5/0x65: the log's 2048 sectors, logText followed by 0xFF bytes, each
    // 16-byte block reversed, AES-128 encrypted under logKey (log.key, 32 hex
    // digits) and reversed again.
    std::vector<uint8_t> logKey;
    const std::vector<uint8_t>& logSectors() const;

    SatDriveModel();
    std::vector<uint8_t> identifyData() const;
    std::vector<uint8_t> smartData() const;
    std::vector<uint8_t> smartThresholds() const;
    std::vector<uint8_t> configData() const;
    bool setKey(const std::string& key, const std::string& value);
    void saveState(std::vector<std::pair<std::string, std::string>>* words) const override;
    void loadState(const std::string& key, const std::string& value) override;

protected:
    std::vector<uint8_t> standardInquiry() const override;
    bool vpdPage(uint8_t page, std::vector<uint8_t>* out) const override;
    ModelReply other(const uint8_t* cdb, int cdbLength, int direction, uint8_t* data, uint32_t length) override;

private:
    mutable std::vector<uint8_t> logSectors_;
    mutable std::string logSectorsMadeFrom_;
};

enum class FaultKind { OpenErrno, LowVersion, SgIoErrno, Status, HostDriver, Resid };

struct ModelFault {
    std::string node; // "/dev/sg0"; empty: any node
    FaultKind kind;
    int opcode = -1;      // CDB byte 0; -1: any
    int ataCommand = -1;  // for pass-through: the ATA command register; -1: any
    int ataFeatures = -1; // for pass-through: the features register; -1: any
    int nth = 1;          // first matching occurrence that fails
    int count = 1;        // how many occurrences fail from there
    int value = 0;        // errno, resid
    uint8_t status = 2;
    std::vector<uint8_t> sense;
    uint16_t hostStatus = 0, driverStatus = 0;
    int seen = 0;
};

class SgModel {
public:
    std::map<std::string, std::unique_ptr<DriveModel>> nodes;
    std::vector<ModelFault> faults;
    std::vector<std::string> transcript;
    struct HeaderSeen {
        int interfaceId, dxferDirection;
        unsigned cmdLen, mxSbLen, dxferLen, timeout;
    } lastHeader{};

    // One section per node ("[sg0]", "[skd/c0d0]"), key = value lines.
    bool loadPopulation(const std::string& text, std::string* error);
    // Per-node state between invocations: "node key=value" lines, the keys
    // each model's own (unit_attention, busy_turs, serial, ...).
    void loadState(const std::string& text);
    std::string saveState() const;
    bool exists(const std::string& path) const { return nodes.count(path) != 0; }
    bool dirExists(const std::string& prefix) const;

    int open(const char* path, int flags);
    int getVersion(int fd, int* version);
    int sgIo(int fd, sg_io_hdr* hdr);
    int close(int fd);

private:
    std::map<int, std::string> fds_;
    int nextFd_ = 1000;
    ModelFault* matchFault(const std::string& node, FaultKind kind, const uint8_t* cdb);
};

// The one model that the ModelSgPort functions serve.
SgModel& sgModel();
// Loads a population file and a state file into it (empty names and absent
// files are skipped; a bad population is reported on stderr), and appends
// its transcript and writes its state.
void sgModelLoadFiles(const std::string& population, const std::string& state);
void sgModelSaveFiles(const std::string& transcript, const std::string& state);
extern const QrmSgPort modelSgPort;
// access(2) over the population: nodes and the /dev/skd/ folder.
int modelSgAccess(const char* path, int mode);
