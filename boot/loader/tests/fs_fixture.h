// Support for the file-system tests: images and oracle outputs made by fixtures/make-fs,
// read back through the file layer.
#pragma once

#include <fstream>
#include <map>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "disk_fixture.h"

namespace ldrtest {

inline std::string fsimg(const std::string &name) { return std::string(LOADER_FS_DIR) + "/" + name; }

struct manifest_line {
    char kind;  // 'f' file, 'd' directory, 'e' expected error
    std::string path;
    long long value;  // size or error
};

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<manifest_line> manifest(const std::string &image)
{
    std::vector<manifest_line> out;
    std::istringstream in(slurp(fsimg(image + ".d/manifest")));
    std::string line;
    while (std::getline(in, line)) {
        auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        manifest_line m{line[0],
                        line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1), 0};
        if (t2 != std::string::npos)
            m.value = std::stoll(line.substr(t2 + 1));
        out.push_back(m);
    }
    return out;
}

inline std::string oracle_file(const std::string &image, const std::string &path)
{
    return slurp(fsimg(image + ".d/files" + path));
}

inline std::vector<std::string> oracle_listing(const std::string &image, const std::string &dir)
{
    std::string key = dir == "/" ? "%" : dir;
    for (auto &c : key)
        if (c == '/')
            c = '%';
    return split_lines(slurp(fsimg(image + ".d/ls/" + key)));
}

// Reads the whole file in pieces of the given sizes (cycled); "" with a failure noted
// when a read fails.
inline std::string read_pieces(int fd, std::vector<size_t> pieces)
{
    std::string out;
    std::vector<char> buf(1 << 20);
    for (size_t i = 0;; ++i) {
        size_t n = pieces[i % pieces.size()];
        if (buf.size() < n)
            buf.resize(n);
        ldr::ssize got = ldr::read(fd, buf.data(), n);
        if (got < 0) {
            ADD_FAILURE() << "read failed, error " << ldr::err_no;
            return out;
        }
        if (got == 0)
            return out;
        out.append(buf.data(), static_cast<size_t>(got));
    }
}

// The names readdir gives for DIR (a device path), without "." and "..".
inline std::vector<std::string> listing(const std::string &dir, bool keep_dots = false)
{
    std::vector<std::string> names;
    int fd = ldr::open(dir.c_str(), 0);
    if (fd < 0) {
        ADD_FAILURE() << "open " << dir << ": error " << ldr::err_no;
        return names;
    }
    while (ldr::dir_entry *d = ldr::readdir(fd)) {
        std::string n = d->name;
        if (keep_dots || (n != "." && n != ".."))
            names.push_back(n);
    }
    EXPECT_EQ(ldr::err_no, 2) << dir;
    ldr::close(fd);
    return names;
}

// Every file of the manifest read three ways and compared with the oracle's copy, and
// every listing compared with the oracle's. `dev` is the device prefix ("disk0:").
inline void check_against_oracles(const std::string &image, const std::string &dev)
{
    SCOPED_TRACE(image);
    int live = ldr::heap_counters.live;
    for (const auto &m : manifest(image)) {
        SCOPED_TRACE(m.path);
        std::string path = dev + m.path;
        if (m.kind == 'f') {
            std::string want = oracle_file(image, m.path);
            ASSERT_EQ(static_cast<long long>(want.size()), m.value);
            std::vector<std::vector<size_t>> ways = {{4096}, {511, 513}};
            if (want.size() <= 65536)
                ways.push_back({1});
            for (const auto &way : ways) {
                int fd = ldr::open(path.c_str(), 0);
                ASSERT_GE(fd, 0) << "error " << ldr::err_no;
                EXPECT_TRUE(read_pieces(fd, way) == want) << "pieces of " << way[0];
                ldr::close(fd);
            }
        } else if (m.kind == 'd') {
            EXPECT_EQ(listing(path), oracle_listing(image, m.path));
        } else {
            int fd = ldr::open(path.c_str(), 0);
            if (fd >= 0) {
                // Errors the open does not see show on the first read.
                char b[4096];
                EXPECT_EQ(ldr::read(fd, b, sizeof b), -1);
                ldr::close(fd);
            }
            EXPECT_EQ(ldr::err_no, m.value);
        }
        EXPECT_EQ(ldr::heap_counters.live, live);
    }
}

// A machine with IMAGE (made by make-fs) as BIOS unit `unit`.
inline void fs_machine(const std::string &image, int unit = 0x80)
{
    char u[8];
    snprintf(u, sizeof u, "0x%x", unit);
    disk_machine(std::string("disk ") + u + " path=" + fsimg(image + ".img") + "\n");
}

inline std::string read_whole(const char *path)
{
    int fd = ldr::open(path, 0);
    if (fd < 0)
        return "open error " + std::to_string(ldr::err_no);
    std::string s = read_pieces(fd, {4096});
    ldr::close(fd);
    return s;
}

// Counts the disk's strategy calls (under the block cache's caller) while it lives.
struct call_counter {
    static inline int single, multi;
    static inline long sectors;
    static inline std::vector<int64_t> blocks;
    static inline ldr::strategy_fn real;
    static int count(void *d, int rw, int64_t blk, size_t size, void *buf, size_t *got)
    {
        (size > 512 ? multi : single)++;
        sectors += static_cast<long>(size / 512);
        blocks.push_back(blk);
        return real(d, rw, blk, size, buf, got);
    }
    explicit call_counter(ldr::dev_switch *sw = &ldr::bios_disk) : sw_(sw)
    {
        single = multi = 0;
        sectors = 0;
        blocks.clear();
        real = sw->strategy;
        sw->strategy = count;
    }
    ~call_counter() { sw_->strategy = real; }
    call_counter(const call_counter &) = delete;
    call_counter &operator=(const call_counter &) = delete;

private:
    ldr::dev_switch *sw_;
};

// Spinner characters (each followed by a backspace) in a transcript.
inline int spinner_turns(const std::string &s)
{
    int n = 0;
    for (size_t i = 0; i + 1 < s.size(); ++i)
        if (strchr("|/-\\", s[i]) && s[i + 1] == '\b')
            ++n;
    return n;
}

// Opens PATH with the n-th allocation failing, for n = 0, 1, ... until it opens; each
// failure gives 12 and leaks nothing. Then reads READ (may be PATH) whole likewise.
inline void expect_allocation_failures(const char *path, const char *read_path)
{
    int live = ldr::heap_counters.live;
    for (const char *p : {path, read_path}) {
        bool done = false;
        for (int n = 0; n < 64 && !done; ++n) {
            SCOPED_TRACE(std::string(p) + " failing allocation " + std::to_string(n));
            ldr::mem_fail_after = n;
            int fd = ldr::open(p, 0);
            bool ok = fd >= 0;
            if (ok && p == read_path) {
                char b[8192];
                ldr::ssize r;
                while ((r = ldr::read(fd, b, sizeof b)) > 0) {
                }
                ok = r == 0;
            }
            ldr::mem_fail_after = -1;
            if (ok)
                done = true;
            else
                EXPECT_EQ(ldr::err_no, 12);
            if (fd >= 0)
                ldr::close(fd);
            EXPECT_EQ(ldr::heap_counters.live, live);
        }
        EXPECT_TRUE(done) << p;
    }
}

// debugfs's "ls -p" of DIR, as taken when the image was made: name, mode, size.
inline std::vector<std::tuple<std::string, int, long long>> debugfs_entries(const std::string &image,
                                                                            const std::string &dir)
{
    std::string key = dir == "/" ? "%" : dir;
    for (auto &c : key)
        if (c == '/')
            c = '%';
    std::vector<std::tuple<std::string, int, long long>> out;
    for (const std::string &line : split_lines(slurp(fsimg(image + ".d/ls/" + key + ".p")))) {
        // /inode/mode/uid/gid/name/size/
        if (line.size() < 2)
            continue;
        std::vector<std::string> f;
        std::string cur;
        for (char c : line.substr(1)) {
            if (c == '/') {
                f.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        if (f.size() >= 6 && f[0] != "0")
            out.emplace_back(f[4], std::stoi(f[1], nullptr, 8), f[5].empty() ? 0 : std::stoll(f[5]));
    }
    return out;
}

}  // namespace ldrtest
