// The model back end of the seam: a hermetic machine for tests. Paths live
// under a scratch root, commands run against that tree, the kernel's module
// state and the access driver are modelled, and SMIs and /dev/mem reach the
// firmware model.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver_model.h"
#include "firmware_model.h"
#include "platform.h"
#include "raw_keys.h"

namespace fw::model {

struct ModelKnobs {
  std::string release = "6.1.0-59-amd64";
  bool cwdRefusesNodes = false;
  bool rmmodFails = false;
  bool insmodFails[2] = {false, false};  // "./veduriru_mod" form, "veduriru_mod" form
  bool noMajorAfterInsmod = false;
  int major = 240;
  int mknodErrno = 0;  // for nodes with a major
  int openErrno = 0;
  bool makeFails = false;
  bool devMemOpenFails = false;
  bool mapFails = false;
  bool ioplFails = false;
  bool affinityFails = false;
  // Owner and mode reported for a path (model path, "." is the cwd).
  std::map<std::string, FileInfo> owners;
};

class ModelPlatform final : public Platform {
 public:
  // root: scratch directory standing for "/". stateDir: where the kernel and
  // firmware state persist ("" = nowhere; model tool builds pass EnvStateDir()).
  explicit ModelPlatform(std::string root, std::string stateDir = "");
  // The directory named by FWMODEL_DIR, or "".
  static std::string EnvStateDir();
  // The machine of FWMODEL_DIR that a model tool runs on: its root is
  // FWMODEL_DIR/root with the standard tree, its working directory /work.
  // Null when FWMODEL_DIR names no state made by "fwmodel init".
  static std::unique_ptr<ModelPlatform> OpenToolMachine();
  ~ModelPlatform() override;
  ModelPlatform(const ModelPlatform&) = delete;
  ModelPlatform& operator=(const ModelPlatform&) = delete;

  // /dev, /proc/devices, /usr/bin/gcc, the kernel tree of the release,
  // /boot/config-<release> and the working directory /work.
  void makeStandardTree();
  // A module already loaded, as an earlier run can leave it.
  void setModuleLoaded(bool loaded);
  // The standard tree with the module loaded and its node /dev/orvfl made
  // and opened: the descriptor, or a negative errno.
  int openLoadedDriver();
  void removeTree(const std::string& path);  // e.g. "/dev"
  void putFile(const std::string& path, const std::string& data);
  std::string host(const std::string& path) const;
  std::string resolve(const std::string& path) const;  // absolute model path
  // Writes kernel.txt and the firmware state, and appends this run's new
  // lines of commandLog to commands.txt.
  bool save();
  // Machine faults from "key=value" words (map_fails, devmem_open_fails,
  // iopl_fails, make_fails, insmod_fails, alloc_fails); false on a bad word.
  static bool IsMachineKey(const std::string& key);
  bool setMachine(const std::string& key, const std::string& value);

  ModelKnobs knobs;
  std::vector<std::string> commands;         // every command, in order
  std::vector<std::string> unknownCommands;  // strings the model does not know
  // Shell commands, driver ioctls and releases, in order (commands.txt).
  std::vector<std::string> commandLog;
  // Keys that stand in for standard input when set; -1 once they run out.
  std::optional<std::deque<int>> scriptedKeys;
  int rawBegins = 0, rawEnds = 0;
  bool moduleLoaded = false;
  int major = -1;
  std::string cwd = "/work";
  struct Node {
    uint32_t mode;
    uint32_t major, minor;
  };
  std::map<std::string, Node> nodes;
  std::vector<int> ioplCalls;
  int pinCalls = 0;
  std::vector<long> allocSizes;  // the size of every CMD_ALLOC, in order
  int sleeps = 0;
  bool devMemOpen = false;

  FirmwareModel& fw() { return *fw_; }
  DriverModel& driver() { return *drv_; }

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
  void rawKeysBegin() override;
  int readRawKey() override;
  void rawKeysEnd() override;

 private:
  int runMake(const std::vector<std::string>& args, bool clean);
  int insmod(const std::string& file, int form);
  int rmmod();
  void writeProcDevices();
  std::string moduleElf() const;

  std::string root_;
  std::string stateDir_;
  std::unique_ptr<FirmwareModel> fw_;
  std::unique_ptr<DriverModel> drv_;
  std::set<int> openFds_;
  int nextFd_ = 100;
  size_t logSaved_ = 0;  // commandLog lines already in commands.txt
  RawKeys keys_;
};

// A minimal ELF64 relocatable object with a .modinfo section: what the
// model's make leaves as the module.
std::string MakeModuleElf(const std::vector<std::string>& modinfo);

}  // namespace fw::model
