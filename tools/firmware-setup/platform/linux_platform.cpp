/*
 * Carries out the seam's calls as Linux system calls and turns a failure into a negative errno, a
 * null pointer, an empty optional or false. Shell commands run in a forked child that ends in
 * execShell, and waitChild collects it. The state these functions share is the /dev/mem handle:
 * openDevMem sets it, mapPhys maps through it, and forgetDevMem drops it without closing. Until
 * openDevMem has succeeded, mapPhys gives nullptr.
 */
#include "linux_platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

namespace fw {

namespace {

// The child drops any I/O privilege before it runs the shell, so make, gcc
// and insmod never inherit port access from the tool.
[[noreturn]] void execShell(const std::string& cmd) {
#if defined(__x86_64__) || defined(__i386__)
  (void)::iopl(0);
#endif
  ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

// Gives the raw wait status, not the exit code: a shell that exits with 1 yields 256, and the 127
// of a failed exec yields 32512. A wait broken by a signal is taken up again, since giving up
// there would lose the status and leave a zombie.
int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

// In the stream form memFd_ is the stream's own descriptor and fclose closes it, so closing memFd_
// as well would be a double close. After forgetDevMem neither branch applies.
LinuxPlatform::~LinuxPlatform() {
  if (memStream_ != nullptr)
    std::fclose(memStream_);
  else if (memFd_ >= 0)
    ::close(memFd_);
}

int LinuxPlatform::run(const std::string& cmd) {
  // Puts text the tool has already printed ahead of the command's own output. The child leaves by
  // exec or _exit, which do not flush stdio, so nothing is printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) execShell(cmd);
  return waitChild(pid);
}

// Each line keeps its newline; a last line without one is returned as it is. A failed pipe or fork
// gives an empty list, the same as a silent command, and the exit status is dropped.
std::vector<std::string> LinuxPlatform::popenLines(const std::string& cmd) {
  std::vector<std::string> lines;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return lines;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return lines;
  }
  // dup2 clears close-on-exec on the copy, so the shell keeps the pipe only as its standard output
  // while both original ends close at exec.
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    execShell(cmd);
  }
  ::close(pipefd[1]);
  // The parent's write end has to be closed by now, or read would never report the end of the
  // output. A line split over two reads waits in pending: "ab\ncd" and then "e\n" give "ab\n" and
  // "cde\n".
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines.push_back(pending.substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) lines.push_back(pending);
  ::close(pipefd[0]);
  // Waiting only after the pipe is drained avoids a deadlock: a child with more output than the
  // pipe holds blocks in write until someone reads.
  waitChild(pid);
  return lines;
}

bool LinuxPlatform::exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool LinuxPlatform::isDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// lstat reports a symbolic link itself, whereas exists() follows it, so a dangling link has an
// info but does not exist. Block devices, sockets and FIFOs keep FileType::Other.
std::optional<FileInfo> LinuxPlatform::info(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo fi;
  if (S_ISREG(st.st_mode))
    fi.type = FileType::Regular;
  else if (S_ISDIR(st.st_mode))
    fi.type = FileType::Directory;
  else if (S_ISLNK(st.st_mode))
    fi.type = FileType::Symlink;
  else if (S_ISCHR(st.st_mode))
    fi.type = FileType::CharDevice;
  fi.uid = st.st_uid;
  fi.mode = st.st_mode & 07777;
  return fi;
}

// Reads until read gives 0 instead of trusting the file size, which is 0 for many files in /proc.
// An empty file gives an empty string; an error midway discards what was read and gives nullopt.
std::optional<std::string> LinuxPlatform::readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool LinuxPlatform::writeFile(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "w+");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // Buffered data may reach the kernel only in fclose, so a full disk can show up here first.
  // fclose stands on the left of && so that it runs after a short write too.
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

int LinuxPlatform::mknod(const std::string& path, uint32_t mode, uint32_t major, uint32_t minor) {
  return ::mknod(path.c_str(), mode, makedev(major, minor)) == 0 ? 0 : -errno;
}

int LinuxPlatform::unlink(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : -errno; }

int LinuxPlatform::chdir(const std::string& path) { return ::chdir(path.c_str()) == 0 ? 0 : -errno; }

std::optional<std::string> LinuxPlatform::mkdtemp(const std::string& tmpl) {
  // The C function overwrites the XXXXXX in place, so it works on a copy, which then holds the
  // real name.
  std::string buf = tmpl;
  if (::mkdtemp(buf.data()) == nullptr) return std::nullopt;
  return buf;
}

int LinuxPlatform::openNode(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int LinuxPlatform::close(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

int LinuxPlatform::ioctl(int fd, unsigned long cmd, VEDURIRU_ALLOC* arg) {
  return ::ioctl(fd, cmd, arg) == 0 ? 0 : -errno;
}

int LinuxPlatform::ioctl(int fd, unsigned long cmd) { return ::ioctl(fd, cmd, 0UL) == 0 ? 0 : -errno; }

void* LinuxPlatform::mmapNode(int fd, size_t len, long off, int prot, int flags) {
  void* p = ::mmap(nullptr, len, prot, flags, fd, off);
  return p == MAP_FAILED ? nullptr : p;
}

int LinuxPlatform::munmap(void* addr, size_t len) { return ::munmap(addr, len) == 0 ? 0 : -errno; }

int LinuxPlatform::openDevMem(MemForm form) {
  if (form == MemForm::Stream) {
    memStream_ = std::fopen("/dev/mem", "r+");
    if (memStream_ == nullptr) return -errno;
    memFd_ = ::fileno(memStream_);
    return 0;
  }
  memFd_ = ::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
  return memFd_ >= 0 ? 0 : -errno;
}

void LinuxPlatform::forgetDevMem() {
  // The descriptor stays open until the process ends; only the handle goes.
  memStream_ = nullptr;
  memFd_ = -1;
}

// mmap takes only page-aligned offsets: with 4 KiB pages 0xF0000 can be mapped, while 0xF0010
// gives nullptr.
void* LinuxPlatform::mapPhys(uint64_t phys, size_t len) {
  if (memFd_ < 0) return nullptr;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, memFd_, static_cast<off_t>(phys));
  return p == MAP_FAILED ? nullptr : p;
}

int LinuxPlatform::pinCpu0() {
  // A mask of 1024 CPUs with only CPU 0 set.
  cpu_set_t* set = CPU_ALLOC(1024);
  if (set == nullptr) return -ENOMEM;
  size_t sz = CPU_ALLOC_SIZE(1024);
  CPU_ZERO_S(sz, set);
  CPU_SET_S(0, sz, set);
  // Pid 0 means the calling thread. The errno is saved in rc before CPU_FREE can disturb it.
  int rc = ::sched_setaffinity(0, sz, set) == 0 ? 0 : -errno;
  CPU_FREE(set);
  return rc;
}

int LinuxPlatform::iopl(int level) {
#if defined(__x86_64__) || defined(__i386__)
  return ::iopl(level) == 0 ? 0 : -errno;
#else
  (void)level;
  return -ENOSYS;
#endif
}

// Needs port access, normally from iopl(3); without it the OUT faults and the process gets
// SIGSEGV. The memory clobber makes the compiler store a request buffer before the OUT and reload
// it afterwards. On other processors this does nothing.
void LinuxPlatform::smiOut(uint16_t port, uint8_t al, uint32_t ebx, uint32_t esi, uint32_t ecx) {
#if defined(__x86_64__) || defined(__i386__)
  // The only port write of the project: the firmware reads EBX, ESI and ECX
  // while it handles the SMI, so they are loaded around the OUT.
  __asm__ __volatile__("outb %%al, %%dx" : : "a"(al), "d"(port), "b"(ebx), "S"(esi), "c"(ecx) : "memory");
#else
  (void)port, (void)al, (void)ebx, (void)esi, (void)ecx;
#endif
}

void LinuxPlatform::sleep(unsigned seconds) { ::sleep(seconds); }

std::tm LinuxPlatform::localTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

}  // namespace fw
