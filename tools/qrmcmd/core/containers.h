// The two small containers of the drive manager: a vector of owned strings and
// an ordered vector of name/value pairs (the formatters' output).
#pragma once

#include <cstdint>

struct StrVec {
    int32_t count;
    char** items;  // owned strings; the slot after the last is always empty
    int32_t error; // 1 once an allocation failed; the vector stays usable
    int32_t capacity;
    int32_t lastRoom; // bytes allocated for the last string by svAppend, else 0
};

StrVec* svNew();
void svDestruct(StrVec* sv);
int svNeed(StrVec* sv, int n);
int svGrow(StrVec* sv, int n);
int svAdd(StrVec* sv, const char* text);
int svAddf(StrVec* sv, const char* format, ...) __attribute__((format(printf, 2, 3)));
int svAppend(StrVec* sv, const char* text);
int svAppendf(StrVec* sv, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct NameVal {
    char* name;
    char* value;
};

struct NameValVec {
    int32_t count;
    NameVal* pairs; // in the order in which names were first set
    int32_t error;  // 1 when the pair array could not grow
    int32_t caseSensitive;
    int32_t capacity;
};

NameValVec* nvvNew();
void nvvDestruct(NameValVec* nvv);
void nvvPurge(NameValVec* nvv);
int nvvGrow(NameValVec* nvv);
int nvvLocate(NameValVec* nvv, const char* name, int create);
int nvvSet(NameValVec* nvv, const char* name, const char* value);
int nvvSetf(NameValVec* nvv, const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
int nvvPut(NameValVec* nvv, const char* text);
int nvvPutf(NameValVec* nvv, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Value of a name, or nullptr (a lookup helper for callers and tests).
const char* nvvGet(const NameValVec* nvv, const char* name);

// RAII owners for C++ callers.
struct NvvDeleter {
    void operator()(NameValVec* v) const { nvvDestruct(v); }
};
struct SvDeleter {
    void operator()(StrVec* v) const { svDestruct(v); }
};
