// Model back end: the host's clock, environment and files, but a model-time
// sleeper, so Delay and the long-operation polling return at once. The
// clock runs ahead by the time slept, as a drive model would see it.
#include "platform/platform.h"

#include <cstdlib>
#include <sys/time.h>
#include <unistd.h>

namespace {

int64_t sleptSeconds = 0;

int modelTimeOfDay(int64_t* seconds, int32_t* microseconds)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return -1;
    *seconds = tv.tv_sec + sleptSeconds;
    *microseconds = static_cast<int32_t>(tv.tv_usec);
    return 0;
}

int modelLocalTime(int64_t seconds, struct tm* out)
{
    time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, out) ? 0 : -1;
}

void modelSleep(uint32_t seconds) { sleptSeconds += seconds; }

const char* modelGetEnv(const char* name) { return std::getenv(name); }

int modelAccess(const char* path, int mode) { return ::access(path, mode); }

const QrmPlatform modelPlatform = {
    {modelTimeOfDay, modelLocalTime},
    {modelSleep},
    {modelGetEnv},
    {modelAccess},
};

} // namespace

const QrmPlatform& qrmPlatform() { return modelPlatform; }
