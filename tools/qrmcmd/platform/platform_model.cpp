// Model back end: the host's clock, environment and files, but a model-time
// sleeper, so Delay and the long-operation polling return at once. The
// clock runs ahead by the time slept, as a drive model would see it.
#include "platform/platform.h"

#include "models/sgmodel.h"

#include <string>

#include <cstdio>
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

std::string envText(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The drives are the population named by QRMCMD_MODEL_POPULATION (none
// without it, which is said once), with the state of QRMCMD_MODEL_STATE,
// read once on first use.
SgModel& population()
{
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        std::string file = envText("QRMCMD_MODEL_POPULATION");
        if (file.empty())
            std::fprintf(stderr, "qrmcmd-model: QRMCMD_MODEL_POPULATION is not set: no model drives\n");
        else if (::access(file.c_str(), R_OK) != 0)
            std::fprintf(stderr, "qrmcmd-model: cannot read the population %s: no model drives\n", file.c_str());
        sgModelLoadFiles(file, envText("QRMCMD_MODEL_STATE"));
    }
    return sgModel();
}

// At exit: the SG transcript appended to QRMCMD_MODEL_TRANSCRIPT, the drives'
// state written to QRMCMD_MODEL_STATE.
__attribute__((destructor)) void saveModel()
{
    sgModelSaveFiles(envText("QRMCMD_MODEL_TRANSCRIPT"), envText("QRMCMD_MODEL_STATE"));
}

int modelAccess(const char* path, int mode)
{
    std::string p = path;
    if (p.rfind("/dev/", 0) == 0) {
        population();
        return modelSgAccess(path, mode);
    }
    return ::access(path, mode);
}

int modelOpen(const char* path, int flags) { return population().open(path, flags); }
int modelVersion(int fd, int* version) { return population().getVersion(fd, version); }
int modelSgIo(int fd, struct sg_io_hdr* hdr) { return population().sgIo(fd, hdr); }
int modelClose(int fd) { return population().close(fd); }

int modelHostName(char* out, size_t size)
{
    if (size == 0 || ::gethostname(out, size) != 0)
        return -1;
    out[size - 1] = '\0';
    return 0;
}

const QrmPlatform modelPlatform = {
    {modelTimeOfDay, modelLocalTime},
    {modelSleep},
    {modelGetEnv},
    {modelAccess},
    {modelOpen, modelVersion, modelSgIo, modelClose},
    {modelHostName},
};

} // namespace

const QrmPlatform& qrmPlatform() { return modelPlatform; }
