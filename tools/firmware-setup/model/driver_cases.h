// One table of access-driver cases, run through the Platform seam: against
// the driver model on the host, and against the real module in a VM. Each
// case returns "" when it holds, or what went wrong; each leaves no buffer.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"
#include "veduriru_abi.h"

namespace fw::cases {

inline constexpr uint64_t kPage = 4096;

inline std::string Expect(bool ok, const std::string& what) { return ok ? std::string() : what; }

// Returns the raw ioctl result, 0 or a negative errno. The record is copied to out even on
// failure, so callers must check the result before using its addresses.
inline int Alloc(Platform& os, int fd, int64_t size, VEDURIRU_ALLOC* out) {
  VEDURIRU_ALLOC a{};
  a.size = size;
  int rc = os.ioctl(fd, CMD_ALLOC, &a);
  if (out != nullptr) *out = a;
  return rc;
}

// The buffer is identified by its physical address alone; the other fields go in as zero.
inline int Free(Platform& os, int fd, uint64_t phys) {
  VEDURIRU_ALLOC a{};
  a.kphysadd = phys;
  return os.ioctl(fd, CMD_FREE, &a);
}

// Returns 0 on success or the errno of the failed mmap, with errno cleared first so that an old
// value is not reported. With a null out the mapping is undone at once, because a leftover mapping
// would make a later CMD_FREE fail with -EBUSY. With a non-null out the caller must unmap.
inline int MapErr(Platform& os, int fd, size_t len, long off, int prot, int flags, void** out) {
  errno = 0;
  void* p = os.mmapNode(fd, len, off, prot, flags);
  if (out != nullptr) *out = p;
  if (p != nullptr && out == nullptr) os.munmap(p, len);
  return p == nullptr ? errno : 0;
}

inline std::string CaseSmallBuffer(Platform& os, const std::string&, int fd) {
  VEDURIRU_ALLOC a{};
  if (int rc = Alloc(os, fd, 4096, &a); rc != 0) return "CMD_ALLOC 4096 gave " + std::to_string(rc);
  std::string why;
  if (a.kvirtadd % kPage != 0)
    why = "buffer not page-aligned";
  else if (a.kphysadd % kPage != 0 || a.kphysadd == 0 || a.kphysadd >= 0x1000000)
    why = "physical address not below 16 MiB";
  void* p = nullptr;
  if (why.empty() && MapErr(os, fd, 4096, 0, PROT_READ | PROT_WRITE, MAP_SHARED, &p) != 0) why = "mmap failed";
  if (why.empty()) {
    auto* w = static_cast<uint32_t*>(p);
    // 4096 bytes are 1024 words, and word i must hold 0xAFD00000 + i, so word 5 reads 0xAFD00005.
    // The first mismatch sets why, which ends the loop.
    for (uint32_t i = 0; i < 1024 && why.empty(); ++i)
      if (w[i] != 0xAFD00000u + i) why = "fill pattern broken at word " + std::to_string(i);
    // Must precede Free, which is refused while the buffer is mapped and would leave it behind for
    // the next case.
    os.munmap(p, 4096);
  }
  Free(os, fd, a.kphysadd);
  return why;
}

inline std::string CaseLargestBuffer(Platform& os, const std::string&, int fd) {
  VEDURIRU_ALLOC a{};
  if (int rc = Alloc(os, fd, 131072, &a); rc != 0) return "CMD_ALLOC 131072 gave " + std::to_string(rc);
  std::string why;
  void* p = nullptr;
  if (MapErr(os, fd, 131072, 0, PROT_READ | PROT_WRITE, MAP_SHARED, &p) != 0)
    why = "mmap of 131072 bytes failed";
  else {
    auto* w = static_cast<uint32_t*>(p);
    // 131072 bytes are 32 pages or 32768 words, so the last index is 32767 and its value
    // 0xAFD07FFF. Checking it shows that the fill reaches the end of the largest buffer.
    if (w[32767] != 0xAFD00000u + 32767) why = "last word of 32 pages not filled";
    os.munmap(p, 131072);
  }
  if (why.empty() && MapErr(os, fd, 131072 + 4096, 0, PROT_READ | PROT_WRITE, MAP_SHARED, nullptr) != ENXIO)
    why = "a 33rd page mapped";
  Free(os, fd, a.kphysadd);
  return why;
}

inline std::string CaseBadSizes(Platform& os, const std::string&, int fd) {
  // One byte over the limit, zero and a negative size. A refused request leaves no buffer, so
  // there is nothing to free.
  for (int64_t size : {int64_t{131073}, int64_t{0}, int64_t{-1}})
    if (int rc = Alloc(os, fd, size, nullptr); rc != -EINVAL)
      return "size " + std::to_string(size) + " gave " + std::to_string(rc);
  if (int rc = os.ioctl(fd, CMD_ALLOC, static_cast<VEDURIRU_ALLOC*>(nullptr)); rc != -EINVAL)
    return "null argument gave " + std::to_string(rc);
  return {};
}

inline std::string CaseSecondOpen(Platform& os, const std::string& node, int) {
  // Relies on the caller already holding the node open through its own descriptor, which this case
  // ignores.
  int fd2 = os.openNode(node, O_RDWR);
  if (fd2 >= 0) {
    os.close(fd2);
    return "second open succeeded";
  }
  return Expect(fd2 == -EBUSY, "second open gave " + std::to_string(fd2));
}

inline std::string CaseMmapRules(Platform& os, const std::string&, int fd) {
  // Holds only if no buffer is current on entry, so it depends on earlier cases having freed
  // theirs.
  if (int e = MapErr(os, fd, 4096, 0, PROT_READ, MAP_SHARED, nullptr); e != ENXIO)
    return "mmap without a buffer gave errno " + std::to_string(e);
  VEDURIRU_ALLOC a{};
  if (Alloc(os, fd, 8192, &a) != 0) return "CMD_ALLOC 8192 failed";
  std::string why;
  // Against a two-page buffer: three pages are too long, two pages from offset 4096 would end at
  // 12288, past 8192, and a private writable mapping is refused for its flags. One page at offset
  // 4096 ends exactly at 8192 and must work. The chain stops at the first broken rule.
  if (int e = MapErr(os, fd, 3 * 4096, 0, PROT_READ | PROT_WRITE, MAP_SHARED, nullptr); e != ENXIO)
    why = "mmap larger than the buffer gave errno " + std::to_string(e);
  else if (int e2 = MapErr(os, fd, 8192, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, nullptr); e2 != ENXIO)
    why = "mmap past the end gave errno " + std::to_string(e2);
  else if (int e3 = MapErr(os, fd, 4096, 0, PROT_READ | PROT_WRITE, MAP_PRIVATE, nullptr); e3 != EINVAL)
    why = "private writable mmap gave errno " + std::to_string(e3);
  else if (int e4 = MapErr(os, fd, 4096, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, nullptr); e4 != 0)
    why = "mmap of the second page failed";
  Free(os, fd, a.kphysadd);
  return why;
}

inline std::string CaseFreeRules(Platform& os, const std::string&, int fd) {
  VEDURIRU_ALLOC a{}, b{};
  // b is allocated last and so becomes the current buffer, which means the mapping below belongs
  // to b and freeing b must be refused.
  if (Alloc(os, fd, 4096, &a) != 0 || Alloc(os, fd, 4096, &b) != 0) return "CMD_ALLOC failed";
  std::string why;
  void* p = nullptr;
  if (MapErr(os, fd, 4096, 0, PROT_READ | PROT_WRITE, MAP_SHARED, &p) != 0) return "mmap failed";
  if (int rc = Free(os, fd, b.kphysadd); rc != -EBUSY) why = "CMD_FREE of a mapped buffer gave " + std::to_string(rc);
  os.munmap(p, 4096);
  // An address that matches no buffer counts as success. The mmap that follows checks that such a
  // free left b current.
  if (why.empty() && Free(os, fd, 0x00FFF000) != 0) why = "freeing an unknown address failed";
  if (why.empty() && MapErr(os, fd, 4096, 0, PROT_READ, MAP_SHARED, nullptr) != 0)
    why = "unknown free cleared the buffer";
  // Freeing the older buffer still ends the current one.
  if (why.empty() && Free(os, fd, a.kphysadd) != 0) why = "CMD_FREE failed";
  if (why.empty() && MapErr(os, fd, 4096, 0, PROT_READ, MAP_SHARED, nullptr) != ENXIO)
    why = "mmap after CMD_FREE did not give ENXIO";
  // a may already be gone here; freeing it again is harmless because unknown addresses are
  // accepted.
  Free(os, fd, a.kphysadd);
  Free(os, fd, b.kphysadd);
  return why;
}

inline std::string CaseUnknownIoctl(Platform& os, const std::string&, int fd) {
  // A number outside the driver's command set, which must give -ENOTTY and not -EINVAL.
  int rc = os.ioctl(fd, 0x4164);
  return Expect(rc == -ENOTTY, "unknown command gave " + std::to_string(rc));
}

inline std::string CaseTableLimit(Platform& os, const std::string&, int fd) {
  std::vector<uint64_t> phys;
  std::string why;
  for (int i = 0; i < kDrvMaxBuffers && why.empty(); ++i) {
    VEDURIRU_ALLOC a{};
    if (int rc = Alloc(os, fd, 4096, &a); rc != 0)
      why = "buffer " + std::to_string(i + 1) + " gave " + std::to_string(rc);
    else
      phys.push_back(a.kphysadd);
  }
  // Tried only when the table was filled completely. The expected code is -EINVAL, which tells a
  // full table apart from -ENOMEM for exhausted memory.
  if (why.empty())
    if (int rc = Alloc(os, fd, 4096, nullptr); rc != -EINVAL) why = "the 129th buffer gave " + std::to_string(rc);
  // Frees just the buffers that were really obtained, also when filling stopped early.
  for (uint64_t p : phys) Free(os, fd, p);
  return why;
}

// Ends on a lock, so one disable is still outstanding on return; the driver undoes it when the
// descriptor is released.
inline std::string CaseKeyboardLock(Platform& os, const std::string&, int fd) {
  // The order the password entry uses: an unlock with nothing locked first.
  for (unsigned long cmd : {CMD_UNLOCK_KB, CMD_LOCK_KB, CMD_UNLOCK_KB, CMD_LOCK_KB})
    if (int rc = os.ioctl(fd, cmd); rc != 0) return "keyboard command gave " + std::to_string(rc);
  return {};
}

// One signature for all cases, so a runner can loop over them. fd is an already open descriptor,
// and node is the path for cases that open it again.
struct DriverCase {
  const char* name;
  std::string (*run)(Platform&, const std::string& node, int fd);
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
inline const std::vector<DriverCase>& DriverCases() {
  static const std::vector<DriverCase> table = {
      {"small_buffer", CaseSmallBuffer},   {"largest_buffer", CaseLargestBuffer}, {"bad_sizes", CaseBadSizes},
      {"second_open", CaseSecondOpen},     {"mmap_rules", CaseMmapRules},         {"free_rules", CaseFreeRules},
      {"unknown_ioctl", CaseUnknownIoctl}, {"table_limit", CaseTableLimit},       {"keyboard_lock", CaseKeyboardLock},
  };
  return table;
}

}  // namespace fw::cases
