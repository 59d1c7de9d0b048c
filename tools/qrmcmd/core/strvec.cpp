/*
 * Keeps a growing list of heap strings that the list owns: adding copies the text in, appending
 * extends the last entry, and destroying frees the entries, the slot array and the list itself. A
 * failed allocation returns -1 and sets an error flag that nothing here clears, so it can be
 * tested once after several calls.
 */
#include "core/alloc.h"
#include "core/containers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

StrVec* svNew()
{
    StrVec* sv = static_cast<StrVec*>(qrmAlloc(sizeof(StrVec)));
    if (!sv)
        return nullptr;
    // svGrow reads capacity and items before this code has set them, so qrmAlloc must hand back
    // zeroed memory. The first capacity is then 0 + 32 + 8 = 40.
    if (svGrow(sv, 32) != 0) {
        qrmFree(sv);
        return nullptr;
    }
    return sv;
}

void svDestruct(StrVec* sv)
{
    if (!sv)
        return;
    for (int32_t i = 0; i < sv->count; ++i)
        qrmFree(sv->items[i]);
    qrmFree(sv->items);
    qrmFree(sv);
}

int svGrow(StrVec* sv, int n)
{
    int32_t capacity = sv->capacity + n + 8;
    char** items = static_cast<char**>(qrmAlloc(sizeof(char*) * static_cast<size_t>(capacity)));
    if (!items) {
        sv->error = 1;
        return -1;
    }
    if (sv->items) {
        std::memcpy(items, sv->items, sizeof(char*) * static_cast<size_t>(sv->count));
        qrmFree(sv->items);
    }
    sv->items = items;
    sv->capacity = capacity;
    return 0;
}

int svNeed(StrVec* sv, int n)
{
    // One slot beyond the request stays free: with 40 slots, the 40th add first grows to 40 + 1 +
    // 8 = 49.
    if (sv->capacity >= sv->count + n + 1)
        return 0;
    return svGrow(sv, n);
}

int svAdd(StrVec* sv, const char* text)
{
    if (svNeed(sv, 1) != 0)
        return -1;
    char* copy = qrmStrdup(text);
    if (!copy) {
        sv->error = 1;
        return -1;
    }
    sv->items[sv->count++] = copy;
    sv->lastRoom = 0;
    return 0;
}

int svAddf(StrVec* sv, const char* format, ...)
{
    if (svNeed(sv, 1) != 0)
        return -1;
    // Longer output is cut to 510 characters.
    char buf[511];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return svAdd(sv, buf);
}

int svAppend(StrVec* sv, const char* text)
{
    if (sv->count == 0)
        return svAdd(sv, text);
    char*& last = sv->items[sv->count - 1];
    size_t lastLen = std::strlen(last);
    size_t textLen = std::strlen(text);
    size_t need = lastLen + textLen + 1;
    // svAdd leaves lastRoom at 0, so the first append reallocates: "abc" plus "de" needs 6 bytes
    // and gets 134. Later appends stay in place while they need fewer than 134.
    if (static_cast<size_t>(sv->lastRoom) <= need) {
        char* bigger = static_cast<char*>(qrmAlloc(need + 128));
        if (!bigger) {
            sv->error = 1;
            return -1;
        }
        std::memcpy(bigger, last, lastLen);
        std::memcpy(bigger + lastLen, text, textLen + 1);
        qrmFree(last);
        last = bigger;
        sv->lastRoom = static_cast<int32_t>(need + 128);
    } else {
        std::memcpy(last + lastLen, text, textLen + 1);
    }
    return 0;
}

int svAppendf(StrVec* sv, const char* format, ...)
{
    char buf[511];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return svAppend(sv, buf);
}
