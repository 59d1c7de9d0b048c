// The one seam between the firmware setup tools and the operating system.
// LinuxPlatform makes the real calls; the model back end (model/) plays a
// whole machine for tests. Every OS call the tools make goes through here,
// except the user's own files (scripts, listings, dumps): those are host files
// opened with ordinary stdio in every build. The terminal of the password
// entry is a host resource: both back ends share one RawKeys (raw_keys.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veduriru_abi.h"

namespace fw {

enum class FileType { Regular, Directory, Symlink, CharDevice, Other };

struct FileInfo {
  FileType type = FileType::Other;
  uint32_t uid = 0;
  uint32_t mode = 0;  // permission bits only (07777)
};

// How /dev/mem is opened: a stdio "r+" stream, or open(O_RDWR|O_SYNC).
enum class MemForm { Stream, FdSync };

class Platform {
 public:
  virtual ~Platform() = default;

  // Shell. run() returns the wait status as system() does (0 = success,
  // -1 when the shell could not be started).
  virtual int run(const std::string& cmd) = 0;
  virtual std::vector<std::string> popenLines(const std::string& cmd) = 0;

  // Files. Calls returning int give 0 or a negative errno.
  virtual bool exists(const std::string& path) = 0;
  virtual bool isDir(const std::string& path) = 0;
  virtual std::optional<FileInfo> info(const std::string& path) = 0;  // lstat
  virtual std::optional<std::string> readFile(const std::string& path) = 0;
  virtual bool writeFile(const std::string& path, std::string_view data) = 0;
  virtual int mknod(const std::string& path, uint32_t mode, uint32_t major, uint32_t minor) = 0;
  virtual int unlink(const std::string& path) = 0;
  virtual int chdir(const std::string& path) = 0;
  // Template ends in XXXXXX; the directory is made with mode 0700.
  virtual std::optional<std::string> mkdtemp(const std::string& tmpl) = 0;

  // Driver node. openNode returns a descriptor or a negative errno.
  virtual int openNode(const std::string& path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long cmd, VEDURIRU_ALLOC* arg) = 0;
  virtual int ioctl(int fd, unsigned long cmd) = 0;
  // nullptr on failure, with errno set.
  virtual void* mmapNode(int fd, size_t len, long off, int prot, int flags) = 0;
  virtual int munmap(void* addr, size_t len) = 0;

  // Physical memory. openDevMem returns 0 or a negative errno; mapPhys maps
  // shared and read-write through the open handle, nullptr on failure.
  virtual int openDevMem(MemForm form) = 0;
  virtual void forgetDevMem() = 0;
  virtual void* mapPhys(uint64_t phys, size_t len) = 0;

  // CPU and timing.
  virtual int pinCpu0() = 0;
  virtual int iopl(int level) = 0;
  virtual void smiOut(uint16_t port, uint8_t al, uint32_t ebx, uint32_t esi, uint32_t ecx) = 0;
  virtual void sleep(unsigned seconds) = 0;
  // The local time, as localtime_r gives it.
  virtual std::tm localTime() = 0;

  // Standard input, one key at a time, for the password entry (RawKeys).
  virtual void rawKeysBegin() = 0;
  virtual int readRawKey() = 0;  // a byte, or -1: end of input, error or signal
  virtual void rawKeysEnd() = 0;
};

}  // namespace fw
