// The parser of an edited advanced script: line by line into the list of
// parsed questions, stopping at the first syntax error.
#include <cctype>
#include <cstring>

#include "script.h"
#include "script_detail.h"

namespace fw::tav::script {

// Turns the text of an edited script into entries of gSetupQuestion().
// ParseScriptFileAndUpdateData passes one working TokenVal and one status word through
// FindQuestionVal line by line; that checks each keyword against the parts already seen and leaves
// lines without a keyword to Continuation. Once a value or current option is read, a copy of the
// working question is appended, so token, offset, width and defaults must come before it to be in
// the copy. A list is appended later, when the next Setup Question or the end of the file closes
// it.
const char* const lpsScriptValidStrings[11] = {"Setup Question", "Fixed Token", "Token", "BIOS Default",
                                               "MFG Default",    "Options",     "Value", "ListOrder",
                                               "HIICrc32",       "Offset",      "Width"};

// Indexed by _ErrorMessageNumber, so both must keep the same order; the last string belongs to
// LASTERROR.
const char* const lpsParserErrorStrings[LASTERROR + 1] = {
    "Missing \"Token\"\n",
    "Missing \"Offset\"\n",
    "Missing \"DataWidth\"\n",
    "Missing \"BIOS Default\"\n",
    "Missing \"MFG Default\"\n",
    "Missing \"Value\"\n",
    "Missing \"Options\"\n",
    "Missing Current Setting \"*\"\n",
    "Missing \"=\"\n",
    "Unexpected \"Token\"\n",
    "Invalid Token Value\n",
    "Unexpected \"BIOS Default\"\n",
    "Unexpected \"MFG Default\"\n",
    "Unexpected \"Options\"\n",
    "Invalid Current Option Value\n",
    "Unexpected \"Value\"\n",
    "Invalid Current Value\n",
    "A Typograpical error has occured in the Setup question.\n",
    "More than one option has been chosen.\n",
    "Missing \"[\" after \"*\"\n",
    "No Options\n",
};

namespace {

// Each value is the index of its text in lpsScriptValidStrings, and kNoKeyword equals the number
// of texts, which bounds the search in FindQuestionVal. A new keyword needs the same place in
// both.
enum Keyword {
  kSetupQuestion,
  kFixedToken,
  kToken,
  kBiosDefault,
  kMfgDefault,
  kOptions,
  kValue,
  kListOrder,
  kHiiCrc32,
  kOffset,
  kWidth,
  kNoKeyword
};

// A longer line comes back from fgets in pieces, each counted and parsed as a line of its own.
constexpr size_t kLineRead = 250;  // at most 249 characters a line

bool Graphic(char c) { return std::isgraph(static_cast<unsigned char>(c)) != 0; }
bool RestBlank(const char* p) {
  for (size_t i = 0; p[i] != '\0' && i < 255; ++i)
    if (Graphic(p[i])) return false;
  return true;
}

// Up to max hexadecimal digits at *p; false when a character that stops the
// digits is no hexadecimal digit, or when there is none.
bool ReadHex(const char** p, int max, uint32_t* out) {
  uint32_t v = 0;
  int n = 0;
  const char* s = *p;
  // Characters from 'G' up, such as ']' or 'x', end the digits; lower ones that are no digit, such
  // as ',', fail in the body. So "1F]" gives 0x1F and leaves *p at the bracket, while "1,2" fails.
  // The callers ask for at most 8 digits, which fit 32 bits.
  while (n<max&& static_cast<unsigned char>(*s)> ' ' && std::toupper(static_cast<unsigned char>(*s)) < 'G') {
    if (!std::isxdigit(static_cast<unsigned char>(*s))) return false;
    v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(*s))
                                           ? *s - '0'
                                           : std::toupper(static_cast<unsigned char>(*s)) - 'A' + 10);
    ++s;
    ++n;
  }
  if (n == 0) return false;
  *p = s;
  *out = v;
  return true;
}

// Digits, then nothing graphic to the end of the line.
bool ReadField(const char* p, int max, uint32_t* out) { return ReadHex(&p, max, out) && RestBlank(p); }

// After "*[": up to 4 digits and the closing bracket.
bool ReadSetting(const char* p, uint32_t* out) { return ReadHex(&p, 4, out) && *p == ']'; }

// An optional bracket, up to 8 digits; with the bracket the closing one
// follows, without it the rest is blank.
bool ReadDefault(const char* p, uint32_t* out) {
  bool bracket = *p == '[';
  if (bracket) ++p;
  if (!ReadHex(&p, 8, out)) return false;
  return bracket ? *p == ']' : RestBlank(p);
}

// After '[': up to 8 digits; the entry keeps 16 bits.
bool AddEntry(const char* p, TokenVal* v) {
  uint32_t e = 0;
  if (!ReadHex(&p, 8, &e)) return false;
  v->bOrder.push_back(static_cast<uint16_t>(e));
  // For a list bValue is the number of entries, and the boot order and legacy imports read it as
  // such. What follows the digits, bracket and name, is not looked at.
  ++v->bValue;
  return true;
}

void Append(const TokenVal& v, ParseStatus s) { gSetupQuestion().push_back({v, s}); }

// Sets uFail, prints the syntax-error line; always false.
bool Fail(const TokenVal* v, ParseStatus* s, int message) {
  *s |= uFail;
  // The number comes from v, so dLineNumber must be set before a line is parsed.
  LogSyntaxError(v->dLineNumber, message);
  return false;
}

void LogLine(const char* head, uint32_t line, int message) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s%u\n%s", head, line, lpsParserErrorStrings[message]);
  SayWide(std::wstring(buf, buf + std::strlen(buf)));
}

// Returns true just when the line supplies the current option, which makes the caller append the
// question. A list entry returns false because more may follow, and option lines without '*' are
// passed over.
bool Continuation(const char* p, TokenVal* v, ParseStatus* s) {
  uint32_t setting = 0;
  if (*s & uOrder) {
    if (*p == '[' && !AddEntry(p + 1, v)) return Fail(v, s, INVALIDLINE);
    return false;
  }
  if ((*s & uOptions) && !(*s & uAsterisk) && *p == '*') {
    *s |= uAsterisk;
    if (p[1] != '[') return false;
    if (!ReadSetting(p + 2, &setting)) return Fail(v, s, INVALIDCUROVALUE);
    v->bValue = setting;
    return true;
  }
  // A finished question may show its choice again, but with the same number: after *[01] another
  // *[01] passes, while *[02] fails as a second choice.
  if (ScriptQuestionComplete(*s) && p[0] == '*' && p[1] == '[') {
    if (!ReadSetting(p + 2, &setting)) return Fail(v, s, INVALIDCUROVALUE);
    if (setting != v->bValue) return Fail(v, s, DIFFERENTCURVALUES);
  }
  return false;
}

}  // namespace

std::vector<SETUP_QUESTION_LIST>& gSetupQuestion() {
  static std::vector<SETUP_QUESTION_LIST> list;
  return list;
}

void _FreeSetupQuestionList() { gSetupQuestion().clear(); }

bool ScriptQuestionComplete(ParseStatus s) {
  // A fixed token has no prompt, offset or width to wait for; its value alone completes it.
  if (s & uFixedToken) return (s & uValue) != 0;
  constexpr ParseStatus need = uSetupQuestion | uToken | uDataOffset | uDataWidth;
  // Options are not enough until the '*' has been met. A Value line sets uAsterisk itself once its
  // number is read, and a list needs none.
  return (s & need) == need && (s & (uOptions | uValue | uOrder)) && (s & (uAsterisk | uOrder));
}

// Reports the first gap in the order of these tests: with token and offset seen but neither width
// nor value, the answer is MISSINGDATAWIDTH.
int GetMissingQuestionPart(ParseStatus s) {
  if (!(s & uToken)) return MISSINGTOKEN;
  if (!(s & uDataOffset)) return MISSINGOFFSET;
  if (!(s & uDataWidth)) return MISSINGDATAWIDTH;
  if ((s & uOptions) && !(s & uAsterisk) && !(s & uValue)) return MISSINGCURRENT;
  if (!(s & (uOptions | uValue))) return MISSINGVALUE;
  return MISSINGTOKEN;
}

void LogSyntaxError(uint32_t line, int message) { LogLine("\nSyntax Error in line ", line, message); }
void LogSyntaxWarning(uint32_t line, int message) { LogLine("\nWarning in line ", line, message); }

bool FindQuestionVal(const char* raw, TokenVal* v, ParseStatus* s) {
  std::string line(raw);
  // Cut before anything else, so a comment line becomes empty and is passed over, the "// Script"
  // line included. A prompt ends at "//" too.
  if (size_t c = line.find("//"); c != std::string::npos) line.resize(c);
  if (size_t c = line.find('\n'); c != std::string::npos) line.resize(c);
  const char* p = line.c_str();
  while (*p != '\0' && !Graphic(*p)) ++p;
  if (line.size() < 2 || *p == '\0') return false;

  int kw = kNoKeyword;
  for (int i = 0; i < kNoKeyword; ++i) {
    // Compares only the beginning of the line and takes the first match, so a keyword that begins
    // with another one's text would have to stand before it.
    if (std::strncmp(p, lpsScriptValidStrings[i], std::strlen(lpsScriptValidStrings[i])) == 0) {
      kw = i;
      break;
    }
  }
  if (kw == kNoKeyword) {
    if (*p != '*' && *p != '[' && *p != '<') return Fail(v, s, INVALIDLINE);
    return Continuation(p, v, s);
  }
  const char* q = p + std::strlen(lpsScriptValidStrings[kw]);
  while (*q == ' ' || *q == '\t') ++q;
  if (*q != '=') return Fail(v, s, MISSINGEQUALSIGN);
  ++q;
  while (*q == ' ' || *q == '\t') ++q;

  uint32_t value = 0;
  switch (kw) {
    case kSetupQuestion:
      // The gap is printed as a warning, yet uFail ends the parse: a question may not begin while
      // the one before it lacks a part.
      if ((*s & uSetupQuestion) && !ScriptQuestionComplete(*s)) {
        *s |= uFail;
        LogSyntaxWarning(v->dLineNumber, GetMissingQuestionPart(*s));
        return false;
      }
      // A list has no closing line, so it is appended here; the test above has made sure that it
      // is complete.
      if (*s & uOrder) Append(*v, *s);
      *s = uSetupQuestion;
      v->wToken = 0;
      v->bValue = v->bBiosDefault = v->bMfgDefault = 0;
      v->bOrder.clear();
      v->cSetupPrompt = q;
      return false;
    case kFixedToken:
      if ((*s & uFixedToken) && !ScriptQuestionComplete(*s)) return Fail(v, s, GetMissingQuestionPart(*s));
      *s = uFixedToken | uToken;
      v->bValue = v->bBiosDefault = v->bMfgDefault = 0;
      v->bOrder.clear();
      // The empty prompt keeps the importer's lookup by text from finding a fixed token.
      v->cSetupPrompt.clear();
      if (!ReadField(q, 4, &value)) return Fail(v, s, INVALIDTOKEN);
      v->wToken = static_cast<uint16_t>(value);
      return false;
    case kToken:
      // A Fixed Token line sets uToken as well, so a Token line inside its block is refused here.
      if ((*s & uToken) || !(*s & uSetupQuestion)) return Fail(v, s, UNEXPECTEDTOKEN);
      *s |= uToken;
      if (!ReadField(q, 4, &value)) return Fail(v, s, INVALIDTOKEN);
      v->wToken = static_cast<uint16_t>(value);
      return false;
    case kBiosDefault:
    case kMfgDefault: {
      ParseStatus flag = kw == kBiosDefault ? uOptimalSetting : uFailSafeSetting;
      int error = kw == kBiosDefault ? UNEXPECTEDOPTIMAL : UNEXPECTEDFAILSAFE;
      // The same error number serves a repeated default, one outside a question and, below, one
      // that cannot be read.
      if ((*s & flag) || !(*s & (uSetupQuestion | uFixedToken))) return Fail(v, s, error);
      *s |= flag;
      if (!ReadDefault(q, &value)) return Fail(v, s, error);
      (kw == kBiosDefault ? v->bBiosDefault : v->bMfgDefault) = value;
      return false;
    }
    case kOptions:
      if ((*s & uOptions) || !(*s & uSetupQuestion) || (*s & (uValue | uOrder))) return Fail(v, s, UNEXPECTEDOPTIONS);
      *s |= uOptions;
      // Without '*' here, Continuation picks up the current option from a later line:
      // "[00]Disabled" here and "*[01]Enabled" next give bValue 1.
      if (*q != '*') return false;
      if (q[1] != '[') return Fail(v, s, MISSINGBRACKET);
      if (!ReadSetting(q + 2, &value)) return Fail(v, s, INVALIDCUROVALUE);
      *s |= uAsterisk;
      v->bValue = value;
      return true;
    case kValue:
      if ((*s & uValue) || !(*s & (uSetupQuestion | uFixedToken)) || (*s & (uOptions | uOrder)))
        return Fail(v, s, UNEXPECTEDVALUE);
      *s |= uValue;
      if (!ReadField(q, 8, &value)) return Fail(v, s, INVALIDCURVALUE);
      *s |= uAsterisk;
      v->bValue = value;
      return true;
    case kListOrder:
      if ((*s & (uOptions | uValue | uOrder)) || !(*s & uSetupQuestion)) return Fail(v, s, UNEXPECTEDOPTIONS);
      *s |= uOrder;
      // AddEntry counts from this 0: [0003] here and [0001] on the next line give bOrder {3, 1}
      // and bValue 2.
      v->bValue = 0;
      v->bOrder.clear();
      if (*q != '[') return Fail(v, s, MISSINGBRACKET);
      if (!AddEntry(q + 1, v)) return Fail(v, s, INVALIDLINE);
      return false;
    case kHiiCrc32:
      // The line needs its '=' but is otherwise ignored; the checksum is not compared.
      return false;
    case kOffset:
    case kWidth: {
      ParseStatus flag = kw == kOffset ? uDataOffset : uDataWidth;
      int error = kw == kOffset ? MISSINGOFFSET : MISSINGDATAWIDTH;
      if ((*s & flag) || !(*s & uSetupQuestion)) return Fail(v, s, error);
      *s |= flag;
      // Four hexadecimal digits at most, so the number fits the 16-bit field; a fifth is left over
      // and fails the line.
      if (!ReadField(q, 4, &value)) return Fail(v, s, error);
      (kw == kOffset ? v->DataOffset : v->DataWidth) = static_cast<uint16_t>(value);
      return false;
    }
    default:
      return false;
  }
}

// Takes over the file and closes it on success and on error. Questions appended before an error
// stay in the list, so the caller must heed the result.
int ParseScriptFileAndUpdateData(FILE* script, const void*, uint32_t, uint32_t) {
  if (script == nullptr) {
    SayWide(L"\n- ERROR: Invalid Script file handle\n");
    return 1;
  }
  TokenVal v;
  ParseStatus s = 0;
  char buf[kLineRead];
  uint32_t line = 0;
  bool error = false;
  while (!(s & uFail) && std::fgets(buf, sizeof buf, script) != nullptr) {
    v.dLineNumber = ++line;
    // A file whose first line does not begin with these nine characters is refused before anything
    // is parsed.
    if (line == 1 && std::strncmp(buf, "// Script", 9) != 0) {
      error = true;
      break;
    }
    if (FindQuestionVal(buf, &v, &s)) Append(v, s);
  }
  if (line == 0) error = true;  // an empty file is no script
  if (!error && !(s & uFail)) {
    bool inProgress = (s & (uSetupQuestion | uFixedToken)) != 0;
    // At the end of the file a missing part is only reported and the result is still 0, unlike the
    // same gap before another Setup Question.
    if (inProgress && !ScriptQuestionComplete(s))
      LogSyntaxWarning(line, GetMissingQuestionPart(s));
    else if ((s & uOrder) && ScriptQuestionComplete(s))
      Append(v, s);
  }
  std::fclose(script);
  if (error || (s & uFail)) {
    SayWide(L"\n- ERROR: Script file error.");
    return 1;
  }
  return 0;
}

int ImportAdvScriptFile(const ScriptRun& run) {
  return ParseScriptFileAndUpdateData(run.VariablesFile, nullptr, 0, run.crc) == 1 ? 13 : 0;
}

}  // namespace fw::tav::script
