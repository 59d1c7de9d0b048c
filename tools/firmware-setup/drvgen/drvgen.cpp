/*
 * Builds the access driver's kernel module with make, can package its sources, and loads or
 * unloads the result. BuildVedurIru and FLASH_LoadDriver first check the working directory, then
 * reach CreateDriverSoueceFile, which picks a kernel tree, writes the sources into a private
 * directory, runs make there and calls GenerateDriverSoueceFile before removing it. Both callers
 * judge the build by whether ./veduriru_mod exists, not by the returned status. FwSession carries
 * the build directory, package settings, node name and descriptor from step to step, and unloading
 * relies on the descriptor and node name that loading stored.
 */
#include "drvgen.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "modinfo.h"

namespace fw {

namespace {

// The .o name is the stored module that a plain build leaves behind; the name without a suffix is
// the working copy that insmod takes and FLASH_UnloadDriver deletes.
constexpr const char* kModObj = "./veduriru_mod.o";
constexpr const char* kModFile = "./veduriru_mod";
constexpr uint32_t kNodeMode = S_IFCHR | 0600;

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The argument must hold a value of at least eight characters, "KERNEL=" and the final blank, or
// substr throws.
std::string KernelPath(const std::optional<std::string>& kernelArg) {
  // "KERNEL=<dir> ": the argument without its last character, after "KERNEL=".
  std::string a = kernelArg->substr(0, kernelArg->size() - 1);
  return a.substr(std::strlen("KERNEL="));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The major of a registered "veduriru" in /proc/devices, or -1.
int FindMajor(FwSession& s) {
  auto text = s.os.readFile("/proc/devices");
  if (!text) return -1;
  // atoi skips leading blanks and stops at the first non-digit, so " 240 veduriru" gives 240.
  for (const auto& l : Lines(*text))
    if (l.find("veduriru") != std::string::npos) return std::atoi(l.c_str());
  return -1;
}

// Building and loading run as root: the directory that holds the module
// must be one that nobody else can write.
bool CheckWorkDir(FwSession& s) {
  // The first failing test supplies the reason. Mode 0755 passes, while 0775 & 022 leaves 020 and
  // is refused.
  auto fi = s.os.info(".");
  const char* why = nullptr;
  if (!fi || fi->type != FileType::Directory)
    why = "not a directory";
  else if (fi->uid != 0)
    why = "not owned by root";
  else if ((fi->mode & 022) != 0)
    why = "writable by group or others";
  if (why == nullptr) return true;
  s.message(Format("refusing working directory: %s", why));
  return false;
}

// A prebuilt object is loaded as root, so it must be ours to trust.
bool CheckPrebuilt(FwSession& s) {
  auto fi = s.os.info(kModObj);
  std::string why;
  if (!fi || fi->type != FileType::Regular)
    why = "not a regular file";
  else if (fi->uid != 0)
    why = "not owned by root";
  else if ((fi->mode & 022) != 0)
    why = "writable by group or others";
  else {
    // The bytes are read only after type, owner and mode have passed, and the name is compared
    // before the kernel release.
    auto bytes = s.os.readFile(kModObj);
    auto mi = bytes ? ReadModinfo(*bytes) : std::nullopt;
    if (!mi)
      why = "no module information";
    else if (auto n = mi->find("name"); n == mi->end() || n->second != "veduriru_mod")
      why = "not the veduriru_mod module";
    else {
      std::string vm = mi->count("vermagic") ? mi->at("vermagic") : std::string();
      // The first word of vermagic is the release the module was built for: "2.4 SMP" gives "2.4".
      // An empty word is refused separately, because KernelRelease is also empty when uname prints
      // nothing and the two would otherwise compare equal.
      std::string first = vm.substr(0, vm.find(' '));
      if (first.empty() || first != KernelRelease(s)) why = "built for another kernel";
    }
  }
  if (why.empty()) return true;
  s.message("refusing ./veduriru_mod.o: " + why);
  return false;
}

}  // namespace

// Accepted words are pasted unquoted into shell commands, so blanks, quotes, semicolons and dollar
// signs must not get through. An empty word is refused too, since it would vanish from the command
// line.
bool SafeShellWord(const std::string& v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("/._+,-", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

int CheckKernelSource(FwSession& s, const std::string& dir) {
  // Either sign is enough: the header directory, or a Makefile together with the generated
  // configuration header.
  bool tree = s.os.isDir(dir + "/include/linux") ||
              (s.os.exists(dir + "/Makefile") && s.os.exists(dir + "/include/generated/autoconf.h"));
  if (!tree) {
    s.message("\nError: Kernel source files cannot be found.");
    return 0;
  }
  if (!s.os.exists("/usr/bin/gcc")) {
    s.message("\nError: gcc complier did not exist.");
    return 0;
  }
  return 1;
}

// Returns an empty string when the command gives no line. The text is cut to 127 characters before
// a trailing newline is dropped.
std::string KernelRelease(FwSession& s) {
  auto lines = s.os.popenLines("uname -r");
  if (lines.empty()) return {};
  std::string r = lines.front().substr(0, 127);
  if (!r.empty() && r.back() == '\n') r.pop_back();
  return r;
}

// Any release that does not begin with "2.4", even an empty one, counts as K26.
KernelForm FormOf(const std::string& release) { return StartsWith(release, "2.4") ? KernelForm::K24 : KernelForm::K26; }

std::optional<std::string> ChooseKernelDir(FwSession& s, KernelForm form, const std::string& release,
                                           const std::optional<std::string>& kernelArg) {
  // An explicit directory is returned without a check here; BuildVedurIru has already passed it
  // through CheckKernelSource.
  if (kernelArg) return KernelPath(kernelArg);
  std::string build = Format("/lib/modules/%s/build/", release.c_str());
  std::string source = Format("/lib/modules/%s/source/", release.c_str());
  std::string first = build;
  std::string dir;
  if (form == KernelForm::K24) {
    dir = build;
  } else if (s.os.isDir(build)) {
    dir = build;  // a configured tree: the one kbuild needs
  } else if (s.os.isDir(source)) {
    dir = source;
  } else {
    return std::nullopt;
  }
  // The source check runs only when the build directory is missing. If just the source directory
  // exists, it must hold usable headers; for 2.4 the missing build path itself is checked and
  // normally ends in nullopt.
  if (!s.os.isDir(first) && !CheckKernelSource(s, dir)) return std::nullopt;
  return dir;
}

std::optional<std::string> FindMmH(FwSession& s, const std::string& kdir) {
  if (s.os.exists(kdir + "/include/linux/mm.h")) return kdir;
  // A split header package: its Makefile includes the tree that holds them.
  auto mk = s.os.readFile(kdir + "/Makefile");
  if (!mk) return std::nullopt;
  for (const auto& l : Lines(*mk)) {
    if (!StartsWith(l, "include ")) continue;
    // Eight characters cover "include " with its blank. From "include /usr/src/linux/Makefile" the
    // cut at the last slash leaves /usr/src/linux, and a path without a slash names no directory
    // to try.
    std::string path = l.substr(8);
    while (!path.empty() && (path.back() == ' ' || path.back() == '\t')) path.pop_back();
    auto slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    std::string dir = path.substr(0, slash);
    if (s.os.exists(dir + "/include/linux/mm.h")) return dir;
  }
  return std::nullopt;
}

std::optional<RemapChoice> ChooseRemap(FwSession& s, const std::string& kdir) {
  auto mmdir = FindMmH(s, kdir);
  if (!mmdir) return std::nullopt;
  auto text = s.os.readFile(*mmdir + "/include/linux/mm.h");
  if (!text) return std::nullopt;
  RemapChoice rc;
  rc.pfn = false;
  for (const auto& l : s.os.popenLines(Format("cat %s/include/linux/mm.h | grep remap_pfn_range", mmdir->c_str())))
    if (l.find("remap_pfn_range") != std::string::npos) rc.pfn = true;
  // Counts the commas between the first remap_page_range, a name of 16 characters, and the next
  // semicolon. A prototype with from, to, size and prot has three commas, so fourArg is true; a
  // fifth parameter makes four and gives false. When the name is absent, commas stays -1 and
  // fourArg is false.
  auto at = text->find("remap_page_range");
  int commas = -1;
  if (at != std::string::npos) {
    commas = 0;
    for (size_t i = at + 16; i < text->size() && (*text)[i] != ';'; ++i)
      if ((*text)[i] == ',') ++commas;
  }
  rc.fourArg = commas == 3;
  return rc;
}

int CreateDriverSoueceFile(FwSession& s, const std::optional<std::string>& kernelArg) {
  s.os.run("rm -f veduriru_mod");
  if (s.os.exists(kModFile)) return 0;
  std::string release = KernelRelease(s);
  KernelForm form = FormOf(release);
  auto kdir = ChooseKernelDir(s, form, release, kernelArg);
  if (!kdir) return -1;
  auto remap = ChooseRemap(s, *kdir);
  if (!remap) return -1;

  // A private build directory: nobody can prepare it or race the build.
  auto made = s.os.mkdtemp("./.temp.XXXXXX");
  if (!made) return -1;
  s.tempdir = made->substr(2);
  // t refers to s.tempdir itself, so clearing the session field empties t as well; each rm -rf
  // must therefore come before the clear. The substr above turns "./.temp.abc" into ".temp.abc".
  const std::string& t = s.tempdir;
  bool redhat = s.os.exists("/etc/redhat-release");
  bool ok = s.os.writeFile(t + "/orvwrap.h", OrvwrapH(s.prof)) &&
            s.os.writeFile(t + "/orvwrap.c", OrvwrapC(s.prof, form, *remap)) &&
            s.os.writeFile(t + "/veduriru.h", VeduriruH()) && s.os.writeFile(t + "/veduriru.c", VeduriruC()) &&
            s.os.writeFile(t + "/Makefile",
                           form == KernelForm::K24 ? Makefile24(s.prof, false, redhat) : MakefileKbuild(false));
  // make works on the current directory, so the process has to move into the build directory
  // first. If a file could not be written or the move fails, the directory is removed and nothing
  // is built.
  if (!ok || s.os.chdir(t) != 0) {
    s.os.run("rm -rf " + t);
    s.tempdir.clear();
    return -1;
  }
  if (form == KernelForm::K24) {
    if (!kernelArg) s.os.run(Format("cp -f /boot/config-%s %s/.config", release.c_str(), kdir->c_str()));
    s.os.run(Format("make %s clean> /dev/null", kernelArg ? kernelArg->c_str() : kdir->c_str()));
  } else {
    s.os.run("make clean > /dev/null");
  }
  if (kernelArg)
    s.os.run(Format("make %s > /dev/null", kernelArg->c_str()));
  else
    s.os.run("make > /dev/null");
  // Packaging and the cleanup below use paths relative to the original working directory, so the
  // way back comes first. Packaging also has to precede the rm, because it copies out of the build
  // directory.
  s.os.chdir("../");
  GenerateDriverSoueceFile(s, kernelArg);
  s.os.run("rm -rf " + t);
  s.tempdir.clear();
  s.os.sleep(1);
  return 0;
}

// Does nothing unless BuildVedurIru has set generatedrv. The kernel directory is chosen again with
// the same inputs as for the build, and the package gets the wrapper sources, the compiled
// veduriru object and a Makefile of its own.
void GenerateDriverSoueceFile(FwSession& s, const std::optional<std::string>& kernelArg) {
  if (!s.generatedrv) return;
  s.os.run("sync");
  std::string release = KernelRelease(s);
  KernelForm form = FormOf(release);
  auto kdir = ChooseKernelDir(s, form, release, kernelArg);
  if (!kdir || !CheckKernelSource(s, *kdir)) return;
  const char* g = s.gendir.c_str();
  const char* t = s.tempdir.c_str();
  if (s.gendir != "./") s.os.run(Format("mkdir -p %s", g));
  s.os.run(Format("cp -f %s/orvwrap.c %s/orvwrap.c", t, g));
  s.os.run(Format("cp -f %s/orvwrap.h %s/orvwrap.h", t, g));
  std::string mk = s.gendir + "/Makefile";
  // The K26 package takes the object under its .o_shipped name along with its .cmd file, while the
  // 2.4 package takes the plain .o.
  if (form == KernelForm::K26) {
    s.os.run(Format("cp -f ./%s/veduriru.o_shipped %s/veduriru.o_shipped", t, g));
    s.os.run(Format("cp -f ./%s/.veduriru.o.cmd %s/.veduriru.o.cmd", t, g));
    if (!s.os.writeFile(mk, MakefileKbuild(true))) return;
  } else {
    s.os.run(Format("cp -f ./%s/veduriru.o %s/veduriru.o", t, g));
    if (!s.os.writeFile(mk, Makefile24(s.prof, true, s.os.exists("/etc/redhat-release")))) return;
    if (!kernelArg) s.os.run(Format("cp -f /boot/config-%s %s/.config", release.c_str(), kdir->c_str()));
  }
}

int BuildVedurIru(FwSession& s, int argc, const char* const* argv) {
  if (!CheckWorkDir(s)) return 0;
  // The first argument switches packaging on and the second may be OUTPUT= or KERNEL=. Without a
  // second argument the kernel tree is found from the running release.
  std::string sw = argc > 1 ? argv[1] : "";
  if (sw == "/GENDRV" || sw == "/gendrv") {
    s.generatedrv = true;
    s.gendir = ".";
  }
  if (argc <= 2) {
    s.os.run("rm -f ./veduriru_mod.o");
    CreateDriverSoueceFile(s, std::nullopt);
  } else {
    std::string a = argv[2];
    std::optional<std::string> kernelArg;
    if (StartsWith(a, "OUTPUT=") || StartsWith(a, "output=")) {
      // Seven characters cover "OUTPUT=". "OUTPUT=pkg/" gives "pkg", and an empty value means the
      // current directory.
      std::string dir = a.substr(7);
      if (!dir.empty() && dir.back() == '/') dir.pop_back();
      if (dir.empty()) dir = ".";
      if (!SafeShellWord(dir)) {
        s.message("refusing OUTPUT=: only letters, digits and /._+,- are allowed");
        // Each early return from here on clears the flag, so a later build in the same session
        // does not start packaging by itself.
        s.generatedrv = false;
        return 0;
      }
      s.gendir = dir;
    } else {
      s.gendir = ".";
    }
    if (StartsWith(a, "KERNEL=")) {
      std::string dir = a.substr(7);
      if (!SafeShellWord(dir)) {
        s.message("refusing KERNEL=: only letters, digits and /._+,- are allowed");
        s.generatedrv = false;
        return 0;
      }
      if (!CheckKernelSource(s, dir)) {
        s.generatedrv = false;
        return 0;
      }
      // The added blank is part of the format: KernelPath removes the last character to get the
      // directory back.
      kernelArg = a + " ";
    }
    s.os.run("rm -f ./veduriru_mod.o");
    CreateDriverSoueceFile(s, kernelArg);
  }
  // In package mode the module was only a by-product, so it is deleted and the flag is reset.
  if (s.generatedrv) {
    if (s.os.exists(kModFile)) s.os.run("rm -f ./veduriru_mod");
    s.generatedrv = false;
    return 1;
  }
  // For a plain build the file's existence is the success test. It is renamed to the .o name,
  // where FLASH_LoadDriver looks for a prebuilt module.
  if (s.os.exists(kModFile)) {
    s.os.run("mv ./veduriru_mod ./veduriru_mod.o");
    return 1;
  }
  return 0;
}

int FLASH_LoadDriver(FwSession& s) {
  if (!CheckWorkDir(s)) return 0;
  if (!s.os.exists(kModObj)) {
    CreateDriverSoueceFile(s, std::nullopt);
  } else {
    // The check has to come before the copy, because the copy is what insmod receives.
    if (!CheckPrebuilt(s)) return 0;
    s.os.run("cp -f ./veduriru_mod.o ./veduriru_mod");
  }
  if (!s.os.exists(kModFile)) return 0;

  // Does the working directory take device nodes?
  s.drvnode = "orvfl";
  // Creating a node with major 0 only tests whether this directory accepts one; on failure the
  // name moves to /dev or the root. The unlink removes the trial node or an old one of the chosen
  // name.
  if (s.os.mknod(s.drvnode, kNodeMode, 0, 0) != 0) s.drvnode = s.os.isDir("/dev") ? "/dev/orvfl" : "/orvfl";
  s.os.unlink(s.drvnode);

  if (auto text = s.os.readFile("/proc/devices")) {
    for (const auto& l : Lines(*text)) {
      if (l.find("veduriru") != std::string::npos) {
        s.os.run("rmmod veduriru_mod > /dev/null");
        break;
      }
    }
  }
  int fd = s.os.openNode(s.drvnode, O_RDWR);
  if (fd >= 0) {
    s.fd = fd;
    return 1;
  }
  // An instance that could not be removed is used as it is.
  if (int major = FindMajor(s); major >= 0) {
    if (s.os.mknod(s.drvnode, kNodeMode, static_cast<uint32_t>(major), 0) == 0) {
      fd = s.os.openNode(s.drvnode, O_RDWR);
      if (fd >= 0) {
        s.fd = fd;
        return 1;
      }
      // The name must be free again, or the mknod after insmod would fail because the node exists.
      s.os.unlink(s.drvnode);
    }
  }
  // The second form, without "./", is tried only when the first fails.
  if (s.os.run("insmod ./veduriru_mod 2> /dev/null > /dev/null") != 0 &&
      s.os.run("insmod veduriru_mod 2> /dev/null > /dev/null") != 0) {
    s.message("error loading driver");
    return 0;
  }
  // The major is known only once the module has registered, so it is read back after insmod. From
  // here on each failure removes the module again, and the node too once its creation was tried.
  int major = FindMajor(s);
  if (major < 0) {
    s.message("error driver orvfldrv not found");
    s.os.run("rmmod veduriru_mod");
    return 0;
  }
  if (int rc = s.os.mknod(s.drvnode, kNodeMode, static_cast<uint32_t>(major), 0); rc != 0) {
    // The platform returns a negated error number, so -rc is what strerror needs.
    s.print(Format("error %d creating node orvfl: %s\n", -rc, std::strerror(-rc)));
    s.os.unlink(s.drvnode);
    s.os.run("rmmod veduriru_mod");
    return 0;
  }
  fd = s.os.openNode(s.drvnode, s.prof.nodeOpenFlags);
  if (fd < 0) {
    s.print(Format("error %d opening driver: %s\n", -fd, std::strerror(-fd)));
    s.os.unlink(s.drvnode);
    s.os.run("rmmod veduriru_mod");
    return 0;
  }
  s.fd = fd;
  return 1;
}

int FLASH_UnloadDriver(FwSession& s) {
  // Descriptor 0 stands for not loaded, so calling this twice or without a load succeeds and does
  // nothing.
  if (s.fd == 0) return 1;
  // The node is closed before rmmod, since an open descriptor can keep a module in use.
  s.os.close(s.fd);
  s.os.unlink(s.drvnode);
  s.os.unlink(kModFile);
  s.os.run("rmmod veduriru_mod");
  s.fd = 0;
  return 1;
}

int CheckDriverVersion(FwSession&) { return 1; }

}  // namespace fw
