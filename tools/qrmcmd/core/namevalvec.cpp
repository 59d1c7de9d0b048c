/*
 * Keeps name/value pairs in the order in which their names were first set, owning a heap copy of
 * each string. nvvSet is where the other setters end: nvvSetf formats a value, nvvPutf formats
 * "name=value" text for nvvPut to split, and nvvSet finds or makes the pair through nvvLocate.
 * Slots below count have a name; the array grows only when it is full.
 */
#include "core/alloc.h"
#include "core/containers.h"
#include "core/enums.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

NameValVec* nvvNew()
{
    NameValVec* nvv = static_cast<NameValVec*>(qrmAlloc(sizeof(NameValVec)));
    if (!nvv)
        return nullptr;
    // The zeroed struct has no array and a capacity of 0, so this first growth makes the initial
    // 32 slots.
    if (nvvGrow(nvv) != 0) {
        qrmFree(nvv);
        return nullptr;
    }
    return nvv;
}

// Frees the strings but keeps the array and its capacity, so the vector can be filled again.
void nvvPurge(NameValVec* nvv)
{
    for (int32_t i = 0; i < nvv->count; ++i) {
        qrmFree(nvv->pairs[i].name);
        qrmFree(nvv->pairs[i].value);
        nvv->pairs[i] = NameVal{nullptr, nullptr};
    }
    nvv->count = 0;
    nvv->error = 0;
}

void nvvDestruct(NameValVec* nvv)
{
    if (!nvv)
        return;
    nvvPurge(nvv);
    qrmFree(nvv->pairs);
    qrmFree(nvv);
}

int nvvGrow(NameValVec* nvv)
{
    int32_t capacity = nvv->capacity + 32;
    // Until this succeeds the old array stays in place, so a failed growth loses no pairs.
    NameVal* pairs = static_cast<NameVal*>(qrmAlloc(sizeof(NameVal) * static_cast<size_t>(capacity)));
    if (!pairs) {
        nvv->error = 1;
        return -1;
    }
    if (nvv->pairs) {
        // Copies the string pointers, which moves their ownership; only the old array is freed
        // afterwards.
        std::memcpy(pairs, nvv->pairs, sizeof(NameVal) * static_cast<size_t>(nvv->count));
        qrmFree(nvv->pairs);
    }
    nvv->pairs = pairs;
    nvv->capacity = capacity;
    return 0;
}

int nvvLocate(NameValVec* nvv, const char* name, int create)
{
    for (int32_t i = 0; i < nvv->count; ++i) {
        const char* n = nvv->pairs[i].name;
        if (nvv->caseSensitive ? std::strcmp(n, name) == 0 : qrmAsciiCaseCmp(n, name) == 0)
            return i;
    }
    if (!create)
        return -1;
    if (nvv->count >= nvv->capacity && (nvvGrow(nvv) != 0 || nvv->count >= nvv->capacity))
        return -1;
    // Copied before count rises, so a failure leaves no pair without a name.
    char* copy = qrmStrdup(name);
    if (!copy)
        return -1;
    // The value is still null here; a caller that passes create has to fill it in, as nvvSet does.
    nvv->pairs[nvv->count] = NameVal{copy, nullptr};
    return nvv->count++;
}

int nvvSet(NameValVec* nvv, const char* name, const char* value)
{
    if (!name || !value)
        return -1;
    // A count above this after the lookup shows that the pair is new.
    int32_t before = nvv->count;
    int index = nvvLocate(nvv, name, 1);
    if (index < 0)
        return -1;
    // Copied before the old value is freed, so a failure keeps the old value, and value may even
    // point to it.
    char* copy = qrmStrdup(value);
    if (!copy) {
        if (nvv->count > before) {
            // The pair was made by this call: take it out again.
            qrmFree(nvv->pairs[index].name);
            nvv->pairs[index] = NameVal{nullptr, nullptr};
            --nvv->count;
        }
        return -1;
    }
    qrmFree(nvv->pairs[index].value);
    nvv->pairs[index].value = copy;
    return 0;
}

int nvvSetf(NameValVec* nvv, const char* name, const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return nvvSet(nvv, name, buf);
}

int nvvPut(NameValVec* nvv, const char* text)
{
    // Splits at the first '=', so "a=b=c" sets a to "b=c". Names of up to 98 characters fit the
    // buffer.
    const char* eq = std::strchr(text, '=');
    if (!eq)
        return -1;
    size_t nameLen = static_cast<size_t>(eq - text);
    if (nameLen >= 99)
        return -1;
    char name[99];
    std::memcpy(name, text, nameLen);
    name[nameLen] = '\0';
    return nvvSet(nvv, name, eq + 1);
}

int nvvPutf(NameValVec* nvv, const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return nvvPut(nvv, buf);
}

// The text still belongs to the vector and is gone once the name is set again or the vector is
// purged.
const char* nvvGet(const NameValVec* nvv, const char* name)
{
    for (int32_t i = 0; i < nvv->count; ++i)
        if (qrmAsciiCaseCmp(nvv->pairs[i].name, name) == 0)
            return nvv->pairs[i].value;
    return nullptr;
}
