/*
 * Fills the QrmPlatform table with functions that read and change one shared FakePlatform, so a
 * test steers time, environment, file access and host name by editing that state. The SG entry
 * goes to modelSgPort, and a path missing from the accessible set is passed on to modelSgAccess. A
 * sleep returns at once but moves the fake clock, so later timestamps include the wait.
 */
#include "fake_platform.h"

#include "platform/platform.h"
#include "models/sgmodel.h"

#include <cstdio>
#include <ctime>

namespace {

int fakeTimeOfDay(int64_t* seconds, int32_t* micros)
{
    *seconds = fakePlatform().seconds;
    *micros = fakePlatform().micros;
    return 0;
}

// Local time is UTC here, so tests never depend on the machine's zone.
int fakeLocalTime(int64_t seconds, struct tm* out)
{
    if (fakePlatform().localTimeFails)
        return -1;
    time_t t = static_cast<time_t>(seconds);
    return gmtime_r(&t, out) ? 0 : -1;
}

void fakeSleep(uint32_t seconds)
{
    fakePlatform().sleeps.push_back(seconds);
    fakePlatform().seconds += seconds;
}

const char* fakeGetEnv(const char* name)
{
    auto& env = fakePlatform().env;
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
}

int fakeAccess(const char* path, int mode)
{
    return fakePlatform().accessible.count(path) ? 0 : modelSgAccess(path, mode);
}

int fakeHostName(char* out, size_t size)
{
    if (size == 0)
        return -1;
    std::snprintf(out, size, "%s", fakePlatform().hostName.c_str());
    return 0;
}

const QrmPlatform fake = {
    {fakeTimeOfDay, fakeLocalTime}, {fakeSleep}, {fakeGetEnv}, {fakeAccess}, modelSgPort, {fakeHostName},
};

} // namespace

FakePlatform& fakePlatform()
{
    static FakePlatform state;
    return state;
}

const QrmPlatform& qrmPlatform() { return fake; }
