/*
 * Builds constant tables that describe the fields of each operation's argument and result records.
 * The per-operation field lists are expanded with QRM_DESC, which picks a descriptor macro by
 * field kind, and offsets come from the real struct layout. Code such as qrmFmtRecord and
 * initGetStateResult can then walk a record without knowing its type, up to the entry with a null
 * name.
 */
#include "core/records.h"

#include <cstring>

#define QRM_OFF(R, m) static_cast<uint32_t>(offsetof(R, m))
#define QRM_DESC_ENUM(R, name, T) {#name, QrmFieldKind::Enum, 4, QRM_OFF(R, name), 0, qrm##T##EnumStrTable, false},
// The final true marks the field for presetting to all ones; U32Z describes the same kind of field
// without that mark.
#define QRM_DESC_U32(R, name, p) {#name, QrmFieldKind::U32, 4, QRM_OFF(R, name), 0, nullptr, true},
#define QRM_DESC_U32Z(R, name, p) {#name, QrmFieldKind::U32, 4, QRM_OFF(R, name), 0, nullptr, false},
#define QRM_DESC_U64(R, name, p) {#name, QrmFieldKind::U64, 8, QRM_OFF(R, name), 0, nullptr, true},
#define QRM_DESC_BOOL(R, name, p) {#name, QrmFieldKind::Bool, 4, QRM_OFF(R, name), 0, nullptr, false},
#define QRM_DESC_TEXT(R, name, N) {#name, QrmFieldKind::Text, N, QRM_OFF(R, name), 0, nullptr, false},
#define QRM_DESC_REF(R, name, p) \
    {#name, QrmFieldKind::DeviceReference, QRM_DEVICE_REFERENCE_SIZE, QRM_OFF(R, name), 0, nullptr, false},
// Array kinds need a sibling member named after the array with Count added, since its offset is
// recorded too.
#define QRM_DESC_BYTES(R, name, N) \
    {#name, QrmFieldKind::ByteArray, N, QRM_OFF(R, name), QRM_OFF(R, name##Count), nullptr, false},
#define QRM_DESC_BYTEPTR(R, name, p) {#name, QrmFieldKind::BytePtr, 0, QRM_OFF(R, name), 0, nullptr, false},
// N counts elements here, not bytes.
#define QRM_DESC_U32ARR(R, name, N) \
    {#name, QrmFieldKind::U32Array, N, QRM_OFF(R, name), QRM_OFF(R, name##Count), nullptr, false},
#define QRM_DESC_DIFARR(R, name, N) \
    {#name, QrmFieldKind::EnumArray, N, QRM_OFF(R, name), QRM_OFF(R, name##Count), qrmDifLevelEnumStrTable, false},
#define QRM_DESC_DIAGARR(R, name, N) \
    {#name, QrmFieldKind::EnumArray, N, QRM_OFF(R, name), QRM_OFF(R, name##Count), qrmDiagnosticTypeEnumStrTable, \
     false},
#define QRM_DESC_SANARR(R, name, N) \
    {#name, QrmFieldKind::EnumArray, N, QRM_OFF(R, name), QRM_OFF(R, name##Count), qrmSanitizeTypeEnumStrTable, false},
#define QRM_DESC_REFARR(R, name, N) \
    {#name, QrmFieldKind::DeviceReferenceArray, N, QRM_OFF(R, name), QRM_OFF(R, name##Count), nullptr, false},
// Pastes the kind onto the macro name, so a field kind without a matching QRM_DESC_ macro fails to
// compile.
#define QRM_DESC(R, KIND, name, p) QRM_DESC_##KIND(R, name, p)

// Each descriptor ends with its own comma, which is why the closing entry follows the list
// directly.
#define QRM_DEFINE_DESCS(Op) \
    const QrmFieldDesc qrm##Op##ArgsFields[] = { \
        QRM_ARGS_##Op(QRM_DESC, qrm##Op##Args){nullptr, QrmFieldKind::U32, 0, 0, 0, nullptr, false}}; \
    const QrmFieldDesc qrm##Op##ResultFields[] = { \
        QRM_RESULT_##Op(QRM_DESC, qrm##Op##Result){nullptr, QrmFieldKind::U32, 0, 0, 0, nullptr, false}};
QRM_ALL_OPS(QRM_DEFINE_DESCS)
#undef QRM_DEFINE_DESCS

#define QRM_RECORD_INFO(Op) \
    {"qrm" #Op "Args", qrm##Op##ArgsFields, sizeof(qrm##Op##Args)}, \
        {"qrm" #Op "Result", qrm##Op##ResultFields, sizeof(qrm##Op##Result)},
const QrmRecordInfo qrmAllRecords[] = {QRM_ALL_OPS(QRM_RECORD_INFO){nullptr, nullptr, 0}};
#undef QRM_RECORD_INFO

// Fills only the marked number fields with 0xff bytes, so a U32 left unset later prints as "-1
// 0xffffffff". The other fields keep what they held. Marks exist only on U32 and U64 fields, where
// width is a size in bytes.
void initGetStateResult(qrmGetStateResult* result)
{
    auto* base = reinterpret_cast<unsigned char*>(result);
    for (const QrmFieldDesc* f = qrmGetStateResultFields; f->name; ++f)
        if (f->presetAllOnes)
            std::memset(base + f->offset, 0xff, f->width);
}
