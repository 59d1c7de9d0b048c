/*
 * Turns records into ordered name=value lists by walking their field descriptions. qrmFmtRecord
 * makes the list and hands each description to qrmFmtField, which finds the field by its offset,
 * reads it and calls the formatter for its kind. The formatters store text through nvvSet, nvvSetf
 * or nvvPutf, so setting a name twice replaces its value and does not add a pair. Lists are
 * clamped to the array's capacity before an element is read.
 */
#include "core/fmt.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

// An enumeration value without a name still gets a pair, with a value such as "?7?".
#define QRM_ENUM_FMT_DEFINE(E) \
    int qrmFmt##E(NameValVec* v, const char* name, E value) { return nvvSet(v, name, qrm##E##ToString(value)); }
QRM_ENUMS(QRM_ENUM_FMT_DEFINE)
#undef QRM_ENUM_FMT_DEFINE

int qrmFmtString(NameValVec* v, const char* name, const char* text, int width)
{
    // The precision stops the read after width bytes, so a fixed-width field without a terminator
    // is fine. The quotes make trailing blanks visible.
    return nvvSetf(v, name, "'%.*s'", width, text);
}

int qrmFmtU32(NameValVec* v, const char* name, uint32_t value)
{
    // Shows the number as signed decimal and as hex: 10 gives "10 0xa", and all ones gives "-1
    // 0xffffffff".
    return nvvSetf(v, name, "%d 0x%x", static_cast<int>(value), value);
}

int qrmFmtU64(NameValVec* v, const char* name, uint64_t value)
{
    return nvvSetf(v, name, "%llu", static_cast<unsigned long long>(value));
}

int qrmFmtBool(NameValVec* v, const char* name, uint32_t value) { return nvvSet(v, name, value ? "true" : "false"); }

// Only a placeholder is stored; the bytes themselves do not appear in the list.
int qrmFmtByteArray(NameValVec* v, const char* name) { return nvvSet(v, name, "<bytearray>"); }

int qrmFmtBytePtr(NameValVec* v, const char* name) { return nvvSet(v, name, "<byteptr>"); }

int qrmFmtDeviceReference(NameValVec* v, const char* name, const char* reference)
{
    return nvvSetf(v, name, "%.*s", static_cast<int>(QRM_DEVICE_REFERENCE_SIZE), reference);
}

namespace {

// The shared body of the value lists: the over-count pairs, then the joined values.
template <class Name>
int fmtValueList(NameValVec* v, const char* name, uint32_t maxCount, uint32_t count, Name valueText)
{
    // With room for 4 and a count of 6, the list gets name.maxCount=4 and name.count=6, then the
    // first four values. Without the clamp the loop would read past the array.
    if (count > maxCount) {
        nvvPutf(v, "%s.maxCount=%d", name, static_cast<int>(maxCount));
        nvvPutf(v, "%s.count=%d", name, static_cast<int>(count));
        count = maxCount;
    }
    // Joined in a string and stored with nvvSet, because nvvSetf would cut a long list at its
    // 1024-byte buffer. A count of 0 stores an empty value.
    std::string joined;
    for (uint32_t i = 0; i < count; ++i) {
        if (i)
            joined += ',';
        joined += valueText(i);
    }
    return nvvSet(v, name, joined.c_str());
}

template <class E>
int fmtEnumList(NameValVec* v, const char* name, const EnumStr* table, const E* values, uint32_t maxCount,
                uint32_t count)
{
    // Each name is copied into a string at once, so a long list of unnamed values can go round the
    // fallback buffers without spoiling earlier entries.
    return fmtValueList(v, name, maxCount, count,
                        [&](uint32_t i) { return std::string(enumToString(table, static_cast<int32_t>(values[i]))); });
}

} // namespace

int qrmFmtU32Array(NameValVec* v, const char* name, const uint32_t* values, uint32_t maxCount, uint32_t count)
{
    return fmtValueList(v, name, maxCount, count, [&](uint32_t i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(values[i]));
        return std::string(buf);
    });
}

int qrmFmtDifLevelArray(NameValVec* v, const char* name, const DifLevel* values, uint32_t maxCount, uint32_t count)
{
    return fmtEnumList(v, name, qrmDifLevelEnumStrTable, values, maxCount, count);
}

int qrmFmtDiagnosticTypeArray(NameValVec* v, const char* name, const DiagnosticType* values, uint32_t maxCount,
                              uint32_t count)
{
    return fmtEnumList(v, name, qrmDiagnosticTypeEnumStrTable, values, maxCount, count);
}

int qrmFmtSanitizeTypeArray(NameValVec* v, const char* name, const SanitizeType* values, uint32_t maxCount,
                            uint32_t count)
{
    return fmtEnumList(v, name, qrmSanitizeTypeEnumStrTable, values, maxCount, count);
}

// Unlike the joined lists, this one gives each reference its own pair and writes the count every
// time. With room for 2 and a count of 3, refs yields refs.maxCount=2, refs.count=3, refs[0] and
// refs[1].
int qrmFmtDeviceReferenceArray(NameValVec* v, const char* name, const char (*references)[QRM_DEVICE_REFERENCE_SIZE],
                               uint32_t maxCount, uint32_t count)
{
    uint32_t shown = count;
    if (count > maxCount) {
        nvvPutf(v, "%s.maxCount=%d", name, static_cast<int>(maxCount));
        shown = maxCount;
    }
    int rc = nvvPutf(v, "%s.count=%d", name, static_cast<int>(count));
    for (uint32_t i = 0; i < shown; ++i) {
        char pairName[128];
        std::snprintf(pairName, sizeof pairName, "%s[%d]", name, static_cast<int>(i));
        rc = nvvSetf(v, pairName, "%.*s", static_cast<int>(QRM_DEVICE_REFERENCE_SIZE), references[i]);
    }
    return rc;
}

void qrmFmtField(NameValVec* v, const QrmFieldDesc* f, const void* record)
{
    const auto* at = static_cast<const unsigned char*>(record) + f->offset;
    // Copying the bytes out avoids any demand on the alignment or declared type of the field.
    auto u32At = [](const unsigned char* p) {
        uint32_t x;
        std::memcpy(&x, p, sizeof x);
        return x;
    };
    // Count offsets are measured from the start of the record, not from the array they belong to.
    const auto* base = static_cast<const unsigned char*>(record);
    switch (f->kind) {
    case QrmFieldKind::Enum:
        nvvSet(v, f->name, enumToString(f->enumTable, static_cast<int32_t>(u32At(at))));
        break;
    case QrmFieldKind::U32:
        qrmFmtU32(v, f->name, u32At(at));
        break;
    case QrmFieldKind::U64: {
        uint64_t x;
        std::memcpy(&x, at, sizeof x);
        qrmFmtU64(v, f->name, x);
        break;
    }
    case QrmFieldKind::Bool:
        qrmFmtBool(v, f->name, u32At(at));
        break;
    case QrmFieldKind::Text:
        // For text, width is the field's size in bytes; for the list kinds below it is the number
        // of elements the array holds.
        qrmFmtString(v, f->name, reinterpret_cast<const char*>(at), static_cast<int>(f->width));
        break;
    case QrmFieldKind::DeviceReference:
        qrmFmtDeviceReference(v, f->name, reinterpret_cast<const char*>(at));
        break;
    case QrmFieldKind::ByteArray:
        qrmFmtByteArray(v, f->name);
        break;
    case QrmFieldKind::BytePtr:
        qrmFmtBytePtr(v, f->name);
        break;
    case QrmFieldKind::U32Array:
        qrmFmtU32Array(v, f->name, reinterpret_cast<const uint32_t*>(at), f->width, u32At(base + f->countOffset));
        break;
    case QrmFieldKind::EnumArray:
        // Reading the elements as int32_t works because the enumerations are declared with that
        // underlying type.
        fmtEnumList(v, f->name, f->enumTable, reinterpret_cast<const int32_t*>(at), f->width,
                    u32At(base + f->countOffset));
        break;
    case QrmFieldKind::DeviceReferenceArray:
        qrmFmtDeviceReferenceArray(v, f->name, reinterpret_cast<const char(*)[QRM_DEVICE_REFERENCE_SIZE]>(at), f->width,
                                   u32At(base + f->countOffset));
        break;
    }
}

// The caller owns the list and releases it with nvvDestruct. A pair that cannot be stored is left
// out and the walk goes on, so a list may be returned without every field.
NameValVec* qrmFmtRecord(const QrmFieldDesc* fields, const void* record)
{
    NameValVec* v = nvvNew();
    if (!v)
        return nullptr;
    for (const QrmFieldDesc* f = fields; f->name; ++f)
        qrmFmtField(v, f, record);
    return v;
}

// Ties each record type to its own description table. The record reaches qrmFmtRecord as a void
// pointer, so the compiler could not catch a table of another record, whose offsets would be
// wrong.
#define QRM_OP_FMT_DEFINE(Op) \
    NameValVec* qrmFmt##Op##Args(const qrm##Op##Args* args) { return qrmFmtRecord(qrm##Op##ArgsFields, args); } \
    NameValVec* qrmFmt##Op##Result(const qrm##Op##Result* result) \
    { \
        return qrmFmtRecord(qrm##Op##ResultFields, result); \
    }
QRM_ALL_OPS(QRM_OP_FMT_DEFINE)
#undef QRM_OP_FMT_DEFINE
