// The UEFI 2.0 reader: the framework export's data tables, their form set,
// forms, questions and string packs.
#include "hii_ifr.h"
#include "variables.h"

namespace fw::tav::hii {

namespace {

enum : uint8_t {
  k20Form = 0x01,
  k20OneOf = 0x05,
  k20CheckBox = 0x06,
  k20Numeric = 0x07,
  k20Password = 0x08,
  k20SuppressIf = 0x0A,
  k20EndForm = 0x0B,
  k20Hidden = 0x0C,
  k20EndFormSet = 0x0D,
  k20FormSet = 0x0E,
  k20EndOneOf = 0x10,
  k20EqIdVal = 0x12,
  k20EqIdList = 0x14,
  k20EndIf = 0x18,
  k20GrayOutIf = 0x19,
  k20Date = 0x1A,
  k20Time = 0x1B,
  k20String = 0x1C,
  k20OrderedList = 0x23,
  k20VarStore = 0x24,
  k20VarStoreSelect = 0x25,
  k20VarStoreSelectPair = 0x26,
};
constexpr size_t kExportHeader = 18, kTableHeader = 46, kPackHeader = 6;
constexpr uint16_t kStringPack = 2;

// A framework opcode: {OpCode, Length}, then its body.
std::optional<IfrOp> Op20At(const HiiSpan& s, size_t at) {
  auto code = s.u8(at);
  auto len = s.u8(at + 1);
  if (!code || !len || *len < 2 || !s.at(at, *len)) return std::nullopt;
  return IfrOp{at, *code, *len, false, s.sub(at, *len)};
}

uint32_t TableSize(const HiiSpan& s, size_t table) {
  uint32_t size = s.u32(table + 18).value_or(0);
  return size == 0 ? kTableHeader : size;
}

uint32_t TableField(HiiDb db, HiiRef table, size_t off) { return SpanOf(db, table).u32(table.at + off).value_or(0); }

// The pack at `at` of a table: [at, at + Length) within the table.
HiiSpan PackSpan(const HiiSpan& table, size_t at) {
  uint32_t len = table.u32(at).value_or(0);
  return table.sub(at, len);
}

bool IsQuestion20(uint8_t code) {
  return code == k20OneOf || code == k20CheckBox || code == k20Numeric || code == k20OrderedList;
}

uint16_t PromptOffset(uint8_t code) {
  switch (code) {
    case k20OneOf:
    case k20CheckBox:
    case k20Numeric:
    case k20Password:
    case k20Date:
    case k20Time:
    case k20String:
    case k20OrderedList:
      return 5;
    default:
      return 0;
  }
}

void FillControl20(const HiiSpan& s, const IfrOp& op, CONTROL_INFO* c) {
  VALUE_INFO& v = *c->ValueInfo;
  c->DataOffset = Field16(op, 2);
  c->DataWidth = Field8(op, 4);
  if (op.code == k20CheckBox || op.code == k20Numeric || op.code == k20String) c->ControlKey = Field16(op, 10);
  if (uint16_t p = PromptOffset(op.code)) {
    c->ControlPrompt = Field16(op, p);
    c->ControlHelp = Field16(op, p + 2);
  }
  if (op.code == k20Numeric) {
    v.MinValue = Field16(op, 12);
    v.MaxValue = Field16(op, 14);
    v.OptimalDefaults = v.FailSafeDefaults = Field16(op, 18);
  } else if (op.code == k20CheckBox) {
    uint8_t flags = Field8(op, 9);
    v.OptimalDefaults = flags & 1;
    v.FailSafeDefaults = (flags >> 1) & 1;
  }
  if (!IfControlHasOptions(op.code)) return;
  // Every opcode up to END_ONE_OF is an option; the first one always is.
  std::unique_ptr<OPTION_LIST>* tail = &v.Options;
  for (auto o = Op20At(s, op.next()); o; o = Op20At(s, o->next())) {
    auto opt = NewRecord<OPTION_LIST>();
    opt->Option = Field16(*o, 2);
    opt->Value = Field16(*o, 4);
    opt->Flag = Field8(*o, 6);
    *tail = std::move(opt);
    tail = &(*tail)->Next;
    auto after = Op20At(s, o->next());
    if (!after || after->code == k20EndOneOf) break;
  }
}

// The table a lookup of `table` reads its strings from: from the table of
// the same handle and GUID (or the first), the first of the same GUID.
HiiRef StringTable(HiiDb db, HiiRef table) {
  HiiSpan s(db);
  auto handle = s.u16(table.at);
  auto guid = s.guid(table.at + 2);
  uint32_t n = GetNumberOfDataTable(db), start = 0;
  HiiRef cur;
  for (uint32_t i = 0; i < n && GetNextDataTable(db, &cur); ++i) {
    if (s.u16(cur.at) == handle && s.guid(cur.at + 2) == guid) {
      start = i;
      break;
    }
  }
  cur = {};
  for (uint32_t i = 0; i < n && GetNextDataTable(db, &cur); ++i)
    if (i >= start && s.guid(cur.at + 2) == guid) return cur;
  return {};
}

bool PackLanguageIs(const HiiSpan& pack, size_t at, const std::wstring& lang) {
  auto off = pack.u32(at + 6);
  return off && pack.ucs2Equals(at + *off, lang);
}

const std::wstring& CurrentLanguage20() {
  HiiState& st = Hii();
  if (!st.lang20Taken) {
    st.lang20Taken = true;
    st.lang20 = GetCurrentSystemLanguage().value_or(L"");
  }
  return st.lang20;
}

// Visits the string packs of a table (while their Type is 2), at most max.
template <typename Visit>
void ForEachStringPack(HiiDb db, HiiRef table, uint32_t max, Visit visit) {
  uint32_t off = TableField(db, table, 26);
  if (off == 0) return;
  HiiSpan t = SpanOf(db, table);
  size_t at = table.at + off;
  for (uint32_t i = 0; i < max; ++i) {
    HiiSpan pack = PackSpan(t, at);
    auto len = pack.u32(at);
    if (pack.u16(at + 4) != kStringPack || !len || *len < kPackHeader) return;
    if (visit(pack, at)) return;
    at += *len;
  }
}

std::optional<std::wstring> PackText(const HiiSpan& pack, size_t at, size_t field) {
  auto off = pack.u32(at + field);
  if (!off) return std::nullopt;
  return pack.ucs2(at + *off);
}

}  // namespace

bool IsValidUefi20Pack(HiiDb db, uint32_t* tablesSeen) {
  HiiSpan s(db);
  auto n = s.u16(0);
  uint32_t count = 0;
  auto done = [&](bool valid) {
    if (tablesSeen != nullptr) *tablesSeen = count;
    return valid;
  };
  if (!n || db.size() < kExportHeader) return done(false);
  size_t at = kExportHeader;
  while (at < db.size()) {
    if (++count > *n) return done(false);
    if (!s.at(at, kTableHeader)) return done(false);  // a header past the end
    at += TableSize(s, at);
    if (at >= db.size() && count != *n) return done(false);
  }
  return done(count == *n);
}

uint32_t GetNumberOfDataTable(HiiDb db) { return HiiSpan(db).u16(0).value_or(0); }

HiiRef GetNextDataTable(HiiDb db, HiiRef* current) {
  HiiSpan s(db);
  size_t at = *current ? current->at + TableSize(s, current->at) : kExportHeader;
  if (!s.at(at, kTableHeader)) {
    *current = {};
    return {};
  }
  *current = HiiRef{at, s.sub(at, TableSize(s, at)).size()};
  return *current;
}

HiiRef GetNextFormSet(HiiDb db, HiiRef table, HiiRef* current, EFI_GUID* guid, uint16_t* title, uint16_t* help,
                      uint16_t* cls, uint16_t* subclass) {
  uint32_t ifr = table ? TableField(db, table, 22) : 0;
  if (*current || ifr == 0) return *current;
  HiiSpan pack = PackSpan(SpanOf(db, table), table.at + ifr);
  auto fs = Op20At(pack, table.at + ifr + kPackHeader);
  if (!fs || Field16(*fs, 30) == 0) return *current;
  HiiRef ref{fs->at, pack.size()};
  AddVariable(db, ref);
  *guid = fs->body.guid(fs->at + 2).value_or(EFI_GUID{});
  *title = Field16(*fs, 18);
  *help = Field16(*fs, 20);
  *cls = Field16(*fs, 30);
  *subclass = Field16(*fs, 32);
  *current = ref;
  return ref;
}

HiiRef GetNextForm(HiiDb db, HiiRef formset, HiiRef* current, uint16_t* formId, uint16_t* title) {
  if (!formset) return {};
  HiiSpan s = SpanOf(db, formset);
  bool cleared = !*current;
  auto start = Op20At(s, *current ? current->at : formset.at);
  if (!start) return *current = {};
  for (auto op = Op20At(s, start->next()); op; op = Op20At(s, op->next())) {
    if (op->code == k20EndFormSet) break;
    if (op->code == k20VarStore) AddVariable(db, HiiRef{op->at, formset.end});
    if (op->code == k20EndForm) cleared = true;
    if (op->code == k20Form) {
      if (cleared) Hii().walk.VarSelect = 0;
      *formId = Field16(*op, 2);
      *title = Field16(*op, 4);
      return *current = HiiRef{op->at, formset.end};
    }
  }
  return *current = {};
}

std::unique_ptr<CONTROL_INFO> GetNextControl(HiiDb db, HiiRef form, HiiRef* current) {
  HiiWalk& w = Hii().walk;
  if (!form) return nullptr;
  HiiSpan s = SpanOf(db, form);
  auto start = Op20At(s, *current ? current->at : form.at);
  *current = {};
  if (!start) return nullptr;
  uint16_t cond1 = 0, cond2 = 0;
  for (auto op = Op20At(s, start->next()); op; op = Op20At(s, op->next())) {
    if (IsQuestion20(op->code)) {
      auto c = NewRecord<CONTROL_INFO>();
      c->ValueInfo = NewRecord<VALUE_INFO>();
      c->ControlPtr = HiiRef{op->at, form.end};
      c->ControlType = op->code;
      c->VariableStorage = GetVarNumFromVarID(w.VarSelect);
      c->ConditionalVariable[0] = GetVarNumFromVarID(cond1);
      c->ConditionalVariable[1] = GetVarNumFromVarID(cond2);
      FillControl20(s, *op, c.get());
      if (w.SuppressOp && w.SuppressValue == 0xFFFF) c->ValueInfo->Flags |= kIsSpecial;
      *current = c->ControlPtr;
      return c;
    }
    switch (op->code) {
      case k20SuppressIf: {
        w.SuppressOp = true;
        w.SuppressValue = 0;
        for (auto t = Op20At(s, op->next()); t && t->code != k20EndForm; t = Op20At(s, t->next())) {
          if (t->code == k20EqIdVal || t->code == k20EqIdList) {
            w.SuppressValue = Field16(*t, t->code == k20EqIdVal ? 5 : 7);
            break;
          }
        }
        [[fallthrough]];
      }
      case k20Hidden:
      case k20GrayOutIf:
        if (w.UpdateConditionalPtr) {
          w.UpdateConditionalPtr = false;
          // A store selection right after the condition names its variables
          // and is taken here, leaving VarSelect as it is.
          auto next = Op20At(s, op->next());
          if (next && (next->code == k20VarStoreSelect || next->code == k20VarStoreSelectPair)) {
            cond1 = Field16(*next, 2);
            if (next->code == k20VarStoreSelectPair) cond2 = Field16(*next, 4);
            op = next;
          }
        }
        break;
      case k20EndIf:
        w.UpdateConditionalPtr = true;
        w.SuppressOp = false;
        break;
      case k20VarStoreSelect:
      case k20VarStoreSelectPair:
        w.VarSelect = Field16(*op, 2);
        if (w.UpdateConditionalPtr) {
          cond1 = w.VarSelect;
          if (op->code == k20VarStoreSelectPair) cond2 = Field16(*op, 4);
        }
        break;
      case k20EndForm:
        return nullptr;
    }
  }
  return nullptr;
}

void AddVariable(HiiDb db, HiiRef ref) {
  auto op = Op20At(SpanOf(db, ref), ref.at);
  if (!op) return;
  auto guid = op->body.guid(op->at + 2);
  if (!guid) return;
  if (op->code == k20FormSet) {
    AddStore(*guid, L"Setup", 0, 0);
  } else if (op->code == k20VarStore) {
    auto name = op->body.text(op->at + 22);
    if (name) AddStore(*guid, std::wstring(name->begin(), name->end()), Field16(*op, 18), Field16(*op, 20));
  }
}

std::optional<std::wstring> UEFI20HiiGetString(HiiDb db, HiiRef table, uint16_t token) {
  const std::wstring& lang = CurrentLanguage20();
  HiiRef t = table ? StringTable(db, table) : HiiRef{};
  if (!t || TableField(db, t, 26) == 0) return std::nullopt;
  std::optional<std::wstring> found;
  bool anyPack = false, matched = false;
  ForEachStringPack(db, t, UINT32_MAX, [&](const HiiSpan& pack, size_t at) {
    anyPack = true;
    if (!PackLanguageIs(pack, at, lang)) return false;
    matched = true;
    if (token < pack.u32(at + 14).value_or(0)) {
      auto off = pack.u32(at + 22 + 4 * size_t{token});
      if (off) found = pack.ucs2(at + *off);
    }
    return true;
  });
  // Packs, but none in the current language: an empty string.
  if (!matched && anyPack) return std::wstring();
  return found;
}

uint32_t GetUefi20HiiLanguages(HiiDb db, std::vector<LANGUAGE_DATA>* languages) {
  HiiState& st = Hii();
  st.gLanguages.clear();
  uint32_t n = GetNumberOfDataTable(db);
  HiiRef cur;
  for (uint32_t i = 0; i < n && GetNextDataTable(db, &cur); ++i) {
    ForEachStringPack(db, cur, TableField(db, cur, 42), [&](const HiiSpan& pack, size_t at) {
      auto code = PackText(pack, at, 6);
      if (!code) return false;
      for (const auto& l : st.gLanguages)
        if (l.LangCode == *code) return false;
      st.gLanguages.push_back({*code, PackText(pack, at, 10)});
      return false;
    });
  }
  if (languages != nullptr) *languages = st.gLanguages;
  return static_cast<uint32_t>(st.gLanguages.size());
}

}  // namespace fw::tav::hii
