// The parser: every message it produces, completion and the parsed list.
#include "script_fixture.h"

namespace fw::tav::script {
namespace {

// What one parse leaves behind: its status, its captured standard output and the question list as
// text.
struct Parsed {
  int status = 0;
  std::string out;
  std::string list;  // "text|token|value|bios|mfg|entries;" per question
};

// Flattens the global question list into one string, so a row can state its whole expected result.
// Token, value and defaults print in hexadecimal but list entries in decimal: an entry written
// [0102] shows as 258. A fixed token has no prompt and starts with the bar, as in "|20|5|0|0|;".
std::string Summary() {
  std::string s;
  char buf[64];
  for (const auto& q : gSetupQuestion()) {
    const TokenVal& v = q.spScriptVal;
    std::snprintf(buf, sizeof buf, "|%x|%x|%x|%x|", v.wToken, v.bValue, v.bBiosDefault, v.bMfgDefault);
    s += v.cSetupPrompt + buf;
    for (uint16_t e : v.bOrder) s += std::to_string(e) + ",";
    s += ";";
  }
  return s;
}

// Runs the parser alone, without importing any setting, so these tests need no firmware loaded and
// pass an empty database.
class ParserTest : public ScriptTest {
 protected:
  Parsed Parse(const std::string& text) {
    std::string path = scratch_.sub("p") + "/s.txt";
    std::ofstream(path, std::ios::binary) << text;
    // The list is global and would otherwise still hold the questions of the row before.
    _FreeSetupQuestionList();
    ScriptRun run{std::fopen(path.c_str(), "r"), false, {}, 0};
    testing::internal::CaptureStdout();
    Parsed p;
    p.status = ImportAdvScriptFile(run);
    p.out = testing::internal::GetCapturedStdout();
    p.list = Summary();
    return p;
  }
};

const std::string kHead = "// Script File\nHIICrc32\t= 12345678\n";
const std::string kQ = "\nSetup Question\t= Mode\nToken\t=10\t// Do NOT change this line\nOffset\t=02\nWidth\t=01\n";
// Ends the output of every failing row, after the message that names the line.
const std::string kErr = "\n- ERROR: Script file error.";
// Expected text for a line that is itself wrong, numbered from 1 at the top of the file including
// the head.
std::string SyntaxAt(int line, int msg) {
  return "\nSyntax Error in line " + std::to_string(line) + "\n" + lpsParserErrorStrings[msg];
}
std::string WarnAt(int line, int msg) {
  return "\nWarning in line " + std::to_string(line) + "\n" + lpsParserErrorStrings[msg];
}

TEST_F(ParserTest, EachMessageAndEachParsedForm) {
  // kQ takes lines 3 to 7 after the head's two.
  struct {
    const char* name;
    std::string body;
    std::string out;  // without the closing error line
    // Decides the status, 13 or 0, and whether the closing error line is expected. It is separate
    // from the output because a warning can be printed by a parse that succeeds.
    bool fails;
    std::string list;
  } rows[] = {
      {"value", kQ + "Value\t=1f\n", "", false, "Mode|10|1f|0|0|;"},
      {"options with defaults", kQ + "BIOS Default\t=[01]On\nMFG Default\t=2\nOptions\t=[00]Off\n         *[01]On\n",
       "", false, "Mode|10|1|1|2|;"},
      {"asterisk on the Options line", kQ + "Options\t=*[03]A\t// Move\n         [04]B\n         *[03]A\n", "", false,
       "Mode|10|3|0|0|;"},
      {"list entries keep 16 bits", kQ + "ListOrder\t=[0102] x\n\t\t[0003] y\n" + kQ + "Value\t=0\n", "", false,
       "Mode|10|2|0|0|258,3,;Mode|10|0|0|0|;"},
      {"list at the end of the file", kQ + "ListOrder\t=[01]A\n         [02]B\n", "", false, "Mode|10|2|0|0|1,2,;"},
      {"fixed token", "\nFixed Token\t=0020\nValue\t=5\n", "", false, "|20|5|0|0|;"},
      {"blank, comment and short lines", kQ + "\n   \n// c\nx\nValue\t=1\n", "", false, "Mode|10|1|0|0|;"},
      {"CR LF keeps the CR", "\r\nSetup Question\t= Mode\r\nToken\t=10\r\nOffset\t=2\r\nWidth\t=1\r\nValue\t=1\r\n", "",
       false, "Mode\r|10|1|0|0|;"},
      {"last question without value", kQ, WarnAt(7, MISSINGVALUE), false, ""},
      {"0 missing token", "\nSetup Question\t= A\nOffset\t=0\nWidth\t=1\nValue\t=1\nSetup Question\t= B\n",
       WarnAt(8, MISSINGTOKEN), true, ""},
      {"1 bad offset", "\nSetup Question\t= A\nToken\t=1\nOffset\t=12345\n", SyntaxAt(6, MISSINGOFFSET), true, ""},
      {"2 width twice", kQ + "Width\t=1\n", SyntaxAt(8, MISSINGDATAWIDTH), true, ""},
      {"5 no value before the next question", kQ + kQ, WarnAt(9, MISSINGVALUE), true, ""},
      {"7 no current option", kQ + "Options\t=[00]Off\n         [01]On\n" + kQ, WarnAt(11, MISSINGCURRENT), true, ""},
      {"8 no equal sign", kQ + "Width 01\n", SyntaxAt(8, MISSINGEQUALSIGN), true, ""},
      {"9 token twice", kQ + "Token\t=11\n", SyntaxAt(8, UNEXPECTEDTOKEN), true, ""},
      {"9 token outside a question", "\nToken\t=11\n", SyntaxAt(4, UNEXPECTEDTOKEN), true, ""},
      {"10 five digits", "\nSetup Question\t= B\nToken\t=12345\n", SyntaxAt(5, INVALIDTOKEN), true, ""},
      {"10 a letter G", "\nSetup Question\t= B\nToken\t=12G4\n", SyntaxAt(5, INVALIDTOKEN), true, ""},
      {"10 a colon", "\nSetup Question\t= B\nToken\t=12:\n", SyntaxAt(5, INVALIDTOKEN), true, ""},
      {"11 BIOS Default twice", kQ + "BIOS Default\t=1\nBIOS Default\t=1\n", SyntaxAt(9, UNEXPECTEDOPTIMAL), true, ""},
      {"11 bracket not closed", kQ + "BIOS Default\t=[01 On\n", SyntaxAt(8, UNEXPECTEDOPTIMAL), true, ""},
      {"12 MFG Default outside a question", "\nMFG Default\t=1\n", SyntaxAt(4, UNEXPECTEDFAILSAFE), true, ""},
      {"13 Options after Value", kQ + "Value\t=1\nOptions\t=*[01]\n", SyntaxAt(9, UNEXPECTEDOPTIONS), true,
       "Mode|10|1|0|0|;"},
      {"13 ListOrder after Options", kQ + "Options\t=*[01]\nListOrder\t=[01]\n", SyntaxAt(9, UNEXPECTEDOPTIONS), true,
       "Mode|10|1|0|0|;"},
      {"14 bad current option", kQ + "Options\t=*[0G]A\n", SyntaxAt(8, INVALIDCUROVALUE), true, ""},
      {"15 Value twice", kQ + "Value\t=1\nValue\t=2\n", SyntaxAt(9, UNEXPECTEDVALUE), true, "Mode|10|1|0|0|;"},
      {"16 bad value", kQ + "Value\t=1 2\n", SyntaxAt(8, INVALIDCURVALUE), true, ""},
      {"17 a stray line", kQ + "Valu = 1\n", SyntaxAt(8, INVALIDLINE), true, ""},
      {"17 a line of 300 characters is two", "\nSetup Question\t= " + std::string(300, 'a') + "\n",
       SyntaxAt(5, INVALIDLINE), true, ""},
      {"18 another option marked", kQ + "Options\t=*[00]Off\n         *[01]On\n", SyntaxAt(9, DIFFERENTCURVALUES), true,
       "Mode|10|0|0|0|;"},
      {"19 asterisk without bracket", kQ + "Options\t=*00\n", SyntaxAt(8, MISSINGBRACKET), true, ""},
      {"19 list without bracket", kQ + "ListOrder\t=01\n", SyntaxAt(8, MISSINGBRACKET), true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Parsed p = Parse(kHead + r.body);
    EXPECT_EQ(p.status, r.fails ? 13 : 0);
    EXPECT_EQ(p.out, r.out + (r.fails ? kErr : ""));
    // For a failing row the status and the output are what is compared.
    if (!r.fails) {
      EXPECT_EQ(p.list, r.list);
    }
  }
}

TEST_F(ParserTest, TheFirstLineMustNameAScript) {
  // A first line without the comment signs and an empty file are both refused with the closing
  // error alone, with no line number, and no question is taken.
  for (const std::string& text : {"Script\n" + kQ + "Value\t=1\n", std::string()}) {
    Parsed p = Parse(text);
    EXPECT_EQ(p.status, 13);
    EXPECT_EQ(p.out, kErr);
    EXPECT_EQ(p.list, "");
  }
  // A null file handle has its own message without the closing error line, though the status is
  // the same 13.
  ScriptRun none{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(ImportAdvScriptFile(none), 13);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n- ERROR: Invalid Script file handle\n");
}

TEST_F(ParserTest, CompletionAndTheMissingPart) {
  // A fixed token needs only its value. A normal question needs prompt, token, offset and width,
  // and then one of three endings: a value, a list, or options of which one is marked.
  EXPECT_TRUE(ScriptQuestionComplete(uFixedToken | uValue));
  EXPECT_FALSE(ScriptQuestionComplete(uFixedToken | uToken));
  ParseStatus full = uSetupQuestion | uToken | uDataOffset | uDataWidth;
  EXPECT_TRUE(ScriptQuestionComplete(full | uOrder));
  EXPECT_TRUE(ScriptQuestionComplete(full | uOptions | uAsterisk));
  EXPECT_FALSE(ScriptQuestionComplete(full | uOptions));
  // A value and an asterisk do not make up for the missing width.
  EXPECT_FALSE(ScriptQuestionComplete((full & ~uDataWidth) | uValue | uAsterisk));
  // Several parts may be missing at once, and the first in the order token, offset, width is
  // reported. Once those are present, options without a mark give MISSINGCURRENT and no ending at
  // all gives MISSINGVALUE.
  EXPECT_EQ(GetMissingQuestionPart(uSetupQuestion), MISSINGTOKEN);
  EXPECT_EQ(GetMissingQuestionPart(uSetupQuestion | uToken), MISSINGOFFSET);
  EXPECT_EQ(GetMissingQuestionPart(uSetupQuestion | uToken | uDataOffset), MISSINGDATAWIDTH);
  EXPECT_EQ(GetMissingQuestionPart(full | uOptions), MISSINGCURRENT);
  EXPECT_EQ(GetMissingQuestionPart(full), MISSINGVALUE);
}

}  // namespace
}  // namespace fw::tav::script
