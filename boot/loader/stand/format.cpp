// Format engine and the printf family built on it.
#include "bios/platform.h"
#include "stand/stand.h"

namespace ldr {

namespace {

// Formatted text is produced one character at a time by a single interpreter, format_engine, which
// walks the format, gathers the flags and sizes of a directive and pulls the matching arguments
// off the va_list. Each character passes through a sink, which hands it to a callback or appends
// it to a buffer and counts it either way. The printf family differs only in that destination: the
// console, a bare buffer or a buffer with a room limit. The buffer wrappers add the terminator,
// since the engine writes none.
const char digit_chars[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// With func null, arg is the text buffer itself and buf advances through it. With func set, buf is
// left alone, so arg may point to whatever the callback expects.
struct sink {
    fmt_out func;
    void *arg;
    char *buf;
    int count;

    void put(int c)
    {
        if (func)
            func(c, arg);
        else
            *buf++ = static_cast<char>(c);
        ++count;
    }
    // A zero or negative n writes nothing, so callers can pass a width their text has already used
    // up.
    void pad(int ch, int n)
    {
        while (n-- > 0)
            put(ch);
    }
};

// Digits of num in base, least significant first; returns their count (at least 1).
int to_digits(char *out, u64 num, unsigned base, bool upper)
{
    int n = 0;
    // Testing after the first round makes zero yield one digit. In base 16, 42 is stored as 'a'
    // then '2', so callers print the array backwards.
    do {
        char c = digit_chars[num % base];
        out[n++] = upper ? static_cast<char>(toupper(c)) : c;
        num /= base;
    } while (num != 0);
    return n;
}

}  // namespace

int format_engine(const char *fmt, fmt_out func, void *arg, int radix, va_list ap)
{
    sink out{func, arg, static_cast<char *>(arg), 0};
    if (!fmt)
        fmt = "(fmt null)\n";
    // Only %r uses the radix. digit_chars has 36 digits, and a base below 2 would never bring the
    // number down to zero.
    if (radix < 2 || radix > 36)
        radix = 10;
    bool literal_percent = false;  // set once an unknown conversion has been met
    // A 64-bit value in base 2, the longest case, needs 64 digits.
    char nbuf[72];

    for (;;) {
        int c;
        while ((c = static_cast<u8>(*fmt++)) != '%' || literal_percent) {
            if (c == 0)
                return out.count;
            out.put(c);
        }
        const char *directive = fmt - 1;
        int padc = ' ';
        bool ladjust = false, sharp = false, sign = false, dot = false;
        bool upper = false, is_signed = false;
        int width = 0, dwidth = 0;
        int hflag = 0, lflag = 0;  // counts of h and l
        bool jflag = false, tflag = false, zflag = false;
        unsigned base = 10;
        u64 num = 0;

    // Each modifier jumps back here for the next character, so modifiers accumulate until a
    // conversion character ends the directive.
    reswitch:
        c = static_cast<u8>(*fmt++);
        switch (c) {
        case '.': dot = true; goto reswitch;
        case '#': sharp = true; goto reswitch;
        case '+': sign = true; goto reswitch;
        case '-': ladjust = true; goto reswitch;
        case '%': out.put('%'); continue;
        case '*':
            if (!dot) {
                width = va_arg(ap, int);
                if (width < 0) {
                    ladjust = !ladjust;
                    width = -width;
                }
            } else {
                dwidth = va_arg(ap, int);
                if (dwidth < 0) {  // as in C: a negative precision counts as none
                    dwidth = 0;
                    dot = false;
                }
            }
            goto reswitch;
        case '0':
            // Zero is a padding flag only before the dot; in %.05d it is the first digit of the
            // precision.
            if (!dot) {
                padc = '0';
                goto reswitch;
            }
            [[fallthrough]];
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            // On entry c holds the first digit and fmt points past it. For %12d, n becomes 1, then
            // 12, and the loop stops with fmt on the 'd', which reswitch reads next.
            int n = 0;
            for (;; ++fmt) {
                n = n * 10 + (c - '0');
                c = static_cast<u8>(*fmt);
                if (!isdigit(c))
                    break;
            }
            if (dot)
                dwidth = n;
            else
                width = n;
            goto reswitch;
        }
        case 'h': ++hflag; goto reswitch;
        case 'l': ++lflag; goto reswitch;
        case 'q': lflag = 2; goto reswitch;
        case 'j': jflag = true; goto reswitch;
        case 't': tflag = true; goto reswitch;
        case 'z': zflag = true; goto reswitch;

        // Prints a number, then the names of its set bits. The string's first byte is the base;
        // after it, each name follows a byte holding its bit number, counted from 1, and runs
        // until a byte of space or below. The value 5 with "\020\001UP\003RUN" prints 5<UP,RUN>.
        // Zero prints just the digit.
        case 'b': {
            num = static_cast<u32>(va_arg(ap, int));
            const char *p = va_arg(ap, const char *);
            if (!p)
                p = "\012";
            unsigned b = static_cast<u8>(*p++);
            if (b < 2 || b > 36)
                b = 10;
            for (int n = to_digits(nbuf, num, b, false); n > 0;)
                out.put(nbuf[--n]);
            if (num == 0)
                continue;
            bool any = false;
            while (*p) {
                int bit = static_cast<u8>(*p++);
                if (bit >= 1 && bit <= 32 && (num & (u64{1} << (bit - 1)))) {
                    out.put(any ? ',' : '<');
                    for (; static_cast<u8>(*p) > ' '; ++p)
                        out.put(*p);
                    any = true;
                } else {
                    for (; static_cast<u8>(*p) > ' '; ++p) {
                    }
                }
            }
            if (any)
                out.put('>');
            continue;
        }
        case 'c':
            width -= 1;
            if (!ladjust)
                out.pad(padc, width);
            out.put(static_cast<u8>(va_arg(ap, int)));
            if (ladjust)
                out.pad(padc, width);
            continue;
        // Dumps bytes as hex pairs. The width counts bytes here, 16 if absent or zero, and the
        // separator goes between pairs only: two bytes 0a 1b with ":" give 0a:1b.
        case 'D': {
            const u8 *up = va_arg(ap, const u8 *);
            const char *sep = va_arg(ap, const char *);
            if (!up) {
                for (const char *q = "(null)"; *q; ++q)
                    out.put(*q);
                continue;
            }
            if (!width)
                width = 16;
            while (width--) {
                out.put(digit_chars[*up >> 4]);
                out.put(digit_chars[*up & 0xF]);
                ++up;
                if (width && sep)
                    for (const char *q = sep; *q; ++q)
                        out.put(*q);
            }
            continue;
        }
        case 'd':
        case 'i':
            is_signed = true;
            base = 10;
            goto number;
        case 'n': {
            void *dst = va_arg(ap, void *);
            if (!dst)
                continue;
            // The length modifiers decide how many bytes are stored, so they must match the type
            // the pointer refers to.
            if (jflag || lflag >= 2)
                *static_cast<long long *>(dst) = out.count;
            else if (tflag || zflag)
                *static_cast<ssize *>(dst) = out.count;
            else if (lflag)
                *static_cast<long *>(dst) = out.count;
            else if (hflag >= 2)
                *static_cast<signed char *>(dst) = static_cast<signed char>(out.count);
            else if (hflag)
                *static_cast<short *>(dst) = static_cast<short>(out.count);
            else
                *static_cast<int *>(dst) = out.count;
            continue;
        }
        case 'o': base = 8; goto number;
        case 'p':
            base = 16;
            // The 0x prefix appears only when no width is given, and a null pointer prints as a
            // bare 0. The argument is fetched here, so the jump must go past the fetching code at
            // number.
            sharp = (width == 0);
            num = ptr_value(va_arg(ap, void *));
            goto print_number;
        case 'r':
            base = static_cast<unsigned>(radix);
            is_signed = sign;
            goto number;
        case 's': {
            const char *p = va_arg(ap, const char *);
            if (!p)
                p = "(null)";
            // With a precision, strnlen stops at that length, so the string needs no terminator
            // within it.
            int n =
                dot ? static_cast<int>(strnlen(p, static_cast<usize>(dwidth))) : static_cast<int>(strlen(p));
            width -= n;
            if (!ladjust)
                out.pad(padc, width);
            while (n--)
                out.put(static_cast<u8>(*p++));
            if (ladjust)
                out.pad(padc, width);
            continue;
        }
        case 'u': base = 10; goto number;
        case 'X': upper = true; [[fallthrough]];
        case 'x': base = 16; goto number;
        case 'y':
            base = 16;
            is_signed = true;
            goto number;
        default:
            // Not a conversion: print the directive as written; later '%' are plain.
            if (c == 0) {
                // The format ended inside a directive and fmt is already past the terminator.
                // Copying stops before it, and returning here keeps the loop from reading beyond
                // the format.
                for (const char *q = directive; q < fmt - 1; ++q)
                    out.put(static_cast<u8>(*q));
                return out.count;
            }
            for (const char *q = directive; q < fmt; ++q)
                out.put(static_cast<u8>(*q));
            // The type of the unknown directive's argument is not known, so the position in ap can
            // no longer be relied on; no further arguments are fetched.
            literal_percent = true;
            continue;
        }

    number:
        if (is_signed) {
            // Varargs promote char and short to int, so these are fetched as int and narrowed
            // afterwards: %hhd with 300 prints 44.
            s64 v;
            if (jflag)
                v = va_arg(ap, intmax_t);
            else if (tflag || zflag)
                v = va_arg(ap, ssize);
            else if (lflag >= 2)
                v = va_arg(ap, long long);
            else if (lflag)
                v = va_arg(ap, long);
            else if (hflag >= 2)
                v = static_cast<signed char>(va_arg(ap, int));
            else if (hflag)
                v = static_cast<short>(va_arg(ap, int));
            else
                v = va_arg(ap, int);
            num = static_cast<u64>(v);
        } else {
            if (jflag)
                num = va_arg(ap, uintmax_t);
            else if (tflag || zflag)
                num = va_arg(ap, usize);
            else if (lflag >= 2)
                num = va_arg(ap, unsigned long long);
            else if (lflag)
                num = va_arg(ap, unsigned long);
            else if (hflag >= 2)
                num = static_cast<unsigned char>(va_arg(ap, int));
            else if (hflag)
                num = static_cast<unsigned short>(va_arg(ap, int));
            else
                num = va_arg(ap, unsigned int);
        }

    print_number : {
        bool neg = false;
        if (is_signed && static_cast<s64>(num) < 0) {
            neg = true;
            // Negating as unsigned also works for the smallest s64, whose magnitude does not fit
            // in an s64.
            num = u64{0} - num;
        }
        int n = to_digits(nbuf, num, base, upper);
        int prefix = 0;
        if (sharp && num != 0) {
            if (base == 8)
                prefix += 1;
            else if (base == 16)
                prefix += 2;
        }
        if (neg)
            ++prefix;
        // Zero padding is turned into a minimum digit count, so the zeros land after the sign and
        // prefix. For %#06x with 42, n is 2 and prefix 2, dwidth becomes 4 and width 0; two zeros
        // are then added, giving 0x002a.
        if (!ladjust && padc == '0')
            dwidth = width - prefix;
        width -= prefix + (dwidth > n ? dwidth : n);
        dwidth -= n;
        if (!ladjust)
            out.pad(' ', width);
        if (neg)
            out.put('-');
        if (sharp && num != 0) {
            if (base == 8) {
                out.put('0');
            } else if (base == 16) {
                out.put('0');
                out.put('x');
            }
        }
        out.pad('0', dwidth);
        while (n > 0)
            out.put(nbuf[--n]);
        if (ladjust)
            out.pad(' ', width);
    }
    }
}

namespace {

void console_out(int c, void *) { putchar(c); }

struct bounded {
    char *buf;
    usize room;  // bytes that may still be stored, the terminator excluded
};

// Characters beyond the room are dropped here but still counted by the sink, so the caller learns
// the length of the full text.
void bounded_out(int c, void *arg)
{
    auto *b = static_cast<bounded *>(arg);
    if (b->room > 0) {
        *b->buf++ = static_cast<char>(c);
        --b->room;
    }
}

}  // namespace

int vprintf(const char *fmt, va_list ap) { return format_engine(fmt, console_out, nullptr, 10, ap); }

int printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

// There is no bound: buf must hold the whole text and its terminator.
int sprintf(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = format_engine(fmt, nullptr, buf, 10, ap);
    va_end(ap);
    buf[n] = '\0';
    return n;
}

int vsnprintf(char *buf, usize size, const char *fmt, va_list ap)
{
    // One byte is kept back for the terminator. A size of 4 with "hello" stores "hel" and returns
    // 5; a size of 0 stores nothing at all.
    bounded b{buf, size ? size - 1 : 0};
    int n = format_engine(fmt, bounded_out, &b, 10, ap);
    if (size)
        *b.buf = '\0';
    return n;
}

int snprintf(char *buf, usize size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

}  // namespace ldr
