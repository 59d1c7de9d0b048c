// The capture archive writer: a tar archive (Unix version 7 headers) built in
// a caller's buffer: one directory entry, named file entries filled with text
// or bytes, each padded to 512 bytes, and a 1024-byte end. Errors are sticky.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int32_t QRM_CFD_MIN_CAPACITY = 4096;
inline constexpr int32_t QRM_CFD_MAX_CAPACITY = 8388608;
inline constexpr int32_t QRM_CFD_BLOCK = 512;

struct CfdContext {
    uint8_t* buffer;      // the caller's
    int32_t capacity;     // its size
    int32_t used;         // bytes written so far
    int32_t headerOffset; // the open entry's header; 0: none open
    int32_t errorCount;
    char dirName[64];
    char fileName[32];
};

// nullptr for a missing buffer, a capacity outside 4096..8388608, or no memory.
CfdContext* qrmCfdStart(uint8_t* buffer, int32_t capacity);
// Ends the open entry and opens one named dirName/name; 0, or -1 after an error.
int qrmCfdSubfile(CfdContext* cfd, const char* name);
// Characters appended, or -1. The format is always a literal of the program.
int qrmCfdPrintf(CfdContext* cfd, const char* format, ...) __attribute__((format(printf, 2, 3)));
// count, or -1.
int qrmCfdWrite(CfdContext* cfd, const void* bytes, int count);
// The archive's length, or -1 after an error; frees the context either way.
int qrmCfdFinish(CfdContext* cfd);
void qrmCfdCancel(CfdContext* cfd);

// The steps, for callers that fill the open entry directly (write at most
// qrmCfdAvailable bytes at buffer + used, then advance used) and for tests.
int32_t qrmCfdAvailable(const CfdContext* cfd);
uint8_t* qrmCfdAllocate(CfdContext* cfd, int32_t n); // nullptr (and an error) when n does not fit
