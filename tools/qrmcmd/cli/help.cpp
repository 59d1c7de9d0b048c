// Help: the overview, the per-subcommand texts and the named-value topics.
#include "cli/cli.h"

#include "api/version.h"

#include <cstdio>
#include <cstring>
#include <string>

// The row with the null name ends every walk over this table, so it must stay last. Row order is
// the order in the table of contents and in "help everything". The table pointers also serve as
// identity: enumName finds a topic's name by comparing addresses, so a row must point at the same
// array that the field descriptors use.
const EnumTopic enumTopicTable[] = {
    {"OperationResult", "Outcome of a QRM API call", qrmOperationResultEnumStrTable},
    {"DeviceState", "The basic readiness of the device", qrmDeviceStateEnumStrTable},
    {"DifLevel", "The level of Data Integrity Format protection", qrmDifLevelEnumStrTable},
    {"SanitizeType", "The type of Sanitize to clean the device", qrmSanitizeTypeEnumStrTable},
    {"StatisticsLevel", "The level of statistics to retrieve in GetStatistics", qrmStatisticsLevelEnumStrTable},
    {"Capability", "Per-interface capabilities derived from the device's operation table", qrmCapabilityEnumStrTable},
    {"DiagnosticType", "Built In Diagnostics supported", qrmDiagnosticTypeEnumStrTable},
    {"DriveType", "Types Of Drives supported", qrmDriveTypeEnumStrTable},
    {"ConnectType", "The connection type for this device", qrmConnectTypeEnumStrTable},
    {nullptr, nullptr, nullptr},
};

// Links a subcommand to the topics printed after its help text, one row per topic and in row
// order. A subcommand may have several rows: GetInfo brings five topics. The topic text must match
// a name in enumTopicTable, apart from ASCII case, or the row prints nothing.
const CmdEnumMap cmdEnumMapTable[] = {
    {"GetInfo", "DriveType"},
    {"GetInfo", "ConnectType"},
    {"GetInfo", "DifLevel"},
    {"GetInfo", "DiagnosticType"},
    {"GetInfo", "SanitizeType"},
    {"GetState", "DeviceState"},
    {"Format", "DifLevel"},
    {"Sanitize", "SanitizeType"},
    {"GetStatistics", "StatisticsLevel"},
    {"RunDiagnostic", "DiagnosticType"},
    {"GetDeviceCapabilities", "Capability"},
    {nullptr, nullptr},
};

namespace {

// The kind is ready-made text placed between the angle brackets. It is not checked against the
// field descriptor, so it has to be kept in step by hand.
struct ParamText {
    const char* name;
    const char* kind;
    const char* description;
};

// Looked up by exact name for every operation alike. The parameters target and filename are
// missing here because buildApiHelpText handles them before it searches this table.
constexpr ParamText paramTexts[] = {
    {"firmwareImage", "byteptr", "The bits to send to the drive"},
    {"sectorSize", "int", "Sector size, usually 512"},
    {"difLevel", "DifLevel", "Current integrity level"},
    {"sanitizeType", "SanitizeType", "Current Sanitize type"},
    {"level", "StatisticsLevel", "Which set of statistics wanted"},
    {"diagnosticType", "DiagnosticType", "Current Diagnostic type"},
    {"lowFreePages", "int", "Low Free Pages Percentage Threshold"},
    {"writeErrorRate", "int", "Write Error Rate Percentage Threshold"},
    {"readErrorRate", "int", "Read Error Rate Percentage Threshold"},
    {"eraseErrorRate", "int", "erase Error Rate Percentage Threshold"},
    {"temperatures", "int", "Temperature Threshold"},
    {"eccCorrection", "int", "Ecc Correction Percentage Threshold"},
    {"logicalBlocks", "int", "Number of logical blocks device contains"},
    {"configImage", "filename", "The bits in the config file to send to the drive"},
    {"serialNumber", "string", "Serial number"},
    {"wwnn", "string", "World Wide Node Name"},
    {"modelNumber", "string", "Model number"},
    {"gigaBytes", "int", "Number of gigabytes device contains"},
    {"message", "string", "The message to log"},
    {"delay", "int", "Time to delay in seconds"},
};

// Output texts: the short ones as published, the others from the records' meaning.
struct OutputText {
    const char* op; // nullptr: any operation
    const char* name;
    const char* description;
};

// The first matching row wins, so a row for one operation must come before a general row of the
// same name. The two version rows show the use of op: GetVersion and GetSystemName give the same
// field name different texts.
constexpr OutputText outputTexts[] = {
    {"GetVersion", "version", "The current version of QRM API Form 1.0.0.0"},
    {"GetSystemName", "version", "R2, 6.3.2"},
    {nullptr, "hostBlocks", "Current size of this drive in host blocks"},
    {nullptr, "userBlocks", "Current size of this drive in nand blocks"},
    {nullptr, "deviceState", "Basic readiness of the device"},
    {nullptr, "hasAlert", "Does the device have any alert"},
    {nullptr, "checksum", "Checksum of qrmapi.h"},
    {nullptr, "path", "The default path name"},
    {nullptr, "majorName", "Windows, Linux, VmWare"},
    {nullptr, "minorName", "XP, 200864bit, Ubuntu, RHEL"},
    {nullptr, "devices", "List of Vrel devices attached."},
    {nullptr, "traceLogData", "Detailed log of drive status for engineering analysis"},
    {nullptr, "modelName", "The model name, for example QF730"},
    {nullptr, "firmwareVersion", "Firmware version"},
    {nullptr, "bootLoaderVersion", "Boot loader version"},
    {nullptr, "hwConfigVersion", "Hardware configuration version"},
    {nullptr, "xRomVersion", "XROM version"},
    {nullptr, "capacityInSectors", "Current usable capacity in host blocks"},
    {nullptr, "capacityInGB", "Current usable capacity in GB of 1000^3 bytes"},
    {nullptr, "sectorSize", "Sector size in bytes, usually 512"},
    {nullptr, "physicalPath", "The device node name on the host, for example /dev/sg3"},
    {nullptr, "logicalPath", "The logical device name, for example Drive3"},
    {nullptr, "driveType", "The type of the drive"},
    {nullptr, "connectType", "How the drive is connected"},
    {nullptr, "serialNumber", "Serial number"},
    {nullptr, "wwnn", "World Wide Node Name"},
    {nullptr, "difLevel", "Current integrity level"},
    {nullptr, "supportedSectorSizes", "Supported sector sizes"},
    {nullptr, "supportedDifLevels", "Supported integrity levels"},
    {nullptr, "supportedDiagnostics", "Supported built in diagnostics"},
    {nullptr, "supportedSanitizeTypes", "Supported sanitize types"},
    {nullptr, "userMin", "Minimum number of NAND blocks"},
    {nullptr, "userMax", "Maximum number of NAND blocks"},
    {nullptr, "nandTotal", "Total NAND blocks per channel"},
    {nullptr, "channels", "Number of firmware channels"},
    {nullptr, "logical", "Logical blocks per device"},
    {nullptr, "nandBlock", "NAND blocks per channel"},
    {nullptr, "memSize", "Memory size"},
    {nullptr, "firmwareType", "Firmware type level"},
    {nullptr, "level", "The set of statistics provided"},
    {nullptr, "readCommands", "Read commands"},
    {nullptr, "readCommandHits", "Read command hits"},
    {nullptr, "readBlocks", "Blocks read"},
    {nullptr, "readBlockHits", "Read block hits"},
    {nullptr, "readStalled", "Stalled reads"},
    {nullptr, "writeCommands", "Write commands"},
    {nullptr, "writeBlocks", "Blocks written"},
    {nullptr, "totalEraseCount", "Total erase count for all drive channels"},
    {nullptr, "writeOddStart", "Writes with an odd start"},
    {nullptr, "writeOddEnd", "Writes with an odd end"},
    {nullptr, "writeStalled", "Stalled writes"},
    {nullptr, "nandReadCommands", "NAND read commands"},
    {nullptr, "nandReadBlocks", "NAND blocks read"},
    {nullptr, "nandWriteCommands", "NAND write commands"},
    {nullptr, "nandWriteBlocks", "NAND blocks written"},
    {nullptr, "nandReadBefWrite", "NAND reads before write"},
    {nullptr, "percentDone", "Progress in percent while the drive is busy"},
    {nullptr, "smartReadErrorsRate", "Read error rate, percent"},
    {nullptr, "smartReadErrorsExceeded", "Read error rate threshold exceeded"},
    {nullptr, "smartWriteErrorsRate", "Write error rate, percent"},
    {nullptr, "smartWriteErrorsExceeded", "Write error rate threshold exceeded"},
    {nullptr, "smartEccCorrectionRate", "ECC correction rate, percent"},
    {nullptr, "smartEccCorrectionExceeded", "ECC correction threshold exceeded"},
    {nullptr, "smartEraseErrorRate", "Erase error rate, percent"},
    {nullptr, "smartEraseErrorExceeded", "Erase error rate threshold exceeded"},
    {nullptr, "smartPowerOnHours", "Power-on hours"},
    {nullptr, "smartPowerCycleCount", "Power cycles"},
    {nullptr, "smartTemperature", "Temperature"},
    {nullptr, "smartTemperatureExceeded", "Temperature threshold exceeded"},
    {nullptr, "smartFreeBlocksPercentage", "Free blocks, percent"},
    {nullptr, "smartFreeBlocksPercentageExceeded", "Free-blocks threshold crossed"},
    {nullptr, "smartPowerBackupConditionFault", "Power backup fault"},
    {nullptr, "smartTranslationTableRebuildCount", "Translation table rebuilds"},
    {nullptr, "smartTranslationTableRebuildRequired", "Translation table rebuild required"},
    {nullptr, "smartRomCheckFault", "ROM check fault"},
    {nullptr, "smartWrongFirmwareFault", "Wrong firmware"},
    {nullptr, "estimatedRemainingLifePercentage", "Estimated remaining life from the usage pattern, percent"},
    {nullptr, "smartReadErrorRateThreshold", "Read error rate threshold"},
    {nullptr, "smartWriteErrorRateThreshold", "Write error rate threshold"},
    {nullptr, "smartEccCorrectionThreshold", "ECC correction threshold"},
    {nullptr, "smartEraseErrorRateThreshold", "Erase error rate threshold"},
    {nullptr, "smartTemperatureThreshold", "Temperature threshold"},
    {nullptr, "smartLowFreepagesThreshold", "Low free pages threshold"},
};

// The length test must come first: with a suffix longer than s, the unsigned subtraction would
// wrap to a huge position and compare would throw.
bool endsWith(const std::string& s, const char* suffix)
{
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// SATA SMART members are described by their suffix.
std::string sataDescription(const std::string& name)
{
    // The name must begin with sataSmart, which outputDescription checks before calling. A name
    // shorter than those nine characters would make substr throw.
    std::string word = name.substr(std::strlen("sataSmart"));
    // The first matching suffix wins, so RateAttr has to stand before Attr.
    // sataSmartRawReadErrorRateAttr then becomes "SATA SMART RawReadError attribute identifier";
    // with Attr first, the word Rate would stay in the text. ValueRaw and Value can't both match,
    // since one ends in Raw.
    struct Member {
        const char* suffix;
        const char* text;
    } members[] = {{"ValueRaw", "raw value"},          {"Threshold", "threshold"},
                   {"Exceeded", "threshold exceeded"}, {"RateAttr", "attribute identifier"},
                   {"Attr", "attribute identifier"},   {"Value", "normalised value"}};
    for (const Member& m : members)
        if (endsWith(word, m.suffix))
            return "SATA SMART " + word.substr(0, word.size() - std::strlen(m.suffix)) + " " + m.text;
    // A name with none of the suffixes keeps its whole remainder and gets no closing words.
    return "SATA SMART " + word;
}

// Tries the special cases from narrow to general: the common result field, capability fields, SATA
// members, then the table. The order matters for GetDeviceCapabilities, whose operationResult must
// be caught before its name is cut as a capability name.
std::string outputDescription(const char* op, const QrmFieldDesc* f)
{
    std::string name = f->name;
    if (name == "operationResult")
        return std::string("Overall outcome of ") + op + " operation.";
    // Drops the first four characters of the field name and keeps the rest as the operation's
    // name. Fields of this record need at least four characters, or substr throws.
    if (std::strcmp(op, "GetDeviceCapabilities") == 0)
        return "Capability for " + name.substr(4) + " operation";
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // and ignores sataSmart further inside a name.
    if (name.rfind("sataSmart", 0) == 0)
        return sataDescription(name);
    for (const OutputText& t : outputTexts)
        if ((!t.op || std::strcmp(t.op, op) == 0) && name == t.name)
            return t.description;
    // A field without a text is described by its own name, so a newly added field still gets a
    // complete entry.
    return name;
}

// Compares table addresses, not contents, so a copy of an enum table would not be recognised. An
// enum table without a topic is shown as a plain int.
const char* enumName(const EnumStr* table)
{
    for (const EnumTopic* t = enumTopicTable; t->name; ++t)
        if (t->table == table)
            return t->name;
    return "int";
}

// Gives the text for the angle brackets. Enum kinds show the topic name, which the reader can then
// pass to help; array kinds other than bytes add "[,...]" to the element's kind.
std::string outputKind(const QrmFieldDesc* f)
{
    switch (f->kind) {
    case QrmFieldKind::Enum:
        return enumName(f->enumTable);
    case QrmFieldKind::U32:
        return "int";
    case QrmFieldKind::U64:
        return "long";
    case QrmFieldKind::Bool:
        return "bool";
    case QrmFieldKind::Text:
        return "string";
    case QrmFieldKind::DeviceReference:
        return "DeviceReference";
    case QrmFieldKind::ByteArray:
    case QrmFieldKind::BytePtr:
        return "byte[]";
    case QrmFieldKind::U32Array:
        return "int[,...]";
    case QrmFieldKind::EnumArray:
        return std::string(enumName(f->enumTable)) + "[,...]";
    case QrmFieldKind::DeviceReferenceArray:
        return "DeviceReference[,...]";
    }
    // Reached only for a kind that has no case above, which is then shown as int.
    return "int";
}

// "  name=<kind>" with the description at column 30, or on the next line
// indented 29 blanks when fewer than two blanks would be left.
void appendEntry(std::string& out, const std::string& name, const std::string& kind, const std::string& description)
{
    std::string entry = "  " + name + "=<" + kind + ">";
    // The limit of 27 leaves at least two blanks before the description and keeps the unsigned 29
    // - size from wrapping. For difLevel of kind DifLevel the entry takes 21 characters, so 8
    // blanks follow; an entry of 28 moves its description to the next line.
    if (entry.size() <= 27)
        out += entry + std::string(29 - entry.size(), ' ') + description + "\n";
    else
        out += entry + "\n" + std::string(29, ' ') + description + "\n";
}

// Exact, case-sensitive search that stops at the record with the null name. Returns null when
// there is no such record.
const QrmRecordInfo* recordOf(const std::string& recordName)
{
    for (const QrmRecordInfo* r = qrmAllRecords; r->name; ++r)
        if (recordName == r->name)
            return r;
    return nullptr;
}

bool isOneOf(const char* op, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (std::strcmp(op, n) == 0)
            return true;
    return false;
}

} // namespace

// Derives the parameter and output sections from the record descriptors of the operation, so
// fields added to a record appear in the help by themselves. The fixed lists of operation names
// below adjust the result for particular operations.
std::string buildApiHelpText(const char* op, const char* description)
{
    std::string out = std::string(op) + " -- " + description + "\n\n";
    out += "Synopsis:\n  qrmcmd " + std::string(op) + " <param>=<value> ...\n\n";
    out += "Parameters:\n";
    // The record names are put together from op: GetState leads to qrmGetStateArgs and
    // qrmGetStateResult. The case of op must match the records, and both records must exist,
    // because the loops below walk their fields without a further test.
    const QrmRecordInfo* args = recordOf(std::string("qrm") + op + "Args");
    const QrmRecordInfo* result = recordOf(std::string("qrm") + op + "Result");
    // Only decides which example address is shown for the target parameter.
    bool gen4Example = isOneOf(op, {"GetLog", "CaptureFieldData", "FinishTrace", "GetDefects", "GetState"});
    for (const QrmFieldDesc* f = args->fields; f->name; ++f) {
        std::string name = f->name;
        if (name == "target") {
            appendEntry(out, name, "DeviceReference",
                        gen4Example ? "The device to access, example: gen4:/dev/sg0"
                                    : "The device to access, example: gen4sas:drive0");
        } else if (name == "filename") {
            appendEntry(out, name, "string", "The path name to the file");
        } else {
            // A parameter that has no row in paramTexts gets no line at all, unlike an output,
            // which falls back to its name. The search doesn't stop at a match, so names in
            // paramTexts must be unique or the entry would be printed twice.
            for (const ParamText& p : paramTexts)
                if (name == p.name)
                    appendEntry(out, name, p.kind, p.description);
        }
    }
    // Adds a filename entry by hand, apart from the argument record. FinishTrace isn't in this
    // list, though it is treated as a file writer for the outputs below.
    if (isOneOf(op, {"GetLog", "CaptureFieldData", "GetDefects"}))
        appendEntry(out, "filename", "file", "The name of the file to write the data to.");
    out += "\nOutputs:\n";
    bool fileWriter = isOneOf(op, {"GetLog", "CaptureFieldData", "GetDefects", "FinishTrace"});
    for (const QrmFieldDesc* f = result->fields; f->name; ++f) {
        std::string name = f->name;
        // For the file-writing operations just the outcome and the trace data are listed; other
        // fields of their result records are passed over.
        if (fileWriter && name != "operationResult" && name != "traceLogData")
            continue;
        // GetState's text stops after the WriteCount group.
        if (std::strcmp(op, "GetState") == 0 && name == "sataSmartFirmwareLogicTrapCountAttr")
            break;
        appendEntry(out, name, outputKind(f), outputDescription(op, f));
    }
    // Each entry ends in a newline. The last one is removed because cmdHelp adds its own after a
    // help text.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Matches without regard to ASCII case, so a user may type diflevel for DifLevel. Returns null
// when no topic fits, which cmdHelp uses both to skip a map row and to report an unknown word.
const EnumTopic* findTopic(const char* name)
{
    for (const EnumTopic* t = enumTopicTable; t->name; ++t)
        if (qrmAsciiCaseCmp(t->name, name) == 0)
            return t;
    return nullptr;
}

namespace {

void printTopic(const EnumTopic* t)
{
    std::printf("%s -- %s\n", t->name, t->description);
    // The name is padded to 21 characters but never cut, so a longer one pushes its description to
    // the right. The enum table must end with a null name.
    for (const EnumStr* e = t->table; e->name; ++e)
        std::printf("  %-21s %s\n", e->name, e->description);
}

const char* const separator = "========================================";

} // namespace

void show_toc(const CommandContext* ctx)
{
    std::printf("QRM Version: %s\n", QRM_API_VERSION);
    std::printf("Subcommands:\n");
    // The command table is an array of pointers that ends with a null pointer, unlike the topic
    // table, which ends with a row whose name is null.
    for (const CommandDescriptor* const* d = ctx->commandTable; *d; ++d)
        std::printf("  %-21s %s\n", (*d)->name, (*d)->description);
    std::printf("\n");
    std::printf("Named Values:\n");
    for (const EnumTopic* t = enumTopicTable; t->name; ++t)
        std::printf("  %-21s %s\n", t->name, t->description);
    std::printf("\n");
}

// The topic is expected in words[1], and further words are ignored. Tries "everything" first, then
// a command, then a named-value topic, so a command hides a topic of the same name. Returns 0 when
// something was shown and 2 when the word is unknown.
int cmdHelp(int count, char** words, CommandContext* ctx)
{
    if (count < 2) {
        show_toc(ctx);
        return 0;
    }
    const char* word = words[1];
    if (qrmAsciiCaseCmp(word, "everything") == 0) {
        show_toc(ctx);
        // Prints the commands' help texts alone. Their related topics are left out here because
        // the loop further down prints every topic once.
        for (const CommandDescriptor* const* d = ctx->commandTable; *d; ++d) {
            std::printf("\n%s\n", separator);
            std::printf("\n%s\n", (*d)->helpText());
        }
        std::printf("\nNamed Values:\n");
        for (const EnumTopic* t = enumTopicTable; t->name; ++t) {
            std::printf("%s\n", separator);
            std::printf("\n");
            printTopic(t);
        }
        std::printf("\n");
        return 0;
    }
    if (const CommandDescriptor* d = cmdLookup(ctx, word)) {
        std::printf("\n%s\n", d->helpText());
        // Compares the word as typed, ignoring ASCII case, with the map. The loop runs to the end
        // because one subcommand can have several rows: "help getinfo" goes on to DriveType,
        // ConnectType, DifLevel, DiagnosticType and SanitizeType.
        for (const CmdEnumMap* m = cmdEnumMapTable; m->subcommand; ++m) {
            if (qrmAsciiCaseCmp(m->subcommand, word) != 0)
                continue;
            if (const EnumTopic* t = findTopic(m->topic)) {
                std::printf("\n");
                printTopic(t);
            }
        }
        return 0;
    }
    if (const EnumTopic* t = findTopic(word)) {
        std::printf("\n");
        printTopic(t);
        return 0;
    }
    std::printf("help: no command or topic: %s\n", word);
    return 2;
}
