// Linux formats: the image package, a gzip initrd and a bzImage, and the Linux start.
#pragma once

#include "common/module.h"

namespace ldr {

constexpr u32 LINUX_KERNEL_ADDR = 0x2000000;
constexpr u32 LINUX_INITRD_ADDR = 0x6000000;
constexpr u32 LINUX_SETUP_ADDR = 0x90000;
constexpr u32 LINUX_CMDLINE_ADDR = 0x9F000;
constexpr u32 LINUX_CMDLINE_END = 0xA0000;
constexpr u32 LINUX_KERNEL_PM_ADDR = 0x100000;
constexpr u16 LINUX_HEAP_END = 0xEE00;
constexpr u32 LINUX_SETUP_SEG = 0x9000;

constexpr u32 PKG_HEADER_SIZE = 1024;
constexpr u32 PKG_KEYSTREAM_SIZE = 32768;
constexpr int FMT_PKG = 0;  // index of the image package in file_formats

extern const char *const LINUX_KERNEL_TYPE;  // "Linux bzImage"
extern const char *const LINUX_INITRD_TYPE;  // "Linux initrd"

int pkg_load(const char *path, u32 dest, loaded_file **out);
int initrd_load(const char *path, u32 dest, loaded_file **out);
int bzimage_load(const char *path, u32 dest, loaded_file **out);
int linux_start(loaded_file *kernel);
int initrd_start(loaded_file *lf);

int file_read_whole(int fd, loaded_file *lf, u32 limit);
u32 pkg_read_part(loaded_file *lf, int fd, u32 addr, const u8 *header, bool kernel_part);
void pkg_descramble(u64 offset, u8 *buf, usize len);
// File offset of the initrd part for a kernel part of `kernel_size` bytes.
constexpr u64 pkg_initrd_offset(u32 kernel_size) { return 1024 * ((u64{kernel_size} + 1023) / 1024 + 1); }

}  // namespace ldr
