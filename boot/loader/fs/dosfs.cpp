// FAT12/16/32, read-only, with long names reduced to 8-bit characters. Every open
// mounts the volume afresh; nothing is shared between files but the directory sector.
#include "fs/fs_util.h"

namespace ldr {

namespace {

constexpr u32 SECTOR = 512;
constexpr u32 GROUP_SECTORS = 32;  // the 16 KiB group cache
constexpr u8 ATTR_HIDDEN = 0x02, ATTR_LABEL = 0x08, ATTR_DIR = 0x10, ATTR_LFN = 0x0F;
constexpr int MAX_PIECE = 20;
constexpr usize LFN_CHARS = 13;

// sec holds the single sector numbered sec_held, and group holds the sectors from group_first on
// while group_valid is set. cshift is the base-2 logarithm of csize, the cluster size in bytes.
// maxclus is the highest usable cluster number, not a count, since clusters are numbered from 2.
struct fat_volume {
    file_slot *devf;
    u8 *sec;
    u32 sec_held;
    int links;
    u32 spc, csize, cshift;
    u32 root_ents, spf, root_clus;
    u32 fat_sec, root_sec, data_sec;
    u32 total;  // sectors of the volume (the boot sector's count)
    int width;
    u32 maxclus;
    u8 *group;
    u32 group_first;
    bool group_valid;
};

// When offset stands on a cluster boundary after a read, clus still names the cluster just
// finished; locate relies on this to step on.
struct fat_file {
    fat_volume *vol;
    u8 de[32];
    u32 offset;
    u32 clus;  // 0: not yet located
};

// The root directory's stand-in entries; "." carries the FAT32 root cluster.
u8 dot_entry[32] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ATTR_DIR, 0, 0, 0, 0, 0x21};
u8 dotdot_entry[32] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ATTR_DIR, 0, 0, 0, 0, 0x21};

u8 dir_sector[SECTOR];  // every directory search reads through it
u32 spin_sectors;
u32 spin_counter;

// ---- device reads ----

int dev_sectors(fat_volume *v, u32 sector, u32 count, void *buf)
{
    spin_sectors += count;
    if (spin_sectors >= 256) {
        spin_sectors = 0;
        spinner_turn(&spin_counter);
    }
    return fs_dev_read(v->devf, sector, usize{count} * SECTOR, buf, nullptr);
}

int read_one(fat_volume *v, u32 sector)
{
    if (sector == v->sec_held)
        return 0;
    // The buffer is disowned before the read, so a failure cannot leave stale data passing for the
    // old sector.
    v->sec_held = 0xFFFFFFFFu;
    if (int err = dev_sectors(v, sector, 1, v->sec))
        return err;
    v->sec_held = sector;
    return 0;
}

// Whole sectors through the group cache. Groups wholly covered by the request skip the
// cache and go to the caller's buffer in one call.
int read_groups(fat_volume *v, u32 sector, u32 count, u8 *out)
{
    while (count) {
        // Sector 40 with count 70 shows both paths: 24 sectors come from the cached group at 32,
        // then 32 go straight to the caller from sector 64, and the last 14 come from the group at
        // 96.
        if (sector % GROUP_SECTORS == 0 && count >= GROUP_SECTORS) {
            u32 n = count - count % GROUP_SECTORS;
            if (int err = dev_sectors(v, sector, n, out))
                return err;
            sector += n, count -= n, out += usize{n} * SECTOR;
            continue;
        }
        u32 first = sector - sector % GROUP_SECTORS;
        if (!v->group_valid || v->group_first != first) {
            // A group read stops at the volume's end, so a small device can serve its
            // last sectors.
            u32 n = GROUP_SECTORS;
            if (v->total > first && v->total - first < n)
                n = v->total - first;
            // Dropped until the read succeeds, because the buffer may be partly overwritten on
            // failure.
            v->group_valid = false;
            if (int err = dev_sectors(v, first, n, v->group))
                return err;
            v->group_first = first;
            v->group_valid = true;
        }
        u32 in = sector - first;
        u32 n = GROUP_SECTORS - in < count ? GROUP_SECTORS - in : count;
        memcpy(out, v->group + usize{in} * SECTOR, usize{n} * SECTOR);
        sector += n, count -= n, out += usize{n} * SECTOR;
    }
    return 0;
}

// Bytes at a 64-bit address of the volume: partial sectors through the sector buffer,
// whole ones through the group cache.
int read_bytes(fat_volume *v, u64 addr, u32 len, u8 *out)
{
    // For address 1000 and length 1100, 24 bytes finish sector 1, two whole sectors go through
    // read_groups, and the last 52 bytes come from sector 4 through the sector buffer.
    while (len) {
        u32 sector = static_cast<u32>(addr / SECTOR);
        u32 in = static_cast<u32>(addr % SECTOR);
        if (in || len < SECTOR) {
            u32 n = SECTOR - in < len ? SECTOR - in : len;
            if (int err = read_one(v, sector))
                return err;
            memcpy(out, v->sec + in, n);
            addr += n, len -= n, out += n;
            continue;
        }
        u32 whole = len / SECTOR;
        int err = whole == 1 ? read_one(v, sector) : read_groups(v, sector, whole, out);
        if (err)
            return err;
        if (whole == 1)
            memcpy(out, v->sec, SECTOR);
        addr += u64{whole} * SECTOR, len -= whole * SECTOR, out += usize{whole} * SECTOR;
    }
    return 0;
}

// ---- the FAT ----

bool end_of_chain(const fat_volume *v, u32 value)
{
    // The mark one below the range, such as 0xFF7 on FAT12, is a bad cluster and not an end, so
    // chain walks leave it to cluster_ok.
    return value > (v->width == 12 ? 0xFF7u : v->width == 16 ? 0xFFF7u : 0xFFFFFF7u);
}

bool cluster_ok(const fat_volume *v, u32 c) { return c >= 2 && c <= v->maxclus; }

int fat_next(fat_volume *v, u32 c, u32 *next)
{
    u64 at = u64{v->fat_sec} * SECTOR;
    // FAT12 packs two entries into three bytes. Cluster 5 is at byte 7 and takes the upper 12 bits
    // of the pair read there, while cluster 4 at byte 6 takes the lower 12. Cluster 341 is at byte
    // 511, so its pair spans two sectors, which read_bytes handles.
    at += v->width == 12 ? c + c / 2 : v->width == 16 ? u64{c} * 2 : u64{c} * 4;
    u8 b[4] = {};
    if (int err = read_bytes(v, at, v->width == 32 ? 4 : 2, b))
        return err;
    if (v->width == 32)
        *next = le32(b);
    else if (v->width == 16)
        *next = le16(b);
    else
        *next = c & 1 ? le16(b) >> 4 : le16(b) & 0xFFFu;
    return 0;
}

u32 start_cluster(const fat_volume *v, const u8 *de)
{
    // The upper half of the cluster number is taken from the entry on FAT32 only; the narrower
    // widths use 16 bits.
    u32 c = le16(de + 26);
    if (v->width == 32)
        c |= u32{le16(de + 20)} << 16;
    return c;
}

u64 cluster_addr(const fat_volume *v, u32 c) { return u64{v->data_sec} * SECTOR + u64{c - 2} * v->csize; }

// File size rule; -1 when a directory's chain is broken or longer than the volume.
s64 file_size(fat_volume *v, const u8 *de)
{
    u32 size = le32(de + 28);
    if (size || !(de[11] & ATTR_DIR))
        return size;
    // FAT directories store a size of 0, so the size is measured by counting the chain. Cluster 0
    // stands for the fixed root area, sized by its entry count.
    u32 c = start_cluster(v, de);
    if (c == 0)
        return s64{v->root_ents} * 32;
    u64 clusters = 0;
    while (!end_of_chain(v, c)) {
        // A chain cannot have more clusters than the volume, so the count ends a chain that loops.
        if (!cluster_ok(v, c) || clusters > v->maxclus)
            return -1;
        ++clusters;
        if (fat_next(v, c, &c))
            return -1;
    }
    return static_cast<s64>(clusters * v->csize);
}

// ---- names ----

u8 short_checksum(const u8 *de)
{
    u8 sum = 0;
    // Rotates right by one bit and adds the next character, over all 11 bytes of the short name;
    // the cast drops the bits above the eighth. Each long-name piece carries this sum to tie it to
    // its short entry.
    for (int i = 0; i < 11; ++i)
        sum = static_cast<u8>(((sum >> 1) | (sum << 7)) + de[i]);
    return sum;
}

void short_name(const u8 *de, char *out)
{
    char *p = out;
    if (de[0] != ' ') {
        bool lower = de[12] != 0;
        auto put = [&](u8 c) { *p++ = static_cast<char>(lower ? tolower(c) : c); };
        int n = 8;
        while (n > 0 && de[n - 1] == ' ')
            --n;
        // A first byte of 0x05 stands for a real 0xE5, which in that place would mark the entry as
        // deleted.
        for (int i = 0; i < n; ++i)
            put(i == 0 && de[0] == 0x05 ? 0xE5 : de[i]);
        if (de[8] != ' ') {
            *p++ = '.';
            int e = 3;
            while (e > 0 && de[8 + e - 1] == ' ')
                --e;
            for (int i = 0; i < e; ++i)
                put(de[8 + i]);
        }
    }
    *p = '\0';
}

// Long-name pieces seen so far: the piece expected next is one below `piece`
// (0 = no name under way).
struct lfn_state {
    int piece;
    u8 sum;
    char name[MAX_PIECE * LFN_CHARS + 1];
};

void lfn_copy(lfn_state *s, const u8 *e, int piece)
{
    // A piece's 13 characters lie in three separate runs of the entry, stepping over its
    // attribute, checksum and cluster fields.
    static constexpr u8 at[LFN_CHARS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    // Pieces are numbered from 1, so piece 2 fills characters 13 to 25.
    char *dst = s->name + (piece - 1) * LFN_CHARS;
    for (usize i = 0; i < LFN_CHARS; ++i) {
        u16 ch = le16(e + at[i]);
        // Filler after the terminating zero also turns into question marks, but string functions
        // stop at the zero before it.
        dst[i] = static_cast<char>(ch == 0 || (ch >= 32 && ch <= 127) ? ch : '?');
    }
}

// One long-name piece; the state is cleared when the piece fits no name.
void lfn_piece(lfn_state *s, const u8 *e)
{
    int piece = e[0] & 0x3F;
    bool fits;
    // The last piece of a name is stored first and carries 0x40. A name of 20 characters is stored
    // as 0x42, then 0x01, then the short entry, so the numbers count down to 1.
    if (e[0] & 0x40) {
        s->sum = e[13];
        fits = true;
    } else {
        fits = s->piece != 0 && piece == s->piece - 1 && e[13] == s->sum;
    }
    // The range check keeps lfn_copy inside name. A deleted piece is caught too: 0xE5 has bit 0x40
    // set and reads as piece 37, above MAX_PIECE.
    if (!fits || piece < 1 || piece > MAX_PIECE) {
        s->piece = 0;
        return;
    }
    lfn_copy(s, e, piece);
    // Needed when the last piece is full and has no zero of its own; MAX_PIECE pieces end at index
    // 260, the last one of name.
    if (e[0] & 0x40)
        s->name[piece * LFN_CHARS] = '\0';
    s->piece = piece;
}

bool is_lfn(const u8 *e) { return (e[11] & 0x3F) == ATTR_LFN; }

bool same_name(const char *a, usize alen, const char *b)
{
    usize i = 0;
    for (; i < alen && b[i]; ++i)
        if (toupper(static_cast<u8>(a[i])) != toupper(static_cast<u8>(b[i])))
            return false;
    return i == alen && b[i] == '\0';
}

// ---- directory search ----

// Examines one directory sector; 1 with `*found` set on a match, 0 to go on, or an
// error (2 at the end of the directory).
int search_sector(const char *name, usize len, lfn_state *s, u8 **found)
{
    for (int i = 0; i < 16; ++i) {
        u8 *e = dir_sector + i * 32;
        // A zero first byte means no entry follows in the whole directory, so the search ends here
        // and not just for this sector.
        if (e[0] == 0)
            return E_NOENT;
        if (e[0] == 0xE5) {
            s->piece = 0;
            continue;
        }
        if (is_lfn(e)) {
            lfn_piece(s, e);
            continue;
        }
        // Tested after is_lfn because long-name pieces have the label bit set as well.
        if (e[11] & ATTR_LABEL) {
            s->piece = 0;
            continue;
        }
        // The long name counts only if its pieces ran down to 1 and its checksum fits this entry;
        // a piece run left by another entry is ignored. The short name is tried next, so either
        // form opens the file.
        bool match = s->piece == 1 && short_checksum(e) == s->sum && same_name(name, len, s->name);
        if (!match) {
            char sn[16];
            short_name(e, sn);
            match = same_name(name, len, sn);
        }
        // Whatever pieces came before belong to this entry at most, so the next one starts afresh.
        s->piece = 0;
        if (match) {
            *found = e;
            return 1;
        }
    }
    return 0;
}

bool is_root(const fat_volume *v, u32 c) { return c == 0 || (v->width == 32 && c == v->root_clus); }

int dir_search(fat_volume *v, u32 c, const char *name, usize len, u8 **found)
{
    if (is_root(v, c)) {
        if (same_name(name, len, ".")) {
            *found = dot_entry;
            return 0;
        }
        if (same_name(name, len, "..")) {
            *found = dotdot_entry;
            return 0;
        }
    }
    if (v->width == 32 && c == 0)
        c = v->root_clus;
    // Kept across sectors and clusters, since the pieces of one long name may start in one sector
    // and end in the next.
    lfn_state s{};
    if (c == 0) {
        for (u32 i = 0; i < v->root_ents / 16; ++i) {
            // Sectors are asked for one at a time but come from the group cache, so a directory
            // scan costs about one device read per 32 sectors.
            if (int err = read_groups(v, v->root_sec + i, 1, dir_sector))
                return err;
            int r = search_sector(name, len, &s, found);
            if (r)
                return r == 1 ? 0 : r;
        }
        return E_NOENT;
    }
    // The step count stops a looping chain, as in file_size. Cluster 2 is the first one of the
    // data area, hence the c - 2 below.
    for (u32 steps = 0; !end_of_chain(v, c); ++steps) {
        if (!cluster_ok(v, c) || steps > v->maxclus)
            return E_INVAL;
        u32 first = v->data_sec + (c - 2) * v->spc;
        for (u32 i = 0; i < v->spc; ++i) {
            if (int err = read_groups(v, first + i, 1, dir_sector))
                return err;
            int r = search_sector(name, len, &s, found);
            if (r)
                return r == 1 ? 0 : r;
        }
        if (int err = fat_next(v, c, &c))
            return err;
    }
    return E_NOENT;
}

int lookup(fat_volume *v, const char *path, u8 *de)
{
    const u8 *cur = dot_entry;
    if (*path == '/')
        ++path;
    while (*path) {
        const char *end = path;
        while (*end && *end != '/')
            ++end;
        usize len = static_cast<usize>(end - path);
        if (len > 255)
            return 63;
        if (!(cur[11] & ATTR_DIR))
            return E_NOTDIR;
        u8 *found = nullptr;
        // cur may point into dir_sector, which the search overwrites. This works because
        // start_cluster is evaluated before the call, and cur is then replaced by the new match.
        if (int err = dir_search(v, start_cluster(v, cur), path, len, &found))
            return err;
        cur = found;
        path = *end == '/' ? end + 1 : end;
    }
    memcpy(de, cur, 32);
    return 0;
}

// ---- mount ----

void volume_free(fat_volume *v)
{
    if (!v)
        return;
    mem_free(v->sec);
    mem_free(v->group);
    mem_free(v);
}

int mount(file_slot *f, fat_volume **out)
{
    auto *v = static_cast<fat_volume *>(mem_calloc(1, sizeof(fat_volume)));
    if (!v)
        return E_NOMEM;
    v->devf = f;
    v->sec = static_cast<u8 *>(mem_alloc(SECTOR));
    v->group = static_cast<u8 *>(mem_alloc(GROUP_SECTORS * SECTOR));
    if (!v->sec || !v->group) {
        volume_free(v);
        return E_NOMEM;
    }
    // Read directly and not through read_one: the zeroed structure already names sector 0 as held,
    // so read_one would return without reading anything.
    if (int err = dev_sectors(v, 0, 1, v->sec)) {
        volume_free(v);
        return err;
    }
    v->sec_held = 0;
    const u8 *b = v->sec;
    u32 spc = b[13], nfats = b[16], reserved = le16(b + 14);
    v->root_ents = le16(b + 17);
    u32 spf16 = le16(b + 22);
    bool ok = (b[0] == 0xE9 || b[0] == 0x69 || (b[0] == 0xEB && b[2] == 0x90)) && b[21] >= 0xF0 &&
              le16(b + 11) == SECTOR && spc != 0 && (spc & (spc - 1)) == 0;
    // A nonzero 16-bit FAT size means FAT12 or FAT16, which must also have a fixed root; otherwise
    // the FAT32 fields supply the size and the root cluster.
    if (ok && spf16) {
        v->spf = spf16;
        ok = nfats == 2 && v->root_ents != 0;
    } else if (ok) {
        v->spf = le32(b + 36);
        v->root_clus = le32(b + 44);
        ok = v->spf != 0 && nfats >= 1 && nfats <= 16 && v->root_clus >= 2;
    }
    ok = ok && reserved != 0;
    if (ok) {
        v->spc = spc;
        v->csize = spc * SECTOR;
        v->cshift = 9;
        // Relies on the power-of-two check above, as does the mask that dos_read uses to find the
        // position within a cluster.
        while ((1u << v->cshift) < v->csize)
            ++v->cshift;
        v->fat_sec = reserved;
        u64 root = u64{reserved} + u64{v->spf} * nfats;
        u64 data = root + v->root_ents / 16;
        v->total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
        // The total must reach the data area, or the subtraction below would wrap.
        ok = root <= 0xFFFFFFFFu && v->total != 0 && v->total >= data;
        v->root_sec = static_cast<u32>(root);
        v->data_sec = static_cast<u32>(data);
    }
    if (ok) {
        // Numbers start at 2, so the highest is the count plus 1. A floppy with 2880 sectors, 1
        // reserved, two FATs of 9 and 224 root entries has its data at 19 + 14 = 33, which leaves
        // 2847 clusters and maxclus 2848, hence FAT12.
        v->maxclus = (v->total - v->data_sec) / v->spc + 1;
        ok = v->maxclus > 1;
        v->width = v->root_ents == 0 ? 32 : v->maxclus > 4085 ? 16 : 12;
        // The highest cluster whose entry lies inside one FAT: 9 sectors of FAT12 give 9 * 1024 /
        // 3 - 1 = 3071. Numbers above that are refused by cluster_ok.
        u64 fits = u64{v->spf} * 1024 / static_cast<u32>(v->width / 4) - 1;
        if (fits < v->maxclus)
            v->maxclus = static_cast<u32>(fits);
    }
    if (!ok) {
        volume_free(v);
        return E_INVAL;
    }
    // dot_entry is shared by all mounts, so the other widths must clear a cluster left there by an
    // earlier FAT32 volume. dos_open searches right after mounting and so sees its own root.
    if (v->width == 32) {
        dot_entry[26] = static_cast<u8>(v->root_clus), dot_entry[27] = static_cast<u8>(v->root_clus >> 8);
        dot_entry[20] = static_cast<u8>(v->root_clus >> 16),
        dot_entry[21] = static_cast<u8>(v->root_clus >> 24);
    } else {
        dot_entry[26] = dot_entry[27] = dot_entry[20] = dot_entry[21] = 0;
    }
    v->links = 0;
    *out = v;
    return 0;
}

// ---- the switch entry ----

fat_file *file_of(file_slot *f) { return static_cast<fat_file *>(f->fsdata); }

int dos_open(const char *path, file_slot *f)
{
    fat_volume *v = nullptr;
    if (int err = mount(f, &v))
        return err;
    u8 de[32];
    int err = lookup(v, path, de);
    if (!err) {
        u32 c = start_cluster(v, de), size = le32(de + 28);
        bool dir = de[11] & ATTR_DIR;
        // A file has a start cluster exactly when it has bytes, so dos_read can take cluster 0 to
        // mean the fixed root. A directory must store size 0, which is what makes file_size
        // measure its chain.
        if ((!dir && (c == 0) != (size == 0)) || (dir && size != 0) || (c != 0 && !cluster_ok(v, c)))
            err = E_INVAL;
    }
    fat_file *ff = nullptr;
    if (!err) {
        ff = static_cast<fat_file *>(mem_calloc(1, sizeof(fat_file)));
        if (!ff)
            err = E_NOMEM;
    }
    if (err) {
        volume_free(v);
        return err;
    }
    // From here the file owns the volume, and dos_close frees it; every failure above frees it in
    // dos_open.
    ff->vol = v;
    memcpy(ff->de, de, 32);
    ++v->links;
    f->fsdata = ff;
    return 0;
}

int dos_close(file_slot *f)
{
    fat_file *ff = file_of(f);
    if (!ff)
        return 0;
    --ff->vol->links;
    volume_free(ff->vol);
    mem_free(ff);
    f->fsdata = nullptr;
    return 0;
}

// Finds the cluster that holds the byte before which the read stands, stepping along
// the FAT as the position asks.
int locate(fat_file *ff, u32 start, u32 pos)
{
    fat_volume *v = ff->vol;
    u32 c;
    // After an open or a seek the chain is walked from its start: with 4096-byte clusters, offset
    // 10000 takes two steps. Later reads go on from clus and avoid the walk.
    if (ff->clus == 0) {
        c = start;
        for (u32 n = ff->offset >> v->cshift; n; --n) {
            if (int err = fat_next(v, c, &c))
                return err;
            if (!cluster_ok(v, c))
                return E_INVAL;
        }
    } else if (pos == 0) {
        if (int err = fat_next(v, ff->clus, &c))
            return err;
        if (!cluster_ok(v, c))
            return E_INVAL;
    } else {
        c = ff->clus;
    }
    ff->clus = c;
    return 0;
}

int dos_read(file_slot *f, void *buf, usize size, usize *resid)
{
    fat_file *ff = file_of(f);
    fat_volume *v = ff->vol;
    s64 fsize = file_size(v, ff->de);
    if (fsize < 0)
        return E_INVAL;
    usize cut = 0;
    u64 avail = fsize > ff->offset ? u64(fsize) - ff->offset : 0;
    // Bytes asked for beyond the end are set aside in cut and reported back in resid: a 512-byte
    // read of a 100-byte file delivers 100 and leaves 412.
    if (size > avail) {
        cut = size - static_cast<usize>(avail);
        size = static_cast<usize>(avail);
    }
    auto *out = static_cast<u8 *>(buf);
    u32 start = start_cluster(v, ff->de);
    int err = 0;
    while (size) {
        u32 n;
        u64 addr;
        // The fixed root is one contiguous area outside the clusters, so the FAT is not consulted.
        if (start == 0) {
            n = static_cast<u32>(size);
            addr = u64{v->root_sec} * SECTOR + ff->offset;
        } else {
            u32 pos = ff->offset & (v->csize - 1);
            if ((err = locate(ff, start, pos)))
                break;
            // Consecutive clusters are read as one run.
            u32 c0 = ff->clus;
            u64 run = v->csize - pos;
            // With 4096-byte clusters, position 1000 and 10000 bytes wanted, the run grows from
            // 3096 to 7192 to 11288 if clusters 5, 6 and 7 follow each other, and one read covers
            // them. clus ends on 7, where the last byte lies.
            while (run < size) {
                u32 next = 0;
                // Failure to read the next entry merely ends the run; the bytes gathered so far
                // are still read.
                if (fat_next(v, ff->clus, &next) || next != ff->clus + 1 || !cluster_ok(v, next))
                    break;
                ff->clus = next;
                run += v->csize;
            }
            n = static_cast<u32>(run < size ? run : size);
            addr = cluster_addr(v, c0) + pos;
        }
        if ((err = read_bytes(v, addr, n, out)))
            break;
        ff->offset += n;
        out += n;
        size -= n;
    }
    if (resid)
        *resid = cut + size;
    return err;
}

s64 dos_seek(file_slot *f, s64 offset, int whence)
{
    fat_file *ff = file_of(f);
    // An unknown whence gives base -1 and is refused below. The limit is the size stored in the
    // entry, so a file may be placed exactly at its end, while a directory, which stores 0, can
    // only be rewound.
    s64 base = whence == 0 ? 0 : whence == 1 ? s64{ff->offset} : whence == 2 ? s64{le32(ff->de + 28)} : -1;
    s64 to = base + offset;
    if (base < 0 || to < 0 || to > s64{le32(ff->de + 28)}) {
        err_no = E_INVAL;
        return -1;
    }
    ff->offset = static_cast<u32>(to);
    // Forgets the cluster, which need not hold the new offset, so the next read walks the chain
    // again.
    ff->clus = 0;
    return to;
}

int dos_stat(file_slot *f, file_stat *sb)
{
    fat_file *ff = file_of(f);
    s64 size = file_size(ff->vol, ff->de);
    if (size < 0)
        return E_INVAL;
    bool dir = ff->de[11] & ATTR_DIR;
    *sb = file_stat{static_cast<u16>(dir ? 040555 : 0100444), 1, 0, 0, size};
    return 0;
}

int dos_readdir(file_slot *f, dir_entry *d)
{
    // Local to the call, because one call consumes a long name's pieces together with the short
    // entry that follows them.
    lfn_state s{};
    u8 e[32];
    for (;;) {
        usize resid = 0;
        if (int err = dos_read(f, e, 32, &resid))
            return err;
        // A partly filled entry means the directory's measured size is used up; a zero first byte
        // ends the listing earlier.
        if (resid || e[0] == 0)
            return E_NOENT;
        if (is_lfn(e)) {
            lfn_piece(&s, e);
            continue;
        }
        int piece = s.piece;
        s.piece = 0;
        if (e[0] == 0xE5 || (e[11] & (ATTR_LABEL | ATTR_HIDDEN)))
            continue;
        if (piece == 1) {
            if (short_checksum(e) != s.sum)
                continue;
            // A long name can reach 260 characters, more than is copied here, so the terminator
            // set below is needed.
            strncpy(d->name, s.name, 255);
        } else {
            short_name(e, d->name);
        }
        d->name[255] = '\0';
        d->type = e[11] & ATTR_DIR ? FT_DIR : FT_REG;
        return 0;
    }
}

}  // namespace

fs_switch dosfs = {"dosfs", dos_open, dos_close, dos_read, fs_nowrite, dos_seek, dos_stat, dos_readdir};

}  // namespace ldr
