// A user-space model of the access driver: the same table, current-buffer,
// mapping and keyboard rules as the generated module, over host memory that
// the firmware model can reach by physical address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "firmware_model.h"
#include "veduriru_abi.h"

namespace fw::model {

class DriverModel {
 public:
  explicit DriverModel(FirmwareModel* fw) : fw_(fw) {}
  ~DriverModel() { moduleExit(); }
  DriverModel(const DriverModel&) = delete;
  DriverModel& operator=(const DriverModel&) = delete;

  int open();      // 0, or -EBUSY while open
  void release();  // the last release re-enables what LOCK_KB disabled
  // arg may be null (a null user pointer).
  int ioctl(unsigned long cmd, VEDURIRU_ALLOC* arg);
  void* mmap(size_t len, long off, int prot, int flags, int* err);
  int munmap(void* addr, size_t len);
  void moduleExit();

  bool allocFailsEnomem = false;
  // For every buffer given back by CMD_FREE, in order: were its requested
  // bytes all zero?
  std::vector<bool> freedAllZero;

  int kcount() const { return static_cast<int>(entries_.size()); }
  int kbDisabled() const { return kbDisabled_; }
  int irqEnableCalls() const { return enables_; }
  int irqDisableCalls() const { return disables_; }
  bool isOpen() const { return open_; }
  int mappings() const { return static_cast<int>(maps_.size()); }

  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kBase = 0x00100000;   // first physical address handed out
  static constexpr uint64_t kLimit = 0x01000000;  // 16 MiB

 private:
  struct Entry {
    VEDURIRU_ALLOC rec{};
    uint8_t* host = nullptr;  // the page-aligned buffer
    int maps = 0;
  };
  struct Mapping {
    uint8_t* addr;
    size_t len;
    uint64_t key;  // kmallocptr of the entry
  };
  void freeEntry(size_t i);
  Entry* byKey(uint64_t key);

  FirmwareModel* fw_;
  std::vector<Entry> entries_;
  std::vector<Mapping> maps_;
  int current_ = -1;  // index of the current buffer
  uint64_t bump_ = kBase;
  bool open_ = false;
  int kbDisabled_ = 0;
  int enables_ = 0, disables_ = 0;
};

}  // namespace fw::model
