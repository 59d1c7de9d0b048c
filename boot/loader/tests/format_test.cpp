// Format engine: the loader's own conversions, its differences from C, and a
// differential check against the C library on the subset both define alike.
#include <cstdio>
#include <random>
#include <string>

#include "fixture.h"

namespace {

using ldrtest::LoaderTest;

// Tests the loader's printf family, its error texts and its string helpers by calling them
// directly. Fixed cases pin down where the engine departs from C, while a randomised test compares
// it with the host's snprintf on directives that both define alike. The three wrappers differ in
// how they reach the engine: fmt passes typed arguments and checks the returned length, vfmt goes
// through a va_list, and radix_fmt supplies the radix that %r needs.
template <typename... A>
std::string fmt(const char *f, A... args)
{
    char buf[512];
    int n = ldr::snprintf(buf, sizeof buf, f, args...);
    // The returned length equals the string length only while the output fits in the buffer, so
    // formats used here must stay below 512 characters.
    EXPECT_EQ(n, static_cast<int>(ldr::strlen(buf))) << f;
    return buf;
}

// Calls through a va_list so that formats the compiler does not know can be tested.
std::string vfmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    ldr::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string radix_fmt(int radix, const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    // With a null output function the engine writes to buf and returns the count without ending
    // the string, so the terminator is added below.
    int n = ldr::format_engine(f, nullptr, buf, radix, ap);
    va_end(ap);
    buf[n] = '\0';
    return buf;
}

TEST_F(LoaderTest, FormatEdgeCases)
{
    EXPECT_EQ(fmt("%5s|%-5s|", "ab", "cd"), "   ab|cd   |");
    // The alternate form adds no prefix to a zero value.
    EXPECT_EQ(fmt("%#x", 0), "0");
    EXPECT_EQ(fmt("%#o", 8), "010");
    EXPECT_EQ(fmt("%#X", 255), "0xFF");  // lower-case x also for X
    EXPECT_EQ(fmt("%p", ldr::ptr_of(0x1000)),
              fmt("%#lx", static_cast<unsigned long>(ldr::ptr_value(ldr::ptr_of(0x1000)))));
    EXPECT_EQ(fmt("%s", static_cast<const char *>(nullptr)), "(null)");
    EXPECT_EQ(fmt("%.2s", "abcdef"), "ab");
    EXPECT_EQ(fmt("%05s", "ab"), "000ab");  // padding uses the pad character
    EXPECT_EQ(fmt("%03c", 'x'), "00x");
    EXPECT_EQ(fmt("%05d", -42), "-0042");
    EXPECT_EQ(fmt("%08.3d", 7), "00000007");  // '0' turns the width into the precision
    EXPECT_EQ(fmt("%-6d|", -5), "-5    |");
    EXPECT_EQ(fmt("%y", -255), "-ff");
    EXPECT_EQ(fmt("%y", 255), "ff");
    EXPECT_EQ(fmt("%+d", 5), "5");  // '+' only changes %r and prints no sign
    EXPECT_EQ(fmt("%%"), "%");
    // Only the low 8 bits are used: 300 - 256 = 44.
    EXPECT_EQ(fmt("%hhd", 300), "44");
    // The smallest value has no positive counterpart, so an engine that simply negates a signed
    // number would overflow here. It is written as a subtraction because its digits alone do not
    // fit a long long.
    EXPECT_EQ(fmt("%lld", -9223372036854775807LL - 1), "-9223372036854775808");
    EXPECT_EQ(fmt("%llu", 18446744073709551615ULL), "18446744073709551615");
    EXPECT_EQ(
        fmt("%zu|%td|%jd", static_cast<size_t>(7), static_cast<ptrdiff_t>(-3), static_cast<intmax_t>(9)),
        "7|-3|9");
}

TEST_F(LoaderTest, FormatPointerAlternateFormOnlyWithoutWidth)
{
    // %p of physical 0x1000 in the i386 build reads 0x1000; here we check the shape on
    // the host value: alternate form without a width, bare digits with one.
    void *p = ldr::ptr_of(0x1000);
    unsigned long v = ldr::ptr_value(p);
    char want[64];
    // The expected text has no '#', so a prefix added despite the width would show as a mismatch.
    std::snprintf(want, sizeof want, "%*lx", 20, v);
    EXPECT_EQ(fmt("%20p", p), want);
    EXPECT_EQ(fmt("%p", p).substr(0, 2), "0x");
}

TEST(Format, Extensions)
{
    // The first byte of the string is the output base, here octal 20 for 16. After it come bit
    // numbers counted from 1, each followed by its name. The value 3 sets bits 1 and 2 and so
    // prints both names; a zero value prints no brackets.
    EXPECT_EQ(vfmt("%b", 3, "\020\001ONE\002TWO"), "3<ONE,TWO>");
    EXPECT_EQ(vfmt("%b", 0, "\020\001ONE\002TWO"), "0");
    EXPECT_EQ(vfmt("%b", 2, "\010\001ONE\002TWO\003THREE"), "2<TWO>");
    EXPECT_EQ(vfmt("%b", 9, "\012\001A\004D"), "9<A,D>");
    const unsigned char bytes[] = {0x12, 0xAB, 0x00, 0xFF};
    // For %D the width is the number of bytes to dump and the second argument the separator;
    // without a width 16 bytes are dumped.
    EXPECT_EQ(vfmt("%2D", bytes, ":"), "12:ab");
    EXPECT_EQ(vfmt("%4D", bytes, ""), "12ab00ff");
    unsigned char sixteen[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(vfmt("%D", sixteen, " "), "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10");
    EXPECT_EQ(vfmt("%*D", 2, bytes, "-"), "12-ab");
    EXPECT_EQ(radix_fmt(16, "%r", 255), "ff");
    EXPECT_EQ(radix_fmt(2, "%r", 5), "101");
    EXPECT_EQ(radix_fmt(36, "%r", 35), "z");
    EXPECT_EQ(radix_fmt(10, "%r", -1), "4294967295");  // unsigned without '+'
    EXPECT_EQ(radix_fmt(10, "%+r", -1), "-1");
    EXPECT_EQ(radix_fmt(99, "%r", 42), "42");  // bad radix falls back to 10
}

TEST(Format, StarWidthAndPrecision)
{
    EXPECT_EQ(vfmt("%*d|", 5, 42), "   42|");
    EXPECT_EQ(vfmt("%*d|", -5, 42), "42   |");  // negative width flips left-adjust
    // The explicit '-' and the negative width cancel out, so the number is right-aligned again.
    EXPECT_EQ(vfmt("%-*d|", -5, 42), "   42|");
    EXPECT_EQ(vfmt("%.*s|", 3, "abcdef"), "abc|");
    // The precision pads 7 to 0007 first, then the width of 6 adds two blanks.
    EXPECT_EQ(vfmt("%*.*d|", 6, 4, 7), "  0007|");
}

TEST(Format, UnknownConversionTurnsLaterPercentsPlain)
{
    // After an unknown conversion the rest of the format is copied unchanged, so the 5 is never
    // fetched and even "%%" keeps both characters. A format that ends inside a directive is copied
    // in the same way.
    EXPECT_EQ(vfmt("%w %d", 5), "%w %d");
    EXPECT_EQ(vfmt("a%5wb%%c"), "a%5wb%%c");
    EXPECT_EQ(vfmt("%d %w %s", 7), "7 %w %s");
    EXPECT_EQ(vfmt("end%"), "end%");
    EXPECT_EQ(vfmt("end%-"), "end%-");
}

TEST(Format, NullFormatAndCount)
{
    char buf[32];
    EXPECT_EQ(ldr::sprintf(buf, nullptr), 11);
    EXPECT_STREQ(buf, "(fmt null)\n");
    int n = -1;
    // %n prints nothing and stores the number of characters produced so far, which is 3 after
    // "abc".
    EXPECT_EQ(vfmt("abc%n|", &n), "abc|");
    EXPECT_EQ(n, 3);
}

TEST(Format, SnprintfTruncates)
{
    const std::string full = "value=123456789 end";
    // The full text has 19 characters. Size 1 leaves room for the terminator only, size 2 for one
    // character and size 256 for everything; the return value is 19 each time.
    for (size_t size : {size_t{1}, size_t{2}, size_t{256}}) {
        char buf[300];
        ldr::memset(buf, 'X', sizeof buf);
        int n = ldr::snprintf(buf, size, "value=%d end", 123456789);
        EXPECT_EQ(n, static_cast<int>(full.size())) << size;
        size_t kept = std::min(size - 1, full.size());
        EXPECT_EQ(std::string(buf, kept), full.substr(0, kept)) << size;
        EXPECT_EQ(buf[kept], '\0') << size;
        EXPECT_EQ(buf[kept + 1], 'X') << size;  // nothing written past the terminator
    }
    char untouched = 'X';
    // With size 0 not even a terminator may be written, yet the full length is still returned.
    EXPECT_EQ(ldr::snprintf(&untouched, 0, "abc"), 3);
    EXPECT_EQ(untouched, 'X');
}

TEST(Format, LongOutputIsTruncatedNotOverflowed)
{
    // The path alone has 1099 characters, far more than the buffer, so the text is cut inside the
    // %s argument.
    char path[1100];
    ldr::memset(path, 'p', sizeof path - 1);
    path[sizeof path - 1] = '\0';
    char buf[256];
    int n = ldr::snprintf(buf, sizeof buf, "open '%s' failed: %s", path, "no such file or directory");
    EXPECT_GT(n, 255);
    EXPECT_EQ(ldr::strlen(buf), 255u);
}

// Random directives over the part both engines define the same way.
TEST(Format, DifferentialAgainstCLibrary)
{
    // The fixed seed makes each run test the same directives, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    const char convs[] = "diuoxXcs";
    const char *lens[] = {"", "h", "hh", "l", "ll", "j", "t", "z"};
    const char *strs[] = {"", "a", "hello", "a longer text of words"};
    for (int iter = 0; iter < 20000; ++iter) {
        // The array also holds the terminating NUL, which must not be picked as a conversion.
        char conv = convs[rng() % (sizeof convs - 1)];
        bool is_int = conv != 'c' && conv != 's';
        std::string f = "<%";
        bool minus = rng() % 3 == 0, zero = rng() % 3 == 0, sharp = rng() % 3 == 0;
        bool has_prec = rng() % 2 == 0;
        int prec = static_cast<int>(rng() % 12);
        if (!is_int || has_prec)
            zero = false;  // the loader pads with zeros and turns the width into the precision
        if (!(conv == 'o' || conv == 'x') || (conv == 'o' && has_prec))
            sharp = false;  // '#': o and x only (X gets 0x); with o and a precision they differ
        if (minus)
            f += '-';
        if (zero)
            f += '0';
        if (sharp)
            f += '#';
        // The width starts at 1, because a 0 here would be read as the zero flag and undo the
        // exclusions above.
        if (rng() % 2)
            f += std::to_string(1 + rng() % 24);
        if (has_prec)
            f += "." + std::to_string(prec);
        const char *len = is_int ? lens[rng() % 8] : "";
        f += len;
        f += conv;
        f += ">";
        std::string want, got;
        char a[256], b[256];
        u_int64_t raw = rng();
        // Plain 64-bit values would nearly always be long, so three of the four cases shrink them:
        // one digit, up to five digits, and small negative numbers.
        switch (rng() % 4) {
        case 0: raw %= 10; break;
        case 1: raw %= 100000; break;
        case 2: raw = static_cast<u_int64_t>(-static_cast<int64_t>(raw % 100000)); break;
        default: break;
        }
        // Setting the lowest bit keeps the value nonzero even when h or hh later cuts it to 16 or
        // 8 bits.
        if (is_int && has_prec && prec == 0)
            raw |= 1;  // C prints no digit for a zero value with precision 0; the loader prints 0
        std::string l(len);
        // Each branch passes the type its length modifier expects, since a mismatch in a variadic
        // call is undefined. The modifiers h and hh share the last branch with no modifier,
        // because short and char are promoted to int anyway.
        if (conv == 's') {
            const char *s = strs[rng() % 4];
            std::snprintf(a, sizeof a, f.c_str(), s);
            ldr::snprintf(b, sizeof b, f.c_str(), s);
        } else if (conv == 'c') {
            int c = 'A' + static_cast<int>(rng() % 26);
            std::snprintf(a, sizeof a, f.c_str(), c);
            ldr::snprintf(b, sizeof b, f.c_str(), c);
        } else if (l == "l") {
            std::snprintf(a, sizeof a, f.c_str(), static_cast<long>(raw));
            ldr::snprintf(b, sizeof b, f.c_str(), static_cast<long>(raw));
        } else if (l == "ll") {
            std::snprintf(a, sizeof a, f.c_str(), static_cast<long long>(raw));
            ldr::snprintf(b, sizeof b, f.c_str(), static_cast<long long>(raw));
        } else if (l == "j") {
            std::snprintf(a, sizeof a, f.c_str(), static_cast<intmax_t>(raw));
            ldr::snprintf(b, sizeof b, f.c_str(), static_cast<intmax_t>(raw));
        } else if (l == "t") {
            std::snprintf(a, sizeof a, f.c_str(), static_cast<ptrdiff_t>(raw));
            ldr::snprintf(b, sizeof b, f.c_str(), static_cast<ptrdiff_t>(raw));
        } else if (l == "z") {
            std::snprintf(a, sizeof a, f.c_str(), static_cast<size_t>(raw));
            ldr::snprintf(b, sizeof b, f.c_str(), static_cast<size_t>(raw));
        } else {
            std::snprintf(a, sizeof a, f.c_str(), static_cast<int>(raw));
            ldr::snprintf(b, sizeof b, f.c_str(), static_cast<int>(raw));
        }
        ASSERT_STREQ(b, a) << "format " << f << " value " << raw;
    }
}

TEST_F(LoaderTest, PrintfGoesToTheConsole)
{
    ldr::printf("a=%d\n", 5);
    // This reads the raw transcript, because screen() would strip the carriage return that the
    // console puts before the newline.
    EXPECT_EQ(bsim::transcript(), "a=5\r\n");
}

TEST(Strerror, TableAndUnknown)
{
    EXPECT_STREQ(ldr::strerror(0), "no error");
    EXPECT_STREQ(ldr::strerror(12), "cannot allocate memory");
    EXPECT_STREQ(ldr::strerror(101), "illegal seek");
    EXPECT_STREQ(ldr::strerror(7), "unknown error (7)");
    EXPECT_STREQ(ldr::strerror(-3), "unknown error (-3)");
}

TEST(StringLib, NumberParsingWithPrefixes)
{
    struct row {
        const char *in;
        int base;
        long want;
        int used;
    } rows[] = {
        {"0x1f", 0, 31, 4}, {"017", 0, 15, 3},   {"17", 0, 17, 2},  {"-42z", 10, -42, 3}, {"  +9", 0, 9, 4},
        {"0x", 0, 0, 1},    {"zz", 36, 1295, 2}, {"abc", 10, 0, 0}, {"0X10", 16, 16, 4},  {"08", 0, 0, 1},
    };
    // The last column of a row is how many characters were consumed. "0x" without a digit after it
    // counts as 0 and stops at the x, "08" is taken as octal and stops at the 8, and "abc"
    // consumes nothing, so end stays at the start.
    for (const auto &r : rows) {
        char *end = nullptr;
        EXPECT_EQ(ldr::strtol(r.in, &end, r.base), r.want) << r.in;
        EXPECT_EQ(end - r.in, r.used) << r.in;
    }
    EXPECT_EQ(ldr::strtoull("18446744073709551615", nullptr, 10), 18446744073709551615ULL);
    // A number too large for 64 bits gives the maximum value and does not wrap.
    EXPECT_EQ(ldr::strtoull("99999999999999999999", nullptr, 10), ~0ULL);
    EXPECT_EQ(ldr::strtoll("-9223372036854775808", nullptr, 10), -9223372036854775807LL - 1);
}

TEST(StringLib, MemoryAndStrings)
{
    char buf[16] = "abcdef";
    // The ranges overlap with the target above the source, so a plain upward copy would read bytes
    // it had already replaced and give "ababab". The second move overlaps the other way, and its 5
    // bytes include the terminator.
    ldr::memmove(buf + 2, buf, 4);
    EXPECT_STREQ(buf, "ababcd");
    ldr::memmove(buf, buf + 2, 5);
    EXPECT_STREQ(buf, "abcd");
    // The order is by byte value, so capital letters come before small ones. Bytes also compare as
    // unsigned, which is why 0xff is greater than 0x01 in the next check.
    EXPECT_LT(ldr::strcmp("LINES", "autoboot_delay"), 0);
    EXPECT_GT(ldr::memcmp("\xff", "\x01", 1), 0);
    EXPECT_EQ(ldr::strrchr("a/b/c", '/'), ldr::strchr("a/b/c", '/') + 2);
    EXPECT_STREQ(ldr::strstr("hello world", "wor"), "world");
    EXPECT_EQ(ldr::strncmp("abcx", "abcy", 3), 0);
}

}  // namespace
