// ISO 9660 with 2048-byte blocks, read-only, with Rock Ridge names when the root
// directory announces them and plain names matched with their version suffix.
#include "fs/fs_util.h"

namespace ldr {

namespace {

// Opens, reads and lists files on an ISO 9660 volume by walking its directory records. iso_open
// finds the primary descriptor, follows the path component by component from the root record, and
// keeps the extent, size and Rock Ridge settings of the match in an iso_file. iso_read and
// iso_readdir then move the file's offset through that extent, with block_at supplying single
// blocks from a buffer held per file. Names come from record_name, which may load a continuation
// block into the shared ce_area, so a pointer into that area lasts only until the next such load.
constexpr u32 BLOCK = 2048;
constexpr u32 FIRST_DESCRIPTOR = 16;
constexpr int ISO_DIR = 1, ISO_ROOT = 2, ISO_RR = 4;
constexpr int MAX_CONTINUATIONS = 16;
constexpr usize NAME_MAX_LEN = 255;

struct iso_file {
    int flags;
    s64 offset;
    u64 first;
    u64 size;
    u64 held;  // block in buf, 0 = none
    u8 *buf;
    u32 skip;
};

// Continuation areas are read here while their entries are searched; every file shares it.
alignas(16) u8 ce_area[BLOCK];

iso_file *file_of(file_slot *f) { return static_cast<iso_file *>(f->fsdata); }

// The device is addressed in 512-byte sectors, four to a block, so block 16 starts at sector 64. A
// short read counts as an I/O error, so callers can rely on getting full blocks.
int read_blocks(file_slot *f, u64 blk, u32 count, u8 *buf)
{
    for (u32 i = 0; i < count; ++i)
        spinner_step();
    usize got = 0;
    if (int err = fs_dev_read(f, blk * 4, usize{count} * BLOCK, buf, &got))
        return err;
    return got == usize{count} * BLOCK ? 0 : E_IO;
}

// The data begins after the extended attribute blocks counted in byte 1: location 100 with two
// such blocks gives 102.
u64 extent_of(const u8 *rec) { return u64{le32(rec + 2)} + rec[1]; }

// A record of `len` bytes at `at` of its block: inside the block, with room for its name.
bool record_ok(const u8 *rec, u32 at)
{
    u32 len = rec[0];
    return len >= 34 && at + len <= BLOCK && 33u + rec[32] <= len;
}

// ---- system use entries ----

struct susp_walk {
    file_slot *f;
    const u8 *p;
    u32 left;
    int continuations;
};

// System use data follows the name, which is padded to an even offset: a 4-byte name gives 33 + 4
// + 1 = 38, a 1-byte name 34. A start at or past the record's end gives an empty walk.
susp_walk susp_begin(file_slot *f, const u8 *rec, u32 skip)
{
    u32 start = 33 + rec[32] + (rec[32] % 2 == 0 ? 1 : 0) + skip;
    u32 len = rec[0];
    return susp_walk{f, rec + start, start < len ? len - start : 0, 0};
}

// The next entry with signature `sig` (its length in *elen), or none.
const u8 *susp_next(susp_walk *w, const char *sig, u32 *elen)
{
    while (w->left >= 4) {
        const u8 *e = w->p;
        u32 n = e[2];
        // A length under 4 does not cover the entry's own header, and a zero would keep the walk
        // on the same spot forever.
        if (n < 4)
            return nullptr;
        if (n > w->left)
            n = w->left;
        w->p += n;
        w->left -= n;
        if (e[0] == sig[0] && e[1] == sig[1]) {
            *elen = n;
            return e;
        }
        if (e[0] == 'S' && e[1] == 'T')
            return nullptr;
        if (e[0] == 'C' && e[1] == 'E' && n >= 28) {
            // The limit ends a chain of continuation areas that loops back on itself; the
            // seventeenth jump gives up.
            if (++w->continuations > MAX_CONTINUATIONS)
                return nullptr;
            u32 blk = le32(e + 4), off = le32(e + 12), len = le32(e + 20);
            if (read_blocks(w->f, blk, 1, ce_area))
                return nullptr;
            // Offset and length come from the disc, so both are cut to keep the walk inside
            // ce_area. With offset 2000 and length 100, 48 bytes are searched.
            if (off > BLOCK)
                off = BLOCK;
            if (len > BLOCK - off)
                len = BLOCK - off;
            w->p = ce_area + off;
            w->left = len;
        }
    }
    return nullptr;
}

// Rock Ridge when the record's area (no skip) starts with a valid SP and holds an ER.
bool rock_ridge(file_slot *f, const u8 *rec, u32 *skip)
{
    // The search for ER starts at the SP entry itself, which does not match and is passed over.
    // The caller's skip is written only on success.
    susp_walk w = susp_begin(f, rec, 0);
    const u8 *sp = w.p;
    if (w.left < 7 || sp[0] != 'S' || sp[1] != 'P' || sp[2] != 7 || sp[4] != 0xBE || sp[5] != 0xEF)
        return false;
    u32 n = 0;
    u32 sp_skip = sp[6];
    if (!susp_next(&w, "ER", &n))
        return false;
    *skip = sp_skip;
    return true;
}

// The record's name into out (NUL-terminated): the Rock Ridge name when in use, pieces
// of a continued NM joined; else the ISO name (0x00 and 0x01 as "." and "..").
usize record_name(file_slot *f, const u8 *rec, bool rr, u32 skip, char *out)
{
    usize len = 0;
    if (rr) {
        susp_walk w = susp_begin(f, rec, skip);
        u32 n = 0;
        bool named = false;
        while (const u8 *nm = susp_next(&w, "NM", &n)) {
            if (n < 5)
                break;
            u8 flags = nm[4];
            // Flags 2 and 4 stand for the current and the parent directory and carry no text, so
            // they count only before a first text piece.
            if (!named && (flags == 2 || flags == 4)) {
                strcpy(out, flags == 2 ? "." : "..");
                return strlen(out);
            }
            // Any other flag ends the name: text joined so far is kept, and with none the ISO name
            // below is used.
            if (flags & ~1u)
                break;
            for (u32 i = 5; i < n && len < NAME_MAX_LEN; ++i)
                out[len++] = static_cast<char>(nm[i]);
            named = true;
            if (!(flags & 1))
                break;
        }
        if (named) {
            out[len] = '\0';
            return len;
        }
    }
    // A checked record is at most 255 bytes long and 33 of them precede the name, so this name has
    // at most 222 bytes and fits wherever a Rock Ridge name does.
    len = rec[32];
    memcpy(out, rec + 33, len);
    out[len] = '\0';
    if (len == 1 && (rec[33] == 0 || rec[33] == 1)) {
        strcpy(out, rec[33] == 0 ? "." : "..");
        len = strlen(out);
    }
    return len;
}

bool suffix_digits(const char *s, usize n)
{
    for (usize i = 0; i < n; ++i)
        if (s[i] != ';' && !isdigit(s[i]))
            return false;
    return true;
}

// The component must be used up completely, and the name may then go on only with a version
// suffix. KERNEL matches KERNEL;1 and, through the second form, KERNEL.;1, but not KERNEL.GZ;1.
bool component_match(const char *comp, usize clen, const char *name, usize nlen, bool rr)
{
    usize i = 0;
    for (; i < clen && i < nlen; ++i) {
        char c = comp[i], n = name[i];
        if (c != n && !(rr && toupper(c) == n))
            return false;
    }
    if (i < clen)
        return false;
    if (i == nlen)
        return true;
    const char *rest = name + i;
    usize left = nlen - i;
    if (rest[0] == ';')
        return suffix_digits(rest + 1, left - 1);
    if (rest[0] == '.' && left >= 2 && rest[1] == ';')
        return suffix_digits(rest + 2, left - 2);
    return false;
}

// ---- open ----

// Reads descriptors from block 16 on; the primary one's root record into `root`.
int find_primary(file_slot *f, u8 *buf, u8 *root)
{
    // The scan ends at the primary descriptor, at a type 255 terminator, at a block without the
    // CD001 mark, or at a read error.
    for (u64 b = FIRST_DESCRIPTOR;; ++b) {
        if (int err = read_blocks(f, b, 1, buf))
            return err;
        if (memcmp(buf + 1, "CD001", 5) != 0 || buf[0] == 255)
            return E_INVAL;
        if (buf[0] == 1) {
            // All block arithmetic here is fixed at BLOCK, so a volume with another block size is
            // refused.
            if (le16(buf + 128) != BLOCK)
                return E_INVAL;
            memcpy(root, buf + 156, 34);
            return 0;
        }
    }
}

int iso_open(const char *path, file_slot *f)
{
    u8 *buf = static_cast<u8 *>(mem_alloc(BLOCK));
    if (!buf)
        return E_NOMEM;
    // Holds the directory being searched, at first the root. A match is copied over it and becomes
    // the next directory or the file to open; a record's length fits one byte, so 256 bytes are
    // enough.
    u8 rec[256] = {};
    bool rr = false, at_root = true;
    u32 skip = 0;
    int err = find_primary(f, buf, rec);
    if (*path == '/')
        ++path;
    char name[NAME_MAX_LEN + 1];
    while (!err && *path) {
        usize clen = 0;
        while (path[clen] && path[clen] != '/')
            ++clen;
        u64 first = extent_of(rec), size = le32(rec + 10);
        bool found = false, decide = at_root;
        for (u64 pos = 0; !err && !found;) {
            if (pos >= size) {
                err = E_NOENT;
                break;
            }
            u32 at = static_cast<u32>(pos % BLOCK);
            if (at == 0) {
                if ((err = read_blocks(f, first + pos / BLOCK, 1, buf)))
                    break;
            }
            const u8 *r = buf + at;
            // Records do not cross blocks, and a zero length means the rest of the block is
            // unused. At position 2000 the search moves on by 48 to 2048, where the next block is
            // read.
            if (r[0] == 0) {
                pos += BLOCK - at;
                continue;
            }
            if (!record_ok(r, at)) {
                err = E_IO;
                break;
            }
            // Decided once, on the first record of the root; the result then holds for the whole
            // path.
            if (decide) {
                rr = rock_ridge(f, r, &skip);
                decide = false;
            }
            // Continuation blocks go to ce_area and not to buf, so r is still valid for the copy
            // below.
            usize nlen = record_name(f, r, rr, skip, name);
            if (component_match(path, clen, name, nlen, rr)) {
                memcpy(rec, r, r[0]);
                found = true;
                at_root = false;
            }
            pos += r[0];
        }
        path += clen;
        if (*path == '/')
            ++path;
    }
    if (!err && at_root) {
        // The root itself: the Rock Ridge decision on its first record.
        if (!(err = read_blocks(f, extent_of(rec), 1, buf))) {
            if (record_ok(buf, 0))
                rr = rock_ridge(f, buf, &skip);
        }
    }
    mem_free(buf);
    if (err)
        return err;
    auto *fp = static_cast<iso_file *>(mem_calloc(1, sizeof(iso_file)));
    if (!fp)
        return E_NOMEM;
    fp->flags = (rec[25] & 2 ? ISO_DIR : 0) | (at_root ? ISO_ROOT : 0) | (rr ? ISO_RR : 0);
    fp->skip = skip;
    fp->first = extent_of(rec);
    fp->size = le32(rec + 10);
    f->fsdata = fp;
    return 0;
}

int iso_close(file_slot *f)
{
    iso_file *fp = file_of(f);
    if (fp) {
        mem_free(fp->buf);
        mem_free(fp);
    }
    f->fsdata = nullptr;
    return 0;
}

// The block holding the offset, in the file's buffer.
int block_at(file_slot *f, iso_file *fp, const u8 **p, u32 *avail)
{
    // Allocated on first need, so a file read purely in whole blocks goes without a buffer.
    if (!fp->buf && !(fp->buf = static_cast<u8 *>(mem_alloc(BLOCK))))
        return E_NOMEM;
    u64 blk = fp->first + u64(fp->offset) / BLOCK;
    u32 at = static_cast<u32>(u64(fp->offset) % BLOCK);
    if (fp->held != blk) {
        // Cleared before the read, so that a failure does not leave the old block number on a
        // buffer whose contents may have changed.
        fp->held = 0;
        if (int err = read_blocks(f, blk, 1, fp->buf))
            return err;
        fp->held = blk;
    }
    // Callers have checked that the offset lies inside the file. In the last block the count stops
    // at the file's end: size 5000 at offset 4100 leaves 904 - 4 = 900 bytes.
    u64 end = BLOCK;
    u64 block_start = u64(fp->offset) - at;
    if (block_start + end > fp->size)
        end = fp->size - block_start;
    *p = fp->buf + at;
    *avail = static_cast<u32>(end - at);
    return 0;
}

int iso_read(file_slot *f, void *buf, usize size, usize *resid)
{
    iso_file *fp = file_of(f);
    auto *out = static_cast<u8 *>(buf);
    int err = 0;
    while (size && fp->offset >= 0 && u64(fp->offset) < fp->size) {
        u64 left = fp->size - u64(fp->offset);
        usize n;
        // Needs an aligned offset and a full block both wanted and left. A 5000-byte request at
        // offset 0 of a larger file takes 4096 bytes this way and the other 904 through block_at.
        if (fp->offset % BLOCK == 0 && size >= BLOCK && left >= BLOCK) {
            // Whole blocks of the extent go straight to the caller.
            u64 blocks = (size < left ? size : left) / BLOCK;
            if (blocks > 0x10000)
                blocks = 0x10000;
            if ((err = read_blocks(f, fp->first + u64(fp->offset) / BLOCK, static_cast<u32>(blocks), out)))
                break;
            n = static_cast<usize>(blocks * BLOCK);
        } else {
            const u8 *p;
            u32 avail;
            if ((err = block_at(f, fp, &p, &avail)))
                break;
            n = avail < size ? avail : size;
            memcpy(out, p, n);
        }
        // Moved only after a good read, so after an error the offset and resid agree on what was
        // delivered.
        fp->offset += static_cast<s64>(n);
        out += n;
        size -= n;
    }
    if (resid)
        *resid = size;
    return err;
}

int iso_write(file_slot *, const void *, usize, usize *) { return E_ROFS; }

// The new offset is not held to the file's size; iso_read and iso_readdir test it themselves and
// treat one outside the file as its end.
s64 iso_seek(file_slot *f, s64 offset, int whence)
{
    iso_file *fp = file_of(f);
    switch (whence) {
    case 0: fp->offset = offset; break;
    case 1: fp->offset += offset; break;
    case 2: fp->offset = static_cast<s64>(fp->size) + offset; break;
    default: err_no = E_INVAL; return -1;
    }
    return fp->offset;
}

int iso_stat(file_slot *f, file_stat *sb)
{
    iso_file *fp = file_of(f);
    *sb = file_stat{static_cast<u16>(fp->flags & ISO_DIR ? 040444 : 0100444), 1, 0, 0,
                    static_cast<s64>(fp->size)};
    return 0;
}

int iso_readdir(file_slot *f, dir_entry *d)
{
    iso_file *fp = file_of(f);
    for (;;) {
        if (fp->offset < 0 || u64(fp->offset) >= fp->size)
            return E_NOENT;
        const u8 *r;
        u32 avail;
        if (int err = block_at(f, fp, &r, &avail))
            return err;
        u32 at = static_cast<u32>(fp->offset % BLOCK);
        if (r[0] == 0) {
            fp->offset += BLOCK - at;
            continue;
        }
        if (!record_ok(r, at))
            return E_IO;
        // The root's first record is the one that holds SP at the very start of its area, so it is
        // read without the skip.
        u32 skip = fp->offset == 0 && (fp->flags & ISO_ROOT) ? 0 : fp->skip;
        record_name(f, r, fp->flags & ISO_RR, skip, d->name);
        d->type = r[25] & 2 ? FT_DIR : FT_REG;
        fp->offset += r[0];
        return 0;
    }
}

}  // namespace

fs_switch cd9660 = {"cd9660", iso_open, iso_close, iso_read, iso_write, iso_seek, iso_stat, iso_readdir};

}  // namespace ldr
