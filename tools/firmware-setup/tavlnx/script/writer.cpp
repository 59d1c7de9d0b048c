// Layout detection, the walk over a database's form sets, and the writer of
// the advanced script's question blocks.
#include <clocale>
#include <cwchar>

#include "script.h"
#include "script_detail.h"
#include "tav_state.h"
#include "utilities.h"
#include "variables.h"
#include "widestr.h"

namespace fw::tav::script {

namespace {

// One layout's walk: its tables, form sets, forms and controls.
struct Layout {
  // The index matters to the UEFI 2.0 walk only, which compares it with the table count. The UEFI
  // 2.1 walk goes by the cursor alone.
  bool (*nextTable)(HiiDb db, HiiRef* current, uint32_t i);
  HiiRef (*formSet)(HiiDb db, FormSetInfo* fs);
  HiiRef (*nextForm)(HiiDb db, HiiRef set, HiiRef* form, uint16_t* id, uint16_t* title);
  // Sets any for each control found, with or without a visitor for controls.
  void (*controls)(HiiDb db, HiiRef table, HiiRef form, bool* any, const WalkVisitor& visit);
};

constexpr Layout kLayout21 = {
    [](HiiDb db, HiiRef* cur, uint32_t) { return static_cast<bool>(hii::GetNextPackageList(db, cur)); },
    [](HiiDb db, FormSetInfo* fs) {
      HiiRef cur;
      return hii::GetNextUefiFormSet(db, fs->table, &cur, &fs->guid, &fs->title, &fs->help, &fs->cls, &fs->subclass);
    },
    hii::GetNextUefiForm,
    [](HiiDb db, HiiRef table, HiiRef form, bool* any, const WalkVisitor& visit) {
      HiiRef cur;
      CONTROL_INFO c;
      while (hii::GetNextUefiControl(db, form, &cur, &c)) {
        *any = true;
        if (visit.control) visit.control(table, &c);
        // One CONTROL_INFO serves all the controls of a form. Releasing ValueInfo keeps one
        // control's options from reaching the next, and it means that a visitor must not keep the
        // pointer after it returns.
        c.ValueInfo.reset();
      }
    },
};

constexpr Layout kLayout20 = {
    [](HiiDb db, HiiRef* cur, uint32_t i) {
      // The count is tested first, so the cursor is not advanced once all tables have been taken.
      return i < hii::GetNumberOfDataTable(db) && static_cast<bool>(hii::GetNextDataTable(db, cur));
    },
    [](HiiDb db, FormSetInfo* fs) {
      HiiRef cur;
      return hii::GetNextFormSet(db, fs->table, &cur, &fs->guid, &fs->title, &fs->help, &fs->cls, &fs->subclass);
    },
    hii::GetNextForm,
    [](HiiDb db, HiiRef table, HiiRef form, bool* any, const WalkVisitor& visit) {
      HiiRef cur;
      // Each control is owned by c and freed at the end of its pass, so a visitor may use it only
      // during the call.
      while (auto c = hii::GetNextControl(db, form, &cur)) {
        *any = true;
        if (visit.control) visit.control(table, c.get());
      }
    },
};

// Calls the visitors in nesting order: table, form set, form, control, and form set done. The
// result tells whether any control was seen, not whether a visitor made use of it. A visitor left
// empty is skipped.
bool Walk(const Layout& layout, HiiDb db, const WalkVisitor& visit) {
  bool any = false;
  HiiRef table;
  for (uint32_t i = 0; layout.nextTable(db, &table, i); ++i) {
    if (visit.table) visit.table();
    // Variables and walk state belong to one table. They are dropped before the form set is read,
    // so that nothing from the previous table is used for this one. The table visitor runs before
    // this and still finds the old list.
    _FreeVariableList();
    hii::ResetHiiWalk();
    FormSetInfo fs;
    fs.table = table;
    HiiRef set = layout.formSet(db, &fs);
    // A table without a form set, or with class 0, is passed over whole: none of its controls are
    // visited or counted, and formSetDone is not called for it.
    if (!set || fs.cls == 0) continue;
    if (visit.formSet) visit.formSet(fs);
    HiiRef form;
    uint16_t id = 0, title = 0;
    while (layout.nextForm(db, set, &form, &id, &title)) {
      if (visit.form) visit.form(table, id, title);
      layout.controls(db, table, form, &any, visit);
    }
    if (visit.formSetDone) visit.formSetDone(fs);
  }
  return any;
}

// These are the types _WriteControlValue has a case for. A type added here alone would get a
// header and an empty value line.
bool IsWrittenType(uint16_t type) { return type == 0x05 || type == 0x06 || type == 0x07 || type == 0x23; }

// "[%02X]text" of each option, the marked one with an asterisk before it.
std::wstring OptionsText(HiiRef table, HiiDb db, const CONTROL_INFO& c, bool mark, uint32_t current) {
  std::wstring out;
  bool first = true;
  for (const hii::OPTION_LIST* o = c.ValueInfo->Options.get(); o != nullptr; o = o->Next.get()) {
    if (!first) out += L"\n         ";
    if (mark && o->Value == current) out += L'*';
    out += L"[" + Hex(o->Value, 2) + L"]" + GetHiiString(table, db, o->Option).value_or(L"");
    // The hint goes on the first line only, and only when there is a second option to move the
    // asterisk to. With values 0 and 1 and current 1, the result is "[00]a", the hint, then
    // "*[01]b". A current value that matches no option leaves all of them without an asterisk.
    if (first && mark && o->Next != nullptr) out += L"\t// Move \"*\" to the desired Option";
    first = false;
  }
  return out;
}

}  // namespace

void WarnWide(const std::wstring& text) { WideOut(stderr, text); }
void SayWide(const std::wstring& text) { WideOut(stdout, text); }

void WriteText(FILE* file, const std::wstring& text) {
  // A run without an output file is allowed and writes nothing.
  if (file != nullptr) PutMultibyte(file, text);
}

std::wstring Hex(uint32_t value, int minDigits, bool upper) {
  const wchar_t* digits = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  std::wstring out;
  // Looping at least once gives 0 a digit even when minDigits is 0. The minimum only pads and
  // never cuts: with 2, the value 5 gives "05" and 0x100 gives "100".
  do {
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  while (static_cast<int>(out.size()) < minDigits) out.insert(out.begin(), L'0');
  return out;
}

// The flag decides which layout is tried first, and the other is the fallback, so it matters only
// for data valid as both. This must run before strings, languages or form sets are read, since
// those calls choose their reader by gUEFIVersion.
void FindUefiVersion(HiiDb db) {
  auto is20 = [&] { return hii::IsValidUefi20Pack(db); };
  auto is21 = [&] { return hii::IsValidUefi21Pack(db); };
  TavState& t = Tav();
  if (!t.gUEFI21 ? is20() : is21()) {
    t.gUEFIVersion = t.gUEFI21 ? 0x21 : 0x20;
  } else if (!t.gUEFI21 ? is21() : is20()) {
    t.gUEFIVersion = t.gUEFI21 ? 0x20 : 0x21;
  } else {
    WarnWide(L"BIOS UEFI version not supported.\n");
    throw EndProgram(1);
  }
}

// An empty result covers a version not yet detected as well as a string the reader does not find.
// The writers here turn it into empty text and still write the line.
std::optional<std::wstring> GetHiiString(HiiRef table, HiiDb db, uint16_t token) {
  if (Tav().gUEFIVersion == 0x20) return hii::UEFI20HiiGetString(db, table, token);
  if (Tav().gUEFIVersion == 0x21) return hii::UEFI21HiiGetString(db, table, token);
  return std::nullopt;
}

uint32_t GetHiiLanguages(HiiRef, HiiDb db, std::vector<hii::LANGUAGE_DATA>* languages) {
  if (Tav().gUEFIVersion == 0x20) return hii::GetUefi20HiiLanguages(db, languages);
  if (Tav().gUEFIVersion == 0x21) return hii::GetUefi21HiiLanguages(db, languages);
  return 0;
}

bool WalkFormSets(HiiDb db, const WalkVisitor& visit) {
  if (Tav().gUEFIVersion == 0x20) return Walk(kLayout20, db, visit);
  if (Tav().gUEFIVersion == 0x21) return Walk(kLayout21, db, visit);
  return false;
}

uint32_t CurrentValue(const CONTROL_INFO& c) {
  auto bytes = hii::GetQuestionValue(c.VariableStorage, c.DataOffset, c.DataWidth);
  // A value that cannot be read counts as 0 and looks the same as a stored 0.
  if (!bytes) return 0;
  return hii::GetValueFromBuffer(bytes->data(), bytes->size());
}

std::wstring QuestionHeader(const std::wstring& text, const CONTROL_INFO& c) {
  // The numbers are hexadecimal, so offset 20 is written as 14. The leading newline makes the
  // blank line that parts this block from the one before.
  return L"\nSetup Question\t= " + text + L"\nToken\t=" + Hex(c.ControlKey, 2) +
         L"\t// Do NOT change this line\nOffset\t=" + Hex(c.DataOffset, 2) + L"\nWidth\t=" + Hex(c.DataWidth, 2) +
         L"\n";
}

void _WriteFormSetToFile(const ScriptRun& run, HiiRef table, const EFI_GUID& guid, uint16_t title, uint16_t help,
                         uint16_t cls, uint16_t subclass) {
  WriteText(run.VariablesFile, L"\n// FORM SET\n// GUID\t= " + GetGuidAsUnicodeString(guid) + L"\n// Title\t= " +
                                   GetHiiString(table, run.db, title).value_or(L"") + L"\n// Help\t= " +
                                   GetHiiString(table, run.db, help).value_or(L"") + L"\n// Class\t= " + Hex(cls, 2) +
                                   L"\n// SubClass\t= " + Hex(subclass, 2) + L"\n");
}

void _WriteFormToFile(const ScriptRun& run, HiiRef table, uint16_t formId, uint16_t title) {
  WriteText(run.VariablesFile, L"\n// FORM\n// FORM ID\t= " + Hex(formId, 2) + L"\n// Title\t= " +
                                   GetHiiString(table, run.db, title).value_or(L"") + L"\n");
}

std::wstring _WriteControlDefaults(HiiRef table, HiiDb db, CONTROL_INFO* c) {
  std::wstring out;
  // A numeric default is written as bare hex, 256 as "100". A default of a control with options is
  // written as the first option with that value, such as "[02]Dual", and one that matches no
  // option gives no line at all.
  auto line = [&](const wchar_t* keyword, uint32_t value) {
    if (!hii::IfControlHasOptions(c->ControlType)) {
      out += std::wstring(keyword) + Hex(value, 2) + L"\n";
      return;
    }
    for (const hii::OPTION_LIST* o = c->ValueInfo->Options.get(); o != nullptr; o = o->Next.get()) {
      if (o->Value != value) continue;
      out += std::wstring(keyword) + L"[" + Hex(o->Value, 2) + L"]" + GetHiiString(table, db, o->Option).value_or(L"") +
             L"\n";
      return;
    }
  };
  // The order in each condition matters: the store must be loaded before it is asked, and the
  // lookup on this control must succeed before the default in ValueInfo is read.
  if (Defaults().gIsStdBuf && _GetStdDefaults(c)) line(L"BIOS Default\t=", c->ValueInfo->OptimalDefaults);
  if (Defaults().gIsMfgBuf && _GetMfgDefaults(c)) line(L"MFG Default\t=", c->ValueInfo->FailSafeDefaults);
  return out;
}

std::wstring _WriteControlValue(HiiRef table, HiiDb db, const CONTROL_INFO& c) {
  uint32_t current = CurrentValue(c);
  switch (c.ControlType) {
    case 0x06:
    case 0x07:
      // Current values are lower case without padding, unlike the defaults lines: 10 is "a" here
      // and "0A" there.
      return L"Value\t=" + Hex(current, 0, false);
    case 0x05:
      return L"Options\t=" + OptionsText(table, db, c, true, current);
    case 0x23:
      // An ordered list has no single chosen entry, so no asterisk is asked for and the current
      // value goes unused.
      return L"ListOrder\t=" + OptionsText(table, db, c, false, 0);
    default:
      return {};
  }
}

void _WriteControlToFile(const ScriptRun& run, HiiRef table, CONTROL_INFO* c) {
  std::wstring name;
  EFI_GUID guid{};
  uint16_t size = 0;
  if (!IsWrittenType(c->ControlType) || !hii::GetVariableById(c->VariableStorage, &name, &guid, &size)) return;
  // The question must lie wholly inside its variable: with a size of 100, offset 99 and width 2
  // end at 101 and are left out. The sum is made in 32 bits so that it cannot wrap round and pass.
  if (size == 0 || uint32_t{c->DataOffset} + c->DataWidth > size) return;
  std::wstring block = QuestionHeader(GetHiiString(table, run.db, c->ControlPrompt).value_or(L""), *c);
  block += _WriteControlDefaults(table, run.db, c);
  // The value follows the defaults lines, the order the goldens hold. The block is complete before
  // anything is written.
  block += _WriteControlValue(table, run.db, *c) + L"\n";
  WriteText(run.VariablesFile, block);
}

void _WriteSpecialControlToFile(HiiRef table, const ScriptRun& run, const CONTROL_INFO& c) {
  // Keys 1 and 2 share the language writer. A key outside 1 to 4 leaves the question out of the
  // script without a message.
  switch (hii::GetSpecialKey(c.ConditionalVariable[0])) {
    case 1:
    case 2:
      WriteText(run.VariablesFile, WriteLanguageControlToFile(table, run.db, c));
      break;
    case 3:
      WriteText(run.VariablesFile, WriteBootOrderContrlToFile(table, run.db, c));
      break;
    case 4:
      WriteText(run.VariablesFile, WriteLegacyDevOrderControlToFile(table, run.db, c));
      break;
    default:
      break;
  }
}

namespace {
void Generate(const ScriptRun& run) {
  // The stores are loaded before the walk because _WriteControlDefaults consults them for each
  // question. They are freed only after the last one.
  _GetStdMfgDefaultsBuffer();
  WalkVisitor v;
  v.formSet = [&](const FormSetInfo& fs) {
    if (run.Verbose) _WriteFormSetToFile(run, fs.table, fs.guid, fs.title, fs.help, fs.cls, fs.subclass);
  };
  v.form = [&](HiiRef table, uint16_t id, uint16_t title) {
    if (run.Verbose) _WriteFormToFile(run, table, id, title);
  };
  v.control = [&](HiiRef table, CONTROL_INFO* c) {
    // Only the UEFI 2.1 layout drops controls whose prompt is 0. The walk has already counted
    // them, so they still hold back the warning about missing questions.
    if (Tav().gUEFIVersion == 0x21 && c->ControlPrompt == 0) return;
    if (hii::IsOEMSpecialControl(*c))
      _WriteSpecialControlToFile(table, run, *c);
    else
      _WriteControlToFile(run, table, c);
  };
  if (!WalkFormSets(run.db, v)) WarnWide(L"WARNING: HII data does not have setup questions information\n");
  // The file is flushed but left open for the caller, who may go on writing to it.
  if (run.VariablesFile != nullptr) std::fflush(run.VariablesFile);
  // The language list is dropped with the defaults buffers, so neither is carried into an export
  // of another database.
  hii::Hii().gLanguages.clear();
  FreeDefaultBuffers();
}
}  // namespace

void GenerateAdv20ScriptFile(const ScriptRun& run) { Generate(run); }
void GenerateAdv21ScriptFile(const ScriptRun& run) { Generate(run); }

void GenerateAdvScriptFile(const ScriptRun& run) {
  // With no detected version nothing is written, so FindUefiVersion has to come first.
  if (Tav().gUEFIVersion == 0x20)
    GenerateAdv20ScriptFile(run);
  else if (Tav().gUEFIVersion == 0x21)
    GenerateAdv21ScriptFile(run);
}

void _FreeVariableList() { hii::FreeVariableList(); }

}  // namespace fw::tav::script
