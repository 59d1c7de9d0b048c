// File layer: descriptors over the device switch and the file-system switch, with a
// 512-byte read-ahead buffer for file-system files. Read-only.
#pragma once

#include "common/devopen.h"

namespace ldr {

struct file_stat {
    u16 mode;  // type bits 0o170000: 0o040000 directory, 0o100000 regular
    u16 nlink;
    u32 uid;
    u32 gid;
    s64 size;  // -1 when unknown
};
constexpr u16 FS_IFMT = 0170000, FS_IFDIR = 0040000, FS_IFREG = 0100000;

struct dir_entry {
    u8 type;  // 4 directory, 8 regular file
    char name[256];
};
constexpr u8 FT_DIR = 4, FT_REG = 8;

struct fs_switch {
    const char *name;
    int (*open)(const char *path, file_slot *f);
    int (*close)(file_slot *f);
    int (*read)(file_slot *f, void *buf, usize size, usize *resid);
    int (*write)(file_slot *f, const void *buf, usize size, usize *resid);
    s64 (*seek)(file_slot *f, s64 offset, int whence);
    int (*stat)(file_slot *f, file_stat *sb);
    int (*readdir)(file_slot *f, dir_entry *d);
};

// Null-terminated, in the order open tries them. The loader program and each test
// link their own.
extern fs_switch *const fs_switch_table[];
extern fs_switch dosfs, ext2fs, cd9660, tftp_fs;

constexpr u32 F_RAW = 4;
constexpr int SOPEN_MAX = 64;
constexpr u32 READAHEAD = 512;

struct file_slot {
    u32 flags;  // 0 free, F_READ, F_WRITE, F_RAW
    dev_switch *dev;
    void *devdata;  // the dev_desc of the open device
    fs_switch *fs;
    void *fsdata;
    s64 offset;  // raw files only
    u8 *ra_buf;
    u32 ra_len;
    s64 ra_pos;
};
extern file_slot file_slots[SOPEN_MAX];
extern dir_entry dirent_shared;

int open(const char *path, int mode);
int close(int fd);
ssize read(int fd, void *buf, usize count);
s64 lseek(int fd, s64 offset, int whence);
int fstat(int fd, file_stat *sb);
int stat(const char *path, file_stat *sb);
dir_entry *readdir(int fd);

// Shared refusals for file-system switch slots.
int fs_nowrite(file_slot *f, const void *buf, usize size, usize *resid);
int fs_noreaddir(file_slot *f, dir_entry *d);

// Line reading and paging of files.
int file_getline(char *buf, int size, int fd);
int more_file(const char *path);

}  // namespace ldr
