// libqrmfakesg.so: an LD_PRELOAD stand-in for the SCSI generic driver. Nodes
// named in $QRM_FAKESG_DIR/population are served by the drive models: they
// open as real descriptors (memfd), stat as character devices of major 21,
// and answer SG_GET_VERSION_NUM and v3 SG_IO. Every other path goes to libc.
// Sleeps return at once. The SG transcript is appended to
// $QRM_FAKESG_DIR/transcript when the program ends, and the drives' state
// (each model's own words) kept in $QRM_FAKESG_DIR/state, so successive
// programs see one drive. $QRM_FAKESG_OPEN_ERRNO
// makes every node open fail with that errno (an unprivileged user).
#include "models/sgmodel.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace {

// State shared by all the replaced calls. Both maps are keyed by the real descriptor; openNode()
// adds to them and close() removes from them together, so a descriptor is in both or in neither.
struct Shim {
    bool loaded = false;
    std::string dir;
    std::map<int, int> fds; // real descriptor -> model descriptor
    std::map<int, std::string> paths;
};

// Never destroyed: the transcript writer runs after static destructors.
Shim& shim()
{
    static Shim& s = *new Shim;
    if (!s.loaded) {
        // Set before the files are loaded: a call made while loading that lands in this library
        // again must find the flag set, or it would start loading once more.
        s.loaded = true;
        if (const char* d = std::getenv("QRM_FAKESG_DIR")) {
            s.dir = d;
            sgModelLoadFiles(s.dir + "/population", s.dir + "/state");
        }
        if (const char* e = std::getenv("QRM_FAKESG_OPEN_ERRNO")) {
            ModelFault f;
            f.kind = FaultKind::OpenErrno;
            f.value = std::atoi(e);
            // A count this large makes the fault outlast any real number of opens.
            f.count = 1 << 30;
            sgModel().faults.push_back(f);
        }
    }
    return s;
}

template <class F>
F real(const char* name)
{
    // RTLD_NEXT looks past this library to the next definition of the name. An ordinary call would
    // come straight back to the replacement.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool isNode(const char* path) { return path && sgModel().exists(path); }

int nodeNumber(const std::string& path)
{
    // Finds the last character that is neither a digit nor 'd', then takes the digits right after
    // it. "/dev/sg12" gives 12, and a last part of "3d0" gives 3 because the 'd' ends the number.
    // A name without such digits gives 0.
    size_t i = path.find_last_not_of("0123456789d");
    std::string digits;
    for (char c : path.substr(i == std::string::npos ? 0 : i + 1))
        if (c >= '0' && c <= '9')
            digits += c;
        else
            break;
    return digits.empty() ? 0 : std::atoi(digits.c_str());
}

int openNode(const char* path, int flags)
{
    Shim& s = shim();
    int modelFd = sgModel().open(path, flags);
    if (modelFd < 0) {
        // The model reports failure as a negative errno; callers of open expect -1 and errno.
        errno = -modelFd;
        return -1;
    }
    // The memfd reserves a number from the kernel, so a node's descriptor can never clash with one
    // of the program's own files.
    int fd = static_cast<int>(syscall(SYS_memfd_create, "qrmfakesg", 0));
    if (fd < 0) {
        sgModel().close(modelFd);
        return -1;
    }
    s.fds[fd] = modelFd;
    s.paths[fd] = path;
    return fd;
}

void fillStat(const std::string& path, struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0600;
    st->st_rdev = makedev(21, nodeNumber(path));
    st->st_nlink = 1;
}

// Runs at normal exit or when the library is unloaded. A program ended by _exit or a signal saves
// neither transcript nor state.
__attribute__((destructor)) void writeTranscript()
{
    Shim& s = shim();
    if (!s.dir.empty())
        sgModelSaveFiles(s.dir + "/transcript", s.dir + "/state");
}

// Every open variant: model nodes, else libc's openat (open is openat at
// the working folder).
int openCommon(int dirfd, const char* path, int flags, mode_t mode, bool large)
{
    // Loads the population first, because isNode() asks the model directly and would otherwise
    // find no drives.
    shim();
    // Nodes are matched by the path as passed; dirfd plays no part for them.
    if (isNode(path))
        return openNode(path, flags);
    using Fn = int (*)(int, const char*, int, ...);
    int fd = real<Fn>(large ? "openat64" : "openat")(dirfd, path, flags, mode);
    // A missing node is a real ENOENT; it still shows in the transcript.
    if (fd < 0 && errno == ENOENT && path &&
        (std::strncmp(path, "/dev/sg", 7) == 0 || std::strncmp(path, "/dev/skd", 8) == 0)) {
        // Building the transcript line may allocate and change errno, which the caller still has
        // to see as ENOENT.
        int saved = errno;
        const char* m = (flags & O_ACCMODE) == O_RDONLY ? "O_RDONLY"
                        : (flags & O_ACCMODE) == O_RDWR ? "O_RDWR"
                                                        : "O_WRONLY";
        sgModel().transcript.push_back(std::string("open ") + path + " " + m + " -> ENOENT");
        errno = saved;
    }
    return fd;
}

// A path that names a node stats as one; others go to libc.
template <class Real>
int statCommon(const char* path, struct stat* st, Real realCall)
{
    shim();
    if (isNode(path)) {
        fillStat(path, st);
        return 0;
    }
    // The libc call comes in as a callable, so each wrapper names its own function and nothing is
    // looked up for a node.
    return realCall();
}

} // namespace

// The mode argument of the variadic opens.
#define FAKESG_MODE(flags) \
    mode_t mode = 0; \
    if ((flags) & (O_CREAT | O_TMPFILE)) { \
        va_list ap; \
        va_start(ap, flags); \
        mode = static_cast<mode_t>(va_arg(ap, int)); \
        va_end(ap); \
    }

extern "C" {

int open(const char* path, int flags, ...)
{
    // The mode is fetched only when the flags call for one; reading an argument that the caller
    // did not pass would be undefined.
    FAKESG_MODE(flags)
    return openCommon(AT_FDCWD, path, flags, mode, false);
}

int open64(const char* path, int flags, ...)
{
    FAKESG_MODE(flags)
    return openCommon(AT_FDCWD, path, flags, mode, true);
}

// glibc's fortified headers call these two for opens without a mode argument, so they must be
// replaced as well or such opens would miss the nodes.
int __open_2(const char* path, int flags) { return openCommon(AT_FDCWD, path, flags, 0, false); }
int __open64_2(const char* path, int flags) { return openCommon(AT_FDCWD, path, flags, 0, true); }

int openat(int dirfd, const char* path, int flags, ...)
{
    FAKESG_MODE(flags)
    return openCommon(dirfd, path, flags, mode, false);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    FAKESG_MODE(flags)
    return openCommon(dirfd, path, flags, mode, true);
}

int close(int fd)
{
    Shim& s = shim();
    auto it = s.fds.find(fd);
    if (it != s.fds.end()) {
        sgModel().close(it->second);
        // The entries go before the real close, since the kernel may hand the same number to the
        // next open, and an ordinary file would then be taken for a node.
        s.fds.erase(it);
        s.paths.erase(fd);
    }
    return real<int (*)(int)>("close")(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    Shim& s = shim();
    auto it = s.fds.find(fd);
    // Only descriptors made by openNode() are answered here.
    if (it == s.fds.end())
        return real<int (*)(int, unsigned long, void*)>("ioctl")(fd, request, arg);
    int rc = 0;
    switch (request) {
    case SG_GET_VERSION_NUM:
        rc = sgModel().getVersion(it->second, static_cast<int*>(arg));
        break;
    case SG_IO:
        rc = sgModel().sgIo(it->second, static_cast<sg_io_hdr*>(arg));
        break;
    case SG_GET_SCSI_ID:
        std::memset(arg, 0, sizeof(sg_scsi_id));
        break;
    case SG_GET_TIMEOUT:
        // This request gives its answer as the return value and not through arg, so it leaves
        // before the common return of 0.
        return 60 * 1000;
    case SG_GET_RESERVED_SIZE:
        *static_cast<int*>(arg) = 32768;
        break;
    // Accepted without effect, so that a program which sets these goes on.
    case SG_SET_TIMEOUT:
    case SG_SET_RESERVED_SIZE:
        break;
    case SCSI_IOCTL_GET_IDLUN:
        std::memset(arg, 0, 8);
        break;
    default:
        errno = ENOTTY;
        return -1;
    }
    // Here too a negative result from the model is an errno.
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return 0;
}

int access(const char* path, int mode)
{
    shim();
    // Programs probe "/dev/skd/." to learn whether the folder exists, so it is answered from the
    // model's folders. The mode asked for is not looked at for model paths.
    if (sgModel().exists(path) || (std::strcmp(path, "/dev/skd/.") == 0 && sgModel().dirExists("/dev/skd/")))
        return 0;
    return real<int (*)(const char*, int)>("access")(path, mode);
}

int faccessat(int dirfd, const char* path, int mode, int flags)
{
    shim();
    if (sgModel().exists(path))
        return 0;
    return real<int (*)(int, const char*, int, int)>("faccessat")(dirfd, path, mode, flags);
}

int stat(const char* path, struct stat* st)
{
    return statCommon(path, st, [&] { return real<int (*)(const char*, struct stat*)>("stat")(path, st); });
}

int lstat(const char* path, struct stat* st)
{
    return statCommon(path, st, [&] { return real<int (*)(const char*, struct stat*)>("lstat")(path, st); });
}

int fstat(int fd, struct stat* st)
{
    Shim& s = shim();
    auto it = s.paths.find(fd);
    // Looked up by descriptor, because the memfd behind a node would itself stat as a regular
    // file.
    if (it != s.paths.end()) {
        fillStat(it->second, st);
        return 0;
    }
    return real<int (*)(int, struct stat*)>("fstat")(fd, st);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags)
{
    return statCommon(path, st, [&] {
        return real<int (*)(int, const char*, struct stat*, int)>("fstatat")(dirfd, path, st, flags);
    });
}

// The casts rely on stat and stat64 having the same layout, as they do on 64-bit Linux.
int stat64(const char* path, struct stat64* st) { return stat(path, reinterpret_cast<struct stat*>(st)); }
int lstat64(const char* path, struct stat64* st) { return lstat(path, reinterpret_cast<struct stat*>(st)); }
int fstat64(int fd, struct stat64* st) { return fstat(fd, reinterpret_cast<struct stat*>(st)); }
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags)
{
    return fstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}

// Zero means that no time was left to sleep, so callers do not try again.
unsigned int sleep(unsigned int) { return 0; }
int usleep(useconds_t) { return 0; }
int nanosleep(const struct timespec*, struct timespec* rem)
{
    // rem may be null; otherwise it reports nothing left.
    if (rem)
        rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}
int clock_nanosleep(clockid_t, int, const struct timespec*, struct timespec* rem)
{
    if (rem)
        rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

} // extern "C"
