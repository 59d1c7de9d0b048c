// The command language in process: tokenizer, escapes, dispatcher, conditionals and
// local variables.
#include <algorithm>
#include <string>
#include <vector>

#include "common/interp.h"
#include "fixture.h"

namespace {

using ldrtest::fresh_machine;
using ldrtest::LoaderTest;
using ldrtest::screen;

// Splits one line: the words, or the fail number printed.
struct split_result {
    std::vector<std::string> words;
    // 0 means the line was split; -1 means it was refused without a readable number.
    int fail = 0;
};

// Clears the transcript first, so the fail number can only come from this line. On failure words
// stays empty.
split_result split(const std::string &line)
{
    bsim::clear_transcripts();
    split_result r;
    int argc;
    char **argv;
    if (ldr::line_split(&argc, &argv, line.c_str())) {
        std::string s = screen();
        size_t at = s.find("fail at line ");
        // The searched text is 13 characters long, so the number starts right after it.
        r.fail = at == std::string::npos ? -1 : std::stoi(s.substr(at + 13));
        return r;
    }
    for (int i = 0; i < argc; ++i)
        r.words.emplace_back(argv[i]);
    // The words were copied into strings before this, because the argument array is released here.
    ldr::mem_free(argv);
    return r;
}

// Joins numbered words with the separator between them and none at the ends: 3 and a space give
// "w0 w1 w2".
std::string words_text(int n, const std::string &sep)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (i ? sep : "") + std::string("w") + std::to_string(i);
    return s;
}

using Interp = LoaderTest;

TEST_F(Interp, TokenizerCases)
{
    // The value holds a space on purpose: a substituted value is not split again, so $x gives the
    // single word "1 2".
    ldr::var_set("x", "1 2", 1);
    // 1023 characters is the longest word accepted. One more plain character fails with 134, while
    // an escape at the same place fails with 112.
    std::string full(1023, 'a');
    // Each row gives a line, the words expected and the fail number, 0 for success. An unset
    // variable alone yields no word at all, a # outside quotes ends the line, and quotes of one
    // kind inside the other are removed too.
    struct row {
        std::string line;
        std::vector<std::string> words;
        int fail;
    } rows[] = {
        {"a \"b  c\" d", {"a", "b  c", "d"}, 0},
        {"'a\"b'", {"ab"}, 0},
        {"a#b c", {"a"}, 0},
        {"\"a#b\"", {"a#b"}, 0},
        {"$x", {"1 2"}, 0},
        {"${x}y $(x)y", {"1 2y", "1 2y"}, 0},
        {"$xy", {}, 0},
        {"${x", {}, 148},
        {"a b$", {"a"}, 0},
        {"a b${", {"a"}, 0},
        {full, {full}, 0},
        {full + "b", {}, 134},
        {full + "\\\\a", {}, 112},
        {"\\101\\x41\\z1 \\0x41 \\q \\x \\8", {"AA1", "A", "q", "x", "8"}, 0},
        {"a\\", {"a\\"}, 0},
        {"\\$x \\\"q\\'", {"$x", "\"q'"}, 0},
        {"  lead   trail  ", {"lead", "trail"}, 0},
    };
    for (const row &r : rows) {
        split_result got = split(r.line);
        EXPECT_EQ(got.fail, r.fail) << r.line.substr(0, 40);
        // A refused line has no words to compare.
        if (!r.fail) {
            EXPECT_EQ(got.words, r.words) << r.line.substr(0, 40);
        }
    }
    // A variable's value is cut at the word limit.
    ldr::var_set("big", std::string(2000, 'v').c_str(), 1);
    EXPECT_EQ(split("$big").words, std::vector<std::string>{std::string(1023, 'v')});
}

// Twenty words are the limit. The number tells where the 21st was noticed: 171 if the line ends
// with it, 122 if a space follows it, which is also what happens when a 22nd word comes after.
TEST_F(Interp, TwentyWordLimit)
{
    EXPECT_EQ(split(words_text(20, " ")).words.size(), 20u);
    EXPECT_EQ(split(words_text(21, " ")).fail, 171);
    EXPECT_EQ(split(words_text(21, " ") + " ").fail, 122);
    EXPECT_EQ(split(words_text(22, " ")).fail, 122);
}

TEST_F(Interp, EscapesExpand)
{
    // Octal 101 and hex 41 are both 65, "A". A hex escape takes at most two digits, so \x4142
    // gives "A42", and \x without digits gives "x". Escaped quotes and dollars keep their
    // backslash here, whereas the tokenizer removes it.
    struct {
        const char *in, *out;
    } rows[] = {
        {"\\101", "A"},    {"\\x41", "A"},     {"\\X4a", "J"},
        {"\\0x41", "A"},   {"\\q", "q"},       {"\\x", "x"},
        {"\\8", "8"},      {"a\\", "a\\"},     {"\\'\\\"\\$", "\\'\\\"\\$"},
        {"\\s\\t", " \t"}, {"\\x4142", "A42"},
    };
    for (const auto &r : rows) {
        // The result is a heap block that the caller has to free.
        char *got = ldr::escapes_expand(r.in);
        EXPECT_STREQ(got, r.out) << r.in;
        ldr::mem_free(got);
    }
}

// Runs lines as the prompt does and returns what they printed.
std::string run_lines(const std::vector<std::string> &lines)
{
    // Only the transcript is cleared. Variables and the stack of open ifs carry over from one call
    // to the next, which the tests below use.
    bsim::clear_transcripts();
    for (const auto &l : lines) {
        int argc;
        char **argv;
        // A refused line is reported and the next one still runs; there is no argument array to
        // release in that case.
        if (ldr::line_split(&argc, &argv, l.c_str())) {
            ldr::printf("parse error\n");
            continue;
        }
        // Empty lines are not dispatched. A nonzero result prints the command name and the shared
        // error text, so commands that print their own message and return 0 add no second line.
        if (argc > 0 && ldr::command_dispatch(argc, argv))
            ldr::printf("%s: %s\n", argv[0], ldr::cmd_error_text);
        ldr::mem_free(argv);
    }
    return screen();
}

TEST_F(Interp, ConditionalsPickOneBranch)
{
    // No device here: every path is missing.
    EXPECT_EQ(
        run_lines({"ifexists /nofile", "echo a", "elseifexists /", "echo b", "else", "echo c", "endif"}),
        "c\n");
    // The unknown name is reported even inside a branch that is skipped, while the known echo
    // there stays silent.
    EXPECT_EQ(run_lines({"ifexists /none", "foo", "echo hidden", "endif", "echo shown"}),
              "foo: unknown command\nshown\n");
    ldr::var_set("v", "1", 1);
    EXPECT_EQ(run_lines({"ifset v", "echo set", "endif", "ifset nov", "echo nov", "endif"}), "set\n");
    // Once a branch has been taken, the later elseifexists and else are passed over without being
    // run.
    EXPECT_EQ(run_lines({"ifset v", "echo a", "elseifexists /x", "echo b", "else", "echo c", "endif"}),
              "a\n");
    // With no if open, each of the three words is refused on its own and leaves the stack empty
    // for the depth test.
    EXPECT_EQ(run_lines({"else", "endif", "elseifexists /"}),
              "else: else without if\nendif: endif without if\nelseifexists: elseifexists without if\n");
    // 31 nested ifs fit. The 32nd is refused and must leave the depth at 31. The count works only
    // because every earlier group was closed with endif.
    std::vector<std::string> deep(31, "ifset v");
    deep.push_back("ifset v");
    EXPECT_EQ(run_lines(deep), "ifset: if stack too deep\n");
    EXPECT_EQ(ldr::cond.depth, 31);
}

TEST_F(Interp, CommandMessages)
{
    EXPECT_EQ(run_lines({"set a=1 b", "unset loaddev_x", "show nosuch", "read -t x", "nosuch"}),
              "set: wrong number of arguments\nunset: no such file or directory\n"
              "show: variable 'nosuch' not found\nread: bad timeout 'x'\nnosuch: unknown command\n");
    // Both hooks refuse, so setting and unsetting fail alike and the stored value stays.
    ldr::var_store("loaddev", 0, "disk0:", ldr::var_refuse, ldr::var_refuse);
    EXPECT_EQ(run_lines({"unset loaddev", "set loaddev=x"}),
              "unset: operation not permitted\nset: operation not permitted\n");
    // The newline after "a b" comes from the bare echo, since -n suppressed the first one.
    EXPECT_EQ(run_lines({"echo -n a b", "echo", "echo -q x"}), "a b\nillegal option -- q\n");
    // A timeout of 0 with no key waiting gives up at once, so x is never stored.
    EXPECT_EQ(run_lines({"read -t 0 x", "show x"}), "show: variable 'x' not found\n");
}

TEST_F(Interp, LocalVariables)
{
    // Assignments without set make local variables. LINES and a.b can also be read through
    // var_get, but x stays local.
    run_lines({"x=1", "LINES=40", "a.b=1", "menu_1=a", "menu_2=b", "y=2"});
    EXPECT_EQ(ldr::var_get("x"), nullptr);
    EXPECT_STREQ(ldr::var_get("LINES"), "40");
    EXPECT_STREQ(ldr::var_get("a.b"), "1");
    ASSERT_NE(ldr::lvar_get("x"), nullptr);
    // The listing follows the order of assignment, not the alphabet.
    EXPECT_EQ(run_lines({"local"}),
              "x=\"1\"\nLINES=\"40\"\na.b=\"1\"\nmenu_1=\"a\"\nmenu_2=\"b\"\ny=\"2\"\n");
    // An empty value removes a variable, and a trailing star removes all names with that prefix,
    // here menu_1 and menu_2.
    run_lines({"x=", "menu_*="});
    EXPECT_EQ(run_lines({"local"}), "LINES=\"40\"\na.b=\"1\"\ny=\"2\"\n");
    // lunsetif drops the local name only if the environment variable counts as true: "0x10" does,
    // while "no" and an unset one do not.
    ldr::var_set("f", "0x10", 1);
    ldr::var_set("n", "no", 1);
    run_lines({"lunsetif y n", "lunsetif y unset_var"});
    EXPECT_NE(ldr::lvar_get("y"), nullptr);
    run_lines({"lunsetif y f"});
    EXPECT_EQ(ldr::lvar_get("y"), nullptr);
    EXPECT_EQ(run_lines({"lunsetif y"}), "lunsetif: syntax error use lunsetif lname envname\n");
}

TEST_F(Interp, MenuItemsStoreWords)
{
    ldr::var_set("x", "old", 1);
    // Only the first character of the key 12 is used, so the title goes to menu_1. Commands are
    // stored as item_1_0, item_1_1 and so on, counted from 0 in the order they are added.
    run_lines({"menuitem 12 Boot", "menuadd boot -s", "menuadd echo $x"});
    // $x was replaced when the menuadd line was read, so this later change must not reach the
    // stored command.
    ldr::var_set("x", "new", 1);
    ASSERT_NE(ldr::lvar_get("menu_1"), nullptr);
    EXPECT_STREQ(ldr::lvar_get("menu_1")->values[0], "Boot");
    ldr::lvar *l = ldr::lvar_get("item_1_0");
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 2);
    EXPECT_STREQ(l->values[0], "boot");
    EXPECT_STREQ(l->values[1], "-s");
    EXPECT_STREQ(ldr::lvar_get("item_1_1")->values[1], "old");
    // menuclear also forgets the current item, which is why the following menuadd is refused.
    EXPECT_EQ(run_lines({"menuclear", "menuadd x", "menuitem a"}),
              "menuadd: Missing menuitem for menuadd\nmenuitem: Bad menuitem syntax\n");
}

// The menu's logo, as drawn: line 0 blank, then the six artwork lines.
const char *const logo[7] = {
    "                                 ",     "    /\\        /\\        /\\        ",
    "   /  \\      /  \\      /  \\       ", "  /    \\    /    \\    /    \\      ",
    " /  ()  \\  /  ()  \\  /  ()  \\     ", "/________\\/________\\/________\\    ",
    "==================================",
};

// "%-37.37s" of a title.
std::string column(const std::string &title) { return (title + std::string(37, ' ')).substr(0, 37); }

// Nine titles, each with one command line, drawn with the logo on the right, on the left
// and not at all; the menu is left with Escape.
TEST_F(Interp, MenuDrawsTenRowsBesideTheLogo)
{
    // Kept as a list because it is replayed on a new machine for each logo mode.
    std::vector<std::string> setup{"menuclear"};
    const std::string long_title = "A title longer than the column is cut at 37 characters";
    for (int i = 1; i <= 9; ++i) {
        std::string title = i == 9 ? long_title : "Title number " + std::to_string(i);
        // The quotes keep a title with spaces together as one word.
        setup.push_back("menuitem " + std::to_string(i) + " \"" + title + "\"");
        setup.push_back("menuadd echo " + std::to_string(i));
    }
    for (const char *mode : {"right", "left", "none"}) {
        SCOPED_TRACE(mode);
        // Starts over so that a logo setting from the previous mode cannot linger.
        fresh_machine();
        run_lines(setup);
        if (std::string(mode) == "left")
            run_lines({"logo_on_left=YES"});
        if (std::string(mode) == "none")
            run_lines({"logo_disable=on"});
        // Queued before the menu starts, because the menu reads its keys while run_lines is still
        // running.
        ASSERT_TRUE(bsim::queue_keys("\\x1b\\c\n"));
        std::string drawn = run_lines({"menu"});
        // A logo adds one line above the rows. Its bar must line up with theirs: on the right
        // after 4 + 37 + 1 = 42 characters, on the left after the 34 of the artwork plus 2.
        // Without a logo there is no such line.
        std::string want;
        if (std::string(mode) == "right")
            want = std::string(42, ' ') + "|" + std::string(36, ' ') + "\n";
        if (std::string(mode) == "left")
            want = std::string(36, ' ') + "|" + std::string(42, ' ') + "\n";
        for (int i = 0; i < 10; ++i) {
            // Nine items leave the tenth row blank at full width, a 4-character number field plus
            // the 37-character title.
            std::string item = i == 9   ? std::string(4 + 37, ' ')
                               : i == 8 ? " 9. " + column(long_title)
                                        : " " + std::to_string(i + 1) + ". " +
                                              column("Title number " + std::to_string(i + 1));
            // Rows 1 to 6 carry the artwork; row 0 and rows 7 to 9 take the blank line.
            const char *l = logo[i > 6 ? 0 : i];
            if (std::string(mode) == "right")
                want += item + " |  " + l + "\n";
            else if (std::string(mode) == "left")
                want += std::string(l) + "  | " + item + "\n";
            else
                want += item + "\n";
        }
        // The menu traces each key it reads, so the Escape byte appears in the output.
        want += "\ncommand_menu:getchar():\x1b\n";
        EXPECT_EQ(drawn, want);
        EXPECT_STREQ(ldr::var_get("autoboot_delay"), "NO");
    }
}

// Items 1 and 2, a 3-second countdown, and keys at virtual times.
struct menu_run {
    // Output from the first "\rBooting" on, with the table of items cut off.
    std::string screen;
    // What the menu command returned; nonzero if a line of the chosen item failed.
    int result;
};

// Starts a new machine each time, so runs within one test do not affect each other. An empty keys
// string means that nobody presses anything.
menu_run run_menu(const std::string &keys, const std::string &item1 = "echo one")
{
    fresh_machine();
    run_lines({"logo_disable=1", "autoboot_delay=3", "menuitem 1 One", "menuadd " + item1, "menuitem 2 Two",
               "menuadd echo two", "menuadd echo more"});
    if (!keys.empty()) {
        EXPECT_TRUE(bsim::queue_keys(keys));
    }
    // Drops what the setup lines printed.
    bsim::clear_transcripts();
    // The argument array holds pointers to writable text, so the name is a local array and not a
    // literal.
    char menu_word[] = "menu";
    char *argv[] = {menu_word, nullptr};
    menu_run r;
    // Dispatched directly and not through run_lines, to keep the result and to avoid an extra
    // error line in the output.
    r.result = ldr::command_dispatch(1, argv);
    // The console's carriage return before each newline goes; the menu's own stay.
    for (char c : bsim::transcript()) {
        // Removes one carriage return per newline. After Enter the transcript has "\r\r\n", and
        // the key's own "\r" survives.
        if (c == '\n' && !r.screen.empty() && r.screen.back() == '\r')
            r.screen.pop_back();
        r.screen += c;
    }
    // If no countdown was printed, find gives npos and the whole text is erased.
    r.screen.erase(0, r.screen.find("\rBooting"));
    return r;
}

TEST_F(Interp, MenuCountdownAndKeys)
{
    // No key: one line a virtual second, then item 1.
    menu_run r = run_menu("");
    EXPECT_EQ(r.screen,
              "\rBooting in 3 seconds... \rBooting in 2 seconds... \rBooting in 1 second... "
              "\rBooting in 0 seconds... \r command_menu:menu_execute with character:1\n"
              "menu_execute:namebuf:item_1_0\nmenu_execute:namebuf with item prefix:item_1\n\none\n");
    EXPECT_EQ(r.result, 0);
    EXPECT_STREQ(ldr::var_get("autoboot_delay"), "3");

    // Key 2 runs item 2 at once; a key without an item is traced and ignored.
    r = run_menu("@wait 1\nx2\\c\n");
    EXPECT_NE(r.screen.find("\ncommand_menu:getchar():x\ncommand_menu:call menu_exec with character:x\n"
                            "menu_execute:namebuf:item_x_0\n\ncommand_menu:getchar():2\n"
                            "command_menu:call menu_exec with character:2\nmenu_execute:namebuf:item_2_0\n"
                            "menu_execute:namebuf with item prefix:item_2\n\ntwo\nmore\n"),
              std::string::npos)
        << r.screen;
    // The key ended the countdown, so the default item must not run as well.
    EXPECT_EQ(r.screen.find("menu_execute:namebuf:item_1_0"), std::string::npos);
    EXPECT_STREQ(ldr::var_get("autoboot_delay"), "NO");

    // Escape: back to the prompt.
    r = run_menu("@wait 1\n\\x1b\\c\n");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.screen.find("menu_execute"), std::string::npos);
    EXPECT_STREQ(ldr::var_get("autoboot_delay"), "NO");

    // Space halts the countdown; nothing boots, even long after (Escape ends the test).
    r = run_menu("@wait 1\n \\c\n@wait 20\n\\x1b\\c\n");
    EXPECT_NE(
        r.screen.find(
            "\ncommand_menu:getchar(): \n\rCountdown halted by space   \ncommand_menu:getchar():\x1b\n"),
        std::string::npos)
        << r.screen;
    EXPECT_EQ(r.screen.find("menu_execute"), std::string::npos);
    EXPECT_EQ(r.screen.find("Booting in 0"), std::string::npos);

    // Enter runs item 1 at once; its failing line stops it and sets autoboot_delay to NO.
    r = run_menu("@wait 1\n\\r\\c\n", "nosuch arg");
    EXPECT_NE(r.screen.find("\ncommand_menu:getchar():\r\n\r command_menu:menu_execute with character:1\n"),
              std::string::npos)
        << r.screen;
    EXPECT_NE(r.screen.find("\n\nnosuch: unknown command\n"), std::string::npos) << r.screen;
    EXPECT_NE(r.result, 0);
    EXPECT_STREQ(ldr::var_get("autoboot_delay"), "NO");
}

TEST_F(Interp, PromptShowsVariables)
{
    ldr::var_set("currdev", "cd0:", 1);
    // A braced name is replaced when the prompt is drawn: an unset one vanishes, and one without
    // its closing brace still works. A bare $x stays as typed, and a space is added at the end.
    struct {
        const char *prompt, *shown;
    } rows[] = {{"${currdev}>", "cd0:> "}, {"a${nosuch}b", "ab "}, {"x${currdev", "xcd0: "}, {"$x", "$x "}};
    for (const auto &r : rows) {
        ldr::var_set("prompt", r.prompt, 1);
        bsim::clear_transcripts();
        ldr::prompt_show();
        EXPECT_EQ(screen(), r.shown) << r.prompt;
    }
    // Without the backslash the reference is expanded when the line is read.
    run_lines({"set prompt=\\${currdev}>", "set p2=${currdev}>"});
    EXPECT_STREQ(ldr::var_get("prompt"), "${currdev}>");
    EXPECT_STREQ(ldr::var_get("p2"), "cd0:>");
}

TEST_F(Interp, ReadPromptsAndStoresTheLine)
{
    ASSERT_TRUE(bsim::queue_keys("typed words\n"));
    // The first "typed words" is the echo of the keys behind the prompt, the second is the stored
    // value printed by show.
    EXPECT_EQ(run_lines({"read -p \"name? \" x", "show x"}), "name? typed words\ntyped words\n");
    // -t 2 with the key 3 seconds away: nothing read, the key stays for the next read.
    ASSERT_TRUE(bsim::queue_keys("@wait 3\nlate\n"));
    EXPECT_EQ(run_lines({"read -t 2 y", "show y"}), "show: variable 'y' not found\n");
}

TEST_F(Interp, ShowListsInByteOrderAndQuestionMarkTheTable)
{
    run_lines({"LINES=100", "autoboot_delay=5", "set Zeta=1", "set alpha=2"});
    std::vector<std::string> names;
    // Keeps the part before the equals sign, since only the names are compared.
    for (const auto &l : ldrtest::split_lines(run_lines({"show"})))
        names.push_back(l.substr(0, l.find('=')));
    ASSERT_FALSE(names.empty());
    // Byte order puts capitals before small letters, so Zeta comes ahead of alpha.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << run_lines({"show"});
    // Gives a name's position, or names.size() if it is absent, so the left side of each
    // comparison must be present for it to pass.
    auto at = [&](const char *n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("LINES"), at("Zeta"));
    EXPECT_LT(at("Zeta"), at("alpha"));
    EXPECT_LT(at("alpha"), at("autoboot_delay"));
    auto rows = ldrtest::split_lines(run_lines({"?"}));
    // One heading and 34 commands, so row 34 is the last command.
    ASSERT_EQ(rows.size(), 35u);
    EXPECT_EQ(rows[0], "Available commands:");
    EXPECT_EQ(rows[1], "  reboot           reboot the system");
    EXPECT_EQ(rows[34], "  smap             show BIOS SMAP");
}

TEST(CommandTable, RowsInOrder)
{
    // Checked first because the loop below indexes the table up to 33. The order matters to users,
    // since ? lists the commands in table order.
    ASSERT_EQ(ldr::command_count, 34);
    const char *names[] = {"reboot",   "heap",       "boot",   "autoboot",     "help",       "?",
                           "show",     "set",        "unset",  "echo",         "read",       "more",
                           "lsdev",    "ifexists",   "ifset",  "elseifexists", "else",       "endif",
                           "ls",       "load",       "unload", "lsmod",        "bcachestat", "pnpscan",
                           "include",  "optinclude", "local",  "lunset",       "lunsetif",   "menuclear",
                           "menuitem", "menuadd",    "menu",   "smap"};
    for (int i = 0; i < 34; ++i)
        EXPECT_STREQ(ldr::command_table[i].name, names[i]);
    // Rows 13 to 17 are ifexists to endif, the words that open, switch or close a branch. A row
    // inserted before them shifts this range.
    for (int i = 13; i < 18; ++i)
        EXPECT_EQ(ldr::command_table[i].cond, 1);
    EXPECT_EQ(ldr::command_find("nope"), nullptr);
}

}  // namespace
