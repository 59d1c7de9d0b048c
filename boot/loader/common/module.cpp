// The loaded-file list, the file-format table driver, raw loads, and the commands `load`,
// `unload` and `lsmod`. The search by module name is in module_search.cpp.
#include "common/module.h"

#include "common/devopen.h"
#include "common/interp.h"
#include "fs/file.h"

namespace ldr {

// Keeps the loaded files in load order and places new ones at next_load_addr, just past the last
// load. A load by path finds the file, tries the format table and appends the result; a raw load
// copies the bytes unchanged, after checking the room between files already in memory. Entries
// join the list only once their load has succeeded. Unloading frees the whole list and starts
// placement again from zero.
loaded_file *loaded_files;
u32 next_load_addr;

constexpr u32 READ_CHUNK = 4096;

// The entry is returned unlinked. Zeroed memory lets lf_release clean up when just one of the
// strings was copied; format stays -1 until a table entry claims the file.
loaded_file *lf_new(const char *path, const char *type, u32 addr)
{
    auto *lf = static_cast<loaded_file *>(mem_calloc(1, sizeof(loaded_file)));
    if (!lf)
        return nullptr;
    lf->name = strdup(path);
    lf->type = strdup(type);
    if (!lf->name || !lf->type) {
        lf_release(lf);
        return nullptr;
    }
    lf->format = -1;
    lf->addr = addr;
    return lf;
}

// A null name or type matches anything; with both null the first file is returned.
loaded_file *lf_find(const char *name, const char *type)
{
    for (loaded_file *lf = loaded_files; lf; lf = lf->next) {
        if (name && strcmp(lf->name, name) != 0)
            continue;
        if (type && strcmp(lf->type, type) != 0)
            continue;
        return lf;
    }
    return nullptr;
}

// The list takes over the entry, which command_unload later releases.
void lf_append(loaded_file *lf)
{
    loaded_file **tail = &loaded_files;
    while (*tail)
        tail = &(*tail)->next;
    lf->next = nullptr;
    *tail = lf;
}

void lf_release(loaded_file *lf)
{
    if (!lf)
        return;
    mem_free(lf->name);
    mem_free(lf->type);
    mem_free(lf->args);
    mem_free(lf);
}

int lf_range_free(u32 addr, u64 size)
{
    // Computed in 64 bits so that it cannot wrap: address 0xFFFFF000 with size 0x1000 ends exactly
    // at 4 GiB and is accepted, one byte more is not.
    u64 end = u64{addr} + size;
    if (end > 0x100000000ull)
        return E_FBIG;
    for (loaded_file *lf = loaded_files; lf; lf = lf->next)
        if (size && lf->size && addr < u64{lf->addr} + lf->size && lf->addr < end)
            return E_FBIG;
    return 0;
}

// Lowers the limit to the start of the nearest non-empty file at or above addr. A file that begins
// below addr but covers it is not noticed, so callers check addr with lf_range_free first.
u32 lf_room_above(u32 addr, u32 limit)
{
    for (loaded_file *lf = loaded_files; lf; lf = lf->next)
        if (lf->size && lf->addr >= addr && lf->addr < limit)
            limit = lf->addr;
    return limit;
}

// Needs limit >= dest, as the room is unsigned. *size is written only on success; on failure
// err_no holds the reason.
int lf_read_chunks(int fd, u32 dest, u32 limit, u32 *size)
{
    u32 at = dest;
    for (;;) {
        u32 room = limit - at;
        if (room == 0) {
            // Full: anything left in the file would run past the limit.
            u8 probe;
            // Reading one byte more tells a file that fits exactly, which succeeds, from one that
            // is too long.
            ssize n = read(fd, &probe, 1);
            if (n < 0)
                return 1;
            if (n > 0) {
                err_no = E_FBIG;
                return E_FBIG;
            }
            break;
        }
        // A short read is fine: the address advances by what arrived, and the loop ends at a read
        // of 0.
        ssize n = archsw.loader_readin(fd, at, room < READ_CHUNK ? room : READ_CHUNK);
        if (n < 0)
            return 1;
        if (n == 0)
            break;
        at += static_cast<u32>(n);
    }
    *size = at - dest;
    return 0;
}

// Tries the formats in table order. E_FTYPE means the format did not recognise the file and the
// next may try; any other error ends the search. If none accepts it, E_FTYPE is returned and the
// caller words the message.
int lf_load_formats(const char *path, loaded_file **out)
{
    int code = E_FTYPE;
    for (int i = 0; file_formats[i]; ++i) {
        loaded_file *lf = nullptr;
        cmd_error_text = cmd_error_buf;  // a load may point it at a text of its own
        code = file_formats[i]->load(path, next_load_addr, &lf);
        if (code == 0) {
            lf->format = i;
            *out = lf;
            return 0;
        }
        if (code != E_FTYPE) {
            // The pointer comparison tells whether the format supplied its own text, which is then
            // kept.
            if (cmd_error_text == cmd_error_buf)
                cmd_error_format("can't load file '%s': %s", path, strerror(code));
            return code;
        }
    }
    return code;
}

int load_by_path(const char *name, int argc, char *argv[])
{
    char *path = find_load_file(name, module_exts);
    if (!path) {
        cmd_error_format("can't find '%s'", name);
        return E_NOENT;
    }
    // A file already in the list counts as success; its arguments stay as they were.
    if (lf_find(path, nullptr)) {
        mem_free(path);
        return 0;
    }
    loaded_file *lf = nullptr;
    int code = lf_load_formats(path, &lf);
    if (code == 0) {
        lf->args = args_join(argc, argv);
        // Taken from the entry, since the format may have put the file at an address other than
        // the one offered.
        next_load_addr = lf->addr + lf->size;
        lf_append(lf);
    } else if (code == E_FTYPE) {
        cmd_error_format("don't know how to load module '%s'", path);
    }
    mem_free(path);
    return code;
}

int lf_load_raw(const char *type, const char *name)
{
    if (!loaded_files) {
        cmd_error_set("can't load file before kernel");
        return 1;
    }
    char *path = find_load_file(name, nullptr);
    if (!path) {
        cmd_error_format("can't find '%s'", name);
        return 1;
    }
    int fd = open(path, 0);
    if (fd < 0) {
        cmd_error_format("can't open '%s': %s", path, strerror(err_no));
        mem_free(path);
        return 1;
    }
    u32 size = 0;
    int result = 1;
    loaded_file *lf = nullptr;
    // Probing a single byte proves the start address is free, which lf_room_above depends on.
    if (lf_range_free(next_load_addr, 1) != 0) {
        cmd_error_format("error reading '%s': %s", path, strerror(E_FBIG));
    } else if (lf_read_chunks(fd, next_load_addr, lf_room_above(next_load_addr, 0xFFFFFFFFu), &size) != 0) {
        cmd_error_format("error reading '%s': %s", path, strerror(err_no));
    } else if (!(lf = lf_new(path, type, next_load_addr))) {
        cmd_error_set("out of memory");
    } else {
        lf->size = size;
        next_load_addr += size;
        lf_append(lf);
        result = 0;
    }
    close(fd);
    mem_free(path);
    return result;
}

int command_load(int argc, char *argv[])
{
    if (argc < 2) {
        cmd_error_set("no filename specified");
        return 1;
    }
    bool by_path = false;
    const char *type = nullptr;
    opt_start();
    for (int ch; (ch = opt_scan(argc, argv, "kt:")) != -1;) {
        if (ch == 'k')
            by_path = true;
        else if (ch == 't')
            type = opt.arg;
        else
            return 0;
    }
    int rest = argc - opt.index;
    char **words = argv + opt.index;
    if (type) {
        // A raw load takes exactly one file name and no arguments, and its type may not be empty.
        if (rest != 1 || !*type) {
            cmd_error_set("invalid load type");
            return 1;
        }
        return lf_load_raw(type, words[0]);
    }
    if (rest < 1) {
        cmd_error_set("no filename specified");
        return 1;
    }
    // The first word is the file or module, and the remaining words become its arguments.
    int code = by_path || name_has_path(words[0]) ? load_by_path(words[0], rest - 1, words + 1)
                                                  : load_by_module_name(words[0], rest - 1, words + 1);
    // Detailed codes are reduced to 1; the error text carries the cause.
    return code == 0 ? 0 : 1;
}

int command_unload(int, char *[])
{
    while (loaded_files) {
        loaded_file *lf = loaded_files;
        // The head moves on before the entry is freed, so the list never points at released
        // memory.
        loaded_files = lf->next;
        lf_release(lf);
    }
    next_load_addr = 0;
    var_unset("kernelname");
    return 0;
}

int command_lsmod(int argc, char *argv[])
{
    opt_start();
    for (int ch; (ch = opt_scan(argc, argv, "v")) != -1;)
        if (ch != 'v')
            return 0;
    char line[32];
    more_begin();
    for (loaded_file *lf = loaded_files; lf; lf = lf->next) {
        // The texts go out whole; only the numbers are formatted.
        snprintf(line, sizeof line, " 0x%x: ", lf->addr);
        more_text(line);
        more_text(lf->name);
        more_text(" (");
        more_text(lf->type);
        // The cast makes the argument match %lx whatever type u32 is.
        snprintf(line, sizeof line, ", 0x%lx)\n", static_cast<unsigned long>(lf->size));
        more_text(line);
        if (lf->args) {
            more_text("    args: ");
            more_text(lf->args);
            more_text("\n");
        }
    }
    more_end();
    return 0;
}

// Forgets the lists without freeing them, where command_unload releases each entry.
void module_reset()
{
    loaded_files = nullptr;
    next_load_addr = 0;
    module_dirs = nullptr;
}

}  // namespace ldr
