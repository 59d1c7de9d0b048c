/*
 * Supplies zero-filled heap memory and string copies through one allocation function, so that with
 * QRM_TEST_HOOKS a test can make a chosen request fail.
 */
#include "core/alloc.h"

#include <cstdlib>
#include <cstring>

namespace {

#ifdef QRM_TEST_HOOKS
int failCountdown = 0;

bool allocShouldFail()
{
    // With failCountdown at 3, the third request fails and the counter rests at 0, so later ones
    // go through.
    if (failCountdown > 0 && --failCountdown == 0)
        return true;
    return false;
}
#else
constexpr bool allocShouldFail() { return false; }
#endif

} // namespace

#ifdef QRM_TEST_HOOKS
void qrmAllocFailNth(int n) { failCountdown = n; }
#endif

void* qrmAlloc(size_t size)
{
    if (allocShouldFail())
        return nullptr;
    // A size of zero still requests one byte, so null always means failure.
    return std::calloc(1, size ? size : 1);
}

void qrmFree(void* p) { std::free(p); }

char* qrmStrndup(const char* text, size_t n)
{
    size_t len = strnlen(text, n);
    char* copy = static_cast<char*>(qrmAlloc(len + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

char* qrmStrdup(const char* text) { return qrmStrndup(text, std::strlen(text)); }
