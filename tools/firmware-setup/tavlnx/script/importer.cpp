// The importer: applies the parsed questions to the variables of each form
// set and to the default stores. Ordinary controls find their question
// through an index by (question text, token) holding the candidates in list
// order; the plain scan of the list is kept as the reference.
#include <map>

#include "script.h"
#include "script_detail.h"
#include "tav_state.h"
#include "utilities.h"
#include "widestr.h"

namespace fw::tav::script {

namespace {

// Walks the form sets of the HII database and gives each control that matches a parsed question
// the script's value and defaults. Import drives the run: it loads the default stores, indexes the
// questions, and lets the walk hand each control to ApplyOrdinary or ApplySpecial. Both record in
// the shared list gSetupQuestion() which questions are used up, so the parser must have filled
// that list first. The variables and the default stores are passed on by separate calls, after
// which the list and the buffers are dropped.
constexpr ParseStatus kHasValue = uAsterisk | uValue | uOrder;

bool gUseIndex = true;

using QuestionKey = std::pair<std::string, uint16_t>;

// Holds positions in the question list, not pointers. Between build and the last lookup no
// question may be added or removed, nor its prompt or token changed; Import frees the list only
// after the walk.
struct QuestionIndex {
  std::map<QuestionKey, std::vector<size_t>> byKey;

  void build() {
    byKey.clear();
    const auto& list = gSetupQuestion();
    for (size_t i = 0; i < list.size(); ++i) {
      const TokenVal& v = list[i].spScriptVal;
      // Positions go in ascending, so front() of an entry is the question the plain scan would
      // meet first.
      if ((list[i].spStatus & kHasValue) && !v.cSetupPrompt.empty()) byKey[{v.cSetupPrompt, v.wToken}].push_back(i);
    }
  }
};

// The first question with a value whose text and token are the control's.
SETUP_QUESTION_LIST* FindQuestion(const QuestionIndex& index, const std::string& text, uint16_t token) {
  auto& list = gSetupQuestion();
  // The plain scan could match an empty text with a question that has no prompt, which the index
  // leaves out. This test keeps both ways in agreement.
  if (text.empty()) return nullptr;
  if (gUseIndex) {
    auto it = index.byKey.find({text, token});
    return it == index.byKey.end() ? nullptr : &list[it->second.front()];
  }
  for (auto& q : list)
    if ((q.spStatus & kHasValue) && q.spScriptVal.cSetupPrompt == text && q.spScriptVal.wToken == token) return &q;
  return nullptr;
}

std::string TrimmedPrompt(const std::wstring& prompt) {
  std::string narrow = Narrow(prompt);
  std::vector<char> buf(narrow.begin(), narrow.end());
  buf.push_back('\0');
  return RTrim(LTrim(buf.data()));
}

// The list's element width: one byte under UEFI 2.0, the options' value
// size under UEFI 2.1 (DataWidth over the container count).
uint32_t ElementWidth(HiiDb db, const CONTROL_INFO& c) {
  if (Tav().gUEFIVersion != 0x21) return 1;
  // With DataWidth 8 and 4 containers an element has 2 bytes. An offset past the database counts
  // as 0 containers, and 0 gives width 1 without a division.
  size_t at = c.ControlPtr.at + 13;
  uint8_t containers = at < db.size() ? db[at] : 0;
  return containers != 0 ? std::max<uint32_t>(1, c.DataWidth / containers) : 1;
}

void WarnDuplicate(const std::wstring& prompt, const CONTROL_INFO& c) {
  std::wstring name;
  EFI_GUID guid{};
  uint16_t size = 0;
  std::wstring head = L"WARNING : Multiple instances of the setup question <" + prompt +
                      L"> exist in the BIOS. The value for the duplicate instance of the question has not been "
                      L"modified";
  if (!hii::GetVariableById(c.VariableStorage, &name, &guid, &size)) {
    WarnWide(head + L".\n");
    return;
  }
  WarnWide(head + L" (variable: " + name + L", GUID: " + GetGuidAsUnicodeString(guid) + L", offset: " +
           Hex(c.DataOffset, 2, false) + L").\n");
}

void ApplyDefaults(const TokenVal& v, ParseStatus s, const std::wstring& prompt, CONTROL_INFO* c) {
  struct Store {
    ParseStatus seen;
    bool read;
    uint32_t value;
    uint32_t* field;
    bool (*set)(const CONTROL_INFO&);
    const wchar_t* name;
  };
  const Store stores[] = {
      {uOptimalSetting, Defaults().gIsStdBuf, v.bBiosDefault, &c->ValueInfo->OptimalDefaults, _SetStdDefaults, L"BIOS"},
      {uFailSafeSetting, Defaults().gIsMfgBuf, v.bMfgDefault, &c->ValueInfo->FailSafeDefaults, _SetMfgDefaults, L"MFG"},
  };
  for (const Store& st : stores) {
    // A default the script does not give leaves its store alone silently. One that is given while
    // its store was not read counts as a failure and is reported.
    if (!(s & st.seen)) continue;
    bool ok = false;
    if (st.read) {
      *st.field = st.value;
      // The setter takes the control alone, so the new default has to be in the ValueInfo field
      // before this call.
      ok = st.set(*c);
    }
    if (!ok) WarnWide(L"Warning : Failed to update " + std::wstring(st.name) + L" defaults for " + prompt + L"\n");
  }
}

void ApplyOrdinary(const QuestionIndex& index, HiiRef table, HiiDb db, CONTROL_INFO* c) {
  std::wstring prompt = GetHiiString(table, db, c->ControlPrompt).value_or(L"");
  if (prompt.empty()) return;
  SETUP_QUESTION_LIST* q = FindQuestion(index, TrimmedPrompt(prompt), c->ControlKey);
  if (q == nullptr) return;
  TokenVal& v = q->spScriptVal;
  // A later control with the same text and token finds the same question again. At the same
  // storage and offset it passes silently; at another place it is reported and left as it is.
  if (q->spStatus & uParsed) {
    if (v.VariableStorage != c->VariableStorage || v.DataOffset != c->DataOffset) WarnDuplicate(prompt, *c);
    return;
  }
  // Set before the checks below, so a question refused for its width or range is used up too.
  q->spStatus |= uParsed;
  v.VariableStorage = c->VariableStorage;
  if (v.DataWidth != c->DataWidth) {
    WarnWide(L"WARNING : DataWidth mismatch for setup question " + prompt + L" \n");
    return;
  }
  // Replaces the script's Offset with the control's own, which the duplicate test above then
  // compares with.
  v.DataOffset = c->DataOffset;
  if (c->ControlType == 0x07) {
    uint32_t max = c->ValueInfo->MaxValue;
    // One number out of range refuses the whole question: with a maximum of 10, value 5 and a BIOS
    // default of 12, neither the variable nor a store changes.
    if (v.bValue > max || ((q->spStatus & uOptimalSetting) && v.bBiosDefault > max) ||
        ((q->spStatus & uFailSafeSetting) && v.bMfgDefault > max)) {
      WarnWide(L"WARNING : Value for control (" + prompt +
               L") not updated as the value/defaults specified in the script file exceeds the maximum range (" +
               Hex(max, 0, false) + L").\n");
      return;
    }
  }
  std::vector<uint8_t> bytes;
  if (q->spStatus & uOrder) {
    uint32_t ew = ElementWidth(db, *c);
    // Fewer entries than fit are accepted: with 2-byte elements and DataWidth 8, three entries
    // give 6 bytes, while five would need 10 and are refused.
    if (v.bOrder.size() * ew > c->DataWidth) {
      WarnWide(L"WARNING : Too many list entries for setup question " + prompt + L"\n");
      return;
    }
    for (uint16_t e : v.bOrder)
      for (uint32_t i = 0; i < ew; ++i) bytes.push_back(i < 2 ? static_cast<uint8_t>(e >> (8 * i)) : 0);
  } else {
    // Low byte first, zeros after the fourth: 0x1234 at width 2 gives 34 12.
    for (uint32_t i = 0; i < c->DataWidth; ++i) bytes.push_back(i < 4 ? static_cast<uint8_t>(v.bValue >> (8 * i)) : 0);
  }
  if (!bytes.empty())
    hii::SetQuestionValue(c->VariableStorage, c->DataOffset, static_cast<uint16_t>(bytes.size()), bytes.data());
  ApplyDefaults(v, q->spStatus, prompt, c);
}

// Offers the control to the questions in script order until one reports it done. The legacy device
// order returns false while groups remain, so one control can take in several questions in a
// single pass.
void ApplySpecial(HiiRef table, HiiDb db, CONTROL_INFO* c) {
  for (auto& q : gSetupQuestion()) {
    if (!(q.spStatus & kHasValue)) continue;
    if (_ImportSpecialControlToNVRAM(&q, table, db, c)) {
      q.spStatus |= uParsed;
      return;
    }
  }
}

void Import(const ScriptRun& run) {
  _GetStdMfgDefaultsBuffer();
  QuestionIndex index;
  if (gUseIndex) index.build();
  WalkVisitor visit;
  // The walk empties the variable list before it goes on, so the values set for this table must be
  // passed on now.
  visit.table = [] { hii::ImportVariableToNVRAM(); };
  visit.control = [&](HiiRef table, CONTROL_INFO* c) {
    if (Tav().gUEFIVersion == 0x21) {
      auto prompt = GetHiiString(table, run.db, c->ControlPrompt);
      if (!prompt || prompt->empty()) return;
    }
    if (hii::IsOEMSpecialControl(*c))
      ApplySpecial(table, run.db, c);
    else
      ApplyOrdinary(index, table, run.db, c);
  };
  WalkFormSets(run.db, visit);
  if (Tav().gUEFIVersion == 0x21) {
    hii::ImportVariableToNVRAM();
    _SetStdMfgDefaultsBuffer();
  } else {
    _SetStdMfgDefaultsBuffer();
    hii::ImportVariableToNVRAM();
  }
  _FreeSetupQuestionList();
  _FreeVariableList();
  // setup_controls.cpp asks for the languages only while this list is empty, so clearing it makes
  // the next run read them afresh.
  hii::Hii().gLanguages.clear();
  FreeDefaultBuffers();
}

}  // namespace

// Must not change during an import: the index is built only at its start, and switching it on
// later would search an empty one.
void UseQuestionIndex(bool on) { gUseIndex = on; }

void ImportAdvScriptSettings(const ScriptRun& run) { Import(run); }
void Import21AdvScriptSettings(const ScriptRun& run) { Import(run); }

bool _ImportSpecialControlToNVRAM(SETUP_QUESTION_LIST* q, HiiRef table, HiiDb db, CONTROL_INFO* c) {
  switch (hii::GetSpecialKey(c->ConditionalVariable[0])) {
    case 1:
    case 2:
      return ImportLanguageControlToNVRAM(*q, table, db, *c);
    case 3:
      return ImportBootOrderContrlToNVRAM(*q, table, db, *c);
    case 4:
      return ImportLegacyDevOrderControlToNVRAM(*q, table, db, *c);
    default:
      return false;
  }
}

void ResetScriptState() {
  _FreeSetupQuestionList();
  ResetDefaults();
  ResetSpecialState();
  gUseIndex = true;
}

}  // namespace fw::tav::script
