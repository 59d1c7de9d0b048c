// Loaded files and the module search: the search order along `module_path`, paths,
// linker.hints, raw loads, `unload` and `lsmod`.
#include "linux_fixture.h"

namespace {

using namespace ldrtest;

// Checks how a name given to the load command becomes a file, and how loaded files are recorded,
// listed and forgotten. The tests put small files on a testfs disk, run command lines and compare
// the paths that were opened, the list of loaded files, the error text or the screen. Helpers
// build linker.hints data byte by byte, both for whole searches and for direct calls of the record
// walker. The fixture gives each test a scratch directory and a bzImage of its own.
class Modules : public ::testing::Test {
protected:
    scratch_dir dir;
    std::string kernel = bzimage(8192);
    void machine(file_list files) { linux_machine(dir, files); }
    // Leaves out the attempts to open linker.hints, which the search makes besides the module
    // names, and keeps the order of the rest.
    std::vector<std::string> opens_without_hints() const
    {
        std::vector<std::string> out;
        for (const auto &p : tfs.open_paths)
            if (p.find("linker.hints") == std::string::npos)
                out.push_back(p);
        return out;
    }
};

// A linker.hints file: version 1, then the records given.
std::string hints_file(const std::vector<std::string> &records)
{
    // The length is given because the text contains zero bytes and would otherwise end after the
    // first byte. The four bytes put the first record at offset 4, the default of mdt_record().
    std::string s("\1\0\0\0", 4);
    for (const auto &r : records)
        s += r;
    return s;
}

// Copies the integer as the host stores it, so the result is little-endian just on a little-endian
// host such as x86.
std::string u32le(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// A type-3 record for `name` naming `file`, with the name's padding counted from the
// start of the file (the record starts at file offset `at`).
std::string mdt_record(const std::string &name, const std::string &file, size_t at = 4)
{
    // The data starts 8 bytes into the record, after the length and the type. For "kernel" at
    // offset 4, the length byte and the name end at 4 + 8 + 7 = 19, so one zero is added to reach
    // 20. The stored length counts the type word and the data but not itself, hence the 4 added at
    // the end.
    std::string data;
    data += static_cast<char>(name.size());
    data += name;
    while ((at + 8 + data.size()) % 4)
        data += '\0';
    data += u32le(1);
    data += static_cast<char>(file.size());
    data += file;
    return u32le(static_cast<uint32_t>(data.size() + 4)) + u32le(3) + data;
}

TEST_F(Modules, ModuleNameSearchesEachDirectoryWithEachExtension)
{
    machine({{"boot/modules/kernel", kernel}});
    std::string err;
    ASSERT_EQ(run_line("load kernel", &err), 0) << err;
    // In each directory the name is tried with .ko, then bare, then with .debug, before the search
    // moves on. It stops at the first file that loads.
    std::vector<std::string> want = {"boot/kernel/kernel.ko", "boot/kernel/kernel",
                                     "boot/kernel/kernel.debug", "boot/modules/kernel.ko",
                                     "boot/modules/kernel"};
    auto got = opens_without_hints();
    ASSERT_GE(got.size(), want.size());
    // Just the first five opens are compared, because loading the file that was found may open it
    // again.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5), want);
    bsim::clear_transcripts();
    ASSERT_EQ(run_line("lsmod"), 0);
    EXPECT_EQ(screen(), " 0x2000000: /boot/modules/kernel (Linux bzImage, 0x2000)\n");
}

TEST_F(Modules, APathIsNotSearched)
{
    machine({{"boot/kernel/kernel", kernel}});
    std::string err;
    EXPECT_EQ(run_line("load /boot/kernel", &err), 1);
    EXPECT_EQ(err, "can't find '/boot/kernel'");
    // /boot/kernel is a directory here and holds a file named kernel, but a name with a slash gets
    // one open as given, with no extensions and no hints.
    EXPECT_EQ(tfs.open_paths, std::vector<std::string>{"boot/kernel"});
    EXPECT_EQ(ldr::loaded_files, nullptr);
}

TEST_F(Modules, LoadingAPathTwiceKeepsOneRecord)
{
    machine({{"boot/vmlinuz", kernel}});
    ASSERT_EQ(run_line("load /boot/vmlinuz"), 0);
    ASSERT_EQ(run_line("load /boot/vmlinuz"), 0);
    ASSERT_NE(ldr::loaded_files, nullptr);
    EXPECT_EQ(ldr::loaded_files->next, nullptr);
}

TEST_F(Modules, HintsDecideTheirDirectory)
{
    // /boot/kernel's hints name a file that is not there: that directory gives nothing,
    // even though kernel.ko is present, and the search goes on in /boot/modules.
    std::string hints = hints_file({u32le(8) + u32le(7) + u32le(0), mdt_record("kernel", "gone.ko", 16)});
    machine({{"boot/kernel/linker.hints", hints},
             {"boot/kernel/kernel.ko", kernel},
             {"boot/modules/kernel", kernel},
             {"boot/x/linker.hints", hints_file({mdt_record("kernel", "real")})},
             {"boot/x/real", kernel}});
    ASSERT_EQ(run_line("load kernel"), 0);
    EXPECT_STREQ(ldr::loaded_files->name, "/boot/modules/kernel");
    ASSERT_EQ(run_line("unload"), 0);
    // With /boot/x as the whole path, the hints lead to a file whose name has nothing in common
    // with the module's, so it can be found through them alone.
    ASSERT_EQ(ldr::var_set("module_path", "/boot/x", 1), 0);
    ASSERT_EQ(run_line("load kernel"), 0);
    EXPECT_STREQ(ldr::loaded_files->name, "/boot/x/real");
}

TEST_F(Modules, ModulePathElementsLoseTrailingSlashes)
{
    machine({});
    auto dirs = [] {
        ldr::module_dirs_refresh();
        std::vector<std::string> out;
        for (auto *d = ldr::module_dirs; d; d = d->next)
            out.emplace_back(d->path);
        return out;
    };
    ASSERT_EQ(ldr::var_set("module_path", "/a//;/b", 1), 0);
    EXPECT_EQ(dirs(), (std::vector<std::string>{"/a", "/b"}));
    // A lone slash has to survive the trimming, or the root directory would turn into an empty
    // path.
    ASSERT_EQ(ldr::var_set("module_path", "/", 1), 0);
    EXPECT_EQ(dirs(), std::vector<std::string>{"/"});
    ldr::var_unset("module_path");
    EXPECT_EQ(dirs(), (std::vector<std::string>{"/boot/kernel", "/boot/modules"}));
}

TEST_F(Modules, RawLoadsFollowTheKernelAndUnloadForgetsEverything)
{
    std::string x = bytes_pattern(5000, 3);
    machine({{"boot/vmlinuz", kernel}, {"x", x}});
    std::string err;
    EXPECT_EQ(run_line("load -t rootfs /x", &err), 1);
    EXPECT_EQ(err, "can't load file before kernel");
    ASSERT_EQ(run_line("load /boot/vmlinuz -v"), 0);
    ASSERT_EQ(run_line("load -t rootfs /x", &err), 0) << err;
    EXPECT_EQ(phys_bytes(0x2000000 + 8192, x.size()), x);
    // The next address is the plain end of the raw file, 0x2000000 + 8192 + 5000, without
    // rounding.
    EXPECT_EQ(ldr::next_load_addr, 0x2000000u + 8192 + 5000);
    bsim::clear_transcripts();
    ASSERT_EQ(run_line("lsmod"), 0);
    EXPECT_EQ(screen(), " 0x2000000: /boot/vmlinuz (Linux bzImage, 0x2000)\n    args: -v\n"
                        " 0x2002000: /x (rootfs, 0x1388)\n");
    // Loading a bzImage does not set kernelname, so it is set by hand to show that unload clears
    // it.
    ASSERT_EQ(ldr::var_set("kernelname", "k", 1), 0);
    ASSERT_EQ(run_line("unload"), 0);
    EXPECT_EQ(ldr::var_get("kernelname"), nullptr);
    bsim::clear_transcripts();
    ASSERT_EQ(run_line("lsmod"), 0);
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(run_line("load -t rootfs /x", &err), 1);
    EXPECT_EQ(err, "can't load file before kernel");
}

TEST_F(Modules, LoadArguments)
{
    machine({{"boot/vmlinuz", kernel}});
    struct {
        const char *line;
        int result;
        const char *err;
    } cases[] = {
        {"load", 1, "no filename specified"},
        {"load -t rootfs", 1, "invalid load type"},
        {"load -t rootfs /a /b", 1, "invalid load type"},
        {"load -q /boot/vmlinuz", 0, "no error message"},
        {"load /nothing", 1, "can't find '/nothing'"},
        {"load nothing", 1, "can't find 'nothing'"},
        {"load disk0:/boot/vmlinuz", 0, "no error message"},
    };
    // The rows run on one machine, and the error text of a failed load must not leak into a later
    // one that succeeds.
    for (const auto &c : cases) {
        std::string err;
        EXPECT_EQ(run_line(c.line, &err), c.result) << c.line;
        EXPECT_EQ(err, c.err) << c.line;
    }
    // A colon or a slash makes a name a path, even when disk9 is no device of this machine. Such
    // names skip the directory search.
    EXPECT_EQ(ldr::name_has_path("disk9:x"), 1);
    EXPECT_EQ(ldr::name_has_path("/x:y"), 1);
    EXPECT_EQ(ldr::name_has_path("kernel"), 0);
}

// Each buffer is exactly the data's size, so a read past it is an ASan report.
bool find_in(const std::string &data, const char *name, std::string *file)
{
    std::vector<uint8_t> buf(data.begin(), data.end());
    const uint8_t *f;
    uint32_t n;
    if (!ldr::hints_find(buf.data(), static_cast<uint32_t>(buf.size()), name, &f, &n))
        return false;
    *file = std::string(reinterpret_cast<const char *>(f), n);
    return true;
}

TEST(Hints, MalformedRecordsEndTheWalkOrAreSkipped)
{
    // The buffers here begin with the first record, without the version word, while the padding
    // still counts from file offset 4. A record behind a 12-byte one is therefore built for offset
    // 16.
    std::string good = mdt_record("m", "m.ko", 4);
    std::string file;
    EXPECT_TRUE(find_in(good, "m", &file));
    EXPECT_EQ(file, "m.ko");
    // The whole name has to match; a stored name that is just the start of the one sought does not
    // count.
    EXPECT_FALSE(find_in(good, "mm", &file));
    // Another type first, then the record.
    EXPECT_TRUE(find_in(u32le(8) + u32le(9) + u32le(0) + mdt_record("m", "z", 16), "m", &file));
    EXPECT_EQ(file, "z");
    // In the first two rows a good record follows, and it must not be reached. A length of
    // 0xFFFFFFFC plus the 4 bytes of the length field is 0 in 32 bits, so a walk that trusted it
    // would stay on the same record forever. In the row with 0x7F, the record ends just before
    // that byte, so the file name's length already lies outside it.
    struct {
        const char *what;
        std::string data;
    } bad[] = {
        {"length below 4", u32le(2) + u32le(3) + good},
        {"step of zero on 32 bits", u32le(0xFFFFFFFC) + u32le(3) + good},
        {"length past the data", u32le(64) + u32le(3) + "\1m\0\0"},
        {"name past the record", u32le(8) + u32le(3) + std::string("\xFFm\0\0", 4)},
        {"file name past the record", u32le(12) + u32le(3) + std::string("\1m\0\0\1\0\0\0", 8) + "\x7F"},
        {"truncated header", std::string("\x10\0\0", 3)},
        {"empty type-3 record", u32le(4) + u32le(3)},
    };
    for (const auto &b : bad)
        EXPECT_FALSE(find_in(b.data, "m", &file)) << b.what;
    // A skipped type-3 record does not end the walk.
    EXPECT_TRUE(
        find_in(u32le(8) + u32le(3) + std::string("\xFFm\0\0", 4) + mdt_record("m", "ok", 16), "m", &file));
    EXPECT_EQ(file, "ok");
}

}  // namespace
