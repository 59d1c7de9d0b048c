// The special questions: the setup language, the boot order and the legacy
// (BBS) device order, whose lists come from firmware variables at run time.
// Every read of firmware data is bounded by the variable's size.
#include <algorithm>
#include <cstring>

#include "script.h"
#include "script_detail.h"
#include "tav_state.h"
#include "variables.h"
#include "widestr.h"

namespace fw::tav::script {

namespace {

// Writes the language, boot order and legacy device order questions as script text and applies
// edited ones to their variables. The write functions compose a header and the choices from
// firmware data; the import functions first let _VerifySpecialSetupQuestion decide whether a
// question belongs to the control, then set the new bytes through hii::SetQuestionValue. Boot
// options and the legacy order are read once into the shared SpecialState, which also carries a
// legacy import across several calls. ResetSpecialState must run before changed variables are
// seen.
constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID kLegacyDevOrder = {0xA56074DB, 0x65FE, 0x45F7, {0xBD, 0x21, 0x2D, 0x2B, 0xDD, 0x8E, 0x96, 0x52}};
// Clip cuts longer option text at this count, even in the middle of an entry.
constexpr size_t kOptionsChars = 1024;

struct BootOption {
  uint16_t number = 0;
  std::optional<std::wstring> description;  // none: its load option was not read
};

// In the data a group is a 32-bit type, a 16-bit Length and 16-bit entries. Length counts itself
// and the entries but not the type: Length 8 means (8 - 2) / 2 = 3 entries, and the next group
// starts 4 + 8 = 12 bytes on.
struct LegacyGroup {
  uint32_t type = 0;
  size_t at = 0;        // where the group starts
  uint16_t length = 0;  // its Length field
  size_t entries = 0;
};

struct SpecialState {
  // Set before the read, so a variable that could not be read is not asked for again until the
  // state is reset.
  bool bootRead = false;
  std::vector<BootOption> gBootOptions;  // one per BootOrder entry
  bool legacyRead = false;
  std::vector<uint8_t> gLegacyDevOrder;
  // The legacy import in progress.
  bool importing = false;
  // The groups are found in stored, which stays unchanged, while rebuilt takes the new entries at
  // the same offsets. The cursor is the offset where the search for the next question's group
  // starts.
  std::vector<uint8_t> stored, rebuilt;
  size_t cursor = 0;
};

SpecialState& S() {
  static SpecialState s;
  return s;
}

// The groups up to the first one whose Length is below 2 or that runs past
// the data: that one ends the list.
std::vector<LegacyGroup> Groups(const std::vector<uint8_t>& d) {
  std::vector<LegacyGroup> out;
  size_t at = 0;
  while (at + 6 <= d.size()) {
    LegacyGroup g;
    g.at = at;
    std::memcpy(&g.type, d.data() + at, 4);
    g.length = static_cast<uint16_t>(d[at + 4] | (d[at + 5] << 8));
    // A Length of 2 or more covers at least its own field, so each round moves on by 6 bytes or
    // more and the loop ends.
    if (g.length < 2 || at + 4 + size_t{g.length} > d.size()) break;
    g.entries = (g.length - 2u) / 2u;
    out.push_back(g);
    at += 4 + size_t{g.length};
  }
  return out;
}

// The group must come from Groups() over data of this layout, and i must be below g.entries;
// nothing is tested here.
uint16_t Entry(const std::vector<uint8_t>& d, const LegacyGroup& g, size_t i) {
  size_t p = g.at + 6 + 2 * i;
  return static_cast<uint16_t>(d[p] | (d[p + 1] << 8));
}

const wchar_t* TypeName(uint32_t type) {
  // The string for type index i is number i + 1; the legacy import uses the same shift to turn a
  // name back into a type.
  for (uint32_t i = 0; i < hii::GetBBSDeviceCount(); ++i)
    if (hii::GetBBSDeviceTypeByIndex(i) == type) return hii::GetDevicePathTypeString(i + 1);
  return L"BBS_TYPE_UNKNOWN";
}

void ReadLegacyDevOrder() {
  SpecialState& s = S();
  if (s.legacyRead) return;
  s.legacyRead = true;
  uint32_t attributes = 0;
  uint64_t size = 0;
  TavBuffer data = GetNVRAMVariable(L"LegacyDevOrder", &kLegacyDevOrder, &attributes, &size);
  if (data != nullptr) s.gLegacyDevOrder.assign(data.get(), data.get() + size);
}

// The prompt's first token ("%d" delimiters, leading ones skipped).
std::wstring FirstToken(HiiRef table, HiiDb db, const CONTROL_INFO& c) {
  std::wstring prompt = GetHiiString(table, db, c.ControlPrompt).value_or(L"");
  // '%' and 'd' each delimit by themselves, so a plain 'd' ends the token as well: "Boot Order"
  // gives "Boot Or". The boot order and legacy writers and the verification all cut the prompt
  // here, so their texts agree.
  size_t from = prompt.find_first_not_of(L"%d");
  if (from == std::wstring::npos) return {};
  size_t to = prompt.find_first_of(L"%d", from);
  return prompt.substr(from, to == std::wstring::npos ? std::wstring::npos : to - from);
}

void WarnOnDefaults(const SETUP_QUESTION_LIST& q) {
  // A warning only: the import goes on, and the defaults are not applied.
  if (q.spStatus & (uOptimalSetting | uFailSafeSetting))
    SayWide(L"Warning : Special controls should not have BIOS/MFG defaults entry in the script file \n");
}

std::wstring Clip(std::wstring text) {
  if (text.size() > kOptionsChars) text.resize(kOptionsChars);
  return text;
}

}  // namespace

void ResetSpecialState() { S() = SpecialState{}; }

bool _VerifySpecialSetupQuestion(const SETUP_QUESTION_LIST& q, HiiRef table, HiiDb db, const CONTROL_INFO& c) {
  uint32_t key = hii::GetSpecialKey(c.ConditionalVariable[0]);
  if (key == 0) return false;
  std::string token = Narrow(FirstToken(table, db, c));
  const std::string& text = q.spScriptVal.cSetupPrompt;
  // Language and boot order prompts must equal the token. The legacy writer puts a device type
  // name and a blank in front of it, so there the token is searched for together with its blank.
  if (key <= 3) return text == token;
  return text.find(" " + token) != std::string::npos;
}

std::wstring _GetNextLanguage(const char** cursor) {
  // From "en-US;fr-FR" the first call returns en-US and leaves the cursor at fr-FR. An empty
  // result ends the caller's loop, whether it comes from the end of the text or from two
  // semicolons in a row.
  std::wstring code;
  const char* p = *cursor;
  while (*p != '\0' && *p != ';') code.push_back(static_cast<unsigned char>(*p++));
  if (*p == ';') ++p;
  *cursor = p;
  return code;
}

std::wstring GetLanguageOptions(HiiRef table, HiiDb db, const CONTROL_INFO& c) {
  auto& langs = hii::Hii().gLanguages;
  if (langs.empty()) GetHiiLanguages(table, db, nullptr);
  std::wstring out;
  auto codes = hii::GetLangCodes(c.ConditionalVariable[0]);
  if (!codes) return out;
  uint32_t width = Tav().gUEFIVersion == 0x20 ? hii::GetUEFI20LangDataWidth() : hii::GetUEFI21LangDataWidth();
  std::wstring current;
  // The stored bytes are widened one by one and compared as a whole, so the '*' needs an exact
  // match with the code.
  if (auto cur = hii::GetQuestionValue(c.VariableStorage, c.DataOffset, static_cast<uint16_t>(width)))
    for (uint8_t b : *cur) current.push_back(b);
  const char* cursor = reinterpret_cast<const char*>(codes->data());
  bool first = true;
  for (std::wstring code = _GetNextLanguage(&cursor); !code.empty(); code = _GetNextLanguage(&cursor)) {
    if (!first) out += L"\n\t\t";
    first = false;
    // The number printed is the position in gLanguages, not in the code list: the third language
    // shows as [02]. The import indexes the same list with it, so the order must not change in
    // between.
    for (size_t i = 0; i < langs.size(); ++i) {
      if (langs[i].LangCode != code) continue;
      out += (code == current ? L"*[" : L"[") + Hex(static_cast<uint32_t>(i), 2) + L"]" +
             langs[i].LangString.value_or(L"");
    }
  }
  return Clip(std::move(out));
}

std::wstring WriteLanguageControlToFile(HiiRef table, HiiDb db, const CONTROL_INFO& c) {
  return QuestionHeader(GetHiiString(table, db, c.ControlPrompt).value_or(L""), c) + L"Options\t=" +
         GetLanguageOptions(table, db, c) + L"\n";
}

bool ImportLanguageControlToNVRAM(const SETUP_QUESTION_LIST& q, HiiRef table, HiiDb db, const CONTROL_INFO& c) {
  if (!_VerifySpecialSetupQuestion(q, table, db, c)) return false;
  WarnOnDefaults(q);
  auto& langs = hii::Hii().gLanguages;
  if (langs.empty()) GetHiiLanguages(table, db, nullptr);
  // A number past the list changes nothing, but true is still returned: the question belongs to
  // this control, and no other should be tried.
  if (q.spScriptVal.bValue < langs.size()) {
    std::string code = Narrow(langs[q.spScriptVal.bValue].LangCode);
    // The code is passed without a terminating NUL, five bytes for en-US.
    hii::SetQuestionValue(c.VariableStorage, c.DataOffset, static_cast<uint16_t>(code.size()),
                          reinterpret_cast<const uint8_t*>(code.data()));
  } else {
    SayWide(L"Warning: Invalid Index value for Language Option Control\n");
  }
  return true;
}

void _PopulateGlobalBootOptions() {
  SpecialState& s = S();
  if (s.bootRead) return;
  s.bootRead = true;
  uint16_t size = 0;
  auto order = hii::GetVariableByName(L"BootOrder", &size);
  if (!order) return;
  // The smaller of the two sizes bounds the reads, and halving drops an odd last byte.
  size_t count = std::min<size_t>(size, order->size()) / 2;
  for (size_t i = 0; i < count; ++i) {
    BootOption opt;
    // Low byte first: 1A 00 is 0x001A, looked up below as Boot001a.
    opt.number = static_cast<uint16_t>((*order)[2 * i] | ((*order)[2 * i + 1] << 8));
    wchar_t name[16];
    std::swprintf(name, 16, L"Boot%02x%02x", opt.number >> 8, opt.number & 0xFF);
    uint32_t attributes = 0;
    uint64_t got = 0;
    TavBuffer data = GetNVRAMVariable(name, &kGlobal, &attributes, &got);
    // An option that is missing or empty still gets its place in gBootOptions, only without a
    // description.
    if (data != nullptr && got != 0) {
      // {u32 Active, u16 PathLength, UTF-16 description}; without its NUL
      // the description ends at the variable's end.
      std::wstring desc;
      // Starts behind the 4-byte and 2-byte fields; p + 1 < got keeps both bytes of a unit inside
      // the variable.
      for (uint64_t p = 6; p + 1 < got; p += 2) {
        uint16_t unit = static_cast<uint16_t>(data[p] | (data[p + 1] << 8));
        if (unit == 0) break;
        desc.push_back(unit);
      }
      opt.description = std::move(desc);
    }
    s.gBootOptions.push_back(std::move(opt));
  }
}

std::wstring GetBootOrderOptions(HiiRef, HiiDb, const CONTROL_INFO&) {
  _PopulateGlobalBootOptions();
  std::wstring out;
  for (const auto& o : S().gBootOptions) {
    if (!o.description) continue;
    // Testing the text instead of a loop index puts ListOrder before the first option printed,
    // even when earlier ones were left out.
    out += out.empty() ? L"ListOrder\t=" : L"\n\t\t ";
    out += L"[" + Hex(o.number, 4, false) + L"] " + *o.description;
  }
  return Clip(std::move(out));
}

std::wstring WriteBootOrderContrlToFile(HiiRef table, HiiDb db, const CONTROL_INFO& c) {
  return QuestionHeader(FirstToken(table, db, c), c) + GetBootOrderOptions(table, db, c);
}

bool ImportBootOrderContrlToNVRAM(const SETUP_QUESTION_LIST& q, HiiRef table, HiiDb db, const CONTROL_INFO& c) {
  if (!_VerifySpecialSetupQuestion(q, table, db, c)) return false;
  WarnOnDefaults(q);
  const TokenVal& v = q.spScriptVal;
  // A question given by Value or Options has an empty bOrder, so n is 0 and the boot order stays
  // as it is.
  size_t n = std::min<size_t>(v.bValue, v.bOrder.size());
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < n; ++i) {
    // Low byte first, as the order was read: 0x0003 becomes 03 00.
    bytes.push_back(static_cast<uint8_t>(v.bOrder[i]));
    bytes.push_back(static_cast<uint8_t>(v.bOrder[i] >> 8));
  }
  if (!bytes.empty())
    hii::SetQuestionValue(c.VariableStorage, c.DataOffset, static_cast<uint16_t>(bytes.size()), bytes.data());
  return true;
}

std::wstring WriteLegacyDevOrderControlToFile(HiiRef table, HiiDb db, const CONTROL_INFO& c) {
  ReadLegacyDevOrder();
  const auto& d = S().gLegacyDevOrder;
  std::wstring token = FirstToken(table, db, c);
  std::wstring out;
  for (const LegacyGroup& g : Groups(d)) {
    std::wstring name = TypeName(g.type);
    // Each group becomes a question of its own with the same token, offset and width; the type
    // name in front tells them apart.
    out += QuestionHeader(name + L" " + token, c);
    for (size_t i = 0; i < g.entries; ++i) {
      std::wstring e = Hex(Entry(d, g, i), 4, false);
      out += (i == 0 ? L"ListOrder\t=[" : L"\t\t[") + e + L"]" + name + e + L"\n";
    }
  }
  return out;
}

bool ImportLegacyDevOrderControlToNVRAM(const SETUP_QUESTION_LIST& q, HiiRef table, HiiDb db, const CONTROL_INFO& c) {
  if (!_VerifySpecialSetupQuestion(q, table, db, c)) return false;
  WarnOnDefaults(q);
  SpecialState& s = S();
  ReadLegacyDevOrder();
  if (s.gLegacyDevOrder.empty()) return true;
  // The first question of the control starts the copies; the following ones go on with them, so
  // changes to several groups add up.
  if (!s.importing) {
    s.importing = true;
    s.stored = s.rebuilt = s.gLegacyDevOrder;
    s.cursor = 0;
  }
  const std::string& text = q.spScriptVal.cSetupPrompt;
  std::optional<uint32_t> type;
  for (uint32_t i = 0; i < hii::GetBBSDeviceCount() && !type; ++i)
    if (text.find(Narrow(hii::GetDevicePathTypeString(i + 1))) != std::string::npos)
      type = hii::GetBBSDeviceTypeByIndex(i);
  if (!type) return true;
  std::vector<LegacyGroup> groups = Groups(s.stored);
  // The end of the last usable group, not of the data: bytes behind it do not keep the import
  // open.
  size_t end = groups.empty() ? 0 : groups.back().at + 4 + groups.back().length;
  auto g = std::find_if(groups.begin(), groups.end(), [&](const LegacyGroup& x) { return x.at >= s.cursor; });
  // Groups of other types are passed for good and keep their stored entries, so the script's
  // blocks must come in the order of the groups.
  for (; g != groups.end() && g->type != *type; ++g) s.cursor = g->at + 4 + g->length;
  if (g == groups.end()) {
    s.cursor = end;
  } else {
    const TokenVal& v = q.spScriptVal;
    if (v.bValue == g->entries && v.bOrder.size() >= g->entries) {
      for (size_t i = 0; i < g->entries; ++i) {
        s.rebuilt[g->at + 6 + 2 * i] = static_cast<uint8_t>(v.bOrder[i]);
        s.rebuilt[g->at + 6 + 2 * i + 1] = static_cast<uint8_t>(v.bOrder[i] >> 8);
      }
    }
    // A count that differs leaves the group as stored.
    s.cursor = g->at + 4 + g->length;
  }
  // With groups at 0 (Length 8) and 12 (Length 6) the end is 22. A question for the first leaves
  // the cursor at 12 and returns false, so ApplySpecial goes on to the next question; one for the
  // second reaches 22 and writes.
  if (s.cursor < end) return false;
  // The whole variable goes out at once, bytes behind the last group included, because rebuilt
  // began as a full copy.
  hii::SetQuestionValue(c.VariableStorage, c.DataOffset, static_cast<uint16_t>(s.rebuilt.size()), s.rebuilt.data());
  s.importing = false;
  s.stored.clear();
  s.rebuilt.clear();
  return true;
}

}  // namespace fw::tav::script
