// Loaded files, the file-format table and the module search along `module_path`.
#pragma once

#include "stand/stand.h"

namespace ldr {

struct loaded_file {
    char *name;  // the path under which the file was found
    char *type;
    char *args;  // words after the file name, or none
    int format;  // index into file_formats, -1 for a raw file
    u32 addr;    // physical address of the first byte
    u32 size;
    loaded_file *next;
};

extern loaded_file *loaded_files;  // load order; the first record is the kernel
extern u32 next_load_addr;

// Load: (path, next load address, out record) -> 0, 79 when not of this format, or an
// error code. Start: does not return when the kernel starts.
struct file_format {
    int (*load)(const char *path, u32 dest, loaded_file **out);
    int (*start)(loaded_file *lf);
};
extern const file_format *const file_formats[];  // null-terminated

loaded_file *lf_new(const char *path, const char *type, u32 addr);  // none when out of memory
loaded_file *lf_find(const char *name, const char *type);
void lf_append(loaded_file *lf);
void lf_release(loaded_file *lf);
int lf_load_formats(const char *path, loaded_file **out);
int lf_load_raw(const char *type, const char *name);
// 0, or 27 when [addr, addr + size) overlaps a loaded file or passes 4 GiB.
int lf_range_free(u32 addr, u64 size);
// The lowest loaded address in [addr, limit), else limit.
u32 lf_room_above(u32 addr, u32 limit);
// Reads fd to dest onward in 4096-byte chunks until a read gives 0: 0; 1 on a read
// error; 27 when the file holds more than limit - dest bytes. err_no tells which.
int lf_read_chunks(int fd, u32 dest, u32 limit, u32 *size);

int load_by_path(const char *name, int argc, char *argv[]);
int load_by_module_name(const char *name, int argc, char *argv[]);
char *find_load_file(const char *name, const char *const *exts);
int name_has_path(const char *name);

struct module_dir {
    char *path;
    u8 *hints;  // linker.hints after its version word, or none
    u32 hints_size;
    int flags;
    module_dir *next;
};
constexpr int MDIR_REMOVE = 0x1, MDIR_HINTS_TRIED = 0x2;
extern module_dir *module_dirs;
extern const char *const module_exts[];  // ".ko", "", ".debug", none

void module_dirs_refresh();
char *dir_file_lookup(const module_dir *dir, const char *name, const char *const *exts);
char *module_hints_lookup(module_dir *dir, const char *name);
// The file name of the first type-3 record naming `name`, as (start, length) inside
// `hints`; false when none. Malformed records end the walk or are skipped.
bool hints_find(const u8 *hints, u32 size, const char *name, const u8 **file, u32 *file_len);

// Test hook, beside a heap reset: forgets the records and directories.
void module_reset();

}  // namespace ldr
