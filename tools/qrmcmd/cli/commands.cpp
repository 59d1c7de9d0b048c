// Subcommand handlers, the command table and the program's start.
#include "cli/cli.h"

#include "api/api.h"
#include "core/fmt.h"
#include "log/log.h"
#include "settings/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <iterator>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// Fills a request from the words, one accessor per field in record order;
// returns the number of failed arguments (each printed its own line).
int fillRequest(const CommandContext* ctx, const QrmFieldDesc* fields, void* record)
{
    // The image buffer is static because the request keeps a bare pointer into it after this
    // function returns. Calls share the one buffer, so a later request with a BytePtr field
    // overwrites the image of an earlier one.
    static std::vector<uint8_t> firmwareImage(QRM_FIRMWARE_IMAGE_SIZE);
    auto* base = static_cast<unsigned char*>(record);
    int failures = 0;
    // The field table ends with an entry whose name is null. The loop does not stop at a failure,
    // so the user sees the complaints about several arguments in one run.
    for (const QrmFieldDesc* f = fields; f->name; ++f) {
        unsigned char* at = base + f->offset;
        switch (f->kind) {
        case QrmFieldKind::DeviceReference:
            failures += getArgDeviceReference(ctx, f->name, reinterpret_cast<char*>(at));
            break;
        case QrmFieldKind::Text:
            failures += getArgString(ctx, f->name, reinterpret_cast<char*>(at), f->width);
            break;
        case QrmFieldKind::U32: {
            uint32_t v;
            failures += getArgU32(ctx, f->name, &v);
            // The value is copied in even after a failure; that does no harm because both callers
            // give up when the failure count is above 0.
            std::memcpy(at, &v, sizeof v);
            break;
        }
        case QrmFieldKind::Enum: {
            int32_t v = -1;
            int rc = 1;
            // The field's kind says only that it is an enum, so the address of its string table
            // picks the accessor. A new enum used in a request needs a branch here; otherwise rc
            // stays 1 and the field counts as failed.
            if (f->enumTable == qrmDifLevelEnumStrTable)
                rc = getArgDifLevel(ctx, f->name, reinterpret_cast<DifLevel*>(&v));
            else if (f->enumTable == qrmSanitizeTypeEnumStrTable)
                rc = getArgSanitizeType(ctx, f->name, reinterpret_cast<SanitizeType*>(&v));
            else if (f->enumTable == qrmStatisticsLevelEnumStrTable)
                rc = getArgStatisticsLevel(ctx, f->name, reinterpret_cast<StatisticsLevel*>(&v));
            else if (f->enumTable == qrmDiagnosticTypeEnumStrTable)
                rc = getArgDiagnosticType(ctx, f->name, reinterpret_cast<DiagnosticType*>(&v));
            failures += rc;
            // The accessors write through a cast pointer to v, so these enum types must have the
            // same 32-bit size as v.
            std::memcpy(at, &v, sizeof v);
            break;
        }
        case QrmFieldKind::ByteArray: {
            uint32_t count = 0;
            failures += getArgByteArray(ctx, f->name, at, f->width, &count);
            // The number of bytes read goes to a separate field of the record, found through
            // countOffset, since the array itself has a fixed width.
            std::memcpy(base + f->countOffset, &count, sizeof count);
            break;
        }
        case QrmFieldKind::BytePtr: {
            failures += getArgBytePtr(ctx, f->name, firmwareImage.data(), firmwareImage.size());
            const uint8_t* p = firmwareImage.data();
            // The record stores the address of the image, not its bytes, so the pointer value is
            // what gets copied.
            std::memcpy(at, &p, sizeof p);
            break;
        }
        default:
            break; // requests hold no other kinds
        }
    }
    return failures;
}

void reportMissingSettings()
{
    for (size_t i = 0; i < qrmSettingsMissingCount(); ++i)
        std::printf("ERROR setting '%s' is not set in %s\n", qrmSettingsMissingName(i), qrmSettingsPath());
}

// Selects the extra step of runApiCommand: List prints the formatted result as it is, ScanLocal
// may add a hint after it, and GetState replaces the formatting by one that suits the drive.
enum class Display { List, ScanLocal, GetState };

// The common steps of every subcommand that calls an operation.
template <class Args, class Result>
int runApiCommand(const CommandContext* ctx, const char* name, const QrmFieldDesc* argFields,
                  OperationResult (*api)(const Args*, Result*), NameValVec* (*fmtArgs)(const Args*),
                  NameValVec* (*fmtResult)(const Result*), Display display = Display::List)
{
    // Both records live on the heap and start as zeros, so fields that neither the arguments nor
    // the operation set read as 0.
    auto args = std::make_unique<Args>();
    auto result = std::make_unique<Result>();
    std::memset(args.get(), 0, sizeof(Args));
    std::memset(result.get(), 0, sizeof(Result));
    // Status 2 means the arguments were bad and the operation was not called; 1 means it ran and
    // did not succeed.
    if (fillRequest(ctx, argFields, args.get()) > 0)
        return 2;
    // The request is echoed when -v is given at least twice, and before the call, so it is on
    // record even if the operation takes long.
    if (ctx->verbosity >= 2)
        tattleArgs(ctx, name, fmtArgs(args.get()));
    // The return value is dropped because the exit status below is taken from operationResult in
    // the result record.
    api(args.get(), result.get());
    reportMissingSettings();
    NameValVec* pairs = fmtResult(result.get());
    // The block compiles for this result type alone, since the two special formatters accept no
    // other; a plain if would break the other instantiations.
    if constexpr (std::is_same_v<Result, qrmGetStateResult>) {
        if (display == Display::GetState) {
            // The general list was already built above and must be released before pairs is
            // pointed at the new one.
            nvvDestruct(pairs);
            char opsName[QRM_OPS_NAME_SIZE] = "";
            qrmDevRefExtractOpsName(reinterpret_cast<const qrmGetStateArgs*>(args.get())->target, opsName,
                                    sizeof opsName);
            // Four characters are compared, ignoring case, so a name that merely begins with
            // "kest" takes the SATA layout and all others take the SAS layout.
            pairs = qrmAsciiCaseNCmp(opsName, "kest", 4) == 0 ? qrmFmtSataGetStateResult(result.get())
                                                              : qrmFmtSasGetStateResult(result.get());
        }
    }
    tattleResult(name, pairs);
    if constexpr (std::is_same_v<Result, qrmScanLocalResult>) {
        // The hint comes after the result list, so the user first sees which devices were found.
        if (display == Display::ScanLocal && driveTypeOnlyOther(result.get()))
            std::printf("********* No Vrel drives seen. Are you running as root or with administrative "
                        "privilege?\n");
    }
    return result->operationResult == OperationResult::Success ? 0 : 1;
}

// The messages of the file-writing commands, each followed by the quoted
// file name: cannot create, cannot write, created. The last row also serves
// any other operation.
struct FileMessages {
    // Compared with the subcommand name by exact case, so it must be spelled as in the handler
    // macro.
    const char* op;
    const char* texts[3];
};

constexpr FileMessages fileMessages[] = {
    {"GetLog", {"ERROR cannot create Get Log file", "ERROR writing Get Log file", "Created Get Log file"}},
    {"CaptureFieldData",
     {"ERROR cannot create Capture Field Data file", "ERROR writing Capture Field file",
      "Created Capture Field Data file"}},
    {"FinishTrace",
     {"ERROR cannot create Finish Trace file", "ERROR writing Finish Trace file", "Created Finish Trace file"}},
    {"GetDefects",
     {"ERROR cannot create Get Defect file", "ERROR writing Get Defect file", "Created Get Defects file"}},
};

// which picks the text: 0 cannot create, 1 cannot write, 2 created; a number outside that range is
// treated as 2. For example, GetLog with 0 prints "ERROR cannot create Get Log file" and the
// quoted path.
void printFileMessage(const char* op, int which, const char* path)
{
    const FileMessages* row = &fileMessages[std::size(fileMessages) - 1];
    for (const FileMessages& m : fileMessages)
        if (std::strcmp(m.op, op) == 0)
            row = &m;
    std::printf("%s '%s'\n", row->texts[which < 0 || which > 2 ? 2 : which], path);
}

// Writes the first count bytes; never follows a symbolic link, and a new
// file is readable by its owner only (drive logs may hold secrets).
OperationResult writeOutput(const char* op, const char* path, const uint8_t* data, uint32_t count)
{
    // An existing file is emptied and keeps its permissions, because the mode applies just when
    // open creates the file.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        printFileMessage(op, 0, path);
        return OperationResult::FailedBadFile;
    }
    size_t done = 0;
    while (done < count) {
        // write may accept fewer bytes than asked, so the loop goes on from done until count is
        // reached.
        ssize_t n = ::write(fd, data + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 also ends the loop, which would otherwise spin without progress; the test
        // on done below then reports the failure.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // writing.
    bool closed = ::close(fd) == 0;
    if (done < count || !closed) {
        printFileMessage(op, 1, path);
        return OperationResult::FailedBadFile;
    }
    return OperationResult::Success;
}

// Runs an operation whose output goes to a file. The two member pointers tell it which array of
// the result holds the data and which field holds its length, and N is deduced from the array, so
// one body serves records of different sizes.
template <class Args, class Result, size_t N>
int runFileCommand(const CommandContext* ctx, const char* name, const QrmFieldDesc* argFields,
                   OperationResult (*api)(const Args*, Result*), NameValVec* (*fmtArgs)(const Args*),
                   uint8_t (Result::*buffer)[N], uint32_t Result::*count)
{
    auto args = std::make_unique<Args>();
    auto result = std::make_unique<Result>();
    std::memset(args.get(), 0, sizeof(Args));
    std::memset(result.get(), 0, sizeof(Result));
    char filename[256];
    int failures = fillRequest(ctx, argFields, args.get());
    // The file name belongs to the command and not to the request record, so it is fetched
    // separately. Adding its failure to the sum reports a missing name together with the other bad
    // arguments.
    failures += getArgString(ctx, "filename", filename, sizeof filename);
    if (failures > 0)
        return 2;
    if (ctx->verbosity >= 2)
        tattleArgs(ctx, name, fmtArgs(args.get()));
    api(args.get(), result.get());
    reportMissingSettings();
    uint32_t n = (*result).*count;
    // The count comes from the operation; capping it at the array's size keeps the write from
    // reading past the end of the record.
    if (n > N)
        n = N;
    // The file is written whatever the operation's result was, so a count of 0 gives an empty
    // file.
    OperationResult written = writeOutput(name, filename, (*result).*buffer, n);
    // A file error replaces the operation's own result, so the command exits with 1 even when the
    // drive operation succeeded.
    if (written == OperationResult::FailedBadFile)
        result->operationResult = OperationResult::FailedBadFile;
    else
        printFileMessage(name, 2, filename);
    showOperationResult(name, result->operationResult);
    return result->operationResult == OperationResult::Success ? 0 : 1;
}

// The capability of a subcommand that takes a target: its slot's entry.
Capability targetCapability(CommandContext* ctx, Capability qrmGetDeviceCapabilitiesResult::*field)
{
    char target[QRM_DEVICE_REFERENCE_SIZE];
    // A missing target is not an error here: the query is still made, with an empty reference.
    // This runs while the command table is built, before it is known which subcommand will be
    // used.
    if (isThereArgDeviceReference(ctx, "target", target) != 0)
        target[0] = '\0';
    qrmGetDeviceCapabilitiesResult capa{};
    qrmGetDeviceCapabilities(target, &capa);
    // capa starts zeroed, so an entry the query does not fill in keeps the value 0.
    return capa.*field;
}

Capability alwaysAllowed(CommandContext*) { return Capability::Allowed; }

int cmdRun(int, char**, CommandContext*)
{
    std::printf("Run command is not implemented yet\n");
    return 2;
}

} // namespace

// Handlers of the plain drive operations and the device-less operations.
#define QRM_PLAIN_HANDLER(Op) \
    int cmd##Op(int, char**, CommandContext* ctx) \
    { \
        return runApiCommand(ctx, #Op, qrm##Op##ArgsFields, qrmApi##Op, qrmFmt##Op##Args, qrmFmt##Op##Result); \
    }
// The operations that need no special display or output file. Each name is pasted into the
// identifiers of its handler, so GetInfo requires qrmGetInfoArgsFields, qrmApiGetInfo,
// qrmFmtGetInfoArgs and qrmFmtGetInfoResult to exist. A new operation also needs a descriptor and
// an entry in apiCommandsTable.
#define QRM_PLAIN_OPS(X) \
    X(GetInfo) \
    X(FirmwareUpgrade) \
    X(Format) \
    X(Sanitize) \
    X(GetStatistics) \
    X(RunDiagnostic) \
    X(SetFactoryDefaults) \
    X(SetSmartThresholds) \
    X(Resize) \
    X(StartTrace) \
    X(WriteConfig) \
    X(SetSerial) \
    X(SetWwnn) \
    X(SetModel) \
    X(GetDriveSize) \
    X(ResizeGb) \
    X(TestUnit) \
    X(GetDeviceCapabilities) \
    X(LogMessage) \
    X(GetDefaultPath) \
    X(OpenLog) \
    X(CloseLog) \
    X(GetVersion) \
    X(GetChecksum) \
    X(Delay) \
    X(GetSystemName)
QRM_PLAIN_OPS(QRM_PLAIN_HANDLER)
#undef QRM_PLAIN_HANDLER

int cmdScanLocal(int, char**, CommandContext* ctx)
{
    // Written out by hand because the plain handler macro passes no Display argument.
    return runApiCommand(ctx, "ScanLocal", qrmScanLocalArgsFields, qrmApiScanLocal, qrmFmtScanLocalArgs,
                         qrmFmtScanLocalResult, Display::ScanLocal);
}

int cmdGetState(int, char**, CommandContext* ctx)
{
    return runApiCommand(ctx, "GetState", qrmGetStateArgsFields, qrmApiGetState, qrmFmtGetStateArgs,
                         qrmFmtGetStateResult, Display::GetState);
}

// field names the data array, and its length must be a member of the same name with Count added:
// GetLog with logData uses logData and logDataCount of qrmGetLogResult.
#define QRM_FILE_HANDLER(Op, field) \
    int cmd##Op(int, char**, CommandContext* ctx) \
    { \
        return runFileCommand(ctx, #Op, qrm##Op##ArgsFields, qrmApi##Op, qrmFmt##Op##Args, &qrm##Op##Result::field, \
                              &qrm##Op##Result::field##Count); \
    }
QRM_FILE_HANDLER(GetLog, logData)
QRM_FILE_HANDLER(CaptureFieldData, fieldData)
QRM_FILE_HANDLER(FinishTrace, traceLogData)
QRM_FILE_HANDLER(GetDefects, defectData)
#undef QRM_FILE_HANDLER

// Capability handlers.
#define QRM_DRIVE_CAP(Op) \
    Capability cmdCap##Op(CommandContext* ctx) \
    { \
        return targetCapability(ctx, &qrmGetDeviceCapabilitiesResult::capa##Op); \
    }
QRM_DRIVE_OPS(QRM_DRIVE_CAP)
#undef QRM_DRIVE_CAP
#define QRM_NODEV_CAP(Op) \
    Capability cmdCap##Op(CommandContext* ctx) { return alwaysAllowed(ctx); }
QRM_NODEV_OPS(QRM_NODEV_CAP)
#undef QRM_NODEV_CAP

// Descriptors. The help texts are built once from the records' field tables.
#define QRM_DESC(Op, DESCRIPTION) \
    const char* cmdHelpText##Op() \
    { \
        static const std::string text = buildApiHelpText(#Op, DESCRIPTION); \
        return text.c_str(); \
    } \
    const CommandDescriptor cmdDesc##Op = {#Op, cmd##Op, cmdCap##Op, DESCRIPTION, cmdHelpText##Op};

QRM_DESC(ScanLocal, "Look for local devices")
QRM_DESC(GetInfo, "Retrieve seldom changed information about the device")
QRM_DESC(GetState, "Retrieve dynamic information about the device")
QRM_DESC(FirmwareUpgrade, "Update some or all firmware on the device")
QRM_DESC(Format, "Format / Erase all data on the device")
QRM_DESC(Sanitize, "Sanitize / Really Erase all data on the device")
QRM_DESC(GetStatistics, "Performance Statistics for read/write blocks/commands and cache hits")
QRM_DESC(CaptureFieldData, "Drive state, SMART statistics, model, serial number, all relevant information")
QRM_DESC(RunDiagnostic, "Run Built in Diagnostics")
QRM_DESC(SetFactoryDefaults, "Undoes changes to user changeable knobs")
QRM_DESC(SetSmartThresholds, "Set Smart Thresholds for Alert generation")
QRM_DESC(Resize, "Change the total block capacity of device")
QRM_DESC(GetLog, "Get device internal log")
QRM_DESC(GetDefects, "Get device defect list")
QRM_DESC(StartTrace, "Clear device trace buffer and start detailed logging")
QRM_DESC(FinishTrace, "Capture detailed logging after StartTrace")
QRM_DESC(WriteConfig, "Write the 512 byte Config File to the device to change model number, etc.")
QRM_DESC(SetSerial, "Change the device Serial Number")
QRM_DESC(SetWwnn, "Change the device Wwnn, World Wide Node Name")
QRM_DESC(SetModel, "Change the device Model Number")
QRM_DESC(GetDriveSize, "Get the current size of this drive.")
QRM_DESC(ResizeGb, "Change the total block capacity of device")
QRM_DESC(TestUnit, "Retrieve dynamic information about the device")
QRM_DESC(LogMessage, "Add a message to the log (used by Java)")
QRM_DESC(GetDefaultPath, "The path name of the default path where qrmlogfile.txt goes")
QRM_DESC(OpenLog, "Enable logging and append messages to specified file")
QRM_DESC(CloseLog, "Disable logging, close the file")
QRM_DESC(GetVersion, "Get the current version of the QRM API")
QRM_DESC(GetChecksum, "Get the current checksum of the QRM API, qrmapi.h")
QRM_DESC(Delay, "Delay for a specified number of seconds")
QRM_DESC(GetSystemName, "Get the name and information about the host system")
QRM_DESC(GetDeviceCapabilities, "Get the per-interface capabilities for the device")
#undef QRM_DESC

namespace {

const char* helpTextRun()
{
    return "Run -- Run a script file\n"
           "\n"
           "Synopsis:\n"
           "  qrmcmd run script=<file> [<name>=<value> ...]\n"
           "\n"
           "Parameters:\n"
           "  script=<file>              The file containing the script.\n"
           "\n"
           "Outputs:\n"
           "  Outputs are from the subcommands within the script.";
}

const char* helpTextHelp()
{
    return "Help -- Shows help information.\n"
           "\n"
           "Synopsis:\n"
           "  qrmcmd help          Overview of help topics\n"
           "  qrmcmd help <subcmd> [target=<device>]\n"
           "  qrmcmd help <topic>";
}

} // namespace

// Stands in neither of the tables below; prepCommandTable puts it into the first slot itself.
const CommandDescriptor cmdDescHelp = {"Help", cmdHelp, alwaysAllowed,
                                       "Shows help information. Please see: qrmcmd help help.", helpTextHelp};
const CommandDescriptor cmdDescRun = {"Run", cmdRun, alwaysAllowed, "Run a script file", helpTextRun};

// These entries join the command table without their capability being asked.
const CommandDescriptor* const baseCommandsTable[] = {&cmdDescRun, nullptr};

// An entry is offered only if its capability handler answers Allowed for the current command line.
// The order here does not show in the finished table, which is sorted by name, but the closing
// nullptr is needed to stop the loop.
const CommandDescriptor* const apiCommandsTable[] = {
    &cmdDescScanLocal,
    &cmdDescGetInfo,
    &cmdDescGetState,
    &cmdDescFirmwareUpgrade,
    &cmdDescFormat,
    &cmdDescSanitize,
    &cmdDescGetStatistics,
    &cmdDescCaptureFieldData,
    &cmdDescRunDiagnostic,
    &cmdDescSetFactoryDefaults,
    &cmdDescSetSmartThresholds,
    &cmdDescResize,
    &cmdDescGetLog,
    &cmdDescGetDefects,
    &cmdDescStartTrace,
    &cmdDescFinishTrace,
    &cmdDescWriteConfig,
    &cmdDescSetSerial,
    &cmdDescSetWwnn,
    &cmdDescSetModel,
    &cmdDescGetDriveSize,
    &cmdDescResizeGb,
    &cmdDescTestUnit,
    &cmdDescLogMessage,
    &cmdDescGetDefaultPath,
    &cmdDescOpenLog,
    &cmdDescCloseLog,
    &cmdDescGetVersion,
    &cmdDescGetChecksum,
    &cmdDescDelay,
    &cmdDescGetSystemName,
    &cmdDescGetDeviceCapabilities,
    nullptr,
};

// Takes over pairs and destroys it after printing, so the caller must not use the list again.
void tattleArgs(const CommandContext*, const char* name, NameValVec* pairs)
{
    if (!pairs) {
        std::printf("%s: args formatter returned NULL\n", name);
        return;
    }
    std::printf("Invoke %s\n", name);
    for (int32_t i = 0; i < pairs->count; ++i)
        std::printf("  %28s = %s\n", pairs->pairs[i].name, pairs->pairs[i].value);
    nvvDestruct(pairs);
}

// Like tattleArgs, it consumes pairs; runApiCommand therefore reads its exit status from the
// result record and not from the list.
void tattleResult(const char* name, NameValVec* pairs)
{
    if (!pairs) {
        std::printf("%s: result formatter returned NULL\n", name);
        return;
    }
    std::printf("Results for %s\n", name);
    for (int32_t i = 0; i < pairs->count; ++i)
        std::printf("  %36s = %s\n", pairs->pairs[i].name, pairs->pairs[i].value);
    nvvDestruct(pairs);
}

void showOperationResult(const char* name, OperationResult result)
{
    std::printf("%20s = %s\n", name, qrmOperationResultToString(result));
}

Capability thisCommandCapability(const CommandDescriptor* desc, CommandContext* ctx) { return desc->capability(ctx); }

// qsort hands over pointers to the array's elements, which are pointers themselves, hence the
// double indirection.
int compar_cmddescname(const void* a, const void* b)
{
    const auto* da = *static_cast<const CommandDescriptor* const*>(a);
    const auto* db = *static_cast<const CommandDescriptor* const*>(b);
    return qrmAsciiCaseCmp(da->name, db->name);
}

// Needs argc, argv and subcommandIndex set beforehand, because the capability handlers of the
// drive operations look up the target among the words.
void prepCommandTable(CommandContext* ctx)
{
    int n = 0;
    ctx->commandTable[n++] = &cmdDescHelp;
    for (const CommandDescriptor* const* d = baseCommandsTable; *d; ++d)
        ctx->commandTable[n++] = *d;
    // Stopping at QRM_MAX_COMMANDS - 1 keeps the last slot free for the closing nullptr.
    for (const CommandDescriptor* const* d = apiCommandsTable; *d && n < QRM_MAX_COMMANDS - 1; ++d)
        if (thisCommandCapability(*d, ctx) == Capability::Allowed)
            ctx->commandTable[n++] = *d;
    ctx->commandTable[n] = nullptr;
    // Help stays in slot 0 and the rest is sorted: with Help, Run and five allowed operations n is
    // 7, and the six entries from slot 1 on are ordered.
    std::qsort(ctx->commandTable + 1, static_cast<size_t>(n - 1), sizeof ctx->commandTable[0], compar_cmddescname);
}

// Searches the prepared table, so an operation that was left out as not allowed is reported as not
// found, just like a misspelled one.
const CommandDescriptor* cmdLookup(const CommandContext* ctx, const char* name)
{
    for (const CommandDescriptor* const* d = ctx->commandTable; *d; ++d)
        if (qrmAsciiCaseCmp((*d)->name, name) == 0)
            return *d;
    return nullptr;
}

int dispatchSubcommand(CommandContext* ctx)
{
    // At least 1, since processCommandLineOptions accepts the line only when a subcommand word is
    // present.
    int count = ctx->argc - ctx->subcommandIndex;
    if (count > QRM_MAX_WORDS) {
        std::printf("ERROR too many arguments (at most %d)\n", QRM_MAX_WORDS);
        return 2;
    }
    // One slot more than the limit, so that 99 words still leave room for the nullptr that ends
    // the list, as in argv.
    char* words[QRM_MAX_WORDS + 1];
    for (int i = 0; i < count; ++i)
        words[i] = ctx->argv[ctx->subcommandIndex + i];
    words[count] = nullptr;
    const CommandDescriptor* d = cmdLookup(ctx, words[0]);
    if (!d) {
        std::printf("%s: subcommand not found\n", words[0]);
        return 2;
    }
    return d->handler(count, words, ctx);
}

void usage(const CommandContext* ctx)
{
    // A program can be started with an empty argument list, in which case there is no name to
    // print.
    const char* prog = ctx->argc > 0 ? ctx->argv[0] : "qrmcmd";
    std::printf("Usage: %s [-v] subcmd [name=value ...]\n", prog);
    std::printf("       %s help [subcmd]\n", prog);
}

int processCommandLineOptions(CommandContext* ctx)
{
    // getopt keeps its position in this global; setting it to 1 makes each call scan from the
    // first argument.
    optind = 1;
    int c;
    // The option may repeat or be joined, so "-v -v" and "-vv" both raise verbosity by 2. An
    // unknown option comes back as a question mark and ends the parsing with -1.
    while ((c = getopt(ctx->argc, ctx->argv, "v")) != -1) {
        if (c != 'v')
            return -1;
        ++ctx->verbosity;
    }
    // A first word with an equals sign is a parameter, so the subcommand was left out, as in
    // "qrmcmd target=x".
    if (optind >= ctx->argc || std::strchr(ctx->argv[optind], '=')) {
        std::printf("ERROR: Missing subcommand\n");
        return -1;
    }
    ctx->subcommandIndex = optind;
    return 0;
}

// The order matters: the options fix subcommandIndex, the table needs that index to find the
// target, and the dispatch needs the table. A call without arguments shows the usage and returns
// 0, while bad options show it and return 2.
int qrmcmdMain(int argc, char** argv)
{
    static CommandContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.argc = argc;
    ctx.argv = argv;
    if (argc < 2) {
        usage(&ctx);
        return 0;
    }
    if (processCommandLineOptions(&ctx) != 0) {
        usage(&ctx);
        return 2;
    }
    // The log is opened before the table is built, because the capability queries and the handlers
    // already call into the API. A failure here is printed and the command goes on.
    qrmOpenLogArgs openArgs{};
    std::snprintf(openArgs.filename, sizeof openArgs.filename, "%s", "qrmlogfile.txt");
    qrmOpenLogResult openResult{};
    if (qrmApiOpenLog(&openArgs, &openResult) != OperationResult::Success)
        std::printf("Log open failed: %s\n", qrmOperationResultToString(openResult.operationResult));
    prepCommandTable(&ctx);
    int status = dispatchSubcommand(&ctx);
    // Pushes buffered output out before the status is handed back, so the messages do not depend
    // on how the caller ends the process.
    std::fflush(stdout);
    return status;
}
