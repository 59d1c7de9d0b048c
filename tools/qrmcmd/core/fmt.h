// Formatters: records and fields to ordered name=value lists.
#pragma once

#include "core/containers.h"
#include "core/enums.h"
#include "core/records.h"

#define QRM_ENUM_FMT_DECLARE(E) int qrmFmt##E(NameValVec* v, const char* name, E value);
QRM_ENUMS(QRM_ENUM_FMT_DECLARE)
#undef QRM_ENUM_FMT_DECLARE

int qrmFmtString(NameValVec* v, const char* name, const char* text, int width);
int qrmFmtU32(NameValVec* v, const char* name, uint32_t value);
int qrmFmtU64(NameValVec* v, const char* name, uint64_t value);
int qrmFmtBool(NameValVec* v, const char* name, uint32_t value);
int qrmFmtByteArray(NameValVec* v, const char* name);
int qrmFmtBytePtr(NameValVec* v, const char* name);
int qrmFmtDeviceReference(NameValVec* v, const char* name, const char* reference);
int qrmFmtU32Array(NameValVec* v, const char* name, const uint32_t* values, uint32_t maxCount, uint32_t count);
int qrmFmtDifLevelArray(NameValVec* v, const char* name, const DifLevel* values, uint32_t maxCount, uint32_t count);
int qrmFmtDiagnosticTypeArray(NameValVec* v, const char* name, const DiagnosticType* values, uint32_t maxCount,
                              uint32_t count);
int qrmFmtSanitizeTypeArray(NameValVec* v, const char* name, const SanitizeType* values, uint32_t maxCount,
                            uint32_t count);
int qrmFmtDeviceReferenceArray(NameValVec* v, const char* name, const char (*references)[QRM_DEVICE_REFERENCE_SIZE],
                               uint32_t maxCount, uint32_t count);

// One pair (or the pairs of one list) for a described field of a record.
void qrmFmtField(NameValVec* v, const QrmFieldDesc* field, const void* record);
// A new list of every described field of a record, or nullptr when nvvNew fails.
NameValVec* qrmFmtRecord(const QrmFieldDesc* fields, const void* record);

#define QRM_OP_FMT_DECLARE(Op) \
    NameValVec* qrmFmt##Op##Args(const qrm##Op##Args* args); \
    NameValVec* qrmFmt##Op##Result(const qrm##Op##Result* result);
QRM_ALL_OPS(QRM_OP_FMT_DECLARE)
#undef QRM_OP_FMT_DECLARE
