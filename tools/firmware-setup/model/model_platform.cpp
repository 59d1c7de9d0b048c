/*
 * Plays the part of a Linux machine for the setup tools: paths are redirected under a scratch
 * root, shell commands are matched as whole strings and acted out on that tree, and driver, SMI
 * and physical memory calls go to the driver and firmware models. Loading the module sets
 * moduleLoaded and major, mknod records a node in a map, and openNode compares the two before it
 * hands out the descriptor that ioctl, mmapNode and close require. Knobs make chosen steps fail.
 * With a state directory, the constructor restores firmware and kernel state, and save() writes
 * them back and appends the new log lines.
 */
#include "model_platform.h"

#include "alloc_counter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace fw::model {

namespace fs = std::filesystem;

namespace {

// These have the form of a wait status as system() returns it on Linux, with the exit code in bits
// 8 to 15: 127 << 8 is 32512, not 127.
constexpr int kFail = 1 << 8;       // exit status 1
constexpr int kMakeFail = 2 << 8;   // make's exit status 2
constexpr int kUnknown = 127 << 8;  // the shell's "not found"

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

// Works on the text alone and follows no symlinks: "/a/./b/../c" gives "/a/c". A ".." with nothing
// left to remove is dropped, so "/../../etc" gives "/etc" and the result does not climb above "/".
std::string normalize(const std::string& abs) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(abs);
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The put helpers overwrite bytes in place, so the string must already reach at + width. They copy
// in host byte order, which on x86 is the little-endian order the ELF header declares.
void put64(std::string& s, size_t at, uint64_t v) { std::memcpy(&s[at], &v, 8); }
void put32(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }
void put16(std::string& s, size_t at, uint16_t v) { std::memcpy(&s[at], &v, 2); }

}  // namespace

// Appends the parts in file order and takes their offsets from the growing string. With the single
// entry "license=GPL", .modinfo takes 12 bytes at 64, the names 20 bytes at 76, and the section
// headers start at 96.
std::string MakeModuleElf(const std::vector<std::string>& modinfo) {
  std::string info;
  for (const auto& m : modinfo) info += m + std::string(1, '\0');
  // The explicit length keeps the embedded NULs, which would otherwise end the string at once: 1 +
  // 8 + 1 + 9 + 1 = 20.
  std::string shstr = std::string("\0.modinfo\0.shstrtab\0", 20);
  std::string elf(64, '\0');
  // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
  std::memcpy(&elf[0],
              "\x7f"
              "ELF",
              4);
  elf[4] = 2;  // 64-bit
  elf[5] = 1;  // little-endian
  elf[6] = 1;
  put16(elf, 0x10, 1);   // ET_REL
  put16(elf, 0x12, 62);  // x86-64
  put32(elf, 0x14, 1);
  size_t infoOff = elf.size();
  elf += info;
  size_t strOff = elf.size();
  elf += shstr;
  while (elf.size() % 8) elf.push_back('\0');
  size_t shoff = elf.size();
  // Three headers of 64 bytes. The first stays all zero, as ELF reserves section 0; .modinfo is 1
  // and .shstrtab is 2, which is the index stored at 0x3E.
  elf.append(3 * 64, '\0');
  put64(elf, 0x28, shoff);
  put16(elf, 0x34, 64);
  put16(elf, 0x3A, 64);
  put16(elf, 0x3C, 3);
  put16(elf, 0x3E, 2);
  size_t s1 = shoff + 64, s2 = shoff + 128;
  // Section names are offsets into the name table: 1 skips the leading NUL, and 10 also skips
  // ".modinfo" and its NUL.
  put32(elf, s1, 1);  // ".modinfo"
  put32(elf, s1 + 4, 1);
  put64(elf, s1 + 0x18, infoOff);
  put64(elf, s1 + 0x20, info.size());
  put32(elf, s2, 10);  // ".shstrtab"
  put32(elf, s2 + 4, 3);
  put64(elf, s2 + 0x18, strOff);
  put64(elf, s2 + 0x20, shstr.size());
  return elf;
}

ModelPlatform::ModelPlatform(std::string root, std::string stateDir)
    : root_(std::move(root)), stateDir_(std::move(stateDir)), fw_(std::make_unique<FirmwareModel>()) {
  // The driver model is given a pointer to the firmware model, so that one is made first. It must
  // also exist before machine.conf is read, because alloc_fails is set on it.
  drv_ = std::make_unique<DriverModel>(fw_.get());
  // Model builds of the tools can fail their Nth allocation on request.
  if (const char* n = std::getenv("FWMODEL_FAIL_ALLOC"); n != nullptr && *n != '\0')
    Allocations().arm(std::strtoull(n, nullptr, 10));
  if (!stateDir_.empty()) {
    fw_->load(stateDir_);
    std::ifstream mc(stateDir_ + "/machine.conf");
    for (std::string line; std::getline(mc, line);)
      if (auto eq = line.find('='); eq != std::string::npos) setMachine(line.substr(0, eq), line.substr(eq + 1));
    // The values go straight into the fields without setModuleLoaded, so /proc/devices does not
    // show them until writeProcDevices next runs, for example through makeStandardTree.
    std::ifstream k(stateDir_ + "/kernel.txt");
    std::string line;
    while (std::getline(k, line)) {
      if (line.rfind("loaded=", 0) == 0) moduleLoaded = line.substr(7) == "1";
      if (line.rfind("major=", 0) == 0) major = std::atoi(line.c_str() + 6);
    }
  }
}

int ModelPlatform::openLoadedDriver() {
  makeStandardTree();
  setModuleLoaded(true);
  // 020600 is the character device type with mode 0600. setModuleLoaded has to come first, since
  // it gives major the number stored in the node. A second call on the same object returns
  // -EEXIST, because the node is already there.
  if (int rc = mknod("/dev/orvfl", 020600, static_cast<uint32_t>(major), 0); rc != 0) return rc;
  return openNode("/dev/orvfl", O_RDWR);
}

std::string ModelPlatform::EnvStateDir() {
  const char* d = std::getenv("FWMODEL_DIR");
  return d != nullptr ? d : "";
}

// The presence of fw.conf marks a usable state directory. The constructor restores the kernel
// state before makeStandardTree writes /proc/devices from it, and chdir needs the /work that
// makeStandardTree creates.
std::unique_ptr<ModelPlatform> ModelPlatform::OpenToolMachine() {
  std::string dir = EnvStateDir();
  if (dir.empty() || !std::filesystem::is_regular_file(dir + "/fw.conf")) return nullptr;
  std::error_code ec;
  std::filesystem::create_directories(dir + "/root", ec);
  auto os = std::make_unique<ModelPlatform>(dir + "/root", dir);
  os->makeStandardTree();
  os->chdir("/work");
  return os;
}

// Saving needs both models alive; the driver model then goes before the firmware model whose
// pointer it was given.
ModelPlatform::~ModelPlatform() {
  save();
  drv_.reset();
}

bool ModelPlatform::save() {
  if (stateDir_.empty()) return true;
  std::ofstream k(stateDir_ + "/kernel.txt", std::ios::trunc);
  k << "loaded=" << (moduleLoaded ? 1 : 0) << "\nmajor=" << major << "\n";
  std::ofstream c(stateDir_ + "/commands.txt", std::ios::app);
  // logSaved_ moves along with the lines written, so a later save, such as the destructor's,
  // appends just what was logged since and repeats nothing.
  for (; logSaved_ < commandLog.size(); ++logSaved_) c << commandLog[logSaved_] << "\n";
  return fw_->save(stateDir_) && static_cast<bool>(k) && static_cast<bool>(c);
}

// This list repeats the keys of the chain in setMachine; a key added to one of them alone would be
// recognised in one place and refused in the other.
bool ModelPlatform::IsMachineKey(const std::string& key) {
  for (const char* k : {"map_fails", "devmem_open_fails", "iopl_fails", "make_fails", "insmod_fails", "alloc_fails"})
    if (key == k) return true;
  return false;
}

// The value is checked before the key, so anything but "0" or "1" changes nothing. insmod_fails
// switches both command forms together, and alloc_fails goes to the driver model instead of the
// knobs.
bool ModelPlatform::setMachine(const std::string& key, const std::string& value) {
  if (value != "0" && value != "1") return false;
  bool on = value == "1";
  if (key == "map_fails")
    knobs.mapFails = on;
  else if (key == "devmem_open_fails")
    knobs.devMemOpenFails = on;
  else if (key == "iopl_fails")
    knobs.ioplFails = on;
  else if (key == "make_fails")
    knobs.makeFails = on;
  else if (key == "insmod_fails")
    knobs.insmodFails[0] = knobs.insmodFails[1] = on;
  else if (key == "alloc_fails")
    drv_->allocFailsEnomem = on;
  else
    return false;
  return true;
}

// An empty path gives the working directory itself. From /work, "../veduriru_mod" gives
// "/veduriru_mod".
std::string ModelPlatform::resolve(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return normalize(path);
  return normalize(cwd + "/" + path);
}

// "/" maps to the root without a trailing slash. As resolve() has already removed any "..", the
// joined text always begins with root_: "/dev" under "/tmp/x" becomes "/tmp/x/dev".
std::string ModelPlatform::host(const std::string& path) const {
  std::string r = resolve(path);
  return r == "/" ? root_ : root_ + r;
}

// Creates missing parent directories, unlike writeFile, which refuses when the parent is absent. A
// directory that cannot be made throws.
void ModelPlatform::putFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(host(path)).parent_path());
  std::ofstream(host(path), std::ios::binary | std::ios::trunc) << data;
}

void ModelPlatform::removeTree(const std::string& path) { fs::remove_all(host(path)); }

// Can be called again on an existing tree: it rewrites its own files and deletes nothing else.
void ModelPlatform::makeStandardTree() {
  const std::string rel = knobs.release;
  fs::create_directories(host("/dev"));
  fs::create_directories(host("/work"));
  // Set explicitly, because the mode of a newly made directory depends on the umask of the calling
  // process.
  fs::permissions(host("/work"), fs::perms(0755));
  putFile("/usr/bin/gcc", "#!/bin/false\n");
  std::string build = "/lib/modules/" + rel + "/build";
  std::string common = "/usr/src/linux-headers-" + rel + "-common";
  fs::create_directories(host(build + "/include/generated"));
  putFile(build + "/include/generated/autoconf.h", "#define CONFIG_SMP 1\n");
  putFile(build + "/Makefile", "include " + common + "/Makefile\n");
  putFile(common + "/Makefile", "# kernel build\n");
  putFile(common + "/include/linux/mm.h",
          "int remap_pfn_range(struct vm_area_struct *, unsigned long addr,\n"
          "\t\tunsigned long pfn, unsigned long size, pgprot_t);\n");
  putFile("/boot/config-" + rel, "CONFIG_SMP=y\n");
  writeProcDevices();
}

// Forces the state without insmod's checks or failure knobs. /proc/devices is written last because
// its content comes from the two fields set above.
void ModelPlatform::setModuleLoaded(bool loaded) {
  moduleLoaded = loaded;
  major = loaded ? knobs.major : -1;
  if (!loaded) drv_->moduleExit();
  writeProcDevices();
}

void ModelPlatform::writeProcDevices() {
  std::string s = "Character devices:\n  1 mem\n  4 /dev/vc/0\n  5 /dev/tty\n 10 misc\n";
  // With major 240 this adds "240 veduriru". A module loaded without a known major gets no line.
  if (moduleLoaded && major >= 0) s += std::to_string(major) + " veduriru\n";
  s += "\nBlock devices:\n  8 sd\n";
  putFile("/proc/devices", s);
}

std::string ModelPlatform::moduleElf() const {
  return MakeModuleElf(
      {"license=GPL", "name=veduriru_mod", "vermagic=" + knobs.release + " SMP preempt mod_unload modversions "});
}

// Nothing is compiled: the text of the Makefile in the working directory decides which inputs must
// exist and which outputs appear. "obj-m" selects the kernel build style, and a Makefile that does
// not mention "../veduriru_mod" counts as the package, which starts from a ready core object
// instead of veduriru.c.
int ModelPlatform::runMake(const std::vector<std::string>& args, bool clean) {
  (void)args;
  std::string mk = host("Makefile");
  std::ifstream in(mk);
  if (!in) return kMakeFail;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (clean) {
    for (const char* f : {"veduriru.o", "orvwrap.o", "veduriru_mod.o", "veduriru_mod.ko", ".veduriru.o.cmd"})
      fs::remove(host(f));
    // The shipped object goes only when the Makefile names it in this way. Otherwise it stays, as
    // a package build in the kernel style needs it as input.
    if (text.find("veduriru.o_shipped .tmp") != std::string::npos) fs::remove(host("veduriru.o_shipped"));
    return 0;
  }
  // Tested after the clean branch, so "make clean" still succeeds when makes are set to fail.
  if (knobs.makeFails) return kMakeFail;
  bool kbuild = text.find("obj-m") != std::string::npos;
  bool package = text.find("../veduriru_mod") == std::string::npos;
  std::vector<std::string> need = {"orvwrap.c", "orvwrap.h", "Makefile"};
  if (!package) {
    need.push_back("veduriru.c");
    need.push_back("veduriru.h");
  } else {
    need.push_back(kbuild ? "veduriru.o_shipped" : "veduriru.o");
  }
  for (const auto& f : need)
    if (!fs::exists(host(f))) return kMakeFail;
  if (!package) {
    if (kbuild) {
      putFile("veduriru.o_shipped", "core object\n");
      putFile(".veduriru.o.cmd", "cmd_veduriru.o := gcc -c veduriru.c\n");
    } else {
      putFile("veduriru.o", "core object\n");
    }
    // Lands one level above the working directory: built in /work/src, the module is
    // /work/veduriru_mod. A package leaves veduriru_mod.o in place instead.
    putFile("../veduriru_mod", moduleElf());
  } else {
    putFile("veduriru_mod.o", moduleElf());
  }
  return 0;
}

// form picks the failure knob: 0 for "./veduriru_mod", 1 for the bare name. The file must exist,
// but its content is not read.
int ModelPlatform::insmod(const std::string& file, int form) {
  if (knobs.insmodFails[form]) return kFail;
  if (moduleLoaded) return kFail;  // already loaded
  if (!fs::exists(host(file))) return kFail;
  moduleLoaded = true;
  // With noMajorAfterInsmod the module counts as loaded while major is -1, so openNode answers
  // -ENXIO.
  major = knobs.noMajorAfterInsmod ? -1 : knobs.major;
  writeProcDevices();
  return 0;
}

int ModelPlatform::rmmod() {
  // An open driver blocks removal, as a module's use count does in the kernel.
  if (!moduleLoaded || knobs.rmmodFails || drv_->isOpen()) return kFail;
  setModuleLoaded(false);
  return 0;
}

// Logs the command first, so failed and unknown ones are recorded too. The patterns cover the
// whole string: one extra space is enough to end in unknownCommands with the shell's "not found"
// status.
int ModelPlatform::run(const std::string& cmd) {
  commands.push_back(cmd);
  commandLog.push_back(cmd);
  static const std::regex rmRe(R"(^rm -r?f (\S+)$)");
  static const std::regex mkdirRe(R"(^mkdir -p (\S+)$)");
  static const std::regex cpRe(R"(^cp -f (\S+) (\S+)$)");
  static const std::regex mvRe(R"(^mv (\S+) (\S+)$)");
  static const std::regex makeRe(R"(^make( KERNEL=\S+ ?)?( > /dev/null)?$)");
  static const std::regex makeCleanRe(R"(^make( KERNEL=\S+ | \S+)? ?clean ?> /dev/null$)");
  static const std::regex insmodRe(R"(^insmod (\./)?veduriru_mod 2> /dev/null > /dev/null$)");
  static const std::regex rmmodRe(R"(^rmmod veduriru_mod( > /dev/null)?$)");
  std::smatch m;
  if (std::regex_match(cmd, m, rmRe)) {
    std::error_code ec;
    if (cmd.rfind("rm -rf", 0) == 0)
      fs::remove_all(host(m[1]), ec);
    else
      fs::remove(host(m[1]), ec);
    // Reports success even when the path was missing or the removal failed, since ec is not looked
    // at.
    return 0;
  }
  if (std::regex_match(cmd, m, mkdirRe)) {
    std::error_code ec;
    fs::create_directories(host(m[1]), ec);
    return fs::is_directory(host(m[1])) ? 0 : kFail;
  }
  if (std::regex_match(cmd, m, cpRe)) {
    std::error_code ec;
    fs::copy_file(host(m[1]), host(m[2]), fs::copy_options::overwrite_existing, ec);
    return ec ? kFail : 0;
  }
  if (std::regex_match(cmd, m, mvRe)) {
    std::error_code ec;
    fs::rename(host(m[1]), host(m[2]), ec);
    return ec ? kFail : 0;
  }
  if (cmd == "sync") return 0;
  // Tested before makeRe because both patterns match a string like "make KERNEL=6.1clean >
  // /dev/null".
  if (std::regex_match(cmd, m, makeCleanRe)) return runMake(words(cmd), true);
  if (std::regex_match(cmd, m, makeRe)) return runMake(words(cmd), false);
  if (std::regex_match(cmd, m, insmodRe)) return insmod("veduriru_mod", m[1].matched ? 0 : 1);
  if (std::regex_match(cmd, m, rmmodRe)) return rmmod();
  unknownCommands.push_back(cmd);
  return kUnknown;
}

// Lines keep their newline, as when read from a pipe with fgets. The grep word is searched as a
// plain substring, not as a regular expression, and an unreadable file gives no lines.
std::vector<std::string> ModelPlatform::popenLines(const std::string& cmd) {
  commands.push_back(cmd);
  commandLog.push_back(cmd);
  if (cmd == "uname -r") return {knobs.release + "\n"};
  static const std::regex grepRe(R"(^cat (\S+) \| grep (\S+)$)");
  std::smatch m;
  if (std::regex_match(cmd, m, grepRe)) {
    std::vector<std::string> out;
    std::ifstream in(host(m[1]));
    std::string line;
    while (std::getline(in, line))
      if (line.find(m[2].str()) != std::string::npos) out.push_back(line + "\n");
    return out;
  }
  unknownCommands.push_back(cmd);
  return {};
}

bool ModelPlatform::exists(const std::string& path) {
  // Device nodes live in the map and not on disk, so both places are asked. symlink_status does
  // not follow links, so a dangling link exists.
  return nodes.count(resolve(path)) || fs::exists(fs::symlink_status(host(path)));
}

bool ModelPlatform::isDir(const std::string& path) { return fs::is_directory(host(path)); }

std::optional<FileInfo> ModelPlatform::info(const std::string& path) {
  std::string r = resolve(path);
  FileInfo fi;
  if (auto n = nodes.find(r); n != nodes.end()) {
    fi.type = FileType::CharDevice;
    fi.mode = n->second.mode & 07777;
  } else {
    struct stat st {};
    if (::lstat(host(path).c_str(), &st) != 0) return std::nullopt;
    fi.type = S_ISREG(st.st_mode)   ? FileType::Regular
              : S_ISDIR(st.st_mode) ? FileType::Directory
              : S_ISLNK(st.st_mode) ? FileType::Symlink
                                    : FileType::Other;
    fi.mode = st.st_mode & 07777;
  }
  fi.uid = 0;  // the model's files belong to root unless a knob says otherwise
  // An entry for the resolved path wins over ".", which applies to the working directory. Both
  // replace uid and mode together, and neither makes a missing path appear, as that has already
  // returned nullopt.
  if (auto o = knobs.owners.find(r); o != knobs.owners.end()) {
    fi.uid = o->second.uid;
    fi.mode = o->second.mode;
  } else if (r == cwd) {
    if (auto c = knobs.owners.find("."); c != knobs.owners.end()) {
      fi.uid = c->second.uid;
      fi.mode = c->second.mode;
    }
  }
  return fi;
}

std::optional<std::string> ModelPlatform::readFile(const std::string& path) {
  std::ifstream in(host(path), std::ios::binary);
  // On Linux a directory can be opened as a stream, hence the second test. An empty file gives an
  // empty string, not nullopt.
  if (!in || fs::is_directory(host(path))) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool ModelPlatform::writeFile(const std::string& path, std::string_view data) {
  if (!fs::is_directory(fs::path(host(path)).parent_path())) return false;
  std::ofstream o(host(path), std::ios::binary | std::ios::trunc);
  o.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(o);
}

// Makes no real device node, so it needs no root rights. The order of the checks decides which
// errno is seen when several apply, and mknodErrno spares nodes with major 0.
int ModelPlatform::mknod(const std::string& path, uint32_t mode, uint32_t maj, uint32_t min) {
  std::string r = resolve(path);
  std::string parent = fs::path(r).parent_path().string();
  if (knobs.cwdRefusesNodes && parent == cwd) return -EPERM;
  if (maj != 0 && knobs.mknodErrno != 0) return -knobs.mknodErrno;
  if (!fs::is_directory(host(parent))) return -ENOENT;
  if (exists(path)) return -EEXIST;
  nodes[r] = {mode, maj, min};
  return 0;
}

int ModelPlatform::unlink(const std::string& path) {
  std::string r = resolve(path);
  if (nodes.erase(r)) return 0;
  std::error_code ec;
  // fs::remove would also delete an empty directory, which unlink must refuse.
  if (fs::is_directory(host(path))) return -EISDIR;
  return fs::remove(host(path), ec) ? 0 : -ENOENT;
}

int ModelPlatform::chdir(const std::string& path) {
  if (!fs::is_directory(host(path))) return -ENOENT;
  cwd = resolve(path);
  return 0;
}

std::optional<std::string> ModelPlatform::mkdtemp(const std::string& tmpl) {
  if (tmpl.size() < 6 || tmpl.compare(tmpl.size() - 6, 6, "XXXXXX") != 0) return std::nullopt;
  static const char* set = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = tmpl.substr(0, tmpl.size() - 6);
    for (int i = 0; i < 6; ++i) name.push_back(set[rd() % 62]);
    std::error_code ec;
    // Returns false for a name already taken, which leads to another try, up to 100. The name
    // returned is the model path, not the host path.
    if (fs::create_directory(host(name), ec)) {
      fs::permissions(host(name), fs::perms(0700));
      return name;
    }
  }
  return std::nullopt;
}

int ModelPlatform::openNode(const std::string& path, int) {
  auto n = nodes.find(resolve(path));
  if (n == nodes.end()) return -ENOENT;
  if (knobs.openErrno != 0) return -knobs.openErrno;
  // The node's major must equal that of the loaded module, so a node made for another number fails
  // here, as does any node while the module is unloaded.
  if (!moduleLoaded || major < 0 || n->second.major != static_cast<uint32_t>(major)) return -ENXIO;
  if (int rc = drv_->open(); rc != 0) return rc;
  int fd = nextFd_++;
  openFds_.insert(fd);
  return fd;
}

int ModelPlatform::close(int fd) {
  // Erasing first makes a second close of the same descriptor fail with -EBADF and not reach the
  // driver.
  if (!openFds_.erase(fd)) return -EBADF;
  int before = drv_->irqEnableCalls();
  drv_->release();
  commandLog.push_back("release keyboard_enables=" + std::to_string(drv_->irqEnableCalls() - before));
  return 0;
}

int ModelPlatform::ioctl(int fd, unsigned long cmd, VEDURIRU_ALLOC* arg) {
  if (!openFds_.count(fd)) return -EBADF;
  // Recorded before the driver is called, so refused allocations are listed as well.
  if (cmd == CMD_ALLOC && arg != nullptr) allocSizes.push_back(arg->size);
  static const std::map<unsigned long, std::string> names = {
      {CMD_ALLOC, "CMD_ALLOC"}, {CMD_FREE, "CMD_FREE"}, {CMD_LOCK_KB, "CMD_LOCK_KB"}, {CMD_UNLOCK_KB, "CMD_UNLOCK_KB"}};
  auto n = names.find(cmd);
  int rc = drv_->ioctl(cmd, arg);
  commandLog.push_back("ioctl " + (n != names.end() ? n->second : std::to_string(cmd)) + " rc=" + std::to_string(rc));
  return rc;
}

int ModelPlatform::ioctl(int fd, unsigned long cmd) { return ioctl(fd, cmd, nullptr); }

void* ModelPlatform::mmapNode(int fd, size_t len, long off, int prot, int flags) {
  // Failure is a null pointer with errno set, not MAP_FAILED.
  if (!openFds_.count(fd)) {
    errno = EBADF;
    return nullptr;
  }
  int err = 0;
  void* p = drv_->mmap(len, off, prot, flags, &err);
  if (p == nullptr) errno = err;
  return p;
}

int ModelPlatform::munmap(void* addr, size_t len) { return drv_->munmap(addr, len); }

int ModelPlatform::openDevMem(MemForm) {
  if (knobs.devMemOpenFails) return -EACCES;
  devMemOpen = true;
  return 0;
}

void ModelPlatform::forgetDevMem() { devMemOpen = false; }

void* ModelPlatform::mapPhys(uint64_t phys, size_t len) {
  // Needs an earlier openDevMem; after forgetDevMem, mapping fails until it is opened again.
  if (!devMemOpen || knobs.mapFails) return nullptr;
  return fw_->translate(phys, len);
}

int ModelPlatform::pinCpu0() {
  ++pinCalls;
  return knobs.affinityFails ? -EINVAL : 0;
}

int ModelPlatform::iopl(int level) {
  ioplCalls.push_back(level);
  return knobs.ioplFails ? -EPERM : 0;
}

void ModelPlatform::smiOut(uint16_t port, uint8_t al, uint32_t ebx, uint32_t esi, uint32_t ecx) {
  fw_->smi(port, al, ebx, esi, ecx);
}

void ModelPlatform::sleep(unsigned) { ++sleeps; }

std::tm ModelPlatform::localTime() {
  std::tm tm{};
  if (fw_->knobs.clock.empty()) {
    std::time_t now = std::time(nullptr);
    localtime_r(&now, &tm);
    return tm;
  }
  // Already checked when the knob was set.
  std::sscanf(fw_->knobs.clock.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec);
  // struct tm counts years from 1900 and months from 0: a clock of 2024-03-05 becomes 124 and 2.
  // The -1 below leaves it to mktime to decide on daylight saving time.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::mktime(&tm);  // fills the weekday and day of the year
  return tm;
}

// Scripted keys leave the real key reader alone, but begins and ends are counted either way, so a
// test can compare them.
void ModelPlatform::rawKeysBegin() {
  ++rawBegins;
  if (!scriptedKeys) keys_.begin();
}

int ModelPlatform::readRawKey() {
  if (!scriptedKeys) return keys_.read();
  if (scriptedKeys->empty()) return -1;
  int k = scriptedKeys->front();
  scriptedKeys->pop_front();
  return k;
}

void ModelPlatform::rawKeysEnd() {
  ++rawEnds;
  if (!scriptedKeys) keys_.end();
}

}  // namespace fw::model
