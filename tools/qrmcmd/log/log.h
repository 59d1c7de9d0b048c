// The diagnostic log: one process-wide text file, a timestamped line per message.
#pragma once

#include "core/containers.h"

#include <cstddef>

// Writes one line when a log is open and level is not above the log level.
// Control bytes in the message are written as \xNN, so a message is one line.
void qrmLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int qrmLogTest(int level);
// The line timestamp of the current time; false when the local time could not
// be had and the seconds since the epoch stand in its place.
bool qrmFormatTimestamp(char* out, size_t size);
int qrmLogOpen(const char* path);
void qrmLogClose();
int qrmLogSetLevel(int level);

// The request as "API <op>" lines wrapped at 56 columns, and the result lines.
void qrmLogArgsPairs(const char* op, const NameValVec* pairs);
void qrmLogResultPairs(const char* op, const NameValVec* pairs);

template <class Record>
void qrmLogArgs(const char* op, const Record* args, NameValVec* (*formatter)(const Record*))
{
    if (!qrmLogTest(0))
        return;
    NameValVec* pairs = formatter(args);
    qrmLogArgsPairs(op, pairs);
    nvvDestruct(pairs);
}

template <class Record>
void qrmLogResult(const char* op, const Record* result, NameValVec* (*formatter)(const Record*))
{
    if (!qrmLogTest(0))
        return;
    NameValVec* pairs = formatter(result);
    qrmLogResultPairs(op, pairs);
    nvvDestruct(pairs);
}
