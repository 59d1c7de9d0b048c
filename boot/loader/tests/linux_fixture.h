// Support for the loaded-file, Linux and boot tests: synthetic kernels, initrds and image
// packages on a testfs disk, and a machine with the loader's hooks in place.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bios/biosmem.h"
#include "common/devopen.h"
#include "common/module.h"
#include "do_dloader/linux.h"
#include "fixture.h"
#include "testfs.h"

namespace ldrtest {

using file_list = std::vector<std::pair<std::string, std::string>>;

inline std::string bytes_pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// A file with a bzImage header: setup_sects, the 0xAA55 signature, "HdrS" and loadflags.
inline std::string bzimage(size_t size, unsigned setup_sects = 4, uint8_t loadflags = 1,
                           bool signature = true)
{
    std::string k = bytes_pattern(size, 7);
    k[0] = '\xEB';
    k[0x1F1] = static_cast<char>(setup_sects);
    k[0x1FE] = signature ? '\x55' : '\0';
    k[0x1FF] = '\xAA';
    memcpy(&k[0x202], "HdrS", 4);
    k[0x211] = static_cast<char>(loadflags);
    return k;
}

inline std::string gzip_initrd(size_t size)
{
    return std::string("\x1F\x8B\x08", 3) + bytes_pattern(size - 3, 11);
}

inline std::string read_host_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_host_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A scratch directory, removed with its files at the end of the test.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        char tmpl[] = "/tmp/ldr-linux-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~scratch_dir() { (void)!std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// mkpkg's output for the kernel and initrd given; empty when it refuses.
inline std::string make_pkg(const scratch_dir &d, const std::string &kernel, const std::string &initrd,
                            const std::string &opts = "-l 2")
{
    write_host_file(d / "k", kernel);
    write_host_file(d / "i", initrd);
    std::string cmd = std::string(MKPKG_PATH) + " " + opts + " -o '" + d / "p" + "' '" + d / "k" + "' '" +
                      d / "i" + "' 2>/dev/null";
    unlink((d / "p").c_str());
    if (std::system(cmd.c_str()) != 0)
        return "";
    return read_host_file(d / "p");
}

// A 256 MiB machine whose disk0: holds a testfs with the files (names without the
// leading '/'), currdev disk0: and the loader's hooks.
inline void linux_machine(const scratch_dir &d, const file_list &files)
{
    std::string image = testfs_image(files);
    image.resize((image.size() + (1 << 20)) / (1 << 20) * (1 << 20), '\0');
    write_host_file(d / "disk.img", image);
    fresh_machine("disk 0x80 path=" + d / "disk.img" + "\n");
    ASSERT_TRUE(reset_disks());
    ldr::bios_mem.load_ceiling = 0xFCE0000;
    ldr::archsw.autoload_hook = ldr::autoload_hook;
    ldr::archsw.get_dev = ldr::get_dev;
    ldr::archsw.loader_copyin = ldr::loader_copyin;
    ldr::archsw.loader_copyout = ldr::loader_copyout;
    ldr::archsw.loader_readin = ldr::loader_readin;
    ASSERT_EQ(ldr::var_set("currdev", "disk0:", 1), 0);
    tfs = {};
}

// Runs one command line through the dispatcher: its result, and the error text in *err.
inline int run_line(const std::string &line, std::string *err = nullptr)
{
    int argc;
    char **argv;
    if (ldr::line_split(&argc, &argv, line.c_str()) != 0)
        return -1;
    int r = ldr::command_dispatch(argc, argv);
    if (err)
        *err = ldr::cmd_error_text;
    return r;
}

inline std::string phys_bytes(uint32_t phys, size_t len)
{
    return std::string(static_cast<const char *>(ldr::ptr_of(phys)), len);
}

}  // namespace ldrtest
