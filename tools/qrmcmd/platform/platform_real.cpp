// Real back end: thin wrappers around the C library and system calls.
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <cstdlib>
#include <sys/time.h>
#include <unistd.h>

namespace {

int realTimeOfDay(int64_t* seconds, int32_t* microseconds)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return -1;
    *seconds = tv.tv_sec;
    *microseconds = static_cast<int32_t>(tv.tv_usec);
    return 0;
}

int realLocalTime(int64_t seconds, struct tm* out)
{
    time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, out) ? 0 : -1;
}

// sleep(3) returns the unslept remainder when a signal cuts it short.
void realSleep(uint32_t seconds)
{
    unsigned int left = seconds;
    while (left > 0)
        left = ::sleep(left);
}

const char* realGetEnv(const char* name) { return std::getenv(name); }

int realAccess(const char* path, int mode) { return ::access(path, mode); }

int realSgOpen(const char* path, int flags)
{
    int fd = ::open(path, flags | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

int realSgVersion(int fd, int* version) { return ::ioctl(fd, SG_GET_VERSION_NUM, version) == 0 ? 0 : -errno; }

int realSgIo(int fd, struct sg_io_hdr* hdr) { return ::ioctl(fd, SG_IO, hdr) == 0 ? 0 : -errno; }

int realSgClose(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

int realHostName(char* out, size_t size)
{
    if (size == 0 || ::gethostname(out, size) != 0)
        return -1;
    out[size - 1] = '\0';
    return 0;
}

const QrmPlatform realPlatform = {
    {realTimeOfDay, realLocalTime},
    {realSleep},
    {realGetEnv},
    {realAccess},
    {realSgOpen, realSgVersion, realSgIo, realSgClose},
    {realHostName},
};

} // namespace

const QrmPlatform& qrmPlatform() { return realPlatform; }
