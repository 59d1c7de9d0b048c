// The system-password step of QTVLNX-model, typed on a pty (or a pipe).
#include <gtest/gtest.h>

#include <csignal>

#include "qt_harness.h"

namespace qt::test {
namespace {

// What a get prints once the password step lets it through. Where it is missing from an expected
// output, the command did not run.
const char* const kGet = "The setting of \"Boot Mode\" is \"UEFI\"\n";
const std::vector<std::string> kGetArgs = {"-G", "Boot Mode"};

// A step waits for its first text to appear and then types its second; the optional number is the
// pause between keys in milliseconds.
struct PtyRow {
  const char* name;
  std::vector<std::string> knobs;
  std::vector<PtyStep> steps;
  std::string out;
};

TEST(QtvlnxPassword, PromptOutcomesOnAPty) {
  // In the backspace row the first delete finds nothing to erase and prints nothing. Then "a" and
  // "x" print two stars, the backspace takes the "x" back with "\b \b", and "b" completes "ab". In
  // the firmware texts row the query text serves as the prompt and also replaces the retry message
  // at the end.
  const std::vector<PtyRow> rows = {
      {"no password set", {}, {}, kGet},
      {"right at once",
       {"pw_set=1", "pw_secret=abc"},
       {{"Password : ", "abc\r"}},
       std::string("Please input system password.\nPassword : ***\nPassword validated!\n") + kGet},
      {"wrong, then right",
       {"pw_set=1", "pw_secret=abc"},
       {{"Password : ", "abd\r"}, {"Password : ", "abc\n"}},
       std::string("Please input system password.\nPassword : ***\nPassword : ***\nPassword validated!\n") + kGet},
      {"retries used up",
       {"pw_set=1", "pw_secret=abc", "pw_retries=2"},
       {{"Password : ", "x\r"}, {"Password : ", "y\r"}},
       "Please input system password.\nPassword : *\nPassword : *\nSorry, retry time exceeded.\n"},
      {"firmware texts",
       {"pw_set=1", "pw_secret=abc", "pw_retries=1", "pw_query_text=Enter-PW:", "pw_check_text=Checked"},
       {{"Enter-PW:", "no\r"}},
       "Please input system password.\nEnter-PW:**\n - Checked \nEnter-PW:\n"},
      {"exhausted before the prompt",
       {"pw_set=1", "pw_secret=abc", "pw_retries=0"},
       {},
       "Sorry, retry time exceeded.\n"},
      {"typed past the maximum",
       {"pw_set=1", "pw_secret=abc", "pw_max=3"},
       {{"Password : ", "abcde\r"}},
       std::string("Please input system password.\nPassword : ***\nPassword validated!\n") + kGet},
      {"backspace",
       {"pw_set=1", "pw_secret=ab"},
       {{"Password : ",
         "\x7f"
         "ax\b"
         "b\r"}},
       std::string("Please input system password.\nPassword : **\b \b*\nPassword validated!\n") + kGet},
      {"keys 5 ms apart",
       {"pw_set=1", "pw_secret=secret"},
       {{"Password : ", "secret\r", 5}},
       std::string("Please input system password.\nPassword : ******\nPassword validated!\n") + kGet},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    QtMachine m(r.knobs);
    Outcome o = m.runPty(kGetArgs, r.steps);
    EXPECT_EQ(o.out, r.out);
    // Refused or validated, the process exits with 0, the terminal echoes again and the driver is
    // unloaded.
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.echoAfter);
    EXPECT_TRUE(Has(m.state("kernel.txt"), "loaded=0"));
  }
}

TEST(QtvlnxPassword, MaximumCountsTheTypedLength) {
  QtMachine m({"pw_set=1", "pw_secret=abc", "pw_max=3"});
  m.runPty(kGetArgs, {{"Password : ", "abcde\r"}});
  // The two surplus keys are dropped while typing, so the length sent is 3 and not 5.
  EXPECT_TRUE(Has(m.state("journal.txt"), "arg=check len=3"));
}

TEST(QtvlnxPassword, CtrlCRestoresTheTerminalAndUnloads) {
  QtMachine m({"pw_set=1", "pw_secret=abc"});
  // The two letters are echoed as stars before Ctrl-C arrives. The interrupted entry counts as
  // nothing read, so it ends with the same message as used-up retries, and neither the password
  // check nor the get (0xCB) is sent.
  Outcome o = m.runPty(kGetArgs, {{"Password : ", "ab\x03", 5}});
  EXPECT_EQ(o.out, "Please input system password.\nPassword : **Sorry, retry time exceeded.\n");
  EXPECT_TRUE(o.echoAfter);
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(Has(m.state("journal.txt"), "fn=0xCB"));
  EXPECT_TRUE(Has(m.state("kernel.txt"), "loaded=0"));
  EXPECT_FALSE(Has(m.state("journal.txt"), "arg=check"));
}

TEST(QtvlnxPassword, PipedStdinAndEndOfInput) {
  QtMachine m({"pw_set=1", "pw_secret=abc"});
  std::string right = "abc\n";
  Outcome o = m.run(kGetArgs, &right);
  EXPECT_EQ(o.out, std::string("Please input system password.\nPassword : ***\nPassword validated!\n") + kGet);
  // The stars show that both letters were taken, yet without Enter they are not a password.
  std::string cut = "ab";  // end of input before Enter
  o = m.run(kGetArgs, &cut);
  EXPECT_EQ(o.out, "Please input system password.\nPassword : **Sorry, retry time exceeded.\n");
  // The journal covers both runs on this machine. The one check is that of the first run; the cut
  // input sent none.
  EXPECT_EQ(Count(m.state("journal.txt"), "arg=check"), 1);
}

TEST(QtvlnxPassword, KeyboardUnlockedForTheEntryAndReleasedAtTheEnd) {
  QtMachine m({"pw_set=1", "pw_secret=abc"});
  // One wrong and one right entry, so the keyboard is unlocked and locked twice, each time around
  // a single entry.
  m.runPty(kGetArgs, {{"Password : ", "x\r"}, {"Password : ", "abc\r"}});
  std::string c = m.state("commands.txt");
  EXPECT_EQ(Count(c, "ioctl CMD_UNLOCK_KB"), 2);
  EXPECT_EQ(Count(c, "ioctl CMD_LOCK_KB"), 2);
  size_t unlock = c.find("ioctl CMD_UNLOCK_KB"), lock = c.find("ioctl CMD_LOCK_KB");
  EXPECT_LT(unlock, lock);
  // The driver's release re-enables the line that the last entry disabled.
  EXPECT_TRUE(Has(c, "release keyboard_enables=1")) << c;
}

TEST(QtvlnxPassword, NoPasswordBytesOutliveTheCheck) {
  QtMachine m({"pw_set=1", "pw_secret=abc"});
  // The load and the dump each pass the password step on their own, so the password is supplied
  // twice.
  std::string in = "abc\nabc\n";
  Outcome o = m.run({"-L", "-D", "d.txt"}, &in);
  EXPECT_EQ(Count(o.out, "Password validated!"), 2);
  std::string j = m.state("journal.txt");
  // 4f464244 is "OFBD" in ASCII, the signature that starts the request header.
  EXPECT_TRUE(Has(j, "fn=0xCD arg=buffer=4f464244")) << j;  // the password step's header stays
  EXPECT_TRUE(Has(j, "password_bytes=0")) << j;
  // The typed text must not turn up in the logs either.
  EXPECT_FALSE(Has(m.state("commands.txt") + j, "abc"));
}

TEST(QtvlnxPassword, HugeMaximumIsClampedToTheBuffer) {
  // The firmware allows 20000, but after the 26 bytes before the password the 16384-byte buffer
  // has room for 16358. Of the 16359 characters typed, the last is neither echoed nor sent.
  QtMachine m({"pw_set=1", "pw_secret=abc", "pw_max=20000"});
  std::string in = std::string(16359, 'a') + "\n";
  Outcome o = m.run(kGetArgs, &in);
  EXPECT_EQ(Count(o.out, "*"), 16358);
  EXPECT_TRUE(Has(m.state("journal.txt"), "arg=check len=16358"));
}

TEST(QtvlnxPassword, LongFirmwareTextIsCutAt135) {
  std::string text(255, 'T');
  QtMachine m({"pw_set=1", "pw_secret=abc", "pw_query_text=" + text});
  std::string in = "abc\n";
  Outcome o = m.run(kGetArgs, &in);
  // The prompt is the first 135 of the 255 characters, and the stars follow it directly.
  EXPECT_EQ(o.out, "Please input system password.\n" + text.substr(0, 135) + "***\nPassword validated!\n" + kGet);
}

}  // namespace
}  // namespace qt::test
