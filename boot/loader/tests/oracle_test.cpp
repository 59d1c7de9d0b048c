// Firmware tables of a real PC firmware (SeaBIOS under qemu), read by the loader's probes
// and, independently, by dmidecode and by a scan of the test's own.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bios/firmware.h"
#include "fixture.h"

namespace {

// A file that can't be opened gives an empty string rather than an error, so a test that depends
// on the contents has to check the size or what it parsed.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Returns the command's standard output with newlines and blanks cut from the end only. The exit
// status is dropped, and a failed popen looks like a command that printed nothing.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

const std::string kDir = LOADER_FIXTURE_DIR;

// Decodes the saved dump, not the tables of the machine running the tests. Error output is
// discarded, so a failing dmidecode shows up only as missing text.
std::string dmi(const std::string &args)
{
    return run("dmidecode --from-dump " + kDir + "/dmi.bin " + args + " 2>/dev/null");
}

// Each test gets a fresh machine built from sim.conf, with the ACPI and SMBIOS probes already run,
// so most bodies only compare the variables those probes set.
class Oracle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ldrtest::fresh_machine(slurp(kDir + "/sim.conf"));
        ldr::acpi_probe();
        ldr::smbios_probe();
    }
    // The null check comes before the conversion to std::string, which must not be given a null
    // pointer. The marker also keeps a missing variable distinct from an empty one.
    static std::string var(const char *name)
    {
        const char *v = ldr::var_get(name);
        return v ? v : "(unset)";
    }
};

TEST_F(Oracle, SmbiosStringsMatchDmidecode)
{
    const struct {
        const char *keyword, *var;
    } rows[] = {
        {"bios-vendor", "smbios.bios.vendor"},
        {"bios-version", "smbios.bios.version"},
        {"bios-release-date", "smbios.bios.reldate"},
        {"system-manufacturer", "smbios.system.maker"},
        {"system-product-name", "smbios.system.product"},
        {"system-version", "smbios.system.version"},
        {"system-serial-number", "smbios.system.serial"},
        {"baseboard-manufacturer", "smbios.planar.maker"},
        {"baseboard-product-name", "smbios.planar.product"},
        {"baseboard-version", "smbios.planar.version"},
        {"baseboard-serial-number", "smbios.planar.serial"},
        {"chassis-manufacturer", "smbios.chassis.maker"},
        {"chassis-version", "smbios.chassis.version"},
        {"chassis-serial-number", "smbios.chassis.serial"},
        {"chassis-asset-tag", "smbios.chassis.tag"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(var(r.var), dmi(std::string("-s ") + r.keyword)) << r.keyword;
    // Compared apart from the table because the variable is expected in lower case, whatever case
    // dmidecode prints.
    std::string uuid = dmi("-s system-uuid");
    for (char &c : uuid)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(var("smbios.system.uuid"), uuid);
}

TEST_F(Oracle, SmbiosTotalsVersionAndSockets)
{
    // Memory devices: "Size: 256 MB" lines.
    unsigned long long kib = 0;
    std::istringstream t17(dmi("-t 17"));
    for (std::string line; std::getline(t17, line);) {
        unsigned long long n;
        char unit[8];
        // Both a number and a unit must convert, so a size line without a number adds nothing. The
        // sum is in KiB: 256 MB adds 256 * 1024 = 262144.
        if (std::sscanf(line.c_str(), " Size: %llu %7s", &n, unit) == 2)
            kib += n * (std::strcmp(unit, "GB") == 0 ? 1048576 : std::strcmp(unit, "MB") == 0 ? 1024 : 1);
    }
    ASSERT_GT(kib, 0u);
    EXPECT_EQ(var("smbios.memory.enabled"), std::to_string(kib));

    int enabled = 0, populated = 0;
    std::istringstream t4(dmi("-t 4"));
    for (std::string line; std::getline(t4, line);) {
        if (line.find("Status: Populated") != std::string::npos)
            ++populated;
        // An enabled socket's line matches the test above too, so it counts in both totals.
        if (line.find("Status: Populated, Enabled") != std::string::npos)
            ++enabled;
    }
    // A count of zero is expected as an absent variable, not as "0".
    EXPECT_EQ(var("smbios.socket.enabled"), enabled ? std::to_string(enabled) : "(unset)");
    EXPECT_EQ(var("smbios.socket.populated"), populated ? std::to_string(populated) : "(unset)");

    std::string header = dmi("");
    char want[64];
    // An unset version would put "(unset)" in the wanted text, which the header lacks, so that
    // case fails too.
    std::snprintf(want, sizeof want, "SMBIOS %s present.", var("smbios.version").c_str());
    EXPECT_NE(header.find(want), std::string::npos) << header.substr(0, 200);
}

TEST_F(Oracle, AcpiRootPointerMatchesOwnScan)
{
    std::string low = slurp(kDir + "/low.bin");
    // The image has to cover exactly the first 1 MiB, because offsets in it are used below as
    // physical addresses.
    ASSERT_EQ(low.size(), 0x100000u);
    size_t found = 0;
    // The signature lies on a 16-byte boundary. The scan starts above 0, so found == 0 can mean
    // "nothing yet", and the first valid structure ends it.
    for (size_t at = 0xE0000; at + 20 <= low.size() && !found; at += 16) {
        if (low.compare(at, 8, "RSD PTR ") != 0)
            continue;
        unsigned s = 0;
        for (int i = 0; i < 20; ++i)
            s += static_cast<unsigned char>(low[at + i]);
        // The 20 bytes must sum to 0 modulo 256; a signature with a bad sum is passed over.
        if ((s & 0xFF) == 0)
            found = at;
    }
    ASSERT_NE(found, 0u);
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%zx", found);
    EXPECT_EQ(var("hint.acpi.0.rsdp"), buf);
    // A revision byte of 0, which ACPI 1.0 uses, is expected as 1. The literal check that follows
    // also pins the value for this fixture.
    int rev = static_cast<unsigned char>(low[found + 15]);
    EXPECT_EQ(var("hint.acpi.0.revision"), std::to_string(rev ? rev : 1));
    EXPECT_EQ(var("hint.acpi.0.revision"), "1");
    EXPECT_EQ(var("hint.acpi.0.oem"), low.substr(found + 9, 6));  // trailing blank kept
    uint32_t rsdt;
    std::memcpy(&rsdt, low.data() + found + 16, 4);
    std::snprintf(buf, sizeof buf, "0x%08x", rsdt);
    EXPECT_EQ(var("hint.acpi.0.rsdt"), buf);
}

TEST_F(Oracle, SmapMatchesTheFirmwareLog)
{
    // SetUp doesn't probe the memory map, so the global is emptied and filled here before the
    // command prints it.
    ldr::smap = ldr::smap_copy{0, nullptr, nullptr};
    ldr::smap_probe();
    bsim::clear_transcripts();
    ASSERT_EQ(ldr::command_smap(1, nullptr), 0);
    std::vector<std::string> got = ldrtest::split_lines(ldrtest::screen());
    std::vector<std::string> want;
    std::istringstream log(slurp(kDir + "/bios.log"));
    for (std::string line; std::getline(log, line);) {
        unsigned long long start, end;
        unsigned type;
        int idx;
        // The log gives an exclusive end while the command prints a length: 0 - 9fc00 = 1 becomes
        // type=01, base 0, len 9fc00. Lines of another shape are skipped.
        if (std::sscanf(line.c_str(), " %d: %llx - %llx = %u", &idx, &start, &end, &type) == 4) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "SMAP type=%02x base=%016llx len=%016llx attr=01", type, start,
                          end - start);
            want.push_back(buf);
        }
    }
    // Without this, a missing log and an empty listing would compare equal.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

}  // namespace
