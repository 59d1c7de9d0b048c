// The real back end of the seam: every call goes to Linux.
#pragma once

#include <cstdio>

#include "platform.h"
#include "raw_keys.h"

namespace fw {

// Holds two things between calls: the /dev/mem handle and the raw key state. The other calls take
// what they need as arguments, so descriptors from openNode and mappings from mmapNode or mapPhys
// belong to the caller, and the destructor does not release them.
class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform() = default;
  ~LinuxPlatform() override;
  // A copy would hold the same /dev/mem handle, and both destructors would close it.
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  int run(const std::string& cmd) override;
  std::vector<std::string> popenLines(const std::string& cmd) override;

  bool exists(const std::string& path) override;
  bool isDir(const std::string& path) override;
  std::optional<FileInfo> info(const std::string& path) override;
  std::optional<std::string> readFile(const std::string& path) override;
  bool writeFile(const std::string& path, std::string_view data) override;
  int mknod(const std::string& path, uint32_t mode, uint32_t major, uint32_t minor) override;
  int unlink(const std::string& path) override;
  int chdir(const std::string& path) override;
  std::optional<std::string> mkdtemp(const std::string& tmpl) override;

  int openNode(const std::string& path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long cmd, VEDURIRU_ALLOC* arg) override;
  int ioctl(int fd, unsigned long cmd) override;
  void* mmapNode(int fd, size_t len, long off, int prot, int flags) override;
  int munmap(void* addr, size_t len) override;

  int openDevMem(MemForm form) override;
  void forgetDevMem() override;
  void* mapPhys(uint64_t phys, size_t len) override;

  int pinCpu0() override;
  int iopl(int level) override;
  void smiOut(uint16_t port, uint8_t al, uint32_t ebx, uint32_t esi, uint32_t ecx) override;
  void sleep(unsigned seconds) override;
  std::tm localTime() override;
  // Changes the terminal and the signal handlers of the whole process, so a matching rawKeysEnd()
  // must follow on every path out of the entry.
  void rawKeysBegin() override { keys_.begin(); }
  int readRawKey() override { return keys_.read(); }
  void rawKeysEnd() override { keys_.end(); }

 private:
  // When set, it owns the descriptor that memFd_ also names.
  FILE* memStream_ = nullptr;  // "r+" form
  // -1 means no handle, which is what mapPhys tests.
  int memFd_ = -1;             // O_RDWR|O_SYNC form, or the stream's descriptor
  RawKeys keys_;
};

}  // namespace fw
