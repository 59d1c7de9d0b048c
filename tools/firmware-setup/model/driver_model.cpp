/*
 * Keeps a table of page-aligned host buffers and registers each with the firmware model under an
 * invented physical address, so both sides reach the same memory. CMD_ALLOC adds an entry and
 * makes it current, mmap hands out pointers into the current entry only, and CMD_FREE removes an
 * entry once its mappings are gone. Mappings refer to entries by kmallocptr, because table
 * positions change when an entry is removed.
 */
#include "driver_model.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fw::model {

int DriverModel::open() {
  if (open_) return -EBUSY;
  open_ = true;
  return 0;
}

// Each outstanding disable is matched by one counted enable. Buffers stay in the table; only
// CMD_FREE and moduleExit remove them.
void DriverModel::release() {
  while (kbDisabled_ > 0) {
    --kbDisabled_;
    ++enables_;
  }
  open_ = false;
}

DriverModel::Entry* DriverModel::byKey(uint64_t key) {
  for (auto& e : entries_)
    if (e.rec.kmallocptr == key) return &e;
  return nullptr;
}

// The region is withdrawn before the memory is freed, so the firmware model keeps no dangling
// pointer. The last entry moves into the gap, which makes current_ stale, so callers must reset
// it. Addresses start again from kBase only when the table is empty, so live buffers cannot
// overlap.
void DriverModel::freeEntry(size_t i) {
  fw_->removeRegion(entries_[i].rec.kphysadd);
  std::free(entries_[i].host);
  if (i != entries_.size() - 1) entries_[i] = entries_.back();
  entries_.pop_back();
  if (entries_.empty()) bump_ = kBase;
}

int DriverModel::ioctl(unsigned long cmd, VEDURIRU_ALLOC* arg) {
  switch (cmd) {
    case CMD_ALLOC: {
      // Tested before current_ is reset: a full table leaves the current buffer usable, while the
      // failures after it leave none.
      if (entries_.size() >= static_cast<size_t>(kDrvMaxBuffers)) return -EINVAL;
      current_ = -1;
      if (arg == nullptr) return -EINVAL;
      if (arg->size <= 0 || arg->size > kDrvMaxSize) return -EINVAL;
      // A size of 5000 gives len 8192 and alloc 16384; the two spare pages leave room for the
      // header and the alignment.
      uint64_t len = (static_cast<uint64_t>(arg->size) + kPage - 1) & ~(kPage - 1);
      uint64_t alloc = len + 2 * kPage;
      if (allocFailsEnomem || bump_ + alloc > kLimit) return -ENOMEM;
      // Like kmalloc, the allocation starts just past a header; the buffer is
      // its first page boundary.
      uint64_t start = bump_ + 64;
      // From bump_ 0x100000, start is 0x100040 and phys 0x101000. A one-page buffer ends at
      // 0x102000, below the next bump_ of 0x103000.
      uint64_t phys = (start + kPage - 1) & ~(kPage - 1);
      bump_ += alloc;
      auto* host = static_cast<uint8_t*>(std::aligned_alloc(kPage, len));
      if (host == nullptr) return -ENOMEM;
      auto* w = reinterpret_cast<uint32_t*>(host);
      for (uint64_t i = 0; i < len / 4; ++i) w[i] = 0xAFD00000u + static_cast<uint32_t>(i);
      Entry e;
      e.rec.size = arg->size;
      e.rec.kvirtlen = len;
      e.rec.kmallocptr = 0xFFFF888000000000ull + start;
      e.rec.kvirtadd = 0xFFFF888000000000ull + phys;
      e.rec.kphysadd = phys;
      e.host = host;
      entries_.push_back(e);
      fw_->addRegion(phys, host, len, "driver");
      current_ = static_cast<int>(entries_.size()) - 1;
      arg->kvirtadd = e.rec.kvirtadd;
      arg->kphysadd = e.rec.kphysadd;
      return 0;
    }
    case CMD_FREE: {
      if (arg == nullptr) return -EFAULT;
      if (entries_.empty()) return 0;
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].rec.kphysadd != arg->kphysadd) continue;
        if (entries_[i].maps > 0) return -EBUSY;
        const uint8_t* h = entries_[i].host;
        // Covers the requested size, not the rounded length, as the padding may still hold the
        // fill pattern. The scan must run before freeEntry releases the memory.
        size_t n = static_cast<size_t>(entries_[i].rec.size);
        freedAllZero.push_back(std::all_of(h, h + n, [](uint8_t b) { return b == 0; }));
        freeEntry(i);
        // Ends the current buffer even when an older one was freed.
        current_ = -1;
        return 0;
      }
      return 0;
    }
    case CMD_LOCK_KB:
      ++kbDisabled_;
      ++disables_;
      return 0;
    case CMD_UNLOCK_KB:
      if (kbDisabled_ > 0) {
        --kbDisabled_;
        ++enables_;
      }
      return 0;
    default:
      return -ENOTTY;
  }
}

void* DriverModel::mmap(size_t len, long off, int prot, int flags, int* err) {
  if (off < 0 || off % static_cast<long>(kPage) != 0 || len == 0) {
    *err = EINVAL;
    return nullptr;
  }
  if (current_ < 0) {
    *err = ENXIO;
    return nullptr;
  }
  Entry& e = entries_[static_cast<size_t>(current_)];
  uint64_t size = (len + kPage - 1) & ~(kPage - 1);
  uint64_t o = static_cast<uint64_t>(off);
  // Bounding size and offset separately first means their sum cannot wrap in the third test.
  if (size > e.rec.kvirtlen || o > e.rec.kvirtlen || o + size > e.rec.kvirtlen) {
    *err = ENXIO;
    return nullptr;
  }
  if ((prot & PROT_WRITE) && !(flags & MAP_SHARED)) {
    *err = EINVAL;
    return nullptr;
  }
  ++e.maps;
  maps_.push_back({e.host + o, len, e.rec.kmallocptr});
  return e.host + o;
}

int DriverModel::munmap(void* addr, size_t len) {
  for (size_t i = 0; i < maps_.size(); ++i) {
    // Address and length must both equal those given to mmap, so a partial unmap is refused.
    if (maps_[i].addr != addr || maps_[i].len != len) continue;
    if (Entry* e = byKey(maps_[i].key)) --e->maps;
    maps_.erase(maps_.begin() + static_cast<long>(i));
    return 0;
  }
  return -EINVAL;
}

// Frees mapped buffers too, without the -EBUSY check, so pointers from mmap are dead afterwards. A
// second call finds nothing left to do.
void DriverModel::moduleExit() {
  while (!entries_.empty()) freeEntry(entries_.size() - 1);
  maps_.clear();
  current_ = -1;
  release();
}

}  // namespace fw::model
