// QTVLNX-model's dump, get, set and restore against the firmware model.
#include <gtest/gtest.h>

#include "qt_harness.h"

namespace qt::test {
namespace {

// The whole dump of a fresh model machine, 52 characters. Tests compare it byte for byte, so the
// order of the settings and the CR LF ends count.
const char* const kModelText = "Boot Mode=UEFI\r\nQuiet Boot=Enabled\r\nSATA Mode=AHCI\r\n";

TEST(QtvlnxDump, FileEqualsTheFirmwareTextForAnyChunkSize) {
  // A chunk of 1 makes the dump join 52 single characters; 4096 is larger than the whole text.
  // Both must give the same file.
  for (int chunk : {1, 4096}) {
    QtMachine m({"dump_chunk=" + std::to_string(chunk)});
    Outcome r = m.run({"-D", "dump.txt"});
    EXPECT_EQ(r.out, "Settings are successfully dumped to file!\n");
    EXPECT_EQ(m.read("dump.txt"), kModelText) << chunk;
  }
}

TEST(QtvlnxDump, FirmwareErrorKeepsWhatWasWritten) {
  // Chunks count from 0, so with 4 characters each, chunks 0 to 2 deliver "Boot Mode=UE" (12
  // characters) before chunk 3 fails. The file keeps those 12, and the process still exits with 0:
  // the failure shows only in the printed text.
  QtMachine m({"dump_chunk=4", "dump_fail_chunk=3", "dump_fail_status=0x0E"});
  Outcome r = m.run({"-D", "dump.txt"});
  EXPECT_EQ(r.out, "0x0000000E : EFI_NOT_FOUND\n9b - Error: Undefined Error Code\n");
  EXPECT_EQ(m.read("dump.txt"), "Boot Mode=UE");
  EXPECT_EQ(r.status, 0);
}

TEST(QtvlnxDump, TextWithoutNulEndsAtTheBuffer) {
  QtMachine m({"dump_chunk=4096", "text_no_nul=1"});
  Outcome r = m.run({"-D", "dump.txt"});
  EXPECT_EQ(r.out, "Settings are successfully dumped to file!\n");
  std::string d = m.read("dump.txt");
  // With no NUL to stop at, the dump ends after 0x4000 - 6 = 16378 characters, the 16 KiB buffer
  // less six bytes. The real settings still come first.
  EXPECT_EQ(d.size(), 0x4000u - 6);
  EXPECT_EQ(d.substr(0, std::string(kModelText).size()), kModelText);
}

TEST(QtvlnxDump, UnwritableFileIs32) {
  QtMachine m;
  Outcome r = m.run({"-D", "no/such/dir/dump.txt"});
  EXPECT_EQ(r.out, "32 - Error: Problem opening file to write\n");
}

TEST(QtvlnxGetSet, AnswersAndTheirMessages) {
  // One forced firmware answer with the full output of a get and of a set under it.
  struct Row {
    int status;
    const char* get;
    const char* set;
  };
  // Status 7 has no message of its own: the get prints just the final status line, and the set
  // leaves its "... " open so that the status line follows on the same line.
  const Row rows[] = {
      {0, "The setting of \"Boot Mode\" is \"UEFI\"\n", "Set \"Boot Mode\" to \"Legacy\" ... Success!\n"},
      {1, "Fail - Question is not found.\n9b - Error: Undefined Error Code\n",
       "Set \"Boot Mode\" to \"Legacy\" ... Fail - Question is not found.\n9b - Error: Undefined Error Code\n"},
      {2, "Fail - Setting is not within options.\n9b - Error: Undefined Error Code\n",
       "Set \"Boot Mode\" to \"Legacy\" ... Fail - Setting is not within options.\n"
       "9b - Error: Undefined Error Code\n"},
      {7, "9b - Error: Undefined Error Code\n", "Set \"Boot Mode\" to \"Legacy\" ... "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    // The knob fixes the firmware's answer whatever the question is. The get runs before the set
    // on the same machine, so its row can expect the initial "UEFI".
    QtMachine m({"setup_status=" + std::to_string(row.status)});
    EXPECT_EQ(m.run({"-G", "Boot Mode"}).out, row.get);
    EXPECT_EQ(m.run({"-S", "Boot Mode", "Legacy"}).out, row.set);
  }
  // Without the knob the model judges the request itself. The get is a new process, so "Legacy"
  // shows that the set was stored in the machine's state; "Floppy" is not among the options and is
  // refused.
  QtMachine m;
  EXPECT_EQ(m.run({"-S", "Boot Mode", "Legacy"}).out, "Set \"Boot Mode\" to \"Legacy\" ... Success!\n");
  EXPECT_EQ(m.run({"-G", "Boot Mode"}).out, "The setting of \"Boot Mode\" is \"Legacy\"\n");
  EXPECT_EQ(m.run({"-S", "Boot Mode", "Floppy"}).out,
            "Set \"Boot Mode\" to \"Floppy\" ... Fail - Setting is not within options.\n"
            "9b - Error: Undefined Error Code\n");
}

TEST(QtvlnxGetSet, OverlongQuestionOrSettingSendsNoSmi) {
  // 111 is the longest question that is sent and 112 the first refused. A setting of 16263
  // characters is 0x4000 - 121, the whole buffer after the first 121 bytes, which leaves no byte
  // for a terminating NUL.
  std::string q112(112, 'q'), q111(111, 'q'), longSetting(16263, 's');
  QtMachine m;
  EXPECT_EQ(m.run({"-G", q112}).out, "Fail - Question is too long.\n9b - Error: Undefined Error Code\n");
  EXPECT_EQ(m.run({"-S", q112, "x"}).out,
            "Set \"" + q112 + "\" to \"x\" ... Fail - Question is too long.\n9b - Error: Undefined Error Code\n");
  EXPECT_EQ(m.run({"-S", "Boot Mode", longSetting}).out,
            "Set \"Boot Mode\" to \"" + longSetting +
                "\" ... Fail - Setting is too long.\n9b - Error: Undefined Error Code\n");
  // 0xCB is the get and 0xCC the set. This check has to stand before the 111-character get below,
  // which does send a request.
  EXPECT_FALSE(Has(m.state("journal.txt"), "fn=0xCB"));
  EXPECT_FALSE(Has(m.state("journal.txt"), "fn=0xCC"));
  // 111 characters still go to the firmware, which does not know them.
  EXPECT_EQ(m.run({"-G", q111}).out, "Fail - Question is not found.\n9b - Error: Undefined Error Code\n");
}

TEST(QtvlnxGetSet, GetAnswerWithoutNulEndsAtTheBuffer) {
  QtMachine m({"text_no_nul=1"});
  Outcome r = m.run({"-G", "Boot Mode"});
  // The answer text takes the buffer from offset 121 to its end: "UEFI" and then 16384 - 121 - 4 =
  // 16259 filler characters.
  std::string want = "The setting of \"Boot Mode\" is \"UEFI" + std::string(0x4000 - 121 - 4, '~') + "\"\n";
  EXPECT_EQ(r.out, want);
}

TEST(QtvlnxRestore, LinesAndLineEnds) {
  QtMachine m;
  // The comment line holds a "=" too, so it shows that the leading "*" alone is enough to skip a
  // line. Skipped lines print nothing.
  m.write("r.txt",
          "* a comment=Legacy\r\n"
          "Quiet Boot=Disabled\n"  // LF only: the whole setting
          "\r\n"
          "x\n"                    // too short: ignored
          "==SATA Mode==RAID\r\n"  // leading and repeated separators
          "Boot Mode=Legacy");     // no line end: the whole setting
  Outcome r = m.run({"-R", "r.txt"});
  EXPECT_EQ(r.out,
            "Please be patient, this operation might take one or two minutes.\n"
            "Set \"Quiet Boot\" to \"Disabled\" ... Success!\n"
            "Set \"SATA Mode\" to \"RAID\" ... Success!\n"
            "Set \"Boot Mode\" to \"Legacy\" ... Success!\n");
  std::string s = m.state("settings.txt");
  // The columns are name, options, index of the current option and index of the default. Here 1 is
  // Legacy with UEFI as the default; Quiet Boot's 0 and 1 mean Disabled now, Enabled by default.
  EXPECT_TRUE(Has(s, "Boot Mode\tUEFI|Legacy\t1\t0")) << s;
  EXPECT_TRUE(Has(s, "Quiet Boot\tDisabled|Enabled\t0\t1")) << s;
  EXPECT_TRUE(Has(s, "SATA Mode\tAHCI|RAID|IDE\t1\t0")) << s;
}

TEST(QtvlnxRestore, EditedDumpRoundTrip) {
  QtMachine m;
  m.run({"-D", "dump.txt"});
  std::string d = m.read("dump.txt");
  // The new value is two characters longer than the old one, and the other lines are restored to
  // the values they already have. The second dump must equal the edited file exactly.
  d.replace(d.find("UEFI"), 4, "Legacy");
  m.write("dump.txt", d);
  Outcome r = m.run({"-R", "dump.txt"});
  EXPECT_TRUE(Has(r.out, "Set \"Boot Mode\" to \"Legacy\" ... Success!")) << r.out;
  m.run({"-D", "again.txt"});
  EXPECT_EQ(m.read("again.txt"), d);
}

TEST(QtvlnxRestore, RefusedLinesClearTheRunButNotTheOthers) {
  QtMachine m;
  // "Boot Mode=" is 10 characters, so 246 more make 256, one above the longest line accepted. "Q="
  // and 253 characters make 255, which is still sent and then refused by the firmware as an
  // unknown question.
  std::string longLine = "Boot Mode=" + std::string(246, 'L');  // 256 characters
  m.write("r.txt", "Nothing=here\r\n" + longLine + "\r\nSATA Mode=IDE\r\n" + std::string("Q=") + std::string(253, 'v') +
                       "\r\n");  // 255 characters: sent
  Outcome r = m.run({"-R", "r.txt"});
  // A refused line does not stop the run: SATA Mode after it is still set. The error status is
  // printed once, after the last line.
  EXPECT_EQ(r.out,
            "Please be patient, this operation might take one or two minutes.\n"
            "Set \"Nothing\" to \"here\" ... Fail - Question is not found.\n"
            "Fail - Line is too long.\n"
            "Set \"SATA Mode\" to \"IDE\" ... Success!\n"
            "Set \"Q\" to \"" +
                std::string(253, 'v') +
                "\" ... Fail - Question is not found.\n"
                "9b - Error: Undefined Error Code\n");
  EXPECT_TRUE(Has(m.state("settings.txt"), "SATA Mode\tAHCI|RAID|IDE\t2\t0"));
  // The overlong line is dropped whole; no shortened part of it reaches the firmware.
  EXPECT_FALSE(Has(m.state("journal.txt"), "LLLL"));
}

TEST(QtvlnxRestore, MissingFileIs30) {
  QtMachine m;
  // The request for patience is printed before the file is opened, so it appears even when there
  // is nothing to restore.
  EXPECT_EQ(m.run({"-R", "absent.txt"}).out,
            "Please be patient, this operation might take one or two minutes.\n"
            "30 - Error: Problem opening file for reading\n");
}

TEST(QtvlnxDefaults, LoadDefaultsResetsTheSettings) {
  QtMachine m;
  // The setting must differ from its default first, or the load would have nothing visible to
  // reset. A successful load prints nothing, so the proof is the current index going back to 0.
  m.run({"-S", "Boot Mode", "Legacy"});
  Outcome r = m.run({"-L"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Has(m.state("settings.txt"), "Boot Mode\tUEFI|Legacy\t0\t0"));
}

}  // namespace
}  // namespace qt::test
