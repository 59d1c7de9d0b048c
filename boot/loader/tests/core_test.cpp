// Loader core: environment, option scanner, line editing, pager, boot-flag choices.
#include <string>
#include <vector>

#include "common/bootstrap.h"
#include "fixture.h"

namespace {

using ldrtest::LoaderTest;
using ldrtest::screen;

// Collects the names in list order and checks on the way that each back link points to its
// predecessor. Every test that uses it therefore checks the links as well as the order.
std::vector<std::string> names()
{
    std::vector<std::string> out;
    for (ldr::env_var *v = ldr::env_list; v; v = v->next) {
        if (v->next) {
            EXPECT_EQ(v->next->prev, v);
        }
        out.push_back(v->name);
    }
    return out;
}

TEST_F(LoaderTest, VariablesSortByNameBytes)
{
    ldr::var_set("autoboot_delay", "10", 1);
    ldr::var_set("LINES", "24", 1);
    ldr::var_set("console", "vidconsole", 1);
    ldr::var_set("Z", "1", 1);
    ldr::var_set("a", "1", 1);
    // Plain byte order: 'L' (0x4C) and 'Z' (0x5A) sort before 'a' (0x61), and "a" sorts before a
    // longer name that starts with it.
    EXPECT_EQ(names(), (std::vector<std::string>{"LINES", "Z", "a", "autoboot_delay", "console"}));
    // The three removals take an entry from the middle, then the first, then the last, which
    // covers each way of unlinking.
    EXPECT_EQ(ldr::var_unset("Z"), 0);
    EXPECT_EQ(ldr::var_unset("LINES"), 0);
    EXPECT_EQ(ldr::var_unset("console"), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "autoboot_delay"}));
}

TEST_F(LoaderTest, SetGetPutUnset)
{
    EXPECT_EQ(ldr::var_get("x"), nullptr);
    EXPECT_EQ(ldr::var_set("x", "1", 0), 0);
    EXPECT_STREQ(ldr::var_get("x"), "1");
    // Keeping the old value is not an error: the call returns 0 either way, so a caller cannot
    // tell from the result whether the value was stored.
    EXPECT_EQ(ldr::var_set("x", "2", 0), 0);  // exists, no overwrite: unchanged
    EXPECT_STREQ(ldr::var_get("x"), "1");
    EXPECT_EQ(ldr::var_set("x", "2", 1), 0);
    EXPECT_STREQ(ldr::var_get("x"), "2");
    // The split is at the first '=', and later ones belong to the value.
    EXPECT_EQ(ldr::var_put("a=b=c"), 0);
    EXPECT_STREQ(ldr::var_get("a"), "b=c");
    // A word without '=' stores a null value, which var_get returns as an empty string. A null
    // from var_get therefore means that the variable does not exist.
    EXPECT_EQ(ldr::var_put("bare"), 0);
    ASSERT_NE(ldr::var_find("bare"), nullptr);
    EXPECT_EQ(ldr::var_find("bare")->value, nullptr);
    EXPECT_STREQ(ldr::var_get("bare"), "");
    EXPECT_EQ(ldr::var_put("empty="), 0);
    EXPECT_STREQ(ldr::var_get("empty"), "");
    EXPECT_EQ(ldr::var_unset("nosuch"), 2);
    // Volatile values are copies; stores that replace them release the old copy.
    char text[] = "abc";
    ldr::var_set("copy", text, 1);
    // Changes the caller's buffer after the store. The variable must still read "abc".
    text[0] = 'X';
    EXPECT_STREQ(ldr::var_get("copy"), "abc");
    int live = ldr::heap_counters.live;
    ldr::var_set("copy", "defg", 1);
    // The new copy is allocated and the old one freed, so the number of live blocks does not
    // change.
    EXPECT_EQ(ldr::heap_counters.live, live);
    EXPECT_EQ(ldr::var_unset("copy"), 0);
    // Removing the variable frees three blocks, so the entry owns more than its value.
    EXPECT_EQ(ldr::heap_counters.live, live - 3);
}

TEST_F(LoaderTest, StaticAndDynamicValues)
{
    static const char fixed[] = "fixed";
    ldr::var_store("s", 0, fixed, nullptr, nullptr);
    // The addresses are compared here, not the texts: the variable must hold the very pointer it
    // was given.
    EXPECT_EQ(ldr::var_get("s"), fixed);  // stored as given, not owned
    char *owned = ldr::strdup("owned");
    // ENV_DYNAMIC hands the allocated string over without copying it. From here on the variable
    // frees it, and the test must not.
    ldr::var_store("s", ldr::ENV_DYNAMIC, owned, nullptr, nullptr);
    EXPECT_EQ(ldr::var_get("s"), owned);
    int live = ldr::heap_counters.live;
    ldr::var_store("s", 0, fixed, nullptr, nullptr);  // releases the owned value
    EXPECT_EQ(ldr::heap_counters.live, live - 1);
}

int hook_calls;
const void *hook_value;

// Stands for a hook that accepts the change, and records what it was given. ENV_NOHOOK is
// required: without it var_store would call this hook again without end.
int recording_hook(ldr::env_var *v, int flags, const void *value)
{
    ++hook_calls;
    hook_value = value;
    // A hook that accepts applies and stores the value itself.
    return ldr::var_store(v->name, flags | ldr::ENV_NOHOOK, value, nullptr, nullptr);
}

TEST_F(LoaderTest, HooksRefuseAndBypass)
{
    hook_calls = 0;
    ASSERT_EQ(ldr::var_store("currdev", ldr::ENV_VOLATILE, "disk0:", recording_hook, ldr::var_refuse), 0);
    EXPECT_EQ(hook_calls, 0);  // creating a variable does not call its hook
    EXPECT_EQ(ldr::var_set("currdev", "disk1:", 1), 0);
    // One call, not more, shows that the store made inside the hook did not enter the hook again.
    EXPECT_EQ(hook_calls, 1);
    EXPECT_STREQ(static_cast<const char *>(hook_value), "disk1:");
    EXPECT_STREQ(ldr::var_get("currdev"), "disk1:");
    // The hook's own store passed null for both hooks. The existing ones must survive it, or the
    // variable would lose its protection after the first change.
    EXPECT_EQ(ldr::var_find("currdev")->set_hook, recording_hook);  // hooks given again are ignored

    ldr::var_store("loaddev", ldr::ENV_VOLATILE, "disk0:", ldr::var_refuse, ldr::var_refuse);
    EXPECT_EQ(ldr::var_set("loaddev", "net0:", 1), 1);
    EXPECT_STREQ(ldr::var_get("loaddev"), "disk0:");
    // Refusal by the unset hook is reported as 1, while a missing variable gives 2.
    EXPECT_EQ(ldr::var_unset("loaddev"), 1);
    EXPECT_EQ(ldr::var_unset("currdev"), 1);
    EXPECT_STREQ(ldr::var_get("loaddev"), "disk0:");
    EXPECT_STREQ(ldr::var_get("currdev"), "disk1:");
    // ENV_NOHOOK stores past the hook.
    EXPECT_EQ(ldr::var_store("loaddev", ldr::ENV_VOLATILE | ldr::ENV_NOHOOK, "cd0:", nullptr, nullptr), 0);
    EXPECT_STREQ(ldr::var_get("loaddev"), "cd0:");
}

// The result of a full scan. letters and args run in parallel, and index is where the scanner
// stopped, the first word that is not an option.
struct opt_run {
    std::vector<int> letters;
    std::vector<std::string> args;
    int index;
};

// Takes the words by value because the scanner needs writable char pointers. The copies stay alive
// for the whole scan, and the argv ends with a null pointer as main's does.
opt_run scan(std::vector<std::string> words, const char *letters)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // The scanner keeps its position in a global between calls, so both the index and the position
    // inside a cluster must be reset before a new list.
    ldr::opt.index = 1;
    ldr::opt.reset = 1;
    opt_run r;
    for (int c; (c = ldr::opt_scan(static_cast<int>(words.size()), argv.data(), letters)) != -1;) {
        r.letters.push_back(c);
        // The argument is recorded only for accepted letters. For '?' and ':' an empty string goes
        // in, so that both vectors keep the same length.
        r.args.push_back(ldr::opt.arg && (c != '?' && c != ':') ? ldr::opt.arg : "");
        // Stops a scanner that never returns -1, so that a broken one fails the test and does not
        // hang it.
        if (r.letters.size() > 20)
            break;
    }
    r.index = ldr::opt.index;
    return r;
}

TEST_F(LoaderTest, OptionScanner)
{
    auto r = scan({"read", "-p", "x", "-t", "5", "name"}, "p:t:");
    EXPECT_EQ(r.letters, (std::vector<int>{'p', 't'}));
    EXPECT_EQ(r.args, (std::vector<std::string>{"x", "5"}));
    // Both options and their arguments take up words 1 to 4, so "name" is at index 5.
    EXPECT_EQ(r.index, 5);

    r = scan({"read", "--", "-p"}, "p:t:");
    EXPECT_TRUE(r.letters.empty());
    // The "--" is consumed and ends the options, so the "-p" after it is an ordinary word at index
    // 2.
    EXPECT_EQ(r.index, 2);

    r = scan({"read", "-px", "-t5"}, "p:t:");  // arguments inside the cluster
    EXPECT_EQ(r.args, (std::vector<std::string>{"x", "5"}));
    EXPECT_EQ(r.index, 3);

    r = scan({"cmd", "-ab", "c"}, "ab");
    EXPECT_EQ(r.letters, (std::vector<int>{'a', 'b'}));
    // The index moves on only after the last letter of the cluster, so "-ab" counts as one word.
    EXPECT_EQ(r.index, 2);

    r = scan({"cmd", "-", "x"}, "ab");  // a lone '-' ends without stepping
    EXPECT_TRUE(r.letters.empty());
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(screen(), "");

    r = scan({"read", "-q"}, "p:t:");
    EXPECT_EQ(r.letters, (std::vector<int>{'?'}));
    EXPECT_EQ(screen(), "illegal option -- q\n");

    r = scan({"read", "-t"}, "p:t:");
    EXPECT_EQ(r.letters, (std::vector<int>{'?'}));
    // The screen is not cleared between scans, so the expected text grows with each message.
    EXPECT_EQ(screen(), "illegal option -- q\noption requires an argument -- t\n");

    r = scan({"read", "-t"}, ":p:");  // ':' first: quiet, and ':' for a missing argument
    EXPECT_EQ(r.letters, (std::vector<int>{'?'}));
    r = scan({"read", "-p"}, ":p:");
    EXPECT_EQ(r.letters, (std::vector<int>{':'}));
    // ':' is never a valid option letter, although it occurs in the letter string.
    r = scan({"read", "-:"}, ":p:");
    EXPECT_EQ(r.letters, (std::vector<int>{'?'}));
    // Unchanged since the scan before the quiet ones, which shows that none of those printed
    // anything.
    EXPECT_EQ(screen(), "illegal option -- q\noption requires an argument -- t\n");
}

// Runs one line edit on a fresh machine, so the transcript holds the echo of this line and nothing
// else. size is the limit given to the editor and must not exceed the 300-byte buffer.
std::string getline_with(const std::string &keys, int size, std::string *echo)
{
    ldrtest::fresh_machine();
    EXPECT_TRUE(bsim::queue_keys(keys));
    char buf[300];
    ldr::console_getline(buf, size);
    *echo = bsim::transcript();
    return buf;
}

TEST(ConsoleGetline, Editing)
{
    // A backspace echoes as back, blank, back. 0x12 types the line again on a new row, while 0x15
    // and 0x17 both discard the whole line. In the row "abcdef\\b\\bxy" with size 4 only "abc" is
    // kept, the backspaces remove 'c' and 'b', and the result is "axy".
    struct row {
        const char *keys;  // key script line (Enter added unless \c)
        int size;
        const char *line;
        const char *echo;
    } rows[] = {
        {"abc", 256, "abc", "abc\r\n"},
        {"ab\\bc", 256, "ac", "ab\b \bc\r\n"},
        {"ab\\x7fc", 256, "ac", "ab\b \bc\r\n"},
        {"\\b\\bx", 256, "x", "x\r\n"},  // backspace on an empty line echoes nothing
        {"ab\\ncd", 256, "ab", "ab\r\n"},
        {"ab\\x12c", 256, "abc", "ab\r\nabc\r\n"},
        {"ab\\x15cd", 256, "cd", "ab\r\ncd\r\n"},
        {"ab\\x17cd", 256, "cd", "ab\r\ncd\r\n"},
        {"abcdef", 4, "abc", "abc\r\n"},  // size 4 keeps three, no echo for the rest
        {"abcdef\\b\\bxy", 4, "axy", "abc\b \b\b \bxy\r\n"},
        {"a\\xe2b", 256, "abb", "abb\r\n"},  // masked to 7 bits: 0xe2 -> 'b'
    };
    for (const auto &r : rows) {
        std::string echo;
        EXPECT_EQ(getline_with(r.keys, r.size, &echo), r.line) << r.keys;
        EXPECT_EQ(echo, r.echo) << r.keys;
    }
}

// Shows one text through the pager and returns everything printed. The keys are queued in advance,
// because the pager waits for them while more_text runs. The result of more_text goes to quit.
std::string page(const char *lines_var, const std::string &keys, const std::string &text, int *quit)
{
    ldrtest::fresh_machine();
    if (lines_var)
        ldr::var_set("LINES", lines_var, 1);
    bsim::queue_keys(keys);
    ldr::more_begin();
    *quit = ldr::more_text(text.c_str());
    ldr::more_end();
    // Ending the pager must set the page size back to -1, or it would stay active for later
    // output.
    EXPECT_EQ(ldr::pager.page_size, -1);
    return bsim::transcript();
}

// Expands newlines as the console does, to build the expected transcripts.
std::string crlf(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

const std::string kPrompt = " --more--  <space> page down <enter> line down <q> quit ";
// Returns to the start of the row, writes 56 blanks, the exact length of the prompt, and returns
// again. It must change together with kPrompt.
const std::string kErase = "\r" + std::string(56, ' ') + "\r";

TEST(Pager, PageSizes)
{
    // The page is one line less than LINES, which leaves a row for the prompt: "0x10" is 16 and
    // gives 15, octal "010" is 8 and gives 7, and an unset variable gives 23. It never falls below
    // 1, which covers "1" and text that is no number.
    struct row {
        const char *lines;
        int page;
    } rows[] = {{"1", 1}, {"abc", 1}, {"0x10", 15}, {nullptr, 23}, {"3", 2}, {"010", 7}};
    for (const auto &r : rows) {
        ldrtest::fresh_machine();
        if (r.lines)
            ldr::var_set("LINES", r.lines, 1);
        ldr::more_begin();
        EXPECT_EQ(ldr::pager.page_size, r.page) << (r.lines ? r.lines : "unset");
        EXPECT_EQ(ldr::pager.free_lines, r.page);
        ldr::more_end();
    }
}

TEST(Pager, Keys)
{
    int quit = -1;
    // LINES 3: page of 2 lines. Space gives a page, Enter one line, q quits; others are ignored.
    std::string out = page("3", " \\c\nx \\c", "1\n2\n3\n4\n5\n", &quit);
    // Each space releases two more lines. The 'x' neither prints nor moves on, so the prompt
    // appears only once before the second space.
    EXPECT_EQ(out, crlf("1\n2\n") + kPrompt + kErase + crlf("3\n4\n") + kPrompt + kErase + crlf("5\n"));
    EXPECT_EQ(quit, 0);

    out = page("3", "\nz\\c\n\n", "1\n2\n3\n4", &quit);
    // Enter releases a single line, so the prompt returns after "3". The last line has no newline
    // and is printed as it is.
    EXPECT_EQ(out, crlf("1\n2\n") + kPrompt + kErase + crlf("3\n") + kPrompt + kErase + "4");
    EXPECT_EQ(quit, 0);

    out = page("3", "q\\c", "1\n2\n3\n4\n", &quit);
    EXPECT_EQ(out, crlf("1\n2\n") + kPrompt + kErase);
    // Quitting erases the prompt, drops the rest of the text and returns 1, so that a caller
    // printing several pieces knows to stop.
    EXPECT_EQ(quit, 1);

    out = page(nullptr, "", "short\ntext", &quit);
    // Text shorter than a page never prompts, so no key is needed.
    EXPECT_EQ(out, crlf("short\ntext"));
    EXPECT_EQ(quit, 0);
    EXPECT_EQ(ldr::more_text(nullptr), 0);
}

// The reverse of the choice made in flags_from_args: 0x20000000 means both consoles, and 0x1000
// puts the serial one first.
TEST(BootFlags, ConsoleChoice)
{
    EXPECT_STREQ(ldr::console_from_flags(0x20001000), "comconsole vidconsole");
    EXPECT_STREQ(ldr::console_from_flags(0x20000000), "vidconsole comconsole");
    // The serial bit 0x1000 wins over the null console bit 0x10000 when both are set.
    EXPECT_STREQ(ldr::console_from_flags(0x11000), "comconsole");
    EXPECT_STREQ(ldr::console_from_flags(0x10000), "nullconsole");
    // Null means that the flags express no choice, which differs from choosing the null console.
    EXPECT_EQ(ldr::console_from_flags(0), nullptr);
}

TEST(BootDevice, Guess)
{
    uint8_t info[64] = {};
    // After the leading A, the digit 2 gives slice 1, since the field counts from one more than
    // the result. The digit 4 gives drive 0x80 + 4 = 0x84. Byte 53 of the info block is zero here
    // and is not used.
    auto g = ldr::guess_boot_device(0xA0240000, 0, info);  // drive 0, type 0
    EXPECT_EQ(g.kind, ldr::boot_dev_kind::disk);
    EXPECT_EQ(g.drive, 0x84);
    EXPECT_EQ(g.slice, 1);
    EXPECT_EQ(g.partition, 0);
    // A nonzero byte 53 names the drive directly and takes precedence over the one worked out from
    // the word.
    info[53] = 0x81;
    g = ldr::guess_boot_device(0xA0100300, 0, info);
    EXPECT_EQ(g.drive, 0x81);
    EXPECT_EQ(g.slice, 0);
    EXPECT_EQ(g.partition, 3);
    info[53] = 0;
    g = ldr::guess_boot_device(0xA0000002, 0, info);  // type 2 keeps drive 0
    EXPECT_EQ(g.drive, 0);
    // Without the mark none of the fields can be relied on, so drive and slice are both -1 and not
    // values taken from stray bits.
    g = ldr::guess_boot_device(0x12345678, 0, info);  // no 0xA mark
    EXPECT_EQ(g.drive, -1);
    EXPECT_EQ(g.slice, -1);
    // The info block may be null here. For a CD the first word is handed on unchanged as the unit.
    g = ldr::guess_boot_device(0x9F, 3, nullptr);  // both kind bits: the CD wins
    EXPECT_EQ(g.kind, ldr::boot_dev_kind::cd);
    EXPECT_EQ(g.unit_word, 0x9F);
    g = ldr::guess_boot_device(0, 2, nullptr);
    EXPECT_EQ(g.kind, ldr::boot_dev_kind::pxe);
    // With no kind bit and no mark the guess is still a disk, but with drive -1, so callers must
    // check the drive before using it.
    g = ldr::guess_boot_device(0, 0, nullptr);
    EXPECT_EQ(g.kind, ldr::boot_dev_kind::disk);
    EXPECT_EQ(g.drive, -1);
}

TEST_F(LoaderTest, HeapCommandPrintsStatsAndAddresses)
{
    void *p = ldr::mem_alloc(10);
    ASSERT_EQ(ldr::command_find("heap")->handler(1, nullptr), 0);
    char want[256];
    // The addresses differ from run to run, so the expected line is built from the live heap
    // values with the same %p format.
    std::snprintf(want, sizeof want, "heap base at %p, top at %p, upper limit at %p\n", ldr::heap_bottom,
                  static_cast<void *>(ldr::heap.base + ldr::heap.used), ldr::heap_top);
    // The request for 10 bytes is accounted as 24, so the figures include rounding and
    // bookkeeping. The exact counts depend on nothing else being allocated when the test starts.
    EXPECT_EQ(screen(), std::string("Active Allocations: 1/1\n4096 bytes reserved 24 bytes allocated\n"
                                    "0 fragments (0 bytes fragmented)\n") +
                            want);
    // The two ends are 0x100000 apart, so the heap window is 1 MiB of physical addresses, wherever
    // the test process really holds it.
    EXPECT_EQ(ldr::phys_of(ldr::heap_bottom), 0x200000u);
    EXPECT_EQ(ldr::phys_of(ldr::heap_top), 0x300000u);
    ldr::mem_free(p);
}

}  // namespace
