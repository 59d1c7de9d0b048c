// The advanced script of TAVLNX_64: layout detection, the writer of the
// question blocks, the parser of an edited script, the importer that applies
// it to the variables and the default stores, and the special controls
// (language, boot order, legacy device order).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "hii.h"
#include "tav_errors.h"

namespace fw::tav::script {

using hii::CONTROL_INFO;
using hii::HiiDb;
using hii::HiiRef;

// What one export or import works on: the open script file, /v, and the
// HII database retrieved for the run.
struct ScriptRun {
  FILE* VariablesFile = nullptr;
  bool Verbose = false;
  HiiDb db;
  uint32_t crc = 0;  // the database's checksum (passed to the parser, unused)
};

// ---- layout and strings

// Sets gUEFIVersion; throws EndProgram(1) after its message when neither
// layout fits.
void FindUefiVersion(HiiDb db);
std::optional<std::wstring> GetHiiString(HiiRef table, HiiDb db, uint16_t token);
uint32_t GetHiiLanguages(HiiRef table, HiiDb db, std::vector<hii::LANGUAGE_DATA>* languages);

// ---- default stores

struct DefaultStores {
  TavBuffer gpStdBuf, gpMfgBuf;
  uint32_t stdAttributes = 0, mfgAttributes = 0;
  uint64_t stdSize = 0, mfgSize = 0;
  bool gIsStdBuf = false, gIsMfgBuf = false;
  uint8_t gu8ErasePolarity = 0xFF;  // 0xFF: not known yet
};
DefaultStores& Defaults();
void ResetDefaults();  // frees the buffers; the polarity starts unknown again

void _GetStdMfgDefaultsBuffer();
void _SetStdMfgDefaultsBuffer();
bool _GetStdDefaults(CONTROL_INFO* control);
bool _GetMfgDefaults(CONTROL_INFO* control);
bool _SetStdDefaults(const CONTROL_INFO& control);
bool _SetMfgDefaults(const CONTROL_INFO& control);

// ---- writer

void GenerateAdvScriptFile(const ScriptRun& run);
void GenerateAdv20ScriptFile(const ScriptRun& run);
void GenerateAdv21ScriptFile(const ScriptRun& run);

// Writes a composed block as it stands ('%' included).
void WriteText(FILE* file, const std::wstring& text);
// "%02X" and "%x" without a format string.
std::wstring Hex(uint32_t value, int minDigits, bool upper = true);
// "\nSetup Question\t= ...\nToken\t=..\t// Do NOT change this line\nOffset\t=..\nWidth\t=..\n"
std::wstring QuestionHeader(const std::wstring& text, const CONTROL_INFO& control);

void _WriteFormSetToFile(const ScriptRun& run, HiiRef table, const EFI_GUID& guid, uint16_t title, uint16_t help,
                         uint16_t cls, uint16_t subclass);
void _WriteFormToFile(const ScriptRun& run, HiiRef table, uint16_t formId, uint16_t title);
void _WriteControlToFile(const ScriptRun& run, HiiRef table, CONTROL_INFO* control);
std::wstring _WriteControlDefaults(HiiRef table, HiiDb db, CONTROL_INFO* control);
std::wstring _WriteControlValue(HiiRef table, HiiDb db, const CONTROL_INFO& control);
void _WriteSpecialControlToFile(HiiRef table, const ScriptRun& run, const CONTROL_INFO& control);

// The current value: DataWidth bytes at DataOffset, 0 for other widths.
uint32_t CurrentValue(const CONTROL_INFO& control);

// ---- parser

enum ParseFlag : uint32_t {
  uSetupQuestion = 1u << 0,
  uFixedToken = 1u << 1,
  uToken = 1u << 2,
  uOptimalSetting = 1u << 3,
  uFailSafeSetting = 1u << 4,
  uOptions = 1u << 5,
  uValue = 1u << 6,
  uAsterisk = 1u << 7,
  uFail = 1u << 8,
  uBIOS_ID = 1u << 9,
  uOrder = 1u << 10,
  uParsed = 1u << 11,
  uDataWidth = 1u << 12,
  uDataOffset = 1u << 13,
};
using ParseStatus = uint32_t;

struct TokenVal {
  uint32_t dLineNumber = 0;
  uint16_t wToken = 0;
  uint32_t bValue = 0;
  uint32_t bBiosDefault = 0;
  uint32_t bMfgDefault = 0;
  std::string cSetupPrompt;
  std::vector<uint16_t> bOrder;
  uint32_t VariableStorage = 0;
  uint16_t DataOffset = 0;
  uint16_t DataWidth = 0;
};

struct SETUP_QUESTION_LIST {
  TokenVal spScriptVal;
  ParseStatus spStatus = 0;
};

enum _ErrorMessageNumber {
  MISSINGTOKEN,
  MISSINGOFFSET,
  MISSINGDATAWIDTH,
  MISSINGOPTIMAL,
  MISSINGFAILSAFE,
  MISSINGVALUE,
  MISSINGOPTIONS,
  MISSINGCURRENT,
  MISSINGEQUALSIGN,
  UNEXPECTEDTOKEN,
  INVALIDTOKEN,
  UNEXPECTEDOPTIMAL,
  UNEXPECTEDFAILSAFE,
  UNEXPECTEDOPTIONS,
  INVALIDCUROVALUE,
  UNEXPECTEDVALUE,
  INVALIDCURVALUE,
  INVALIDLINE,
  DIFFERENTCURVALUES,
  MISSINGBRACKET,
  LASTERROR
};
extern const char* const lpsScriptValidStrings[11];
extern const char* const lpsParserErrorStrings[LASTERROR + 1];

// The parsed questions, in script order.
std::vector<SETUP_QUESTION_LIST>& gSetupQuestion();
void _FreeSetupQuestionList();
void _FreeVariableList();

// 13 on a syntax error, else 0.
int ImportAdvScriptFile(const ScriptRun& run);
// 1 on error, 0 on success; closes the file.
int ParseScriptFileAndUpdateData(FILE* script, const void* translation, uint32_t mask, uint32_t crc);
// true when the line completes the question in progress.
bool FindQuestionVal(const char* line, TokenVal* value, ParseStatus* status);
bool ScriptQuestionComplete(ParseStatus status);
int GetMissingQuestionPart(ParseStatus status);
void LogSyntaxError(uint32_t line, int message);
void LogSyntaxWarning(uint32_t line, int message);

// ---- importer

void ImportAdvScriptSettings(const ScriptRun& run);
void Import21AdvScriptSettings(const ScriptRun& run);
bool _ImportSpecialControlToNVRAM(SETUP_QUESTION_LIST* question, HiiRef table, HiiDb db, CONTROL_INFO* control);
// false: every control scans the whole question list (the reference the
// indexed matcher is tested and measured against).
void UseQuestionIndex(bool on);

// ---- special controls

bool _VerifySpecialSetupQuestion(const SETUP_QUESTION_LIST& question, HiiRef table, HiiDb db,
                                 const CONTROL_INFO& control);
std::wstring GetLanguageOptions(HiiRef table, HiiDb db, const CONTROL_INFO& control);
std::wstring _GetNextLanguage(const char** cursor);
std::wstring GetBootOrderOptions(HiiRef table, HiiDb db, const CONTROL_INFO& control);
void _PopulateGlobalBootOptions();
std::wstring WriteLanguageControlToFile(HiiRef table, HiiDb db, const CONTROL_INFO& control);
std::wstring WriteBootOrderContrlToFile(HiiRef table, HiiDb db, const CONTROL_INFO& control);
std::wstring WriteLegacyDevOrderControlToFile(HiiRef table, HiiDb db, const CONTROL_INFO& control);
bool ImportLanguageControlToNVRAM(const SETUP_QUESTION_LIST& question, HiiRef table, HiiDb db,
                                  const CONTROL_INFO& control);
bool ImportBootOrderContrlToNVRAM(const SETUP_QUESTION_LIST& question, HiiRef table, HiiDb db,
                                  const CONTROL_INFO& control);
bool ImportLegacyDevOrderControlToNVRAM(const SETUP_QUESTION_LIST& question, HiiRef table, HiiDb db,
                                        const CONTROL_INFO& control);
// Forgets the boot options, LegacyDevOrder and the legacy import state.
void ResetSpecialState();

// Everything this layer keeps between calls, for tests and a new run.
void ResetScriptState();

}  // namespace fw::tav::script
