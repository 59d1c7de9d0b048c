// mkpkg: writes an image package (a kernel and an initrd with their MD5 digests,
// scrambled from level 2 on) that the boot loader loads in one step.
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pkg_keystream.h"

namespace {

constexpr size_t HEADER_SIZE = 1024;
constexpr uint64_t KERNEL_MAX = 0x4000000;  // the kernel part must end below the initrd
// The bitmask in scramble() reaches every table entry only when this size is a power of two.
constexpr size_t TABLE_SIZE = sizeof ldr::pkg_keystream;

// Returns 2, the exit status for command-line mistakes, so main() can return it directly; file and
// digest failures exit with 1.
int usage()
{
    fprintf(stderr, "usage: mkpkg [-l LEVEL] [--keystream FILE] -o OUT KERNEL INITRD\n");
    return 2;
}

bool read_file(const char *path, std::vector<unsigned char> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "mkpkg: %s: %s\n", path, strerror(errno));
        return false;
    }
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    // fread() returns 0 both at the end of the file and on an error, so the stream is asked before
    // it is closed. An empty file counts as success here; main() turns it down later.
    bool ok = !ferror(f);
    fclose(f);
    if (!ok)
        fprintf(stderr, "mkpkg: %s: read error\n", path);
    return ok;
}

// Stores v with its low byte first whatever the host's byte order: 0x400 becomes 00 04 00 00.
void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool md5(const std::vector<unsigned char> &data, unsigned char out[16])
{
    unsigned int len = 0;
    return EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

// XORs in place, so a second pass with the same table and offset restores the bytes. The index
// gains one extra step per 32 KiB: offset 32767 uses index 32767, but 32768 uses 32769, each then
// masked to the table size.
void scramble(const unsigned char *table, uint64_t offset, unsigned char *buf, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        uint64_t o = offset + i;
        buf[i] ^= table[(o + (o >> 15)) & (TABLE_SIZE - 1)];
    }
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned long level = 0;
    const char *out = nullptr, *keyfile = nullptr;
    std::vector<const char *> inputs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Checked once for the three options that take a value, so the branches below can use
        // argv[++i] without a bounds test.
        if ((a == "-l" || a == "-o" || a == "--keystream") && i + 1 >= argc)
            return usage();
        if (a == "-l") {
            char *end;
            const char *v = argv[++i];
            level = strtoul(v, &end, 0);
            // Base 0 accepts decimal, octal and 0x forms. An empty value or trailing characters
            // are refused, and the level must fit its 32-bit header field.
            if (end == v || *end || level > 0xFFFFFFFFul) {
                fprintf(stderr, "mkpkg: bad level '%s'\n", v);
                return 2;
            }
        } else if (a == "-o") {
            out = argv[++i];
        } else if (a == "--keystream") {
            keyfile = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return usage();
        } else {
            inputs.push_back(argv[i]);
        }
    }
    if (!out || inputs.size() != 2)
        return usage();

    std::vector<unsigned char> table(ldr::pkg_keystream, ldr::pkg_keystream + TABLE_SIZE);
    if (keyfile) {
        std::vector<unsigned char> k;
        if (!read_file(keyfile, &k))
            return 1;
        // scramble() masks its index with TABLE_SIZE - 1, so a shorter table would be read past
        // its end.
        if (k.size() != TABLE_SIZE) {
            fprintf(stderr, "mkpkg: %s: a keystream holds exactly %zu bytes\n", keyfile, TABLE_SIZE);
            return 1;
        }
        table = k;
    }
    std::vector<unsigned char> kernel, initrd;
    if (!read_file(inputs[0], &kernel) || !read_file(inputs[1], &initrd))
        return 1;
    if (kernel.empty() || kernel.size() > KERNEL_MAX) {
        fprintf(stderr, "mkpkg: %s: the kernel must hold 1 to 0x%llx bytes\n", inputs[0],
                static_cast<unsigned long long>(KERNEL_MAX));
        return 1;
    }
    if (initrd.empty() || initrd.size() > 0xFFFFFFFFu) {
        fprintf(stderr, "mkpkg: %s: the initrd is empty or too large\n", inputs[1]);
        return 1;
    }

    std::vector<unsigned char> pkg(HEADER_SIZE, 0);
    // Six bytes include the terminating NUL. The header bytes that are not set below stay 0.
    memcpy(pkg.data(), "g1d1x", 6);
    put32(&pkg[16], static_cast<uint32_t>(level));
    put32(&pkg[20], static_cast<uint32_t>(kernel.size()));
    put32(&pkg[24], static_cast<uint32_t>(initrd.size()));
    // The digests cover the plain contents, so they must be taken before the scrambling below.
    if (!md5(kernel, &pkg[32]) || !md5(initrd, &pkg[48])) {
        fprintf(stderr, "mkpkg: MD5 failed\n");
        return 1;
    }
    // Rounds the kernel up to whole 1024-byte blocks and adds one for the header: 1 or 1024 bytes
    // give 2048, 1025 bytes give 3072.
    uint64_t initrd_at = 1024 * ((kernel.size() + 1023) / 1024 + 1);
    pkg.insert(pkg.end(), kernel.begin(), kernel.end());
    pkg.resize(initrd_at, 0);
    pkg.insert(pkg.end(), initrd.begin(), initrd.end());
    if (level > 1) {
        // Both calls pass the part's offset in the package, which selects the table position. The
        // header and the padding after the kernel stay unscrambled.
        scramble(table.data(), HEADER_SIZE, &pkg[HEADER_SIZE], kernel.size());
        scramble(table.data(), initrd_at, &pkg[initrd_at], initrd.size());
    }

    std::string tmp = std::string(out) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    bool ok = f && fwrite(pkg.data(), 1, pkg.size(), f) == pkg.size();
    // fclose() comes before the old ok so that it runs even after a short write; its own failure
    // counts because buffered data may be flushed only then.
    ok = f && fclose(f) == 0 && ok;
    // The temporary file sits beside the target, so the rename stays in one directory and a failed
    // write leaves an existing package untouched.
    if (!ok || rename(tmp.c_str(), out) != 0) {
        fprintf(stderr, "mkpkg: cannot write %s\n", out);
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}
