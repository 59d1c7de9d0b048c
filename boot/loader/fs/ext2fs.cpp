// ext2, read-only: block maps through single, double and triple indirect blocks, and
// symbolic links followed during lookup. Every open file has its own superblock and
// group-descriptor copies.
#include "fs/fs_util.h"

namespace ldr {

namespace {

// Mounts an ext2 volume, resolves a path to an inode, and serves reads, seeks, stat and directory
// listing from that inode. e2_open loads the superblock, the group descriptors and the root inode;
// walk then replaces the current inode component by component until the target is loaded. From
// there e2_read and e2_readdir turn the byte position into a disk block through map_block. Lookup
// and reading share one inode copy, one data buffer and three indirect buffers, so code that
// refills a buffer must first set its block number to -1.
constexpr u32 SB_SIZE = 1024;
constexpr u32 INODE_COPY = 128;
constexpr u32 ROOT_INO = 2;
constexpr usize PATH_MAX_LEN = 1024;
constexpr int MAX_LINKS = 32;
constexpr u16 S_IFMT = 0xF000, S_IFDIR = 0x4000, S_IFLNK = 0xA000;
constexpr int NDIRECT = 12;

struct ext2_volume {
    u8 sb[SB_SIZE];
    // Each shift, size and mask trio describes one power of two: 4096-byte blocks give bshift 12
    // and bmask 4095. secshift turns a block number into a 512-byte sector number, here by a shift
    // of 3.
    u32 bshift, bsize, bmask;
    u32 fshift, fsize, fmask;
    u32 isize, ipb, secshift;
    u32 ipg, icount, first_data;
};

struct ext2_file {
    s64 pos;
    ext2_volume *vol;
    u8 *gd;
    u64 ngroups;
    u8 inode[INODE_COPY];
    u8 *lvl_buf[3];
    // Disk block held in each indirect buffer, or -1. data_blk below is a file block number
    // instead, so it has meaning only for the current inode.
    s64 lvl_blk[3];
    // File blocks reached through one pointer block of each level: 256, 65536 and 16777216 with
    // 1024-byte blocks.
    u64 span[3];
    u8 *data;
    s64 data_blk;
    // Bytes of data that block_at filled; less than a block when only the fragments of a file's
    // tail were read.
    u32 data_len;
};

ext2_file *file_of(file_slot *f) { return static_cast<ext2_file *>(f->fsdata); }

u16 i_mode(const ext2_file *ef) { return le16(ef->inode); }
u32 i_size(const ext2_file *ef) { return le32(ef->inode + 4); }
u32 i_ptr(const ext2_file *ef, int i) { return le32(ef->inode + 40 + 4 * i); }

// Reads `len` bytes of block `blk` into `buf`; a short transfer gives 5.
int read_block(file_slot *f, ext2_file *ef, u64 blk, u32 len, u8 *buf)
{
    usize got = 0;
    if (int err = fs_dev_read(f, blk << ef->vol->secshift, len, buf, &got))
        return err;
    return got == len ? 0 : E_IO;
}

int alloc_block(ext2_file *ef, u8 **buf)
{
    // Buffers come on first use, so a small file never pays for indirect blocks. The null test
    // relies on ext2_file being allocated zeroed.
    if (!*buf)
        *buf = static_cast<u8 *>(mem_alloc(ef->vol->bsize));
    return *buf ? 0 : E_NOMEM;
}

int read_inode(file_slot *f, ext2_file *ef, u32 n)
{
    ext2_volume *v = ef->vol;
    // Inode numbers start at 1; a zero would wrap in the subtraction below.
    if (n == 0 || n > v->icount)
        return E_IO;
    u64 group = (n - 1) / v->ipg;
    if (group >= ef->ngroups)
        return E_IO;
    u32 index = (n - 1) % v->ipg;
    // The descriptor's inode table start plus whole blocks of inodes. With 8 inodes per block,
    // inode 12 of group 0 has index 11: table block 1, slot 3.
    u64 blk = u64{le32(ef->gd + group * 32 + 8)} + index / v->ipb;
    if (int err = alloc_block(ef, &ef->data))
        return err;
    // The data buffer is about to hold inode table bytes, and its file block number would belong
    // to the previous inode anyway. Forget it before the read, so that a failure leaves no stale
    // match.
    ef->data_blk = -1;
    ef->lvl_blk[0] = ef->lvl_blk[1] = ef->lvl_blk[2] = -1;
    spinner_step();
    if (int err = read_block(f, ef, blk, v->bsize, ef->data))
        return err;
    memcpy(ef->inode, ef->data + usize{index % v->ipb} * v->isize, INODE_COPY);
    return 0;
}

// Disk block of file block b (0: a hole).
int map_block(file_slot *f, ext2_file *ef, u64 b, u32 *out)
{
    // The first 12 pointers name data blocks directly.
    if (b < NDIRECT) {
        *out = i_ptr(ef, static_cast<int>(b));
        return 0;
    }
    b -= NDIRECT;
    int level = 0;
    // Finds the indirection depth and leaves b relative to its start. With 1024-byte blocks, file
    // block 300 becomes 288, then 32 after the 256 single-indirect blocks, at level 1.
    while (level < 3 && b >= ef->span[level])
        b -= ef->span[level++];
    if (level == 3)
        return E_FBIG;
    u32 ptr = i_ptr(ef, NDIRECT + level);
    for (int lv = level; lv >= 0; --lv) {
        // A zero pointer at any depth makes the whole range below it a hole, which the caller sees
        // as block 0.
        if (ptr == 0)
            break;
        if (int err = alloc_block(ef, &ef->lvl_buf[lv]))
            return err;
        if (ef->lvl_blk[lv] != s64{ptr}) {
            // Marked empty until the read succeeds; otherwise a failed read would leave damaged
            // contents under the old number.
            ef->lvl_blk[lv] = -1;
            spinner_step();
            if (int err = read_block(f, ef, ptr, ef->vol->bsize, ef->lvl_buf[lv]))
                return err;
            ef->lvl_blk[lv] = ptr;
        }
        u64 index = b;
        if (lv > 0) {
            // Picks the pointer for this level and keeps the remainder for the next. The 32 from
            // above gives index 0 in the double-indirect block, then index 32 in the
            // single-indirect one.
            index = b / ef->span[lv - 1];
            b %= ef->span[lv - 1];
        }
        ptr = le32(ef->lvl_buf[lv] + index * 4);
    }
    *out = ptr;
    return 0;
}

// The buffered bytes at `pos` of the current inode: *p and *avail (not past the size).
int block_at(file_slot *f, ext2_file *ef, u64 pos, const u8 **p, u32 *avail)
{
    // The caller must pass a position below the file size; the subtraction near the end would wrap
    // for a block past it.
    ext2_volume *v = ef->vol;
    u64 size = i_size(ef);
    u64 fb = pos >> v->bshift;
    u32 off = static_cast<u32>(pos & v->bmask);
    if (s64(fb) != ef->data_blk) {
        u32 len = v->bsize;
        // The tail of a file with direct blocks only may occupy fragments, so reading a full block
        // could run into another file's data. For size 5000 with 4096-byte blocks and 1024-byte
        // fragments, block 1 holds 904 bytes and 1024 are read.
        if (fb < NDIRECT && ((fb + 1) << v->bshift) > size && (size & v->bmask))
            len = static_cast<u32>(((size & v->bmask) + v->fmask) & ~u64{v->fmask});
        u32 blk = 0;
        if (int err = map_block(f, ef, fb, &blk))
            return err;
        if (int err = alloc_block(ef, &ef->data))
            return err;
        ef->data_blk = -1;
        if (blk == 0) {
            // A hole has no disk block and reads as zeros.
            memset(ef->data, 0, v->bsize);
            len = v->bsize;
        } else {
            spinner_step();
            if (int err = read_block(f, ef, blk, len, ef->data))
                return err;
        }
        ef->data_blk = static_cast<s64>(fb);
        ef->data_len = len;
    }
    u64 end = ef->data_len;
    // Cuts the fragment or block padding off at the file size: in the 5000-byte example, 1024
    // becomes 904, so position 4196 has 804 bytes available.
    if ((fb << v->bshift) + end > size)
        end = size - (fb << v->bshift);
    *p = ef->data + off;
    *avail = end > off ? static_cast<u32>(end - off) : 0;
    return 0;
}

// Whole blocks at a block-aligned `pos` that lie one after another on the device, up to
// `want` bytes and inside the file: read with one call straight into `out`. 0 bytes
// when the first block is a hole or not whole.
int read_run(file_slot *f, ext2_file *ef, u64 pos, usize want, u8 *out, usize *done)
{
    ext2_volume *v = ef->vol;
    *done = 0;
    u64 size = i_size(ef);
    u64 fb = pos >> v->bshift;
    u64 n = 0;
    u32 first = 0;
    // Counts whole blocks only; the file's partial tail is left to block_at, which knows about
    // fragments.
    while ((n + 1) * v->bsize <= want && pos + (n + 1) * v->bsize <= size) {
        u32 blk = 0;
        if (int err = map_block(f, ef, fb + n, &blk))
            return err;
        // A hole or a jump on the device ends the run. The blocks before it are still read, and
        // the caller comes back for the rest.
        if (blk == 0 || (n && blk != first + n))
            break;
        if (n == 0)
            first = blk;
        ++n;
    }
    if (n == 0)
        return 0;
    for (u64 i = 0; i < n; ++i)
        spinner_step();
    if (int err = read_block(f, ef, first, static_cast<u32>(n * v->bsize), out))
        return err;
    *done = static_cast<usize>(n * v->bsize);
    return 0;
}

// Checks the directory entry at p with `avail` bytes left in its block.
bool entry_ok(const u8 *p, u32 avail)
{
    if (avail < 8)
        return false;
    u32 rec = le16(p + 4);
    // A record length of at least 8 keeps the scan moving, and the other tests keep header and
    // name inside the block. A 5-letter name in a 16-byte record passes, since 5 <= 8.
    return rec >= 8 && rec % 4 == 0 && rec <= avail && p[6] <= rec - 8;
}

int dir_search(file_slot *f, ext2_file *ef, const char *name, usize len, u32 *ino)
{
    u64 size = i_size(ef);
    for (u64 pos = 0; pos < size;) {
        const u8 *p;
        u32 avail;
        if (int err = block_at(f, ef, pos, &p, &avail))
            return err;
        if (avail == 0)
            break;
        u32 rec = 0;
        for (u32 at = 0; at < avail; at += rec) {
            if (!entry_ok(p + at, avail - at))
                return E_IO;
            rec = le16(p + at + 4);
            // Inode 0 marks an unused entry, whose name must not match.
            if (le32(p + at) && p[at + 6] == len && memcmp(p + at + 8, name, len) == 0) {
                *ino = le32(p + at);
                return 0;
            }
        }
        pos += avail;
    }
    return E_NOENT;
}

// The text of the symbolic link in the current inode.
int link_text(file_slot *f, ext2_file *ef, const u8 **text)
{
    u32 len = i_size(ef);
    u32 blocks = le32(ef->inode + 28);
    // The block count is in 512-byte units and includes an extended attribute block, if there is
    // one. Taking that out lets a link with attributes still count as having no data blocks.
    if (le32(ef->inode + 104))
        blocks = blocks >= ef->vol->bsize / 512 ? blocks - ef->vol->bsize / 512 : 0;
    if (blocks == 0) {
        // A short link keeps its text in the 60 bytes of the 15 block pointers. The text has no
        // terminator in either case, so walk relies on the inode size.
        if (len > 60)
            return E_IO;
        *text = ef->inode + 40;
        return 0;
    }
    if (len > ef->vol->bsize)
        return E_IO;
    u32 blk = 0;
    if (int err = map_block(f, ef, 0, &blk))
        return err;
    if (int err = alloc_block(ef, &ef->data))
        return err;
    // The buffer now holds link text that block_at must not take for a file block it loaded.
    ef->data_blk = -1;
    if (blk == 0)
        memset(ef->data, 0, ef->vol->bsize);
    else if (int err = read_block(f, ef, blk, ef->vol->bsize, ef->data))
        return err;
    *text = ef->data;
    return 0;
}

int walk(file_slot *f, ext2_file *ef, char *path, char *work)
{
    // The root inode must already be loaded. An empty path or one of slashes alone therefore
    // resolves to the root.
    u32 cur = ROOT_INO;
    int links = 0;
    char *p = path;
    for (;;) {
        while (*p == '/')
            ++p;
        if (!*p)
            return 0;
        if ((i_mode(ef) & S_IFMT) != S_IFDIR)
            return E_NOTDIR;
        usize len = 0;
        while (p[len] && p[len] != '/')
            ++len;
        // An entry stores its name length in one byte, so no longer name can exist.
        if (len >= 256)
            return E_NOENT;
        u32 ino = 0;
        if (int err = dir_search(f, ef, p, len, &ino))
            return err;
        u32 parent = cur;
        if (int err = read_inode(f, ef, ino))
            return err;
        cur = ino;
        p += len;
        if ((i_mode(ef) & S_IFMT) != S_IFLNK)
            continue;
        usize llen = i_size(ef), rest = strlen(p);
        // Bounds the joined path to the work buffer, which has one more byte for the NUL, and
        // stops link loops at the 33rd link.
        if (llen + rest > PATH_MAX_LEN || ++links > MAX_LINKS)
            return E_NOENT;
        const u8 *text = nullptr;
        if (int err = link_text(f, ef, &text))
            return err;
        // The rest of the path may already lie in work, so it moves first and with memmove. For
        // link text "sys/b" and rest "/kernel", work becomes "sys/b/kernel". The text must be
        // copied before read_inode overwrites the inode or data buffer it lies in.
        memmove(work + llen, p, rest + 1);
        memcpy(work, text, llen);
        p = work;
        // A relative link starts from the directory that contains it, not from the link.
        cur = work[0] == '/' ? ROOT_INO : parent;
        if (int err = read_inode(f, ef, cur))
            return err;
    }
}

void file_free(ext2_file *ef)
{
    if (!ef)
        return;
    for (u8 *b : ef->lvl_buf)
        mem_free(b);
    mem_free(ef->data);
    mem_free(ef->gd);
    mem_free(ef->vol);
    mem_free(ef);
}

// Reads and checks the superblock and derives the volume's values; 22 when the device
// holds no usable ext2 volume.
int mount(file_slot *f, ext2_volume *v)
{
    usize got = 0;
    // Sector 2 is byte 1024, where the superblock lies whatever the block size.
    if (int err = fs_dev_read(f, 2, SB_SIZE, v->sb, &got))
        return err;
    if (got != SB_SIZE || le16(v->sb + 56) != 0xEF53)
        return E_INVAL;
    s32 lb = static_cast<s32>(le32(v->sb + 24)), lf = static_cast<s32>(le32(v->sb + 28));
    // Limits blocks to 1024 through 65536 bytes and fragments to 512 bytes up to the block size,
    // which also keeps the shifts below in range.
    if (lb < 0 || lb > 6 || lf < -1 || lf > lb)
        return E_INVAL;
    v->bshift = static_cast<u32>(lb + 10);
    v->fshift = static_cast<u32>(lf + 10);
    v->bsize = 1u << v->bshift, v->bmask = v->bsize - 1;
    v->fsize = 1u << v->fshift, v->fmask = v->fsize - 1;
    v->isize = le32(v->sb + 76) == 0 ? 128 : le16(v->sb + 88);
    // A power of two no larger than a block divides it exactly, and the minimum of 128 keeps
    // read_inode's copy within one inode.
    if (v->isize < 128 || v->isize > v->bsize || (v->isize & (v->isize - 1)))
        return E_INVAL;
    v->ipb = v->bsize / v->isize;
    v->secshift = v->bshift - 9;
    v->ipg = le32(v->sb + 40);
    v->icount = le32(v->sb);
    v->first_data = le32(v->sb + 20);
    if (le32(v->sb + 32) == 0 || v->ipg == 0)
        return E_INVAL;
    return 0;
}

int e2_open(const char *path, file_slot *f)
{
    auto *ef = static_cast<ext2_file *>(mem_calloc(1, sizeof(ext2_file)));
    if (!ef)
        return E_NOMEM;
    f->fsdata = ef;
    ef->data_blk = -1;
    ef->lvl_blk[0] = ef->lvl_blk[1] = ef->lvl_blk[2] = -1;
    char *copy = nullptr, *work = nullptr;
    int err = 0;
    ef->vol = static_cast<ext2_volume *>(mem_calloc(1, sizeof(ext2_volume)));
    if (!ef->vol)
        err = E_NOMEM;
    if (!err)
        err = mount(f, ef->vol);
    if (!err) {
        ext2_volume *v = ef->vol;
        u64 blocks = le32(v->sb + 4), bpg = le32(v->sb + 32);
        // Rounds up so that a partial last group counts. With 20000 blocks, 8192 per group and
        // first data block 1, this gives 28190 / 8192 = 3.
        ef->ngroups = (blocks + bpg - v->first_data - 1) / bpg;
        u64 per = v->bsize / 32;
        u64 gdblocks = (ef->ngroups + per - 1) / per;
        if (gdblocks * v->bsize > 0x1000000u)
            err = E_NOMEM;
        else if (!(ef->gd = static_cast<u8 *>(mem_alloc(static_cast<usize>(gdblocks * v->bsize)))))
            err = E_NOMEM;
        else
            err = read_block(f, ef, v->first_data + 1, static_cast<u32>(gdblocks * v->bsize), ef->gd);
        ef->span[0] = v->bsize / 4;
        ef->span[1] = ef->span[0] * ef->span[0];
        ef->span[2] = ef->span[1] * ef->span[0];
    }
    if (!err)
        err = read_inode(f, ef, ROOT_INO);
    if (!err) {
        copy = strdup(path);
        work = static_cast<char *>(mem_alloc(PATH_MAX_LEN + 1));
        err = copy && work ? walk(f, ef, copy, work) : E_NOMEM;
    }
    mem_free(copy);
    mem_free(work);
    // Leaves fsdata null, because open goes on to offer the same slot to the next file system.
    if (err) {
        file_free(ef);
        f->fsdata = nullptr;
        return err;
    }
    ef->pos = 0;
    return 0;
}

int e2_close(file_slot *f)
{
    file_free(file_of(f));
    f->fsdata = nullptr;
    return 0;
}

int e2_read(file_slot *f, void *buf, usize size, usize *resid)
{
    ext2_file *ef = file_of(f);
    auto *out = static_cast<u8 *>(buf);
    int err = 0;
    while (size && ef->pos >= 0 && u64(ef->pos) < i_size(ef)) {
        usize n = 0;
        // Large aligned requests bypass the data buffer. When read_run delivers nothing, as for a
        // hole or a tail, the block_at path below takes over.
        if ((ef->pos & ef->vol->bmask) == 0 && size >= ef->vol->bsize) {
            if ((err = read_run(f, ef, u64(ef->pos), size, out, &n)))
                break;
        }
        if (n == 0) {
            const u8 *p;
            u32 avail;
            if ((err = block_at(f, ef, u64(ef->pos), &p, &avail)))
                break;
            if (avail == 0)
                break;
            n = avail < size ? avail : size;
            memcpy(out, p, n);
        }
        ef->pos += static_cast<s64>(n);
        out += n;
        size -= n;
    }
    if (resid)
        *resid = size;
    return err;
}

s64 e2_seek(file_slot *f, s64 offset, int whence)
{
    ext2_file *ef = file_of(f);
    switch (whence) {
    // Positions are not clamped; a negative one or one past the end makes e2_read return no data.
    case 0: ef->pos = offset; break;
    case 1: ef->pos += offset; break;
    case 2: ef->pos = s64{i_size(ef)} + offset; break;
    default: err_no = E_INVAL; return -1;
    }
    return ef->pos;
}

int e2_stat(file_slot *f, file_stat *sb)
{
    ext2_file *ef = file_of(f);
    *sb = file_stat{i_mode(ef), 1, le16(ef->inode + 2), le16(ef->inode + 24), s64{i_size(ef)}};
    return 0;
}

int e2_readdir(file_slot *f, dir_entry *d)
{
    // Maps the on-disk type to the dir_entry numbering: 1, a regular file, gives 8 and 2, a
    // directory, gives 4.
    static constexpr u8 types[8] = {0, 8, 4, 2, 6, 1, 12, 10};
    ext2_file *ef = file_of(f);
    for (;;) {
        if (ef->pos < 0 || u64(ef->pos) >= i_size(ef))
            return E_NOENT;
        const u8 *p;
        u32 avail;
        if (int err = block_at(f, ef, u64(ef->pos), &p, &avail))
            return err;
        if (!entry_ok(p, avail))
            return E_IO;
        // Advances before the unused-entry test, or an entry with inode 0 would be read forever.
        ef->pos += le16(p + 4);
        if (le32(p) == 0)
            continue;
        d->type = p[7] < 8 ? types[p[7]] : 0;
        memcpy(d->name, p + 8, p[6]);
        d->name[p[6]] = '\0';
        return 0;
    }
}

}  // namespace

fs_switch ext2fs = {"ext2fs", e2_open, e2_close, e2_read, fs_nowrite, e2_seek, e2_stat, e2_readdir};

}  // namespace ldr
