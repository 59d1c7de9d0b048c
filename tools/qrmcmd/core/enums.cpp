/*
 * Translates enumeration values to names and back through constant tables. A lookup walks its
 * table from the top and stops at the first match or at the entry whose name is null. Typed
 * wrappers, stamped out for each enumeration in QRM_ENUMS, pass their own table to the shared
 * functions. Names are compared ignoring ASCII case, while a value that has no entry is still
 * printed, through a small ring of static buffers.
 */
#include "core/enums.h"

#include <cstddef>
#include <cstdio>

// The last entry repeats value 0, so a walk has to stop on the null name and not on the value. The
// extern declaration in the header gives these const tables external linkage; without it they
// would be local to this file.
const EnumStr qrmOperationResultEnumStrTable[] = {
    {0, "Unknown", "Do not know"},
    {1, "Success", "Worked just fine"},
    {2, "Pending", "Operation in progress"},
    {3, "FailedBadDeviceReference", "Invalid device reference, malformed or unsupported"},
    {4, "FailedUnsupportedOperation", "The underlying device does not support the operation"},
    {5, "FailedBadRequest", "Something wrong with the request was rejected"},
    {6, "FailedInRoute", "The request did not reach the device, check HBA"},
    {7, "FailedTimeout", "The request timed out, hard to know exact cause"},
    {8, "FailedOnDevice", "The device responded with an error to the request"},
    {9, "FailedBadFile", "A file does not exist or access was denied"},
    {10, "FailedInsufficientResources", "Memory or other resource shortage"},
    {0, nullptr, nullptr},
};

const EnumStr qrmDeviceStateEnumStrTable[] = {
    {0, "Unknown", "Do not know"},
    {1, "Ready", "Ready to do normal I/O"},
    {2, "Offline", "Responding to command, not ready to do normal I/O"},
    {3, "BusyFormatting", "Busy formatting, will respond to some command, no I/O"},
    {4, "Unsafe", "Unsafe"},
    {5, "BusySanitize", "Busy sanitizing, will respond to some commands, no I/O"},
    {0, nullptr, nullptr},
};

const EnumStr qrmDifLevelEnumStrTable[] = {
    {0, "Unknown", "Do not know"}, {1, "None", "No extra integrity information for each sectors"},
    {2, "Type1", "DIF level 1"},   {3, "Type2", "DIF level 2"},
    {4, "Type3", "DIF level 3"},   {0, nullptr, nullptr},
};

const EnumStr qrmConnectTypeEnumStrTable[] = {
    {0, "Unknown", "Do not know"}, {1, "Hba", "HBA connection"}, {2, "Sid", "SID connection"},
    {3, "Lun", "LUN connection"},  {4, "Pci", "PCI connection"}, {0, nullptr, nullptr},
};

// Unknown is -1 here because 0 means Erase. A failed name lookup also yields -1, so for this
// enumeration it reads as Unknown.
const EnumStr qrmSanitizeTypeEnumStrTable[] = {
    {-1, "Unknown", "Do not know"},  {0, "Erase", "Erase Only"},  {1, "Dod", "DOD Standard."},
    {2, "Afssi", "AFSSI Standard."}, {3, "Nsa", "NSA Standard."}, {4, "Plus", "Sanitize Plus."},
    {0, nullptr, nullptr},
};

const EnumStr qrmStatisticsLevelEnumStrTable[] = {
    {0, "Unknown", "Do not know"},
    {1, "InProgress", "The statistics being accumulated now"},
    {2, "Last5Minutes", "The most recent 5-minute accumulation"},
    {3, "Last1Hour", "The most recent 1-hour accumulation"},
    {4, "SinceReset", "Statistics accumulated since last reset or power cycle"},
    {5, "SinceMade", "Statistics accumulated since drive was manufactured"},
    {6, "Clear", "Clear Statistics for current, 5 minute bins and this hour"},
    {0, nullptr, nullptr},
};

// Value 1 has no entry, so enumToString gives "?1?" for it.
const EnumStr qrmCapabilityEnumStrTable[] = {
    {0, "Unknown", "Do not know"},
    {2, "Unsupported", "The device does not support this operation"},
    {3, "Allowed", "The device supports this operation"},
    {0, nullptr, nullptr},
};

const EnumStr qrmDiagnosticTypeEnumStrTable[] = {
    {0, "Unknown", "Do not know"}, {1, "Type1", "Type 1"}, {2, "Type2", "Type 2"}, {3, "Type3", "Type 3"},
    {4, "Type4", "Type 4"},        {5, "Type5", "Type 5"}, {0, nullptr, nullptr},
};

// Only the name column is searched: "quenby" finds value 10, but its description "Gen 4 PCIe" does
// not.
const EnumStr qrmDriveTypeEnumStrTable[] = {
    {0, "Unknown", "Do not know"}, {1, "Gen2Fc", "Gen 2 FC"},
    {2, "Gen2Sas", "Gen 2 SAS"},   {3, "Gen3Fc", "Gen 3 FC"},
    {4, "Gen3Sas", "Gen 3 SAS"},   {5, "Gen4Fc", "Gen 4 FC"},
    {6, "Gen4Sas", "Gen 4 SAS"},   {7, "Kest8", "Kest 8"},
    {8, "Kest16", "Kest 16"},      {9, "Kest16SasAtt", "Kest 16 SAS Att"},
    {10, "Quenby", "Gen 4 PCIe"},  {11, "Pseudo", "Pseudo Dev"},
    {12, "DevStub", "DevStub"},    {13, "Scsi", "SCSI"},
    {14, "Sata", "SATA"},          {15, "Other", "Other"},
    {0, nullptr, nullptr},
};

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

// Stops at the first difference, at a shared terminator or after n characters, so n may exceed the
// string lengths. "Type" against "Type1" compares 0 with '1' and returns -49.
int qrmAsciiCaseNCmp(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        char ca = asciiLower(a[i]);
        char cb = asciiLower(b[i]);
        // The cast to unsigned char keeps the order of bytes above 127 the same whether plain char
        // is signed or not.
        if (ca != cb)
            return static_cast<unsigned char>(ca) - static_cast<unsigned char>(cb);
        if (ca == '\0')
            return 0;
    }
    return 0;
}

// With no practical limit on the length, both texts must be terminated.
int qrmAsciiCaseCmp(const char* a, const char* b) { return qrmAsciiCaseNCmp(a, b, SIZE_MAX); }

const EnumStr* enumStrLookupByValue(const EnumStr* table, int32_t value)
{
    for (const EnumStr* e = table; e->name; ++e)
        if (e->value == value)
            return e;
    return nullptr;
}

const EnumStr* enumStrLookupByNameCaseInsensitive(const EnumStr* table, const char* text)
{
    if (!text)
        return nullptr;
    for (const EnumStr* e = table; e->name; ++e)
        if (qrmAsciiCaseCmp(e->name, text) == 0)
            return e;
    return nullptr;
}

// A name from the table stays valid for the whole run. A fallback text lasts only until eight more
// fallbacks have been made, so a caller that keeps it must copy it.
const char* enumToString(const EnumStr* table, int32_t value)
{
    // The longest text, "?-2147483648?", takes 14 bytes with its terminator and fits a 16-byte
    // slot.
    static char fallback[8][16];
    static unsigned counter = 0;
    if (const EnumStr* e = enumStrLookupByValue(table, value))
        return e->name;
    // The counter wraps at a multiple of 8, so the slots keep their order even then.
    char* buf = fallback[counter++ % 8];
    std::snprintf(buf, sizeof fallback[0], "?%d?", value);
    return buf;
}

int enumFromStringCaseInsensitive(const EnumStr* table, const char* text, int32_t* value)
{
    // A null text finds no entry and ends as 0 and -1, like an unknown name.
    if (const EnumStr* e = enumStrLookupByNameCaseInsensitive(table, text)) {
        *value = e->value;
        return 1;
    }
    *value = -1;
    return 0;
}

// On failure the wrapper stores -1 cast to the enumeration, which is a declared value only for
// SanitizeType. Callers should go by the return value, not by comparing with Unknown.
#define QRM_ENUM_DEFINE(E) \
    const char* qrm##E##ToString(E value) { return enumToString(qrm##E##EnumStrTable, static_cast<int32_t>(value)); } \
    int qrm##E##FromString(const char* text, E* value) \
    { \
        int32_t v; \
        int found = enumFromStringCaseInsensitive(qrm##E##EnumStrTable, text, &v); \
        *value = static_cast<E>(v); \
        return found; \
    }
// A name added to QRM_ENUMS needs a table called qrm<name>EnumStrTable, or the program will not
// build.
QRM_ENUMS(QRM_ENUM_DEFINE)
#undef QRM_ENUM_DEFINE
