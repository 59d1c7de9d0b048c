/*
 * Finds local drive nodes by opening numbered device paths, asks each drive that opens who it is,
 * and turns the answers into references such as "gen4sas:/dev/sg3". Both family scans run in two
 * passes: a list pass keeps the nodes that answer a probe, then an analyze pass identifies each
 * kept node again, picks a DriveType and appends the reference. getDriveType is the shared
 * decision point, and it depends on exact, blank-padded vendor strings, so the identification
 * functions adjust the vendor before calling it. The SATA scan has to run first, because the SCSI
 * scan takes its result to skip nodes already claimed.
 */
#include "scan/scan.h"

#include "fields/fields.h"
#include "log/log.h"
#include "platform/platform.h"
#include "transport/rcb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int MAX_NODES = 100;
constexpr int MAX_FAILED_OPENS = 5;

bool beginsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }
bool equals(const char* s, const char* t) { return std::strcmp(s, t) == 0; }
bool contains(const char* s, const char* t) { return std::strstr(s, t) != nullptr; }

// Sends a six-byte INQUIRY; evpd 1 selects the vital product data page in page, evpd 0 the
// standard data. The buffer must hold 256 bytes: all are cleared but at most 255 are requested.
// The rcb is wiped first, so a caller can reuse one for several inquiries, but must read
// dataXferred before the next call.
int inquiry(const char* path, uint8_t evpd, uint8_t page, uint8_t* buffer, SSRCB* rcb, const char* label)
{
    std::memset(rcb, 0, sizeof *rcb);
    std::memset(buffer, 0, 256);
    const uint8_t cdb[6] = {0x12, evpd, page, 0x00, 0xFF, 0x00};
    std::memcpy(rcb->cdb, cdb, sizeof cdb);
    rcb->cdbLength = 6;
    rcb->dataDirection = DeviceToHost;
    rcb->dataBuffer = buffer;
    rcb->dataLength = 255;
    rcb->timeout = 5;
    return qrmScsiExecute(path, rcb, label);
}

// Takes the smaller of what arrived and what the answer says it holds, so padding after the real
// data is not parsed.
int validLength(uint32_t xferred, uint32_t limit) { return static_cast<int>(xferred < limit ? xferred : limit); }

// Reads product and vendor at the standard INQUIRY positions. What the extractors report in errors
// stays local, so the caller sees only the resulting strings.
void extractIdentification(const uint8_t* data, int valid, DriveIdentification* id)
{
    uint32_t errors = 0;
    qrmScsiExtractString(&fld_inquiryPage0ProductId, data, valid, id->product, sizeof id->product, &errors);
    qrmScsiExtractString(&fld_inquiryPage0VendorId, data, valid, id->vendor, sizeof id->vendor, &errors);
}

enum class NodeForm { Sg, SkdDir, Skd };

// For n = 3 the three forms give /dev/sg3, /dev/skd/c3d0 and /dev/skd3. Taking the array by
// reference keeps sizeof path at 32 rather than the size of a pointer.
void nodePath(char (&path)[32], NodeForm form, int n)
{
    switch (form) {
    case NodeForm::Sg:
        std::snprintf(path, sizeof path, "/dev/sg%d", n);
        break;
    case NodeForm::SkdDir:
        std::snprintf(path, sizeof path, "/dev/skd/c%dd0", n);
        break;
    case NodeForm::Skd:
        std::snprintf(path, sizeof path, "/dev/skd%d", n);
        break;
    }
}

// One loop over numbered nodes: five failed opens in a row end it.
template <class Probe>
void scanNodes(StrVec* list, NodeForm form, int flags, Probe probe)
{
    // Counts consecutive failures only. With sg0 and sg5 present, sg1 to sg4 make four failures
    // and sg5 is still reached; if sg5 were missing too, the scan would end before sg6.
    int failures = 0;
    const QrmSgPort& sg = qrmPlatform().sg;
    for (int n = 0; n < MAX_NODES && failures < MAX_FAILED_OPENS; ++n) {
        char path[32];
        nodePath(path, form, n);
        qrmLog(0, "Open Device %s", path);
        int fd = sg.open(path, flags);
        if (fd < 0) {
            ++failures;
            continue;
        }
        failures = 0;
        // The open only tests that the node exists. The probe gets the path, not the descriptor,
        // so the descriptor is closed first.
        sg.close(fd);
        // A node that opens but fails its probe is left out of the list without counting towards
        // the failed opens.
        if (probe(path) == 0)
            svAdd(list, path);
    }
}

enum class FirmwareRules { PartnerVendors, OwnVendor };

// Maps a firmware type to a drive type by its second-lowest byte, or by the top four bits of its
// low 16. For example 0x4105 gives high 0x4100 and so Gen4Sas under both rule sets. The sets
// differ in detail: 0x11xx is known only to PartnerVendors, and the product names tested are
// different. A value that matches nothing is logged and treated as Gen3Sas.
DriveType firmwareTypeRules(FirmwareRules rules, const char* vendor, const char* product, uint32_t firmwareType)
{
    uint32_t high = firmwareType & 0xFF00;
    uint32_t nibble = firmwareType & 0xF000;
    bool gen3Sas = nibble == 0x6000 || nibble == 0x8000 || nibble == 0x9000 || nibble == 0xA000 || nibble == 0xB000 ||
                   nibble == 0xC000;
    // Has to come before the gen3Sas test, whose 0x9000 nibble also covers these two values:
    // 0x9312 is Gen3Fc, while 0x9412 falls through to Gen3Sas.
    if (high == 0x9200 || high == 0x9300)
        return DriveType::Gen3Fc;
    if (gen3Sas)
        return DriveType::Gen3Sas;
    if (rules == FirmwareRules::PartnerVendors) {
        if (high == 0x1100 || high == 0x4100)
            return DriveType::Gen4Sas;
        if (high == 0x2000 || high == 0x2100)
            return DriveType::Gen2Sas;
        if (high == 0x4200)
            return DriveType::Gen4Fc;
        // The product name outranks the 0x4300 test below, so an HWPL902 product with type 0x43xx
        // is Gen4Sas.
        if (beginsWith(product, "HWPL902"))
            return DriveType::Gen4Sas;
        if (high == 0x4300)
            return DriveType::Quenby;
        if (equals(vendor, "NURA    "))
            qrmLog(0, "Pelim Firmware type 0x%x Vendor %s Product %s did not correlate", firmwareType, vendor, product);
        else
            qrmLog(0, "Ardo Firmware type 0x%x Vendor %s Product %s did not correlate", firmwareType, vendor, product);
        return DriveType::Gen3Sas;
    }
    if (high == 0x4100)
        return DriveType::Gen4Sas;
    if (high == 0x4200)
        return DriveType::Gen4Fc;
    if (high == 0x4300)
        return DriveType::Quenby;
    if (high == 0x2000 || high == 0x2100)
        return DriveType::Gen2Sas;
    // Product names are consulted only after the firmware types fail, which is also the case when
    // the caller had no firmware type and passed 0.
    if (beginsWith(product, "QUENBY-SIM") || beginsWith(product, "Quenby"))
        return DriveType::Quenby;
    qrmLog(0, "Firmware type 0x%x Vendor %s Product %s did not correlate", firmwareType, vendor, product);
    return DriveType::Gen3Sas;
}

} // namespace

// The tests run from specific to general, and the first match wins. Vendors compared with equals
// must carry their trailing blanks up to the eight characters of the INQUIRY vendor field.
// firmwareType matters only for the vendors handed to firmwareTypeRules; other branches decide by
// name alone.
DriveType getDriveType(const char* vendor, const char* product, uint32_t firmwareType)
{
    // Only the first nine characters, "KEST8 IOP", are compared, so the padding in the literal has
    // no effect.
    if (equals(vendor, "VREL    ") && std::strncmp(product, "KEST8 IOPS      ", 9) == 0)
        return DriveType::Kest8;
    // Here the name runs across the field boundary: "VREL KEST-8 SSD" cut after eight characters
    // leaves "VREL KES" as vendor and "T-8 SSD" as product.
    if (equals(vendor, "VREL KES") && beginsWith(product, "T-8 SSD"))
        return DriveType::Kest8;
    if (equals(vendor, "VREL    ") && beginsWith(product, "KT16"))
        return DriveType::Kest16;
    if (beginsWith(vendor, "KT16"))
        return DriveType::Kest16;
    if (equals(vendor, "HALD-PV ") || equals(vendor, "HLD     ") || equals(vendor, "NURA    "))
        return firmwareTypeRules(FirmwareRules::PartnerVendors, vendor, product, firmwareType);
    if (equals(vendor, "VREL KT1"))
        return DriveType::Kest16;
    // These name tests must stay above the plain "VREL    " case, which would otherwise send such
    // drives to the firmware type rules.
    if (beginsWith(vendor, "VREL") && (beginsWith(product, "KEST16") || contains(product, "KT16")))
        return DriveType::Kest16;
    if (beginsWith(vendor, "VREL") && contains(vendor, "KT8"))
        return DriveType::Kest8;
    if (equals(vendor, "VREL    "))
        return firmwareTypeRules(FirmwareRules::OwnVendor, vendor, product, firmwareType);
    // A prefix test, so it accepts both a padded vendor field and the bare "ATA" that
    // doIdentifyDevice writes. A Kest 16 found here becomes Kest16SasAtt, not Kest16.
    if (beginsWith(vendor, "ATA")) {
        if (beginsWith(product, "VREL    KEST16") || beginsWith(product, "KEST16") || contains(product, "KT16") ||
            beginsWith(product, "VREL KT1"))
            return DriveType::Kest16SasAtt;
        if (beginsWith(product, "VREL KEST-8") || beginsWith(product, "VREL KEST8") || beginsWith(product, "RVN 83"))
            return DriveType::Kest8;
        return DriveType::Other;
    }
    return DriveType::Other;
}

// Appends one "prefix:path" reference to result. position is used only in the log, where it is the
// index in the scanned node list, not in result.
void classifyDriveType(DriveType type, StrVec* result, int position, const char* path)
{
    switch (type) {
    case DriveType::Gen2Fc:
        svAddf(result, "gen2fc:%s", path);
        qrmLog(0, "  deemed scsi[%d] = gen2fc:%s", position, path);
        break;
    case DriveType::Gen2Sas:
        svAddf(result, "gen2sas:%s", path);
        qrmLog(0, "  deemed scsi[%d] = gen2sas:%s", position, path);
        break;
    case DriveType::Gen3Fc:
        svAddf(result, "gen3fc:%s", path);
        qrmLog(0, "  deemed scsi[%d] = gen3fc:%s", position, path);
        break;
    case DriveType::Gen3Sas:
        svAddf(result, "gen3sas:%s", path);
        qrmLog(0, "  deemed scsi[%d] = gen3sas:%s", position, path);
        break;
    case DriveType::Gen4Fc:
        svAddf(result, "gen4fc:%s", path);
        qrmLog(0, "  deemed scsi[%d] = gen4fc:%s", position, path);
        break;
    case DriveType::Gen4Sas:
        svAddf(result, "gen4sas:%s", path);
        qrmLog(0, "  deemed scsi[%d] = gen4sas:%s", position, path);
        break;
    case DriveType::Kest8:
        svAddf(result, "kest8:%s", path);
        qrmLog(0, "  deemed sata[%d] = kest8:%s", position, path);
        break;
    case DriveType::Kest16:
        svAddf(result, "kest16:%s", path);
        qrmLog(0, "  deemed sata[%d] = kest16:%s", position, path);
        break;
    case DriveType::Kest16SasAtt:
        svAddf(result, "kest16sasatt:%s", path);
        qrmLog(0, "  deemed sataattsas[%d] = kest16sasatt:%s", position, path);
        break;
    // The prefix is gen4pcie and does not follow the enumerator name, so code that reads
    // references must look for that word.
    case DriveType::Quenby:
        svAddf(result, "gen4pcie:%s", path);
        qrmLog(0, "  deemed pci[%d] = gen4pcie:%s", position, path);
        break;
    case DriveType::Pseudo:
        svAddf(result, "pseudo:%s", path);
        qrmLog(0, "  deemed test[%d] = pseudo:%s", position, path);
        break;
    case DriveType::DevStub:
        svAddf(result, "devstub:%s", path);
        qrmLog(0, "  deemed test[%d] = devstub:%s", position, path);
        break;
    case DriveType::Scsi:
        svAddf(result, "scsi:%s", path);
        qrmLog(0, "  deemed scsi[%d] = scsi:%s", position, path);
        break;
    case DriveType::Sata:
        svAddf(result, "sata:%s", path);
        qrmLog(0, "  deemed sata[%d] = sata:%s", position, path);
        break;
    case DriveType::Other:
        svAddf(result, "other:%s", path);
        qrmLog(0, "  deemed other[%d] = other:%s", position, path);
        break;
    default:
        svAddf(result, "unknown:%s", path);
        qrmLog(0, "  deemed unknown[%d] = unknown:%s", position, path);
        break;
    }
}

// Fills id from the standard INQUIRY data. On failure it returns the execution code and leaves id
// as the caller set it.
int doInquiry(const char* path, DriveIdentification* id)
{
    qrmLog(0, "doInquiry device = %s", path);
    uint8_t buffer[256];
    SSRCB rcb;
    int rc = inquiry(path, 0x00, 0x00, buffer, &rcb, "qrmScsiScanLocal doInquiry Page 0");
    if (rc != 0)
        return rc;
    uint32_t errors = 0;
    uint32_t additional =
        qrmScsiExtractU32(&fld_logInquiryPage0Length, buffer, static_cast<int>(rcb.dataXferred), &errors);
    // The additional length counts the bytes after byte 4, hence the 5: a length of 31 means 36
    // valid bytes, even if 96 arrived. 0xFFFFFFFF is handled apart, since adding 5 would wrap it
    // to 4; it yields no valid bytes.
    int valid = validLength(rcb.dataXferred, additional == 0xFFFFFFFFu ? 0 : additional + 5);
    extractIdentification(buffer, valid, id);
    return 0;
}

namespace {

// Page 0 of the VPD: the page code and whether a page is listed.
struct Page0 {
    int rc;
    bool isPage0;
    uint32_t length;
    int valid;
    uint8_t data[256];
    // Page codes start after the four-byte header. With length 3 and seven valid bytes, entries 4
    // to 6 are searched; the second bound stops the search at the received data when length claims
    // more.
    bool lists(uint8_t page) const
    {
        for (int i = 4; i < 4 + static_cast<int>(length) && i < valid; ++i)
            if (data[i] == page)
                return true;
        return false;
    }
};

// The result starts zeroed, so after a failed inquiry isPage0 is false and the list is empty.
// valid is the raw transfer count; doIdentifyDevice narrows it further.
Page0 readPage0(const char* path, const char* label)
{
    Page0 p{};
    SSRCB rcb;
    p.rc = inquiry(path, 0x01, 0x00, p.data, &rcb, label);
    if (p.rc != 0)
        return p;
    uint32_t errors = 0;
    int got = static_cast<int>(rcb.dataXferred);
    uint32_t code = qrmScsiExtractU32(&fld_inquiryVpdPageCode, p.data, got, &errors);
    p.length = qrmScsiExtractU32(&fld_inquiryPage0Length, p.data, got, &errors);
    p.isPage0 = code == 0;
    p.valid = got;
    return p;
}

} // namespace

// Returns 1 if the drive lists page 0xDB and 0 otherwise. This is a yes or no answer, unlike the
// neighbouring functions where 0 means success, and a failed inquiry simply counts as no.
int doInquiryEvpd(const char* path)
{
    qrmLog(0, "doInquiryEvpd Inquiry page 0 = %s", path);
    Page0 p = readPage0(path, "doInquiryEvpd Evpd Inquiry Page 0");
    if (p.rc != 0)
        return 0;
    if (!p.isPage0) {
        qrmLog(0, "EVPD Inquiry page 0x0 did not return page 0x00 EVPD");
        return 0;
    }
    return p.lists(0xDB) ? 1 : 0;
}

int doInquiryPageDb(const char* path, PageDbInfo* info)
{
    uint8_t buffer[256];
    SSRCB rcb;
    int rc = inquiry(path, 0x01, 0xDB, buffer, &rcb, "doInquiryDb Inquiry Page DB");
    if (rc != 0)
        return rc;
    uint32_t errors = 0;
    int valid = static_cast<int>(rcb.dataXferred);
    info->firmwareType = qrmScsiExtractU32(&fld_inquiryPageDBFirmwareType, buffer, valid, &errors);
    qrmScsiExtractString(&fld_inquiryPageDBVendorId, buffer, valid, info->vendor, sizeof info->vendor, &errors);
    // getDriveType compares the whole padded vendor. Without the four blanks "VREL" would miss the
    // "VREL    " case and the firmware type just read would go unused.
    if (equals(info->vendor, "VREL"))
        std::strcat(info->vendor, "    ");
    return 0;
}

int analyzeDevice(StrVec* result, int position, const char* path)
{
    DriveIdentification id{};
    int rc = doInquiry(path, &id);
    if (rc != 0)
        return rc;
    DriveType type;
    PageDbInfo db{};
    // Page 0xDB is requested only if the drive lists it. It supplies vendor and firmware type,
    // while the product comes from the standard inquiry either way. If the page is not listed or
    // cannot be read, the standard vendor is used with firmware type 0.
    if (doInquiryEvpd(path) && (rc = doInquiryPageDb(path, &db)) == 0)
        type = getDriveType(db.vendor, id.product, db.firmwareType);
    else
        type = getDriveType(id.vendor, id.product, 0);
    classifyDriveType(type, result, position, path);
    return rc;
}

// Tries three sources in turn: page 0x89 naming a known HBA, standard data naming a Kest drive,
// and last the ATA IDENTIFY DEVICE command. The first two set the vendor to "ATA" so that
// getDriveType takes its ATA branch. Returns 0 once id is filled, -1 if the device is not
// direct-access, or the code of the command that failed.
int doIdentifyDevice(const char* path, DriveIdentification* id)
{
    qrmLog(0, "doIdentifyDevice EVPD Inquiry page 0 = %s", path);
    Page0 p = readPage0(path, "qrmSata SAS Inquiry EVPD Page 0");
    bool good = false;
    if (p.rc == 0) {
        // Four header bytes plus the listed codes: a length of 3 leaves 7 valid bytes even when
        // 255 arrived.
        p.valid = validLength(static_cast<uint32_t>(p.valid), p.length + 4);
        good = p.isPage0 && p.length != 2 && p.valid > 4 && p.data[4] == 0x00;
    }
    if (good)
        qrmLog(0, "Page 0x00 EVPD returned");
    else
        qrmLog(0, "Page 0x00 EVPD Inquiry did not return page 0x00 EVPD");

    if (good && p.lists(0x89)) {
        qrmLog(0, "doIdentifyDevice Page 0x89 Inquiry device = %s", path);
        uint8_t page89[256];
        SSRCB rcb;
        if (inquiry(path, 0x01, 0x89, page89, &rcb, "qrmSata SAS Page 0x89 Inquiry") == 0) {
            DriveIdentification sat{};
            // Page 0x89 carries the vendor and product of the SAT layer, not the drive, at the
            // same offsets as standard INQUIRY data. That is why they go into sat and are used
            // only to recognise the HBA.
            extractIdentification(page89, static_cast<int>(rcb.dataXferred), &sat);
            const char* hbas[] = {"BR-2401", "BR 2401", "BR-456", "BR 456", "LSI"};
            for (const char* hba : hbas) {
                if (!beginsWith(sat.vendor, hba))
                    continue;
                qrmLog(0, "SAS HBA %s seen", sat.vendor);
                uint8_t std0[256];
                int rc = inquiry(path, 0x00, 0x00, std0, &rcb, "Page 0x89 seen Standard Scsi Inquiry");
                if (rc != 0)
                    return rc;
                extractIdentification(std0, static_cast<int>(rcb.dataXferred), id);
                // Must follow the extraction, which writes the vendor field itself.
                std::snprintf(id->vendor, sizeof id->vendor, "%s", "ATA");
                qrmLog(0, "Set Vendor ID to ATA");
                return 0;
            }
        }
    }

    // Byte 0 of an answer already received: peripheral qualifier and type.
    int peripheral = p.rc == 0 ? p.data[0] : -1;
    if (good) {
        uint8_t std0[256];
        SSRCB rcb;
        if (inquiry(path, 0x00, 0x00, std0, &rcb, "SAS Attach Standard Scsi Inquiry") == 0) {
            peripheral = std0[0];
            // Kept apart from id so that a drive which is not a Kest leaves the caller's structure
            // untouched for the later steps.
            DriveIdentification seen{};
            extractIdentification(std0, static_cast<int>(rcb.dataXferred), &seen);
            DriveType t = getDriveType(seen.vendor, seen.product, 0);
            if (t == DriveType::Kest16 || t == DriveType::Kest8) {
                *id = seen;
                // The changed vendor alters the final type: "VREL    " with a KT16 product is
                // Kest16 here, but analyzeSataDevice then sees "ATA" and reports Kest16SasAtt.
                std::snprintf(id->vendor, sizeof id->vendor, "%s", "ATA");
                if (t == DriveType::Kest16)
                    qrmLog(0, "Saw Pg0 EVPD and Std Inquiry sees Kest 16, Set Vendor ID to ATA");
                else
                    qrmLog(0, "Saw Pg0 EVPD and Std Inquiry sees Kest 8, Set Vendor ID to ATA");
                return 0;
            }
        }
    }

    // IDENTIFY DEVICE goes only to a direct-access device: to an MMC drive the
    // same pass-through bytes read as BLANK.
    if (peripheral < 0) {
        uint8_t std0[256];
        SSRCB rcb;
        if (inquiry(path, 0x00, 0x00, std0, &rcb, "qrmSataScanLocal Peripheral Type Inquiry") == 0)
            peripheral = std0[0];
    }
    // The whole byte is compared, so a nonzero qualifier in the top three bits also ends the
    // attempt. The log shows only the low five bits, the device type: 0x05 prints 5, and -1 means
    // no inquiry answered.
    if (peripheral != 0) {
        qrmLog(0, "doIdentifyDevice skipped, peripheral device type %d", peripheral < 0 ? -1 : peripheral & 0x1F);
        return -1;
    }

    qrmLog(0, "doIdentifyDevice device = %s", path);
    uint8_t identify[512] = {};
    SARCB rcb;
    std::memset(&rcb, 0, sizeof rcb);
    rcb.ide[1] = 1;
    // 0xEC is the ATA IDENTIFY DEVICE command, which returns one 512-byte block, matching
    // dataLength below.
    rcb.ide[6] = 0xEC;
    rcb.ideLength = 8;
    rcb.dataDirection = DeviceToHost;
    rcb.dataBuffer = identify;
    rcb.dataLength = 512;
    rcb.timeout = 5;
    int rc = qrmSataExecute(path, &rcb, "qrmSataScanLocal", 1);
    if (rc != 0)
        return rc;
    uint32_t errors = 0;
    int valid = static_cast<int>(rcb.dataXferred);
    qrmSataExtractString(&fld_identifyDeviceProductId, identify, valid, id->product, sizeof id->product, &errors);
    qrmSataExtractString(&fld_identifyDeviceVendorId, identify, valid, id->vendor, sizeof id->vendor, &errors);
    return 0;
}

// Nothing is appended when identification fails. No firmware type is read on this path, so
// getDriveType gets 0.
int analyzeSataDevice(StrVec* result, int position, const char* path)
{
    DriveIdentification id{};
    int rc = doIdentifyDevice(path, &id);
    if (rc != 0)
        return rc;
    classifyDriveType(getDriveType(id.vendor, id.product, 0), result, position, path);
    return 0;
}

// Compares by path, whatever the type prefix: "kest16:/dev/sg3" claims /dev/sg3. A null list
// claims nothing, and a reference whose path cannot be extracted is passed over.
bool alreadyFound(const char* path, const StrVec* references)
{
    if (!references)
        return false;
    for (int32_t i = 0; i < references->count; ++i) {
        char node[QRM_DEVICE_PATH_SIZE];
        if (qrmDevRefExtractPath(references->items[i], node) && std::strcmp(node, path) == 0)
            return true;
    }
    return false;
}

StrVec* vrelScsiGetDeviceList_Linux()
{
    StrVec* list = svNew();
    if (!list)
        return nullptr;
    // Only the return code matters here; the identification is dropped and read again by
    // analyzeDevice.
    auto probe = [](const char* path) {
        DriveIdentification id{};
        return doInquiry(path, &id);
    };
    scanNodes(list, NodeForm::Sg, O_RDWR, probe);
    const QrmPlatform& p = qrmPlatform();
    // The trailing "/." makes the check succeed only for a directory, which separates the
    // /dev/skd/c0d0 layout from the flat /dev/skd0 one. Just one of the two is scanned.
    if (p.fs.access("/dev/skd/.", R_OK) == 0) {
        scanNodes(list, NodeForm::SkdDir, O_RDONLY, probe);
    } else if (p.fs.access("/dev/skd0", R_OK) == 0) {
        scanNodes(list, NodeForm::Skd, O_RDONLY, probe);
    } else {
        qrmLog(0, "Access errno = %d", errno);
        qrmLog(0, "Quenby Devices of the form /dev/sg already accessed");
    }
    return list;
}

StrVec* vrelSataGetDeviceList_Linux()
{
    StrVec* list = svNew();
    if (!list)
        return nullptr;
    scanNodes(list, NodeForm::Sg, O_RDWR, [](const char* path) {
        DriveIdentification id{};
        return doIdentifyDevice(path, &id);
    });
    return list;
}

StrVec* vrelScsiGetDeviceList() { return vrelScsiGetDeviceList_Linux(); }
StrVec* vrelSataGetDeviceList() { return vrelSataGetDeviceList_Linux(); }

// Returns a list the caller must release with svDestruct, or null if a list could not be created.
// A node that fails its analysis is skipped without ending the scan, so an empty list is a normal
// result.
StrVec* qrmSataScanLocal()
{
    qrmLog(0, "Scanning for SATA devices....");
    StrVec* nodes = vrelSataGetDeviceList();
    if (!nodes) {
        qrmLog(0, "qrmSataScanLocal got a NULL sataSv");
        return nullptr;
    }
    qrmLog(0, "Scan for SATA devices found %d devices", nodes->count);
    for (int32_t i = 0; i < nodes->count; ++i)
        qrmLog(0, "  found sata[%d] = %s", i, nodes->items[i]);
    StrVec* result = svNew();
    if (!result) {
        qrmLog(0, "qrmSataScanLocal got a NULL retSv");
        svDestruct(nodes);
        return nullptr;
    }
    for (int32_t i = 0; i < nodes->count; ++i)
        analyzeSataDevice(result, i, nodes->items[i]);
    svDestruct(nodes);
    return result;
}

// sataReferences is only read and stays with the caller; null means that no node is skipped. The
// returned list follows the same ownership rule as in qrmSataScanLocal.
StrVec* qrmScsiScanLocal(const StrVec* sataReferences)
{
    qrmLog(0, "Scanning for SCSI devices....");
    StrVec* nodes = vrelScsiGetDeviceList();
    if (!nodes) {
        qrmLog(0, "qrmScsiScanLocal got a NULL scsiSv");
        return nullptr;
    }
    qrmLog(0, "Scan for SCSI devices found %d devices", nodes->count);
    for (int32_t i = 0; i < nodes->count; ++i) {
        if (alreadyFound(nodes->items[i], sataReferences))
            qrmLog(0, "  already found sata[%d] = %s", i, nodes->items[i]);
        else
            qrmLog(0, "  found scsi[%d] = %s", i, nodes->items[i]);
    }
    StrVec* result = svNew();
    if (!result) {
        qrmLog(0, "qrmScsiScanLocal got a NULL retSv");
        svDestruct(nodes);
        return nullptr;
    }
    // i stays the index in the full node list, so the "deemed" lines carry the same numbers as the
    // "found" lines above, with gaps where SATA nodes were skipped.
    for (int32_t i = 0; i < nodes->count; ++i)
        if (!alreadyFound(nodes->items[i], sataReferences))
            analyzeDevice(result, i, nodes->items[i]);
    svDestruct(nodes);
    return result;
}
