// The prompt, scripts and built-in commands as a person meets them: loader-sim booted from
// fsdisk.img's partitions or the Rock Ridge CD, whose /boot/loader.conf draws the menu (left
// with Escape here) and whose /s/ holds the script cases; help on help.img in process.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/interp.h"
#include "fs_fixture.h"
#include "sim_run.h"

namespace {

using ldrtest::fsimg;
using ldrtest::split_lines;

// Names the volume a run starts from. fat and ext2 are partitions of the same hard disk and differ
// only in bootdev, while cd boots from the Rock Ridge image.
enum class boot_from { fat, ext2, cd };

std::string boot_config(boot_from b)
{
    // The disk is attached whatever the choice, so a CD boot sees it too; the lsdev test counts on
    // finding disk0p1 and disk0p2 there.
    std::string disk = "disk 0x80 path=" + fsimg("fsdisk.img") + "\n";
    switch (b) {
    case boot_from::fat: return disk + "bootdev 0xA020FF00\n";
    case boot_from::ext2: return disk + "bootdev 0xA030FF00\n";
    // Leaves the switch for the return below it, which is the CD's configuration; an enumerator
    // added without a case would end up there as well.
    case boot_from::cd: break;
    }
    return "cd 0xe0 path=" + fsimg("iso-rr.img") + "\n" + disk + "bootkind 1\nbootdev 0xe0\nbootinfo 0\n";
}

// The screen without carriage returns and the spinner's character-and-backspace pairs.
std::string clean(const std::string &raw)
{
    std::string out;
    for (char c : raw) {
        // A backspace removes the character before it instead of moving a cursor, so "ab\bc"
        // becomes "ac". One that comes when nothing has been kept is dropped.
        if (c == '\b') {
            if (!out.empty())
                out.pop_back();
        } else if (c != '\r') {
            out += c;
        }
    }
    return out;
}

// One finished run: r is the simulator's raw result and screen its transcript after clean(), which
// is the text output_of() searches.
struct session {
    ldrtest::sim_result r;
    std::string screen;
    // What the line typed as `typed` printed, up to the next prompt.
    std::string output_of(const std::string &typed, const std::string &prompt = "OK ") const
    {
        // The newline belongs to the mark, so asking for "lsdev" does not stop at "lsdev -v". The
        // first match wins: a line typed twice gives the output of its first run.
        std::string mark = prompt + typed + "\n";
        size_t at = screen.find(mark);
        // Text that no command prints, rather than an empty string, so a test expecting no output
        // still fails when its line was not reached.
        if (at == std::string::npos)
            return "<" + typed + " not typed>";
        at += mark.size();
        // Starts at the newline that ends the typed line. A silent command is followed at once by
        // the prompt, so end is at - 1 and the length 0; starting at `at` would run on into the
        // next command's output. After "one\n" the length is 4, newline included. With no later
        // prompt the rest of the screen is returned.
        size_t end = screen.find("\n" + prompt, at - 1);
        return screen.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
};

// Boots, leaves the menu with Escape, types the lines and `reboot`.
session run_typed(boot_from b, const std::vector<std::string> &lines, const std::string &extra_config = "")
{
    // The backslashes are doubled so that the escapes reach the simulator's key script as text
    // instead of being turned into characters by the C++ compiler.
    std::string keys = "@wait 1\n\\x1b\\c\n";
    for (const auto &l : lines)
        keys += l + "\n";
    // Ends the run from the prompt, which gives the exit code 0 checked below. Callers therefore
    // leave `reboot` out of their lines.
    keys += "reboot\n";
    session s;
    s.r = ldrtest::run_sim(boot_config(b) + extra_config, keys);
    s.screen = clean(s.r.transcript);
    // Not fatal, so the session still goes back to the caller and its own checks run; the whole
    // screen is printed to show where the run went wrong.
    EXPECT_EQ(s.r.exit_code, 0) << s.screen;
    return s;
}

TEST(Scripts, AMissingLoaderConfPrintsNothing)
{
    auto r = ldrtest::run_sim("", "@wait 1\nreboot\n");
    std::string s = clean(r.transcript);
    const std::string last = "defaulting to disk0:\n";  // the start-up's last line
    size_t at = s.find(last);
    // Must stop the test: npos plus the 21 characters of `last` would wrap round to offset 20 and
    // compare unrelated text.
    ASSERT_NE(at, std::string::npos) << s;
    // Only the automatic boot's kernel search speaks (the disk has no kernel).
    EXPECT_EQ(s.substr(at + last.size()),
              "\ncan't load 'kernel'\n\nType '?' for a list of commands, 'help' for more detailed "
              "help.\nOK reboot\nRebooting...\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(Scripts, LongLinesLineEndingsAndTheLastLine)
{
    session s = run_typed(boot_from::fat, {"include /s/long", "include /s/crlf", "include /s/nofinal"});
    std::string a(250, 'a'), b(250, 'b'), c(250, 'c');
    // Every line is read (and warned about) before the first runs.
    const std::string warn = "WARNING: include: /s/long: Line too long: truncating; have:\necho ";
    // What is kept of each long line is "echo " and 250 letters, 255 characters. The three next
    // lines show that the cut-off rest is thrown away and not run as a command of its own.
    EXPECT_EQ(s.output_of("include /s/long"), warn + a + "\n" + warn + b + "\n" + warn + c + "\n" + a +
                                                  "\nnext1\n" + b + "\nnext2\n" + c + "\nnext3\n");
    // Each CR LF line counts twice.
    EXPECT_EQ(s.output_of("include /s/crlf"),
              "one\ntwo\nfail at line 148\n/s/crlf line 5: parse error\ninclude: no error message\n");
    // The script's last line has to run like the ones before it.
    EXPECT_EQ(s.output_of("include /s/nofinal"), "first\nlast\n");
}

TEST(Scripts, FailuresPrefixesParseErrorsAndNesting)
{
    session s = run_typed(boot_from::ext2,
                          {"include /s/fails", "include /s/prefix", "include /s/parse", "include /s/nofile",
                           "optinclude /s/nofile /s/nofinal", "include /s/self"});
    // A failing command ends the script. Its message appears twice: first under the command's own
    // name, then under include, which fails with the same text at the prompt.
    EXPECT_EQ(s.output_of("include /s/fails"),
              "inner\nnosuchcmd: unknown command\ninclude: unknown command\n");
    // The first two failures are reported and the script goes on; the third ends it, and include
    // then reports that error as its own.
    EXPECT_EQ(s.output_of("include /s/prefix"),
              "nosuch: unknown command\ngoes on\n@echo: unknown command\nstill\n-echo: unknown command\n"
              "include: unknown command\n");
    // "before" is printed ahead of the parse error, so lines are split into words one at a time as
    // they run, not all in advance. A parse error leaves no message for include to repeat.
    EXPECT_EQ(s.output_of("include /s/parse"),
              "before\nfail at line 148\n/s/parse line 2: parse error\ninclude: no error message\n");
    EXPECT_EQ(s.output_of("include /s/nofile"), "include: cannot find \"/s/nofile\"\n");
    // The missing file is passed over in silence and the next one still runs, whereas include
    // reports the same name as an error above.
    EXPECT_EQ(s.output_of("optinclude /s/nofile /s/nofinal"), "first\nlast\n");
    std::string nested;
    // The refused innermost include fails the script holding it, and so on outwards to the prompt.
    // Each level prints the message once, so the count of 17 pins the nesting limit: changing that
    // limit changes this number.
    for (int i = 0; i < 17; ++i)
        nested += "include: too many nested includes\n";
    EXPECT_EQ(s.output_of("include /s/self"), nested);
}

TEST(Scripts, ConditionalsOnTheCdAndAcrossAnInclude)
{
    session s = run_typed(
        boot_from::cd, {"include /s/cond", "include /s/ifopen", "echo hidden", "foo", "endif", "echo shown"});
    // Of all the branches in the script, one alone may print.
    EXPECT_EQ(s.output_of("include /s/cond"), "b\n");
    // The conditional opened in /s/ifopen outlives the include and still suppresses commands typed
    // at the prompt.
    EXPECT_EQ(s.output_of("echo hidden"), "");
    // Suppression does not cover unknown names: they are reported even inside the skipped part.
    EXPECT_EQ(s.output_of("foo"), "foo: unknown command\n");
    // The `endif` typed just before closes the script's conditional, so commands take effect
    // again.
    EXPECT_EQ(s.output_of("echo shown"), "shown\n");
}

TEST(Prompt, CurrdevPromptReadAndMessages)
{
    session s =
        run_typed(boot_from::cd, {"set p2=${currdev}>", "show p2", "read -t 0 y", "@wait 2", "show y",
                                  "read -p \"name? \" x", "typed words", "show x", "set a=1 b",
                                  "unset loaddev", "else", "set prompt=\\\\${currdev}>", "show prompt"});
    // ${currdev} was replaced when the variable was set, so the value holds the device name and
    // not the reference.
    EXPECT_EQ(s.output_of("show p2"), "cd0:>\n");
    // Nothing waits (the next key comes two seconds later): nothing is read.
    EXPECT_EQ(s.output_of("read -t 0 y"), "");
    EXPECT_EQ(s.output_of("show y"), "show: variable 'y' not found\n");
    // The line typed after `read` is its answer and not a command. The output is therefore the
    // question with the echoed answer behind it, and "typed words" has no prompt of its own on the
    // screen.
    EXPECT_EQ(s.output_of("read -p \"name? \" x"), "name? typed words\n");
    EXPECT_EQ(s.output_of("show x"), "typed words\n");
    EXPECT_EQ(s.output_of("set a=1 b"), "set: wrong number of arguments\n");
    EXPECT_EQ(s.output_of("unset loaddev"), "unset: operation not permitted\n");
    EXPECT_EQ(s.output_of("else"), "else: else without if\n");
    // The escaped dollar keeps the reference itself in the variable, and it is expanded when the
    // prompt is drawn. From the `set` onwards lines are found after "cd0:> ", so that prompt has
    // to be passed here.
    EXPECT_EQ(s.output_of("show prompt", "cd0:> "), "${currdev}>\n");
    EXPECT_NE(s.screen.find("\ncd0:> reboot\nRebooting...\n"), std::string::npos) << s.screen;
}

TEST(Commands, MorePagesTwoFiles)
{
    // LINES=10: nine lines a page. Space shows the next page, Enter one line, q stops.
    session s = run_typed(boot_from::fat, {"LINES=10", "more /s/more1 /s/more2", " \\c", "\\r\\c", "q\\c"});
    const std::string more = " --more--  <space> page down <enter> line down <q> quit ";
    std::string want = "*** FILE /s/more1 BEGIN ***\n";
    // The BEGIN header takes the first of the nine lines, which leaves eight for the file.
    for (int i = 1; i <= 8; ++i)
        want += "first file, line " + std::to_string(i) + "\n";
    want += more;
    // The pager's line is wiped before the page goes on.
    size_t at = s.screen.find("OK more /s/more1 /s/more2\n");
    ASSERT_NE(at, std::string::npos) << s.screen;
    // 26 is the length of the searched line with its prompt and newline.
    std::string out = s.screen.substr(at + 26);
    EXPECT_EQ(out.substr(0, want.size()), want) << out;
    std::vector<std::string> seen;
    // Keeps headers and file lines, trimmed on the left. clean() drops carriage returns without
    // overwriting anything, so the wiped pager line stays in front of the text that replaced it.
    // Entries 9 and 18, the first after a key, are therefore searched for their text and not
    // compared whole.
    for (const auto &l : split_lines(out))
        if (l.find("line") != std::string::npos || l.find("***") != std::string::npos)
            seen.push_back(l.substr(l.find_first_not_of(' ')));
    // First page: the header and 8 lines; space: 9 more (4 of the first file, its end, the
    // second's header and 3 lines); Enter: one; q: the end.
    ASSERT_GE(seen.size(), 19u) << out;
    EXPECT_EQ(seen[9].substr(seen[9].find("first")), "first file, line 9");
    EXPECT_EQ(seen[13], "*** FILE /s/more1 END ***");
    EXPECT_EQ(seen[14], "*** FILE /s/more2 BEGIN ***");
    EXPECT_NE(seen[18].find("second file, line 4"), std::string::npos) << out;
    EXPECT_EQ(out.find("second file, line 5"), std::string::npos) << out;
    EXPECT_EQ(out.find("/s/more2 END"), std::string::npos) << out;
}

// The demonstration loader.conf's menu: three items, autoboot_delay=5.
TEST(Menu, TheStartUpMenuCountsDownAndRunsItsItems)
{
    // No key: five seconds, then item 1, whose boot fails and stops the countdowns.
    auto r = ldrtest::run_sim(boot_config(boot_from::fat), "@wait 8\nshow autoboot_delay\nreboot\n");
    std::string s = clean(r.transcript);
    std::string why;
    // The countdown is redrawn on a single screen line, and with the carriage returns gone its
    // steps stand side by side; one pattern covers them from 5 to 0, with the singular "second"
    // for 1.
    EXPECT_TRUE(ldrtest::lines_in_order(
        s,
        {".* 1\\. Boot the default kernel .*", ".* 2\\. Show /boot, devices and variables .*",
         ".* 3\\. Escape to the loader prompt .*",
         "Booting in 5 seconds\\.\\.\\. Booting in 4 seconds.*Booting in 1 second\\.\\.\\. "
         "Booting in 0 seconds\\.\\.\\.  command_menu:menu_execute with character:1",
         "can't load 'kernel'", "boot: no bootable kernel", "OK reboot"},
        &why))
        << why << "\n"
        << s;
    // The failed boot has switched autoboot_delay to NO, so no new countdown can take the prompt
    // away from the user.
    EXPECT_NE(s.find("\nOK show autoboot_delay\nNO\n"), std::string::npos) << s;
    EXPECT_EQ(r.exit_code, 0);

    // Space halts the countdown; 2 then runs item 2 (an echo, ls -l /boot, lsdev -v, show).
    r = ldrtest::run_sim(boot_config(boot_from::fat),
                         "@wait 2\n \\c\n@wait 10\n2\\c\n@wait 1\nshow autoboot_delay\nreboot\n");
    s = clean(r.transcript);
    // Item 2 still shows autoboot_delay=5, while the `show` typed later at the prompt answers NO:
    // halting the countdown leaves the variable alone until after the item has run.
    EXPECT_TRUE(ldrtest::lines_in_order(
        s,
        {"command_menu:getchar\\(\\): ", "Countdown halted by space   ", "command_menu:getchar\\(\\):2",
         "Files in /boot, the devices and the variables:", "/boot", " +[0-9]+ loader\\.conf",
         "disk devices:", "autoboot_delay=5", "OK reboot"},
        &why))
        << why << "\n"
        << s;
    // The ten-second wait after the space is longer than the whole countdown, so a countdown that
    // had gone on would have reached 0.
    EXPECT_EQ(s.find("Booting in 0"), std::string::npos);
    EXPECT_NE(s.find("\nOK show autoboot_delay\nNO\n"), std::string::npos) << s;
    EXPECT_EQ(r.exit_code, 0);
}

// `ls` and `ls -l` against the tools' own listings, with the type letters.
struct oracle_entry {
    // The letter ls prints: 'd' for a directory, 'l' for a symbolic link, a blank for a plain
    // file.
    char type;
    // In bytes. The oracles put 0 for directories, whose sizes are not compared.
    long long size;
};

// FAT and ISO 9660: names from the listing, sizes and directories from the manifest.
std::map<std::string, oracle_entry> manifest_dir(const std::string &image, const std::string &dir)
{
    std::map<std::string, long long> sizes;
    std::map<std::string, bool> dirs;
    for (const auto &m : ldrtest::manifest(image)) {
        if (m.kind == 'f')
            sizes[m.path] = m.value;
        if (m.kind == 'd')
            dirs[m.path] = true;
    }
    std::map<std::string, oracle_entry> out;
    for (const auto &name : ldrtest::oracle_listing(image, dir)) {
        // The root is special because its path already ends in a slash: "/" and "boot" give
        // "/boot", "/s" and "long" give "/s/long".
        std::string full = (dir == "/" ? "" : dir) + "/" + name;
        // at() throws for a listed name that the manifest has neither as a file nor as a
        // directory, so a disagreement between the two sources fails the test.
        out[name] = dirs.count(full) ? oracle_entry{'d', 0} : oracle_entry{' ', sizes.at(full)};
    }
    return out;
}

// ext2: debugfs ls -p lines "/inode/mode/uid/gid/name/size/". `ls -l` stats through a
// link: its size is the target's (the manifest's copy), 0 for a chain too long to follow.
std::map<std::string, oracle_entry> debugfs_dir(const std::string &image, const std::string &dir)
{
    std::map<std::string, long long> through_links;
    for (const auto &m : ldrtest::manifest(image))
        through_links[m.path] = m.kind == 'f' ? m.value : 0;
    // The saved listings are named after the directory with '%' for each slash: "/boot" is read
    // from "%boot.p".
    std::string key = dir == "/" ? "%" : dir;
    for (auto &c : key)
        if (c == '/')
            c = '%';
    std::map<std::string, oracle_entry> out;
    for (const auto &line : split_lines(ldrtest::slurp(fsimg(image + ".d/ls/" + key + ".p")))) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, '/');)
            f.push_back(part);
        // The leading slash makes f[0] empty, so the mode is f[2], the name f[5] and the size
        // f[6], seven parts in a full line. The dot entries are left out because the loader's ls
        // does not show them.
        if (f.size() < 7 || f[5] == "." || f[5] == "..")
            continue;
        // The mode is octal and the mask keeps the file type bits: 040755 gives 040000, a
        // directory, and 0120777 gives 0120000, a link.
        int mode = std::stoi(f[2], nullptr, 8) & 0170000;
        char type = mode == 0040000 ? 'd' : mode == 0120000 ? 'l' : ' ';
        std::string full = (dir == "/" ? "" : dir) + "/" + f[5];
        out[f[5]] = {type, type == 'd' ? 0 : type == 'l' ? through_links.at(full) : std::stoll(f[6])};
    }
    return out;
}

// Parses the lines of `ls -l` (" %c %8d %s") or `ls` (" %c  %s") after the path line.
std::map<std::string, oracle_entry> parse_ls(const std::string &out, bool sizes)
{
    std::map<std::string, oracle_entry> got;
    auto lines = split_lines(out);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        // Reported and skipped before the fixed columns are cut out of it.
        if (l.size() < 4 || l[0] != ' ') {
            ADD_FAILURE() << "ls line '" << l << "'";
            continue;
        }
        // With sizes the type is column 1, the number columns 3 to 10 and the name starts at 12;
        // without them the name starts at 4 and the size is stored as 0.
        if (sizes)
            got[l.substr(12)] = {l[1], std::stoll(l.substr(3, 8))};
        else
            got[l.substr(4)] = {l[1], 0};
    }
    return got;
}

TEST(Listings, LsMatchesTheOraclesOnFatExt2AndIso)
{
    struct {
        boot_from b;
        const char *image;
        bool ext2;
    } volumes[] = {{boot_from::fat, "fsdisk-fat", false},
                   {boot_from::ext2, "fsdisk-ext2", true},
                   {boot_from::cd, "iso-rr", false}};
    for (const auto &v : volumes) {
        SCOPED_TRACE(v.image);
        // A page longer than any listing here, so the pager does not stop and swallow the next
        // typed command as its key.
        std::vector<std::string> typed{"LINES=1000"};
        for (const char *dir : {"/", "/boot", "/s"}) {
            typed.push_back(std::string("ls ") + dir);
            typed.push_back(std::string("ls -l ") + dir);
        }
        typed.insert(typed.end(), {"ls /nofile", "ls /boot/loader.conf"});
        session s = run_typed(v.b, typed);
        for (const char *dir : {"/", "/boot", "/s"}) {
            SCOPED_TRACE(dir);
            auto want = v.ext2 ? debugfs_dir(v.image, dir) : manifest_dir(v.image, dir);
            std::string plain = s.output_of(std::string("ls ") + dir),
                        full = s.output_of(std::string("ls -l ") + dir);
            EXPECT_EQ(split_lines(plain).at(0), dir);
            auto got = parse_ls(full, true);
            // Equal counts, together with the loop below finding every expected name, rule out
            // extra entries as well as missing ones.
            EXPECT_EQ(got.size(), want.size()) << full;
            for (const auto &[name, e] : want) {
                auto it = got.find(name);
                ASSERT_NE(it, got.end()) << name << "\n" << full;
                EXPECT_EQ(it->second.type, e.type) << name;
                if (e.type != 'd') {
                    EXPECT_EQ(it->second.size, e.size) << name;
                }
            }
            auto names = parse_ls(plain, false);
            EXPECT_EQ(names.size(), want.size());
            // A name the oracle lacks is compared with '!', which is no type letter, and so fails
            // with its name shown.
            for (const auto &[name, e] : names)
                EXPECT_EQ(e.type, want.count(name) ? want.at(name).type : '!') << name;
        }
        EXPECT_EQ(s.output_of("ls /nofile"), "ls: open '/nofile' failed: no such file or directory\n");
        EXPECT_EQ(s.output_of("ls /boot/loader.conf"), "ls: /boot/loader.conf: not a directory\n");
    }
}

TEST(Listings, LsdevShowsTheCdDiskAndNetworkHeadings)
{
    session s = run_typed(boot_from::cd, {"lsdev -v", "lsdev"});
    std::string why;
    // Both forms must show the same devices in the same order; the partitions are expected without
    // -v too.
    for (const char *typed : {"lsdev -v", "lsdev"}) {
        std::string out = s.output_of(typed);
        EXPECT_TRUE(ldrtest::lines_in_order(out,
                                            {"cd devices:", " *cd0: .*", "disk devices:", " *disk0: .*",
                                             ".*disk0p1: .*", ".*disk0p2: .*", "pxe devices:"},
                                            &why))
            << why << "\n"
            << out;
    }
}

TEST(Help, TheLoadersHelpFile)
{
    // LINES=100 keeps the 39-line index on one page, so no key is needed between the commands.
    session s = run_typed(boot_from::fat, {"LINES=100", "help", "help index", "help set", "help set LINES",
                                           "help nosuch", "help a b c"});
    EXPECT_EQ(split_lines(s.output_of("help")).at(0), "  help [topic [subtopic]]");
    auto index = split_lines(s.output_of("help index"));
    // Pins the number of entries in the help file: a topic added or removed there changes this
    // count.
    EXPECT_EQ(index.size(), 39u);
    EXPECT_EQ(index.at(0), "    help                           Detailed help");
    EXPECT_NE(std::find(index.begin(), index.end(),
                        "    set LINES                      Lines per page of the pager"),
              index.end());
    // A topic prints its own text first and then one indented line for each of its subtopics.
    EXPECT_TRUE(ldrtest::lines_in_order(
        s.output_of("help set"),
        {"  set variable=value", "    set autoboot_delay .*", "    set LINES .*", "    set prompt .*"},
        nullptr));
    EXPECT_EQ(split_lines(s.output_of("help set LINES")).at(0), "  set LINES=N");
    EXPECT_EQ(s.output_of("help nosuch"), "help: no help available for 'nosuch'\n");
    EXPECT_EQ(s.output_of("help a b c"), "help: usage is 'help <topic> [<subtopic>]\n");
}

// Runs lines as the prompt does and returns what they printed.
std::string run_lines(const std::vector<std::string> &lines)
{
    // The transcript is shared by the whole process, so it is emptied first and what is returned
    // belongs to these lines alone.
    bsim::clear_transcripts();
    for (const auto &l : lines) {
        int argc;
        char **argv;
        // A nonzero result means the line could not be split; there is then no argv to run or to
        // free.
        if (ldr::line_split(&argc, &argv, l.c_str()))
            continue;
        // A blank line has argc 0 and is passed over. A nonzero dispatch result is printed in the
        // prompt's "name: message" form.
        if (argc > 0 && ldr::command_dispatch(argc, argv))
            ldr::printf("%s: %s\n", argv[0], ldr::cmd_error_text);
        // The array belongs to the caller after a successful split. It is freed only now because
        // the error line above still uses argv[0].
        ldr::mem_free(argv);
    }
    return clean(bsim::transcript());
}

TEST(Help, EntriesTopicsAndSubtopics)
{
    ldrtest::fs_machine("help");
    // help reads its file from the device in loaddev; pointing the variable at disk1: at the end
    // of the test makes the same command fall back to its short notice.
    ldr::var_set("loaddev", "disk0:", 1);
    EXPECT_EQ(run_lines({"help"}), "  the help text\n");
    EXPECT_EQ(run_lines({"help boot"}),
              "  boot [kernel]\n    boot foo                       start a kernel\n    boot bar\n");
    EXPECT_EQ(run_lines({"help boot foo"}), "  boot foo text\n");
    EXPECT_EQ(run_lines({"help show"}), "  show text\n");
    // The index walks topics and subtopics together; entries without a description, such as "boot
    // bar", are listed by name alone.
    EXPECT_EQ(
        run_lines({"help index"}),
        "    help                           Detailed help\n    boot                           Boot a kernel\n"
        "    boot foo                       start a kernel\n    boot bar\n    show\n");
    EXPECT_EQ(run_lines({"help nosuch"}), "help: no help available for 'nosuch'\n");
    ldr::var_set("loaddev", "disk1:", 1);
    EXPECT_EQ(run_lines({"help"}), "Verbose help not available, use '?' to list commands\n");
}

}  // namespace
