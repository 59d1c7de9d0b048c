// Test file systems: testfs (reads through the device), nofs (never recognises the
// device) and badfs (fails with an I/O error when switched on).
#include <cstring>
#include <vector>

#include "testfs.h"

#include <algorithm>

#include "fs/file.h"

namespace ldrtest {

testfs_counters tfs;

namespace {

// State of one open file, kept in the slot's fsdata from t_open to t_close, which frees it. sector
// is the first device sector, while size and pos are in bytes.
struct tfile {
    uint32_t sector, size;
    int64_t pos;
    int dir_next;
};

int dev_read(ldr::file_slot *f, int64_t sector, void *buf, size_t bytes)
{
    size_t got = 0;
    return f->dev->strategy(f->devdata, ldr::F_READ, sector, bytes, buf, &got);
}

int t_open(const char *path, ldr::file_slot *f)
{
    uint8_t sec[512];
    if (int err = dev_read(f, 0, sec, 512))
        return err;
    // E_INVAL means the device holds no testfs, the answer nofs gives for every device. A testfs
    // without the wanted file returns E_NOENT instead.
    if (memcmp(sec, "TESTFS\0\0", 8) != 0)
        return ldr::E_INVAL;
    while (*path == '/')
        ++path;
    // Recorded only once the magic has matched, without the leading slashes, and whether or not
    // the file is found.
    tfs.open_paths.emplace_back(path);
    uint32_t n;
    memcpy(&n, sec + 8, 4);
    // The directory must fit in sector 0 whatever the count says: 12 entries end at byte 492, and
    // a 13th would pass 512.
    for (uint32_t i = 0; i < n && 12 + (i + 1) * 40 <= 512; ++i) {
        const uint8_t *e = sec + 12 + i * 40;
        // An empty path takes the first entry. Comparing at most 32 bytes also suits a name that
        // fills its field and has no terminator.
        if (*path && strncmp(reinterpret_cast<const char *>(e), path, 32) != 0)
            continue;
        auto *t = static_cast<tfile *>(ldr::mem_alloc(sizeof(tfile)));
        if (!t)
            return ldr::E_NOMEM;
        memcpy(&t->sector, e + 32, 4);
        memcpy(&t->size, e + 36, 4);
        t->pos = 0;
        t->dir_next = 0;
        f->fsdata = t;
        ++tfs.opens;
        return 0;
    }
    return ldr::E_NOENT;
}

int t_close(ldr::file_slot *f)
{
    ldr::mem_free(f->fsdata);
    f->fsdata = nullptr;
    ++tfs.closes;
    return 0;
}

int t_read(ldr::file_slot *f, void *buf, size_t size, size_t *resid)
{
    ++tfs.reads;
    // The flag clears itself, so exactly one read fails. The position has not moved by then, and a
    // retry reads the same bytes.
    if (tfs.fail_next_read) {
        tfs.fail_next_read = false;
        return ldr::E_IO;
    }
    auto *t = static_cast<tfile *>(f->fsdata);
    auto *out = static_cast<uint8_t *>(buf);
    size_t left = size;
    while (left && t->pos < t->size) {
        // Whole sectors go straight to the caller, up to 16 at a time.
        size_t whole = std::min<size_t>(left, static_cast<size_t>(t->size - t->pos)) / 512;
        // Needs a position on a sector boundary and at least one full sector both wanted and left
        // in the file. Reading a 1300-byte file from the start takes two sectors here and the last
        // 276 bytes through sec below.
        if (t->pos % 512 == 0 && whole) {
            whole = std::min<size_t>(whole, 16);
            if (int err = dev_read(f, t->sector + t->pos / 512, out, whole * 512))
                return err;
            out += whole * 512;
            left -= whole * 512;
            t->pos += static_cast<int64_t>(whole * 512);
            continue;
        }
        uint8_t sec[512];
        if (int err = dev_read(f, t->sector + t->pos / 512, sec, 512))
            return err;
        size_t in = static_cast<size_t>(t->pos % 512);
        // The piece ends at the request, the sector or the file, whichever comes first. At
        // position 700, in is 188 and at most 324 bytes are copied, which brings pos back to a
        // sector boundary.
        size_t n = std::min({left, size_t{512} - in, static_cast<size_t>(t->size - t->pos)});
        memcpy(out, sec + in, n);
        out += n;
        left -= n;
        t->pos += static_cast<int64_t>(n);
    }
    // resid is what was not read, so the end of the file shows as success with resid above zero.
    // After a device error it stays unset, though pos covers the pieces already copied.
    if (resid)
        *resid = left;
    return 0;
}

int64_t t_seek(ldr::file_slot *f, int64_t off, int whence)
{
    auto *t = static_cast<tfile *>(f->fsdata);
    // Asking for the position is counted apart from real moves, so a test can tell how often the
    // caller truly seeks.
    if (whence == 1 && off == 0) {
        ++tfs.seeks_query;
        return t->pos;
    }
    ++tfs.seeks_moving;
    int64_t base = whence == 0 ? 0 : whence == 1 ? t->pos : t->size;
    t->pos = base + off;
    return t->pos;
}

int t_stat(ldr::file_slot *f, ldr::file_stat *sb)
{
    auto *t = static_cast<tfile *>(f->fsdata);
    *sb = ldr::file_stat{ldr::FS_IFREG | 0444, 1, 0, 0, t->size};
    return 0;
}

int t_readdir(ldr::file_slot *, ldr::dir_entry *) { return ldr::E_NOENT; }

int nofs_open(const char *, ldr::file_slot *) { return ldr::E_INVAL; }
int badfs_open(const char *, ldr::file_slot *) { return tfs.badfs_on ? ldr::E_IO : ldr::E_INVAL; }
int no_close(ldr::file_slot *) { return 0; }
int no_read(ldr::file_slot *, void *, size_t, size_t *) { return ldr::E_IO; }
int64_t no_seek(ldr::file_slot *, int64_t, int) { return -1; }
int no_stat(ldr::file_slot *, ldr::file_stat *) { return ldr::E_IO; }

ldr::fs_switch testfs = {"testfs", t_open, t_close, t_read, ldr::fs_nowrite, t_seek, t_stat, t_readdir};
ldr::fs_switch nofs = {"nofs",          nofs_open, no_close, no_read,
                       ldr::fs_nowrite, no_seek,   no_stat,  ldr::fs_noreaddir};
ldr::fs_switch badfs = {"badfs",         badfs_open, no_close, no_read,
                        ldr::fs_nowrite, no_seek,    no_stat,  ldr::fs_noreaddir};

}  // namespace

std::string testfs_image(const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string head(512, '\0');
    memcpy(&head[0], "TESTFS", 6);
    uint32_t n = static_cast<uint32_t>(files.size());
    memcpy(&head[8], &n, 4);
    std::string body;
    uint32_t sector = 1;
    for (size_t i = 0; i < files.size(); ++i) {
        char *e = &head[12 + i * 40];
        // strncpy fills the rest of the field with zeros and leaves a 32-character name without a
        // terminator, which t_open's comparison accepts.
        strncpy(e, files[i].first.c_str(), 32);
        uint32_t size = static_cast<uint32_t>(files[i].second.size());
        memcpy(e + 32, &sector, 4);
        memcpy(e + 36, &size, 4);
        std::string data = files[i].second;
        // Round up to whole sectors: 700 bytes become 1024. An empty file takes none, so the next
        // file gets the same first sector.
        data.resize((data.size() + 511) / 512 * 512, '\0');
        body += data;
        sector += static_cast<uint32_t>(data.size() / 512);
    }
    return head + body;
}

bool write_testfs(const std::string &dev, const std::string &image)
{
    int fd = ldr::open(dev.c_str(), 0);
    if (fd < 0)
        return false;
    ldr::file_slot &f = ldr::file_slots[fd];
    auto *buf = static_cast<uint8_t *>(ldr::mem_alloc(512));
    bool ok = true;
    // Each step copies a full 512 bytes, so the image length must be a multiple of 512, as
    // testfs_image makes it. The first failed write ends the loop.
    for (size_t at = 0; ok && at < image.size(); at += 512) {
        memcpy(buf, image.data() + at, 512);
        size_t got = 0;
        ok = f.dev->strategy(f.devdata, ldr::F_WRITE, static_cast<int64_t>(at / 512), 512, buf, &got) == 0;
    }
    ldr::mem_free(buf);
    ldr::close(fd);
    return ok;
}

}  // namespace ldrtest

namespace ldr {
// The null entry ends the table. nofs stands before testfs, so a search in table order meets a
// refusal first.
fs_switch *const fs_switch_table[] = {&ldrtest::nofs, &ldrtest::testfs, &ldrtest::badfs, nullptr};
}
