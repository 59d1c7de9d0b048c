/*
 * Reads and writes CMOS bytes through an index port and a data port, driven by a command line.
 * cmos_run picks the model and the command, puts both output streams and the ports in a Ctx, and
 * hands the remaining arguments to a handler. Handlers that take arguments check them before a
 * PortsGuard opens the ports, and the guard closes them when its scope ends. Boot-order changes go
 * out with a fresh checksum over 0x10-0x2D, while the result record lies outside that range.
 * Errors in the arguments end in usage, whose return value becomes the exit code.
 */
#include "cmos.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

namespace cmos {

namespace {

// ---- Messages -------------------------------------------------------------------------

enum class Reason {
    None,
    HwType,
    Index,
    TooMany,
    Value,
    Parameter,
    Unsupported,
    NoDevice,
    BadDevice,
    NoSummary,
    BadSummary,
    BadCode,
};

// Indexed by Reason, so both lists must keep the same order.
constexpr const char* kReasonText[] = {
    nullptr,
    "hw_type can be KX2218, KX2238, KX2239, MX2239, \t\t\tNX2239, NX591, NX2254 or NX2284.\n",
    "invalid index specified",
    "too many parameters",
    "invalid value specified",
    "invalid parameter",
    "unsupported hw_type.",
    "must specify at least one boot device",
    "invalid boot device specified",
    "must specify at least summary result",
    "invalid result summary character specified",
    "invalid result code specified",
};

// Catches a missing or extra text, but not two texts swapped.
static_assert(std::size(kReasonText) == static_cast<std::size_t>(Reason::BadCode) + 1);

// Each line is a printf format given the program name; lines without %s ignore that argument.
constexpr const char* kUsageLines[] = {
    "%s hw_type --index=<index>  [--read | --write=<value>]\n",
    "\tpeek or poke cmos\n",
    "%s hw_type --query\n",
    "%s hw_type --setresult <summary character> [code] [message]\n",
    "%s hw_type --getresult\n",
    "%s hw_type --bootseq 1st 2nd 3rd 4th\n",
    "\twhere: '1st 2nd 3rd 4th' are each from the set;\n",
    "\t       [DISK0 | DISK1 | NET | CDROM | UNUSED]\n",
};

constexpr const char* kIopermFailed = "ioperm failed (are you running this program as root?)!\n";
// The 21 here is kResultMessageSize; change them together.
constexpr const char* kMsgTooLong = "%s: result msg too long.\n\tmsg truncated to: \"%.21s\"\n";

// ---- Models and boot devices ----------------------------------------------------------

// Where a model keeps its boot order.
enum class Layout {
    None,       // no boot order the tool knows
    Nibbles1E,  // 0x1E = 1st:2nd, 0x1D = 3rd:4th
    Split1C,    // 0x1C = 1st:2nd, 0x1B = 3rd:0, 0x13 = 4th:0
};

struct Model {
    std::string_view name;
    Layout layout;
};

// A model with no layout still takes --index, --setresult and --getresult; only the boot-order
// parts refuse it.
constexpr Model kModels[] = {
    {"KX2218", Layout::Nibbles1E}, {"KX2238", Layout::Nibbles1E}, {"KX2239", Layout::Split1C},
    {"MX2239", Layout::Split1C},   {"NX2239", Layout::Split1C},   {"NX2254", Layout::None},
    {"NX2284", Layout::None},      {"NX591", Layout::None},
};

// Sixteen names, one for each value of a nibble, so a boot code read from CMOS cannot index past
// the end.
constexpr const char* kDeviceNames[16] = {
    "--0--", "--1--", "--2--", "--3--", "--4--", "SYSPRT", "NET",   "UNUSED",
    "DISK0", "DISK1", "--A--", "--B--", "CDROM", "--D--",  "--E--", "--F--",
};

struct BootDevice {
    std::string_view name;
    std::uint8_t code;
};

// Codes are positions in kDeviceNames, so what --bootseq stores --query prints under the same
// name.
constexpr BootDevice kBootDevices[] = {
    {"DISK0", 8}, {"DISK1", 9}, {"CDROM", 12}, {"NET", 6}, {"UNUSED", 7},
};

constexpr std::uint8_t kUnusedCode = 7;

// ---- CMOS layout ----------------------------------------------------------------------

constexpr unsigned kSumFirst = 0x10;  // checksummed bytes 0x10-0x2D
constexpr unsigned kSumLast = 0x2D;
constexpr unsigned kSumHigh = 0x2E;     // checksum bits 8-15
constexpr unsigned kSumLow = 0x2F;      // checksum bits 0-7
constexpr unsigned kQueryFirst = 0x10;  // --query shows 0x10-0x2F
constexpr unsigned kQueryCount = 0x20;

constexpr unsigned kResultBase = 0x50;  // result record, 0x50-0x68
constexpr unsigned kResultSize = 25;
constexpr unsigned kResultSummary = 0;
constexpr unsigned kResultCode = 1;
constexpr unsigned kResultMessage = 2;
constexpr unsigned kResultMessageSize = 21;
// One more than --setresult fills: the last byte shown is 0x50 + 2 + 21 = 0x67, which that command
// writes as zero.
constexpr unsigned kResultShown = 22;  // --getresult shows up to 22 bytes (into 0x67)

// 2 + 21 + 2 = 25: two bytes stay zero after the longest message.
static_assert(kResultMessage + kResultMessageSize + 2 == kResultSize);
static_assert(kResultMessage + kResultShown <= kResultSize);
static_assert(kResultBase + kResultSize <= kCmosSize);

// ---- Context and port access ----------------------------------------------------------

struct Ctx {
    const char* prog;
    // Null until cmos_run finds the model; handlers run only after that.
    const Model* model;
    CmosPorts& ports;
    std::FILE* out;
    std::FILE* err;
};

int usage(const Ctx& c, Reason reason) {
    if (reason != Reason::None)
        std::fprintf(c.err, "Error: %s\n", kReasonText[static_cast<int>(reason)]);
    std::fputs("Usage: \n", c.err);
    for (const char* line : kUsageLines)
        std::fprintf(c.err, line, c.prog);
    return kExitUsage;
}

bool cmosPortsOpen(const Ctx& c) {
    if (c.ports.open())
        return true;
    if (!c.ports.explainsRefusal())
        std::fputs(kIopermFailed, c.err);
    return false;
}

void cmosPortsClose(const Ctx& c) {
    c.ports.close();
}

// Holds the ports open for one scope, so every return path closes them.
class PortsGuard {
public:
    // Keeps a reference, so the Ctx must outlive the guard.
    explicit PortsGuard(const Ctx& c) : c_(c), open_(cmosPortsOpen(c)) {}
    ~PortsGuard() {
        if (open_)
            cmosPortsClose(c_);
    }
    // A copy would close the ports a second time.
    PortsGuard(const PortsGuard&) = delete;
    PortsGuard& operator=(const PortsGuard&) = delete;
    bool ok() const { return open_; }

private:
    const Ctx& c_;
    bool open_;
};

// Indexes are 0-127: bit 7 of the index port (NMI disable) is never set.
std::uint8_t readByte(const Ctx& c, unsigned index) {
    // The index must go out first: it selects the byte that the data port then returns.
    c.ports.outb(kIndexPort, static_cast<std::uint8_t>(index & 0x7F));
    return c.ports.inb(kDataPort);
}

void writeByte(const Ctx& c, unsigned index, std::uint8_t value) {
    c.ports.outb(kIndexPort, static_cast<std::uint8_t>(index & 0x7F));
    c.ports.outb(kDataPort, value);
}

// C integer literal (decimal, 0x hex, 0 octal) into a long; none unless the whole text is
// the number, so a stray or missing digit never reads as 0. Out-of-range text saturates,
// so it can never wrap into range.
std::optional<long> parseNumber(const char* text) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 0);
    // The first test rejects text with no digits, such as an empty value; the second rejects a
    // tail, as in 12x.
    if (end == text || *end != '\0')
        return std::nullopt;
    return value;
}

// False for an absent number too, so callers may dereference the value once this passes.
bool inRange(std::optional<long> v, long max) {
    return v && *v >= 0 && *v <= max;
}

void printRow(const Ctx& c, unsigned first, const std::uint8_t* b) {
    std::fprintf(c.out, "cmos[0x%02X]: %02X %02X %02X %02X %02X %02X %02X %02X\n", first, b[0],
                 b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
}

// Sum of 0x10-0x2D out of a copy of 0x10-0x2F.
std::uint32_t checksumOf(const std::array<std::uint8_t, kQueryCount>& b) {
    // Cannot overflow the two stored bytes: 30 * 0xFF = 7650 = 0x1DE2.
    std::uint32_t sum = 0;
    for (unsigned i = kSumFirst; i <= kSumLast; ++i)
        sum += b[i - kQueryFirst];
    return sum;
}

// ---- Commands -------------------------------------------------------------------------

int cmosIndex(const Ctx& c, const char* index_text, int argc, char** argv) {
    std::optional<long> index = parseNumber(index_text);
    if (!inRange(index, kCmosSize - 1))
        return usage(c, Reason::Index);
    if (argc > 1)
        return usage(c, Reason::TooMany);

    bool write = false;
    std::optional<long> value;
    if (argc == 1) {
        constexpr std::string_view kWrite = "--write=";
        std::string_view arg = argv[0];
        if (arg.starts_with(kWrite)) {
            // Parses the rest of the argument in place; 0x1F and 31 are the same value, and 256 is
            // refused.
            value = parseNumber(argv[0] + kWrite.size());
            if (!inRange(value, 0xFF))
                return usage(c, Reason::Value);
            write = true;
        } else if (arg != "--read") {
            return usage(c, Reason::Parameter);
        }
    }

    // Opened only now, so a rejected argument never touches the ports.
    PortsGuard ports(c);
    if (!ports.ok())
        return kExitNoPorts;
    auto at = static_cast<unsigned>(*index);
    if (write) {
        writeByte(c, at, static_cast<std::uint8_t>(*value));
    } else {
        std::uint8_t v = readByte(c, at);
        std::fprintf(c.out, "cmos[0x%02X] = %03d (0x%02X)\n", at, v, v);
    }
    return kExitOk;
}

int cmosQuery(const Ctx& c) {
    PortsGuard ports(c);
    if (!ports.ok())
        return kExitNoPorts;
    std::array<std::uint8_t, kQueryCount> b{};
    for (unsigned i = 0; i < kQueryCount; ++i) {
        b[i] = readByte(c, kQueryFirst + i);
        // A row is due at every eighth byte: i = 15 prints the eight bytes from 0x18.
        if (i % 8 == 7)
            printRow(c, kQueryFirst + i - 7, &b[i - 7]);
    }
    std::fprintf(c.out, "Sum = 0x%08X vs stored checksum = 0x%02X%02X\n", checksumOf(b),
                 b[kSumHigh - kQueryFirst], b[kSumLow - kQueryFirst]);

    auto at = [&](unsigned index) { return b[index - kQueryFirst]; };
    // High nibble first: 0x1E holding 0x86 gives DISK0 then NET.
    std::uint8_t code[4] = {};
    switch (c.model->layout) {
    case Layout::Nibbles1E:
        code[0] = at(0x1E) >> 4, code[1] = at(0x1E) & 0xF;
        code[2] = at(0x1D) >> 4, code[3] = at(0x1D) & 0xF;
        break;
    case Layout::Split1C:
        code[0] = at(0x1C) >> 4, code[1] = at(0x1C) & 0xF;
        code[2] = at(0x1B) >> 4, code[3] = at(0x13) >> 4;
        break;
    // The rows and the checksum are already out by now, but the usage result keeps the full dump
    // from following.
    case Layout::None: return usage(c, Reason::Unsupported);
    }
    std::fprintf(c.out, "Primary Boot Order: %s %s %s %s\n", kDeviceNames[code[0]],
                 kDeviceNames[code[1]], kDeviceNames[code[2]], kDeviceNames[code[3]]);
    return kExitOk;
}

int cmosDumpAll(const Ctx& c) {
    PortsGuard ports(c);
    if (!ports.ok())
        return kExitNoPorts;
    std::uint8_t row[8];
    for (unsigned i = 0; i < kCmosSize; ++i) {
        row[i % 8] = readByte(c, i);
        // Needs a kCmosSize divisible by 8, else the last partial row would not print.
        if (i % 8 == 7)
            printRow(c, i - 7, row);
    }
    return kExitOk;
}

int cmosSetBootSeq(const Ctx& c, int argc, char** argv) {
    if (argc < 1)
        return usage(c, Reason::NoDevice);
    // Places not named on the command line become UNUSED: DISK0 NET gives 8, 6, 7, 7.
    std::uint8_t code[4] = {kUnusedCode, kUnusedCode, kUnusedCode, kUnusedCode};
    for (int i = 0; i < argc && i < 4; ++i) {
        const BootDevice* found = nullptr;
        for (const BootDevice& d : kBootDevices)
            if (d.name == argv[i])
                found = &d;
        if (!found)
            return usage(c, Reason::BadDevice);
        code[i] = found->code;
    }

    PortsGuard ports(c);
    if (!ports.ok())
        return kExitNoPorts;
    // The whole window is read because the new checksum also depends on the bytes that stay as
    // they are.
    std::array<std::uint8_t, kQueryCount> b{};
    for (unsigned i = 0; i < kQueryCount; ++i)
        b[i] = readByte(c, kQueryFirst + i);

    struct Change {
        unsigned index;
        std::uint8_t value;
    };
    // Changes are collected before any write, so a model without a layout leaves CMOS untouched,
    // and the checksum can be worked out first.
    Change changes[3] = {};
    unsigned n = 0;
    switch (c.model->layout) {
    case Layout::Nibbles1E:
        changes[n++] = {0x1E, static_cast<std::uint8_t>(code[0] << 4 | code[1])};
        changes[n++] = {0x1D, static_cast<std::uint8_t>(code[2] << 4 | code[3])};
        break;
    case Layout::Split1C:
        changes[n++] = {0x1C, static_cast<std::uint8_t>(code[0] << 4 | code[1])};
        // The fourth device has a byte of its own here; the low nibbles of 0x1B and 0x13 are
        // written as zero.
        changes[n++] = {0x1B, static_cast<std::uint8_t>(code[2] << 4)};
        changes[n++] = {0x13, static_cast<std::uint8_t>(code[3] << 4)};
        break;
    case Layout::None: return usage(c, Reason::Unsupported);
    }
    // Patch the copy before summing, or the checksum would cover the old boot order.
    for (unsigned i = 0; i < n; ++i)
        b[changes[i].index - kQueryFirst] = changes[i].value;
    std::uint32_t sum = checksumOf(b);

    for (unsigned i = 0; i < n; ++i)
        writeByte(c, changes[i].index, changes[i].value);
    // A sum of 0x0ABC stores 0x0A here and 0xBC in the next byte.
    writeByte(c, kSumHigh, static_cast<std::uint8_t>(sum >> 8));
    writeByte(c, kSumLow, static_cast<std::uint8_t>(sum));
    return kExitOk;
}

int cmosSetResult(const Ctx& c, int argc, char** argv) {
    if (argc < 1)
        return usage(c, Reason::NoSummary);
    // Starts as zeros and is written whole, so omitted fields read as 0 and no tail of a longer
    // earlier message survives.
    std::array<std::uint8_t, kResultSize> rec{};
    if (std::strlen(argv[0]) > 1)
        return usage(c, Reason::BadSummary);
    rec[kResultSummary] = static_cast<std::uint8_t>(argv[0][0]);

    if (argc >= 2) {
        std::optional<long> code = parseNumber(argv[1]);
        if (!inRange(code, 0xFF))
            return usage(c, Reason::BadCode);
        rec[kResultCode] = static_cast<std::uint8_t>(*code);
    }
    if (argc >= 3) {
        std::size_t len = std::strlen(argv[2]);
        // A 30-character message keeps its first 21, and the command still succeeds with a note on
        // the error stream.
        std::size_t kept = len < kResultMessageSize ? len : kResultMessageSize;
        std::memcpy(&rec[kResultMessage], argv[2], kept);
        if (len > kResultMessageSize)
            std::fprintf(c.err, kMsgTooLong, c.prog,
                         reinterpret_cast<const char*>(&rec[kResultMessage]));
    }

    PortsGuard ports(c);
    if (!ports.ok())
        return kExitNoPorts;
    for (unsigned i = 0; i < kResultSize; ++i)
        writeByte(c, kResultBase + i, rec[i]);
    return kExitOk;
}

bool isAsciiAlnum(std::uint8_t ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

bool isAsciiPrint(std::uint8_t ch) {
    return ch >= 0x20 && ch < 0x7F;
}

int cmosGetResult(const Ctx& c) {
    std::array<std::uint8_t, kResultSize> rec{};
    {
        // The inner scope closes the ports before anything is printed; rec holds a copy.
        PortsGuard ports(c);
        if (!ports.ok())
            return kExitNoPorts;
        for (unsigned i = 0; i < kResultSize; ++i)
            rec[i] = readByte(c, kResultBase + i);
    }
    std::uint8_t summary = rec[kResultSummary];
    std::fputs("Result information equals:\n", c.out);
    // A summary that is not a letter or digit prints as a blank; its hex value still shows.
    std::fprintf(c.out, "\tSummary:  '%c' (0x%02X)\n", isAsciiAlnum(summary) ? summary : ' ',
                 summary);
    std::fprintf(c.out, "\tCode:     %d\n", rec[kResultCode]);
    std::fputs("\tMessage:  (", c.out);
    // Ends at the first zero byte; the count bounds a record that has none.
    for (unsigned i = 0; i < kResultShown && rec[kResultMessage + i] != 0; ++i) {
        std::uint8_t ch = rec[kResultMessage + i];
        std::fputc(isAsciiPrint(ch) ? ch : ' ', c.out);
    }
    std::fputs(")\n", c.out);
    return kExitOk;
}

// ---- Command table --------------------------------------------------------------------

// A handler gets the arguments after the command word; --index= also gets its own text.
using Handler = int (*)(const Ctx&, const char* rest, int argc, char** argv);

struct Command {
    std::string_view word;
    bool prefix;  // word is a prefix ("--index=N")
    Handler run;
};

// Searched in order, first match wins. The lambdas capture nothing, which lets them convert to
// plain function pointers.
constexpr Command kCommands[] = {
    {"--index=", true,
     [](const Ctx& c, const char* rest, int argc, char** argv) {
         return cmosIndex(c, rest, argc, argv);
     }},
    {"--query", false,
     [](const Ctx& c, const char*, int, char**) {
         // The dump follows only a successful query, and each call opens and closes the ports for
         // itself.
         int rc = cmosQuery(c);
         if (rc != kExitOk)
             return rc;
         std::fputc('\n', c.out);
         return cmosDumpAll(c);
     }},
    {"--bootseq", false,
     [](const Ctx& c, const char*, int argc, char** argv) {
         return cmosSetBootSeq(c, argc, argv);
     }},
    {"--setresult", false,
     [](const Ctx& c, const char*, int argc, char** argv) { return cmosSetResult(c, argc, argv); }},
    {"--getresult", false, [](const Ctx& c, const char*, int, char**) { return cmosGetResult(c); }},
};

}  // namespace

int cmos_run(int argc, char** argv, CmosPorts& ports, std::FILE* out, std::FILE* err) {
    Ctx c{argc > 0 && argv[0] ? argv[0] : "access-calderine-CMOS", nullptr, ports, out, err};
    // Model and command are both required; argv[1] and argv[2] are not read before this.
    if (argc < 3)
        return usage(c, Reason::None);
    for (const Model& m : kModels)
        if (m.name == argv[1])
            c.model = &m;
    // An unknown model is reported ahead of an unknown command, whatever the command is.
    if (!c.model)
        return usage(c, Reason::HwType);

    std::string_view word = argv[2];
    for (const Command& cmd : kCommands) {
        // For KX2218 --index=0x10 --read, rest is 0x10 and the handler sees argc 1 with argv[0] as
        // --read. For a whole-word command rest is empty.
        if (cmd.prefix ? word.starts_with(cmd.word) : word == cmd.word)
            return cmd.run(c, argv[2] + (cmd.prefix ? cmd.word.size() : word.size()), argc - 3,
                           argv + 3);
    }
    return usage(c, Reason::Parameter);
}

}  // namespace cmos
