// Runs inside a VM booted with Debian's kernel: loads the real access driver
// through LinuxPlatform, runs the shared driver table against it, and checks
// what only a real kernel and firmware can show. Prints "N passed, M failed".
// On the host, "fw_guest_check makedrv KERNEL=<dir>" builds the module object.
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver_cases.h"
#include "drvgen.h"
#include "linux_platform.h"
#include "memmgr.h"

using namespace fw;

namespace {

int passed = 0, failed = 0;

void Check(bool ok, const std::string& what, const std::string& detail = "") {
  if (ok)
    ++passed;
  else
    ++failed;
  std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  // Flushed after each line so that earlier results get out even if a later check hangs or crashes
  // the guest.
  std::fflush(stdout);
}

bool ProcDevicesHasDriver(LinuxPlatform& os) {
  auto t = os.readFile("/proc/devices");
  return t && t->find("veduriru") != std::string::npos;
}

// The stages build on each other: load the driver, run the shared table on its descriptor, map
// physical memory, send an SMI, unload, then search the kernel log. The log comes last so that it
// also covers the unloading.
int GuestChecks() {
  LinuxPlatform os;
  FwSession s(os, QtvlnxProfile([](const std::string& t) { std::fputs(t.c_str(), stdout); }));

  Check(FLASH_LoadDriver(s) == 1, "FLASH_LoadDriver in the working folder");
  // The steps below use this descriptor, so without one the run ends here as failed.
  if (s.fd <= 0) {
    std::printf("%d passed, %d failed\n", passed, failed);
    return 1;
  }
  struct stat st {};
  Check(s.drvnode == "orvfl" && ::stat("orvfl", &st) == 0 && S_ISCHR(st.st_mode) && (st.st_mode & 07777) == 0600,
        "node orvfl is a character device with mode 0600");
  Check(ProcDevicesHasDriver(os), "veduriru in /proc/devices");

  for (const auto& c : cases::DriverCases()) {
    std::string why = c.run(os, s.drvnode, s.fd);
    Check(why.empty(), std::string("driver case ") + c.name, why);
  }

  Check(InitMemMgr(s) == 1, "/dev/mem opens");
  auto* f000 = static_cast<const uint8_t*>(MapPhyMem(s, 0xF0000, 65536));
  bool sm = false;
  // The anchor lies on a 16-byte boundary, so the scan goes from 0 to 65520 in steps of 16. A
  // failed mapping skips the loop and fails the check.
  for (size_t i = 0; f000 != nullptr && i + 4 <= 65536 && !sm; i += 16) sm = std::memcmp(f000 + i, "_SM_", 4) == 0;
  Check(sm, "the F000 segment holds the SMBIOS anchor _SM_");

  // Has to come before smiOut, whose OUT would otherwise fault.
  Check(os.iopl(3) == 0, "iopl(3)");
  uint64_t phys = 0;
  void* user = nullptr;
  bool got = AllocPhyMem(s, 4096, &phys, &user) == 1;
  Check(got, "AllocPhyMem of 4096 bytes");
  if (got) {
    auto* p = static_cast<uint8_t*>(user);
    std::memset(p, 0, 4096);
    // The SMI registers are 32 bits wide, so the physical address is cut to that. The request
    // holds 0x100 at offset 0, the address base + 48 at offset 4 and 1 at offset 24; a base of
    // 0x12345000 puts 0x12345030 at offset 4.
    uint32_t base = static_cast<uint32_t>(phys);
    uint32_t fn = 0x100, params = base + 48, flags = 1;
    std::memcpy(p, &fn, 4);
    std::memcpy(p + 4, &params, 4);
    std::memcpy(p + 24, &flags, 4);
    // A copy of the whole page, so a write anywhere in it during the SMI shows up in the
    // comparison.
    std::vector<uint8_t> before(p, p + 4096);
    os.smiOut(0xB2, 0xEF, base, base, 0);
    Check(std::memcmp(before.data(), p, 4096) == 0, "an SMI 0xEF that no handler answers leaves the request");

    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
      // The volatile read forces a real access. If the child had inherited the mapping it would
      // exit with 0, and the check for SIGSEGV would fail.
      volatile uint8_t x = p[0];
      (void)x;
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Check(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV, "a child after fork has no copy of the mapping");
    Check(FreePhyMem(s, phys, 4096) == 1, "FreePhyMem");
  }

  // Unlocking first tries an unlock without a lock, which the search for "Unbalanced enable" below
  // follows up. The lock after it is still held when the driver is unloaded.
  Check(os.ioctl(s.fd, CMD_UNLOCK_KB) == 0, "CMD_UNLOCK_KB with nothing locked");
  Check(os.ioctl(s.fd, CMD_LOCK_KB) == 0, "CMD_LOCK_KB");

  FLASH_UnloadDriver(s);
  Check(::access("orvfl", F_OK) != 0 && ::access("veduriru_mod", F_OK) != 0, "node and module file are gone");
  Check(!ProcDevicesHasDriver(os), "the module is unloaded");
  Check(::access("veduriru_mod.o", F_OK) == 0, "the prebuilt object stays");
  std::string log;
  for (const auto& l : os.popenLines("dmesg")) log += l;
  Check(!log.empty() && log.find("Unbalanced enable") == std::string::npos,
        "no unbalanced enable_irq in the kernel log");
  // Searches the whole log since boot, as far as the kernel still keeps it, so a warning from
  // elsewhere in the guest fails this check too.
  bool clean = true;
  for (const char* bad : {"BUG:", "WARNING:", "Bad page", "general protection"}) {
    if (log.find(bad) != std::string::npos) {
      clean = false;
      std::printf("kernel log has \"%s\"\n", bad);
    }
  }
  Check(clean, "no kernel warning, bug or bad page");
  // Prints each line naming the driver once, by moving on to the end of that line. In "a\nveduriru
  // x\nb" the match is at 2, b is 1 and e is 12, giving 10 characters from 2. On the first line b
  // is npos and b + 1 wraps to 0.
  for (size_t at = 0; (at = log.find("veduriru", at)) != std::string::npos; ++at) {
    size_t b = log.rfind('\n', at), e = log.find('\n', at);
    std::printf("kernel: %s\n", log.substr(b + 1, e - b - 1).c_str());
    at = e == std::string::npos ? log.size() : e;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "makedrv") {
    LinuxPlatform os;
    FwSession s(os, QtvlnxProfile());
    // The arguments mimic a QTVLNX command line; argv[2] is the KERNEL=<dir> text. BuildVedurIru
    // reports success as 1, which becomes exit code 0.
    const char* args[] = {"QTVLNX", "/makedrv", argv[2]};
    return BuildVedurIru(s, 3, args) == 1 ? 0 : 1;
  }
  return GuestChecks();
}
