// The search for a file by module name: the `module_path` directories, their
// `linker.hints` index files, and the extension list.
#include "common/interp.h"
#include "common/module.h"
#include "fs/file.h"

namespace ldr {

// Finds files for names that carry no path by trying the `module_path` directories in list order.
// find_load_file and load_by_module_name call module_dirs_refresh before they walk the shared
// `module_dirs` list, so a changed variable takes effect at the next search. The first tries the
// caller's extensions and returns the path; the second asks a directory's hints before the
// standard extensions and passes the path to load_by_path. Paths come back as heap strings that
// the receiver must free.
module_dir *module_dirs;
const char *const module_exts[] = {".ko", "", ".debug", nullptr};

namespace {

constexpr const char *DEFAULT_MODULE_PATH = "/boot/kernel;/boot/modules";
constexpr u32 HINTS_MIN = 8, HINTS_MAX = 102400;
constexpr u32 HINTS_VERSION = 1;
constexpr u32 MDT_VERSION = 3;

void dir_release(module_dir *d)
{
    mem_free(d->path);
    mem_free(d->hints);
    mem_free(d);
}

// Adds or keeps the directory of one `module_path` element of `len` bytes.
void dir_keep(const char *elem, usize len)
{
    // The length test keeps "/" as the root, while "/boot/kernel//" shrinks to "/boot/kernel" and
    // matches the record made without slashes.
    while (len > 1 && elem[len - 1] == '/')
        --len;
    module_dir **tail = &module_dirs;
    for (; *tail; tail = &(*tail)->next) {
        module_dir *d = *tail;
        if (strlen(d->path) == len && memcmp(d->path, elem, len) == 0) {
            // A directory already listed keeps its place and its cached hints, and an element
            // named twice gets one record.
            d->flags &= ~MDIR_REMOVE;
            return;
        }
    }
    auto *d = static_cast<module_dir *>(mem_calloc(1, sizeof(module_dir)));
    char *path = static_cast<char *>(mem_alloc(len + 1));
    if (!d || !path) {
        mem_free(d);
        mem_free(path);
        return;
    }
    memcpy(path, elem, len);
    path[len] = '\0';
    d->path = path;
    *tail = d;
}

// Takes the name's length because a name inside the hints data has no terminating zero. "/boot",
// "a" and ".ko" need 5 + 1 + 1 + 3 + 1 = 11 bytes, counting the added slash and the final zero.
char *join_path(const char *dir, const char *name, usize name_len, const char *ext)
{
    usize dlen = strlen(dir);
    bool slash = dlen > 0 && dir[dlen - 1] != '/';
    usize size = dlen + (slash ? 1 : 0) + name_len + strlen(ext) + 1;
    char *out = static_cast<char *>(mem_alloc(size));
    if (!out)
        return nullptr;
    memcpy(out, dir, dlen);
    usize at = dlen;
    if (slash)
        out[at++] = '/';
    memcpy(out + at, name, name_len);
    strcpy(out + at + name_len, ext);
    return out;
}

char *lookup_n(const module_dir *dir, const char *name, usize name_len, const char *const *exts)
{
    static const char *const empty_only[] = {"", nullptr};
    if (!exts)
        exts = empty_only;
    for (int i = 0; exts[i]; ++i) {
        char *path = join_path(dir->path, name, name_len, exts[i]);
        if (!path)
            return nullptr;
        file_stat sb;
        // Only a regular file counts; with the empty extension a subdirectory of the same name
        // would match otherwise.
        if (stat(path, &sb) == 0 && (sb.mode & FS_IFMT) == FS_IFREG)
            return path;
        mem_free(path);
    }
    return nullptr;
}

void hints_read(module_dir *dir)
{
    if ((dir->flags & MDIR_HINTS_TRIED) || dir->hints)
        return;
    // Set before the attempt, so a missing or rejected index is not tried again while this record
    // lives.
    dir->flags |= MDIR_HINTS_TRIED;
    char *path = join_path(dir->path, "linker.hints", 12, "");
    if (!path)
        return;
    file_stat sb;
    int fd = -1;
    if (stat(path, &sb) == 0 && sb.size >= HINTS_MIN && sb.size <= HINTS_MAX)
        fd = open(path, 0);
    mem_free(path);
    if (fd < 0)
        return;
    u8 ver[4];
    // Used only once the file is open, which needs a size of at least 8, so the subtraction cannot
    // wrap.
    auto rest = static_cast<u32>(sb.size) - 4;
    u8 *data = nullptr;
    if (read(fd, ver, 4) == 4 && le32(ver) == HINTS_VERSION && (data = static_cast<u8 *>(mem_alloc(rest)))) {
        if (read(fd, data, rest) == static_cast<ssize>(rest)) {
            dir->hints = data;
            dir->hints_size = rest;
        } else {
            mem_free(data);
        }
    }
    close(fd);
}

}  // namespace

void module_dirs_refresh()
{
    const char *mp = var_get("module_path");
    if (!mp)
        mp = DEFAULT_MODULE_PATH;
    // Mark and sweep: every record is marked, dir_keep unmarks those still named, and the last
    // loop frees the rest. Rebuilding the list instead would lose the hints already read.
    for (module_dir *d = module_dirs; d; d = d->next)
        d->flags |= MDIR_REMOVE;
    for (const char *p = mp; *p;) {
        const char *end = strchr(p, ';');
        usize len = end ? static_cast<usize>(end - p) : strlen(p);
        if (len)
            dir_keep(p, len);
        p += len;
        if (*p == ';')
            ++p;
    }
    for (module_dir **link = &module_dirs; *link;) {
        module_dir *d = *link;
        if (d->flags & MDIR_REMOVE) {
            *link = d->next;
            dir_release(d);
        } else {
            // Advances only past a kept record; after a removal `link` already refers to the
            // successor.
            link = &d->next;
        }
    }
}

char *dir_file_lookup(const module_dir *dir, const char *name, const char *const *exts)
{
    return lookup_n(dir, name, strlen(name), exts);
}

// Offsets are 64-bit and every field is checked against its record, so no length in
// the file can move a read outside the data.
bool hints_find(const u8 *hints, u32 size, const char *name, const u8 **file, u32 *file_len)
{
    u64 name_len = strlen(name);
    for (u64 at = 0; at + 8 <= size;) {
        u64 len = le32(hints + at);
        // The length word does not count itself: a record at 0 with length 28 ends at 32. A length
        // below 4 has no room for the type word.
        u64 end = at + 4 + len;
        if (len < 4 || end > size)
            break;
        u32 type = le32(hints + at + 4);
        u64 p = at + 8;
        if (type == MDT_VERSION && p < end) {
            u64 n = hints[p];
            // With a 5-byte name at p = 8 the text ends at 14, q rounds up to 16, and the file
            // name's length byte is at 20, after a 4-byte field.
            u64 q = (p + 1 + n + 3) & ~u64{3};  // padding to 4 from the file's start
            u64 m_at = q + 4;
            if (m_at < end && m_at + 1 + hints[m_at] <= end) {
                if (n == name_len && memcmp(hints + p + 1, name, n) == 0) {
                    *file = hints + m_at + 1;
                    *file_len = hints[m_at];
                    return true;
                }
            }
        }
        at = end;
    }
    return false;
}

char *module_hints_lookup(module_dir *dir, const char *name)
{
    hints_read(dir);
    const u8 *file;
    u32 file_len;
    // A matching hint settles this directory: only the named file is tried, without the extension
    // list. If it is absent, the caller moves on to the next directory.
    if (dir->hints && hints_find(dir->hints, dir->hints_size, name, &file, &file_len))
        return lookup_n(dir, reinterpret_cast<const char *>(file), file_len, nullptr);
    return dir_file_lookup(dir, name, module_exts);
}

int name_has_path(const char *name)
{
    if (strchr(name, '/'))
        return 1;
    return name[0] != '/' && strchr(name, ':') ? 1 : 0;
}

char *find_load_file(const char *name, const char *const *exts)
{
    if (!name)
        return nullptr;
    if (!*name || name_has_path(name)) {
        file_stat sb;
        if (*name && stat(name, &sb) != 0)
            return nullptr;
        // An empty name is copied without a stat; callers get an owned string in both cases.
        return strdup(name);
    }
    module_dirs_refresh();
    for (module_dir *d = module_dirs; d; d = d->next)
        if (char *path = dir_file_lookup(d, name, exts))
            return path;
    return nullptr;
}

int load_by_module_name(const char *name, int argc, char *argv[])
{
    module_dirs_refresh();
    for (module_dir *d = module_dirs; d; d = d->next) {
        if (char *path = module_hints_lookup(d, name)) {
            // The first directory with a match decides, and its load error is returned without
            // trying later ones.
            int code = load_by_path(path, argc, argv);
            mem_free(path);
            return code;
        }
    }
    cmd_error_format("can't find '%s'", name);
    return E_NOENT;
}

}  // namespace ldr
