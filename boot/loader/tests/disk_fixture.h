// Support for the disk, cache and file-layer tests: images made by fixtures/make-disks,
// a machine with disk units, and test file systems.
#pragma once

#include <string>

#include "bios/biosdisk.h"
#include "common/bcache.h"
#include "fixture.h"
#include "fs/file.h"
#include "testfs.h"

namespace ldrtest {

inline std::string img(const std::string &name) { return std::string(LOADER_DISK_DIR) + "/" + name; }

// A machine with the given disk lines, a fresh cache of 128 x 512 and probed disks.
inline void disk_machine(const std::string &config)
{
    fresh_machine(config);
    ASSERT_TRUE(reset_disks());
}

inline std::string disk_line(int unit, const std::string &image, const std::string &opts = "")
{
    char u[8];
    snprintf(u, sizeof u, "0x%x", unit);
    return std::string("disk ") + u + " path=" + img(image) + " " + opts + "\n";
}

// What `fd`'s device opened: its descriptor and open-disk record.
inline ldr::dev_desc *desc_of(int fd) { return static_cast<ldr::dev_desc *>(ldr::file_slots[fd].devdata); }
inline ldr::open_disk *disk_of(int fd) { return static_cast<ldr::open_disk *>(desc_of(fd)->data); }

}  // namespace ldrtest
