// Waiting for long drive operations. Every wait is an API Delay and every
// test an API TestUnit, so both show in the diagnostic log. A poll gives up
// once its waits add up to poll_limit_seconds.
#include "api/api.h"
#include "log/log.h"
#include "settings/settings.h"

#include <cstdio>
#include <cstring>

namespace {

struct PollBudget {
    uint64_t waited = 0;
    uint64_t limit = qrmSettingPollLimitSeconds();

    // A zero-second interval still counts one second, so the bound holds.
    void wait(uint32_t seconds)
    {
        qrmDelayArgs args{};
        qrmDelayResult result{};
        args.delay = seconds;
        qrmApiDelay(&args, &result);
        waited += seconds ? seconds : 1;
    }
    bool exhausted() const { return waited >= limit; }
};

OperationResult testUnit(const char* reference)
{
    qrmTestUnitArgs args{};
    qrmTestUnitResult result{};
    std::snprintf(args.target, sizeof args.target, "%.*s", static_cast<int>(sizeof args.target - 1), reference);
    return qrmApiTestUnit(&args, &result);
}

void systemName()
{
    qrmGetSystemNameArgs args{};
    qrmGetSystemNameResult result{};
    qrmApiGetSystemName(&args, &result);
}

// Rounds of wait and test until a test succeeds; -1 when the budget runs out.
int waitForSuccess(const char* fn, const char* reference, uint32_t pollSeconds, PollBudget& budget)
{
    qrmLog(0, "%s Start wait for success loop", fn);
    int rounds = 0;
    for (;;) {
        if (budget.exhausted()) {
            qrmLog(0, "%s gave up after %d rounds", fn, rounds);
            return -1;
        }
        budget.wait(pollSeconds);
        ++rounds;
        if (testUnit(reference) == OperationResult::Success)
            break;
    }
    qrmLog(0, "%s End wait for success loop loopCount = %d", fn, rounds);
    return 0;
}

int mediumOperation(const char* reference, uint32_t pollSeconds, PollBudget& budget)
{
    OperationResult first = testUnit(reference);
    qrmLog(0, "qrmCheckMediumOperation TestUnit result = 0x%x", static_cast<unsigned>(first));
    if (first == OperationResult::Success)
        return 0;
    return waitForSuccess("qrmCheckMediumOperation", reference, pollSeconds, budget);
}

} // namespace

int qrmCheckLongOperation(const char* reference, uint32_t pollSeconds)
{
    PollBudget budget;
    systemName();
    budget.wait(70);
    return waitForSuccess("qrmCheckLongOperation", reference, pollSeconds, budget);
}

int qrmCheckMediumOperation(const char* reference, uint32_t pollSeconds)
{
    PollBudget budget;
    return mediumOperation(reference, pollSeconds, budget);
}

int qrmCheckKest16MediumOperation(const char* reference, uint32_t pollSeconds)
{
    PollBudget budget;
    systemName();
    budget.wait(30);
    return mediumOperation(reference, pollSeconds, budget);
}
