// fwmodel: prepares, shows and exercises a firmware model state directory.
//   fwmodel init DIR [KEY=VALUE ...]   a fresh firmware (knobs as in fw.conf)
//   fwmodel dump DIR                   what the state holds
//   fwmodel demo DIR                   load the driver, read a variable by SMI, unload
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drvgen.h"
#include "memmgr.h"
#include "model_platform.h"

namespace fs = std::filesystem;
using namespace fw;
using namespace fw::model;

namespace {

constexpr const char kUsage[] =
    "usage: fwmodel init DIR [KEY=VALUE ...]\n"
    "       fwmodel dump DIR\n"
    "       fwmodel demo DIR\n"
    "       fwmodel --help | --version\n"
    "KEY is a knob of fw.conf, or flash_blocks=SIZE,..., fid_offset=N, fid_id8=TEXT,\n"
    "fid_id16=TEXT, hii_size=N, or a machine fault of machine.conf (map_fails,\n"
    "devmem_open_fails, iopl_fails, make_fails, insmod_fails, alloc_fails)=0|1\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Unlike detail::ascii, this also replaces control characters, so a name cannot break the line
// that Dump prints.
std::string Ascii(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) o.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return o;
}

// No state file is written until all words have been checked, so a bad word leaves an existing
// state as it was. The result is 1 for a bad word or a failed write.
int Init(const std::string& dir, const std::vector<std::string>& words) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Machine faults go to machine.conf, everything else describes the firmware.
  std::string description, machine;
  // Only checks the values of machine faults; what it stores is dropped.
  ModelPlatform probe("");
  for (const auto& w : words) {
    auto eq = w.find('=');
    // For a word without '=', k is the whole word; it goes into the description, where describe()
    // rejects it.
    std::string k = w.substr(0, eq);
    if (eq != std::string::npos && ModelPlatform::IsMachineKey(k)) {
      if (!probe.setMachine(k, w.substr(eq + 1))) {
        std::fprintf(stderr, "fwmodel: bad value: %s\n", w.c_str());
        return 1;
      }
      machine += w + "\n";
    } else {
      description += (description.empty() ? "" : " ") + w;
    }
  }
  FirmwareModel fwm;
  std::string err;
  if (!fwm.describe(description, &err)) {
    std::fprintf(stderr, "fwmodel: %s\n", err.c_str());
    return 1;
  }
  if (!fwm.save(dir)) {
    std::fprintf(stderr, "fwmodel: cannot write %s\n", dir.c_str());
    return 1;
  }
  FILE* k = std::fopen((dir + "/kernel.txt").c_str(), "w");
  if (k == nullptr) return 1;
  std::fputs("loaded=0\nmajor=-1\n", k);
  std::fclose(k);
  // Written even without faults, so those of an earlier init do not stay on.
  FILE* m = std::fopen((dir + "/machine.conf").c_str(), "w");
  if (m == nullptr) return 1;
  std::fputs(machine.c_str(), m);
  std::fclose(m);
  std::remove((dir + "/commands.txt").c_str());
  std::printf("fwmodel: initialised %s\n", dir.c_str());
  return 0;
}

int Dump(const std::string& dir) {
  FirmwareModel fwm;
  if (!fwm.load(dir)) {
    std::fprintf(stderr, "fwmodel: no readable firmware state in %s\n", dir.c_str());
    return 1;
  }
  std::printf("SMI port: 0x%X\n", fwm.port());
  std::printf("variables (%zu):\n", fwm.vars.size());
  for (const auto& v : fwm.vars)
    std::printf("  %s %-14s attr=0x%X size=%zu\n", v.guid.text().c_str(), Ascii(v.name).c_str(), v.attributes,
                v.data.size());
  std::printf("HII database: %zu bytes at 0x%08X\n", fwm.hiidb.size(), fwm.knobs.hiiPhys);
  std::printf("flash: %zu bytes in %zu blocks\n", fwm.flash.size(), fwm.flashBlocks.size());
  std::printf("settings:\n");
  for (const auto& s : fwm.settings)
    std::printf("  %s = %s (default %s)\n", s.question.c_str(), s.options[static_cast<size_t>(s.current)].c_str(),
                s.options[static_cast<size_t>(s.deflt)].c_str());
  std::printf("password: %s\n", fwm.knobs.pwSet ? "set" : "none");
  // This model object has answered no SMI itself, so the lines come from pastJournal and not from
  // journal.
  std::printf("journal (%zu SMIs):\n", fwm.pastJournal.size());
  for (const auto& l : fwm.pastJournal) std::printf("  %s\n", l.c_str());
  return 0;
}

// One TAVLNX_64-style GetVariable of "PlatformLang", laid out by hand.
int Demo(const std::string& dir) {
  std::string root = dir + "/root";
  fs::create_directories(root);
  ModelPlatform os(root, dir);
  os.makeStandardTree();
  os.chdir("/work");
  FwSession s(os, TavlnxProfile([](const std::wstring& w) {
                std::string n(w.begin(), w.end());
                std::printf("tool: %s", n.c_str());
              }));
  // Each step below needs the one before it. rc turns 0 once the SMI has been sent, whatever
  // status came back; unloading and the reports follow in either case.
  int rc = 1;
  if (FLASH_LoadDriver(s) != 1) {
    std::printf("driver load failed\n");
  } else if (InitMemMgr(s) != 1) {
    std::printf("no /dev/mem\n");
  } else {
    std::printf("driver loaded: node %s, major %d\n", s.drvnode.c_str(), os.major);
    // The search follows port(): the first "$ASF" counts and its port is 12 bytes on. If the
    // mapping fails or no record is found, 0xB2 stays.
    auto* f000 = static_cast<uint8_t*>(MapPhyMem(s, 0xF0000, 65535));
    uint16_t port = 0xB2;
    for (size_t i = 0; f000 != nullptr && i <= 65530; ++i)
      if (std::memcmp(f000 + i, "$ASF", 4) == 0) {
        std::memcpy(&port, f000 + i + 12, 2);
        break;
      }
    uint64_t phys = 0;
    void* user = nullptr;
    if (AllocPhyMem(s, 4096, &phys, &user) == 1) {
      auto* p = static_cast<uint8_t*>(user);
      // handleEF notes unused register fields that are not 0, so they are cleared here. The zeros
      // also terminate the name, which is copied without its end.
      std::memset(p, 0, 4096);
      auto w32 = [&](size_t at, uint32_t v) { std::memcpy(p + at, &v, 4); };
      const std::u16string name = u"PlatformLang";
      uint32_t base = static_cast<uint32_t>(phys);
      // The offsets are those efVariable checks: registers at 0, parameters at 48, name at 80.
      // Offset 4 points to the parameters, 24 is EFLAGS, which has to be 1 for 0x100, and 64, 72
      // and 76 take the name address, the room and the data address.
      w32(0, 0x100);
      w32(4, base + 48);
      w32(24, 1);
      std::memcpy(p + 48, kGlobalGuid.b.data(), 16);
      w32(64, base + 80);
      w32(72, 512);
      // 12 characters and the terminator are 26 bytes, so the data starts at 106.
      uint32_t dataAt = 80 + 2 * static_cast<uint32_t>(name.size() + 1);
      w32(76, base + dataAt);
      for (size_t i = 0; i < name.size(); ++i) std::memcpy(p + 80 + 2 * i, &name[i], 2);
      // On Linux, port output needs this privilege level, so it comes before the SMI.
      os.iopl(3);
      // The address goes in twice because handleEF notes an ESI that differs from EBX.
      os.smiOut(port, 0xEF, base, base, 0);
      uint32_t eax, size;
      std::memcpy(&eax, p, 4);
      // On success the room of 512 has been replaced by the length of the value, 6 for "en-US"
      // with its NUL.
      std::memcpy(&size, p + 72, 4);
      std::printf("SMI 0xEF/0x100 PlatformLang on port 0x%X: status 0x%02X, %u bytes: \"%s\"\n", port,
                  (eax >> 8) & 0xFF, size, reinterpret_cast<char*>(p + dataAt));
      // Given back while the driver is still loaded.
      FreePhyMem(s, phys, 4096);
      rc = 0;
    }
  }
  FLASH_UnloadDriver(s);
  std::printf("commands run:\n");
  for (const auto& c : os.commands) std::printf("  %s\n", c.c_str());
  std::printf("journal of this run:\n");
  for (const auto& j : os.fw().journal) std::printf("  %s\n", j.line().c_str());
  return rc;
}

}  // namespace

// Wrong usage exits with 2, otherwise the result of the command is passed on. --help and --version
// count only as the sole argument.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    std::puts("The programs of the model build (QTVLNX-model) find the state in $FWMODEL_DIR.");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("fwmodel (Zent platform) " ZENT_VERSION);
    return 0;
  }
  if (argc < 3) return Usage();
  std::string cmd = argv[1], dir = argv[2];
  if (cmd == "init") {
    return Init(dir, std::vector<std::string>(argv + 3, argv + argc));
  }
  // Only init takes words after the directory.
  if (argc != 3) return Usage();
  if (cmd == "dump") return Dump(dir);
  if (cmd == "demo") return Demo(dir);
  return Usage();
}
