/*
 * Turns the descriptor table into constants and reads numbers and texts out of drive buffers in
 * three layers. The raw extractors check bounds and return 1 or 0, the check layer compares the
 * descriptor's kind and adds to the caller's error counter, and the log layer writes one line per
 * value. The two upper layers receive the function below them as a pointer, so one body serves
 * both SCSI and ATA byte order. No state is kept between calls.
 */
#include "fields/fields.h"

#include "log/log.h"

#include <cstring>

namespace {

// A name with a blank before every capital that follows a small letter or a digit.
template <size_t N>
struct Spaced {
    // Room for the worst case: N - 1 characters, at most one blank before each character but the
    // first, and the NUL.
    char text[2 * N] = {};
    constexpr explicit Spaced(const char (&name)[N])
    {
        size_t o = 0;
        for (size_t i = 0; i + 1 < N; ++i) {
            char c = name[i];
            // T10DifLevel becomes "T10 Dif Level", while WWNN stays whole because its capitals
            // follow capitals.
            if (i > 0 && c >= 'A' && c <= 'Z') {
                char p = name[i - 1];
                if ((p >= 'a' && p <= 'z') || (p >= '0' && p <= '9'))
                    text[o++] = ' ';
            }
            text[o++] = c;
        }
        text[o] = '\0';
    }
};

constexpr const char* pick(const char* given, const char* derived) { return given ? given : derived; }

// Shifting a 64-bit value by 64 is undefined, so 8 bytes are handled apart. A length of 2 gives
// 0xFFFF.
constexpr uint64_t allBits(uint32_t length) { return length >= 8 ? ~0ull : (1ull << (8 * length)) - 1; }

} // namespace

// The derived text has to be a named constant with static storage, since the descriptor keeps only
// a pointer to it. The descriptors have external linkage because the header has already declared
// them extern; a const at namespace scope would otherwise be private to this file.
#define QRM_FIELD_DEFINE_N(sym, off, len, name, desc, mask) \
    namespace { \
    constexpr Spaced sym##Derived{name}; \
    } \
    const FieldDescriptor sym = {name, \
                                 pick(desc, sym##Derived.text), \
                                 (len) <= 4 ? FieldKind::U32Hex : FieldKind::U64Hex, \
                                 off, \
                                 len, \
                                 (mask) ? static_cast<uint64_t>(mask) : allBits(len)};
// Texts carry mask 0, which the text path does not read.
#define QRM_FIELD_DEFINE_T(sym, off, len, name, desc) \
    namespace { \
    constexpr Spaced sym##Derived{name}; \
    } \
    const FieldDescriptor sym = {name, pick(desc, sym##Derived.text), FieldKind::String, off, len, 0};
QRM_FIELDS(QRM_FIELD_DEFINE_N, QRM_FIELD_DEFINE_T)
#undef QRM_FIELD_DEFINE_N
#undef QRM_FIELD_DEFINE_T

#define QRM_FIELD_REF_N(sym, off, len, name, desc, mask) &sym,
#define QRM_FIELD_REF_T(sym, off, len, name, desc) &sym,
const FieldDescriptor* const qrmAllFieldDescriptors[] = {QRM_FIELDS(QRM_FIELD_REF_N, QRM_FIELD_REF_T)};
#undef QRM_FIELD_REF_N
#undef QRM_FIELD_REF_T
// Has to be computed here, where the bound of the array is known.
const size_t qrmFieldDescriptorCount = sizeof qrmAllFieldDescriptors / sizeof qrmAllFieldDescriptors[0];

int fieldU32MaskLength(uint32_t mask)
{
    // Finds the bytes needed up to the highest set bit: 0x0F gives 1, 0x100 gives 2, and 0 gives
    // 0, which extractNumber rejects.
    int n = 0;
    while (n < 4 && (1ull << (8 * n)) <= mask)
        ++n;
    return n;
}

int fieldU64MaskLength(uint64_t mask)
{
    int n = 0;
    while (n < 8 && (1ull << (8 * n)) <= mask)
        ++n;
    return n;
}

namespace {

// The width read comes from the mask through n, not from a descriptor's length. The byte at offset
// is the most significant for SCSI and the least significant for ATA: bytes 12 34 read as 0x1234
// or 0x3412.
template <class T>
int extractNumber(const uint8_t* data, int validLength, int offset, T mask, int n, bool littleEndian, T* out)
{
    // The sum is taken in 64 bits so that a large offset cannot overflow int and slip past the
    // check.
    if (validLength < 0 || offset < 0 || n <= 0 || static_cast<int64_t>(offset) + n > validLength || !data) {
        *out = static_cast<T>(~static_cast<T>(0));
        return 0;
    }
    T value = 0;
    for (int i = 0; i < n; ++i) {
        int at = littleEndian ? offset + n - 1 - i : offset + i;
        value = static_cast<T>((value << 8) | data[at]);
    }
    value &= mask;
    // Moves the masked bits down to bit 0: mask 0xF0 on byte 0x5A leaves 0x50 and yields 5.
    while (mask && !(mask & 1)) {
        mask >>= 1;
        value >>= 1;
    }
    *out = value;
    return 1;
}

// swap: output character i comes from offset + (i ^ 1); the position tested
// against the valid length stays offset + i, and no partner past it is read.
int extractText(const uint8_t* data, int validLength, int offset, int length, char* out, bool swap)
{
    if (!out || length <= 0)
        return 0;
    // Clears length + 1 bytes, so out must have room for the NUL. A field that starts outside the
    // valid data therefore yields an empty string and not stale text.
    std::memset(out, 0, static_cast<size_t>(length) + 1);
    if (validLength < 0 || offset < 0 || offset >= validLength || !data)
        return 0;
    int copied = 0;
    bool partnerMissing = false;
    for (; copied < length && offset + copied < validLength; ++copied) {
        // The pairs count from the start of the field, not of the buffer: at offset 20, character
        // 0 comes from byte 21 and character 1 from byte 20.
        int at = swap ? offset + (copied ^ 1) : offset + copied;
        // Happens only when swapping with an odd number of valid bytes. With offset 0, 3 valid
        // bytes and length 4, character 2 would need byte 3, so the result is two characters and
        // "##".
        if (at >= validLength) {
            out[copied] = '#';
            partnerMissing = true;
            continue;
        }
        unsigned char c = data[at];
        out[copied] = (c < 0x20 || c >= 0x7f) ? '.' : static_cast<char>(c);
    }
    // Marks what the drive did not deliver, so a cut text can be told from a short one. The return
    // value is 0 in that case although out holds the readable part.
    for (int i = copied; i < length; ++i)
        out[i] = '#';
    out[length] = '\0';
    return (static_cast<int64_t>(offset) + length <= validLength && !partnerMissing) ? 1 : 0;
}

} // namespace

int fieldU32Extract(const uint8_t* data, int validLength, int offset, uint32_t mask, uint32_t* out)
{
    return extractNumber<uint32_t>(data, validLength, offset, mask, fieldU32MaskLength(mask), false, out);
}

int fieldU64Extract(const uint8_t* data, int validLength, int offset, uint64_t mask, uint64_t* out)
{
    return extractNumber<uint64_t>(data, validLength, offset, mask, fieldU64MaskLength(mask), false, out);
}

int fieldSataU32Extract(const uint8_t* data, int validLength, int offset, uint32_t mask, uint32_t* out)
{
    return extractNumber<uint32_t>(data, validLength, offset, mask, fieldU32MaskLength(mask), true, out);
}

int fieldSataU64Extract(const uint8_t* data, int validLength, int offset, uint64_t mask, uint64_t* out)
{
    return extractNumber<uint64_t>(data, validLength, offset, mask, fieldU64MaskLength(mask), true, out);
}

int fieldStringExtract(const uint8_t* data, int validLength, int offset, int length, char* out)
{
    return extractText(data, validLength, offset, length, out, false);
}

int fieldSataStringExtract(const uint8_t* data, int validLength, int offset, int length, char* out)
{
    return extractText(data, validLength, offset, length, out, true);
}

namespace {

using U32Raw = int (*)(const uint8_t*, int, int, uint32_t, uint32_t*);
using U64Raw = int (*)(const uint8_t*, int, int, uint64_t, uint64_t*);
using TextRaw = int (*)(const uint8_t*, int, int, int, char*);

uint32_t checkU32(U32Raw raw, const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors)
{
    // A descriptor of the wrong kind yields 0 without touching the data, whereas a failed read
    // yields all ones. Both add one error.
    if (f->kind != FieldKind::U32 && f->kind != FieldKind::U32Hex) {
        ++*errors;
        return 0;
    }
    uint32_t v;
    // v needs no initial value because extractNumber writes it on success and on failure.
    if (!raw(data, validLength, static_cast<int>(f->offset), static_cast<uint32_t>(f->mask), &v))
        ++*errors;
    return v;
}

uint64_t checkU64(U64Raw raw, const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors)
{
    if (f->kind != FieldKind::U64 && f->kind != FieldKind::U64Hex) {
        ++*errors;
        return 0;
    }
    uint64_t v;
    if (!raw(data, validLength, static_cast<int>(f->offset), f->mask, &v))
        ++*errors;
    return v;
}

void checkText(TextRaw raw, const FieldDescriptor* f, const uint8_t* data, int validLength, char* out, size_t size,
               uint32_t* errors)
{
    // out is left untouched here, so the caller must not rely on it being terminated after this
    // error.
    if (f->kind != FieldKind::String || !out || size == 0) {
        ++*errors;
        return;
    }
    size_t length = f->length;
    // size is at least 1 here, so the subtraction cannot wrap. A field of 8 with a buffer of 8 is
    // cut to 7 characters plus the NUL and counts as an error.
    if (size - 1 < length) {
        ++*errors;
        length = size - 1;
    }
    if (!raw(data, validLength, static_cast<int>(f->offset), static_cast<int>(length), out))
        ++*errors;
}

uint32_t logU32(uint32_t (*check)(const FieldDescriptor*, const uint8_t*, int, uint32_t*), const FieldDescriptor* f,
                const uint8_t* data, int validLength, uint32_t* errors)
{
    // A separate counter lets the line show whether this value failed, even when the caller's
    // total already holds errors from earlier fields.
    uint32_t own = 0;
    uint32_t v = check(f, data, validLength, &own);
    *errors += own;
    const char* tail = own ? " (ERROR)" : "";
    if (f->kind == FieldKind::U32Hex)
        qrmLog(0, " extract %s = 0x%x%s", f->name, v, tail);
    else
        qrmLog(0, " extract %s = %d%s", f->name, static_cast<int>(v), tail);
    return v;
}

uint64_t logU64(uint64_t (*check)(const FieldDescriptor*, const uint8_t*, int, uint32_t*), const FieldDescriptor* f,
                const uint8_t* data, int validLength, uint32_t* errors)
{
    uint32_t own = 0;
    uint64_t v = check(f, data, validLength, &own);
    *errors += own;
    const char* tail = own ? " (ERROR)" : "";
    if (f->kind == FieldKind::U64Hex)
        qrmLog(0, " extract %s = 0x%llx%s", f->name, static_cast<unsigned long long>(v), tail);
    else
        qrmLog(0, " extract %s = %lld%s", f->name, static_cast<long long>(v), tail);
    return v;
}

void logText(void (*check)(const FieldDescriptor*, const uint8_t*, int, char*, size_t, uint32_t*),
             const FieldDescriptor* f, const uint8_t* data, int validLength, char* out, size_t size, uint32_t* errors)
{
    uint32_t own = 0;
    check(f, data, validLength, out, size, &own);
    *errors += own;
    const char* tail = own ? " (ERROR)" : "";
    // strnlen keeps the scan inside the buffer even when no NUL is present, and the precision
    // passed to the log call limits the output to the same count.
    size_t shown = out ? strnlen(out, size) : 0;
    if (shown > f->length)
        shown = f->length;
    qrmLog(0, " extract %s = '%.*s'%s", f->name, static_cast<int>(shown), out ? out : "", tail);
}

} // namespace

uint32_t vrelExtractU32(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors)
{
    // Binds the generic check to big-endian reading; the vrelSata functions below differ only in
    // the raw function they pass.
    return checkU32(fieldU32Extract, f, data, validLength, errors);
}
uint64_t vrelExtractU64(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors)
{
    return checkU64(fieldU64Extract, f, data, validLength, errors);
}
void vrelExtractString(const FieldDescriptor* f, const uint8_t* data, int validLength, char* out, size_t size,
                       uint32_t* errors)
{
    checkText(fieldStringExtract, f, data, validLength, out, size, errors);
}
uint32_t vrelSataExtractU32(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors)
{
    return checkU32(fieldSataU32Extract, f, data, validLength, errors);
}
uint64_t vrelSataExtractU64(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors)
{
    return checkU64(fieldSataU64Extract, f, data, validLength, errors);
}
void vrelSataExtractString(const FieldDescriptor* f, const uint8_t* data, int validLength, char* out, size_t size,
                           uint32_t* errors)
{
    checkText(fieldSataStringExtract, f, data, validLength, out, size, errors);
}

uint32_t qrmScsiExtractU32(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors)
{
    return logU32(vrelExtractU32, f, data, validLength, errors);
}
uint64_t qrmScsiExtractU64(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors)
{
    return logU64(vrelExtractU64, f, data, validLength, errors);
}
void qrmScsiExtractString(const FieldDescriptor* f, const uint8_t* data, int validLength, char* out, size_t size,
                          uint32_t* errors)
{
    logText(vrelExtractString, f, data, validLength, out, size, errors);
}
uint32_t qrmSataExtractU32(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors)
{
    return logU32(vrelSataExtractU32, f, data, validLength, errors);
}
uint64_t qrmSataExtractU64(const FieldDescriptor* f, const uint8_t* data, int validLength, uint32_t* errors)
{
    return logU64(vrelSataExtractU64, f, data, validLength, errors);
}
void qrmSataExtractString(const FieldDescriptor* f, const uint8_t* data, int validLength, char* out, size_t size,
                          uint32_t* errors)
{
    logText(vrelSataExtractString, f, data, validLength, out, size, errors);
}
