// Test file systems linked into the tests and the disk benchmark (never into the
// loader): testfs reads a tiny format through the device strategy; nofs never
// recognises a device; badfs fails with an I/O error when switched on.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ldrtest {

// testfs layout, sector 0: "TESTFS\0\0", u32 count, then entries of
// {char name[32]; u32 first sector; u32 size in bytes}; files follow, sector-aligned.
struct testfs_counters {
    int opens, closes, reads, seeks_moving, seeks_query;
    bool fail_next_read;
    bool badfs_on;
    std::vector<std::string> open_paths;  // every path testfs was asked to open
};
extern testfs_counters tfs;

std::string testfs_image(const std::vector<std::pair<std::string, std::string>> &files);
// Writes an image at the start of the raw device `dev` (e.g. "disk0s1:") through its
// strategy; false when the device does not open or a write fails.
bool write_testfs(const std::string &dev, const std::string &image);

}  // namespace ldrtest
