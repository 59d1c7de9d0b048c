// The UEFI 2.1 reader: package lists, form sets, forms and questions.
#include "hii_ifr.h"

namespace fw::tav::hii {

namespace {

bool IsQuestionHeader(uint8_t code) {
  switch (code) {
    case kOpOneOf:
    case kOpCheckBox:
    case kOpNumeric:
    case kOpPassword:
    case kOpAction:
    case kOpRef:
    case kOpDate:
    case kOpTime:
    case kOpString:
    case kOpOrderedList:
      return true;
    default:
      return false;
  }
}

bool IsWalkedQuestion(uint8_t code) {
  return code == kOpOneOf || code == kOpCheckBox || code == kOpNumeric || code == kOpOrderedList;
}

// Visits the opcode at `start` and every opcode inside its scope, in order,
// until visit returns true (then true) or the scope closes (then false).
template <typename Visit>
bool InScope(const HiiSpan& s, size_t start, Visit visit) {
  uint32_t depth = 0;
  for (auto op = OpAt(s, start); op; op = OpAt(s, op->next())) {
    if (visit(*op)) return true;
    if (op->scope)
      ++depth;
    else if (op->code == kOpEnd && depth > 0 && --depth == 0)
      return false;
    if (depth == 0) return false;  // an opcode without a scope holds nothing
  }
  return false;
}

uint16_t Cut16(uint64_t v) { return static_cast<uint16_t>(v); }

uint64_t ValueBySize(const HiiSpan& s, size_t at, unsigned size) {
  switch (size) {
    case 0:
      return s.u8(at).value_or(0);
    case 1:
      return s.u16(at).value_or(0);
    case 2:
      return s.u32(at).value_or(0);
    default:
      return s.u64(at).value_or(0);
  }
}

constexpr uint16_t kOptionBytes[4] = {1, 2, 4, 8};

// The condition's first EQ_ID_VAL or EQ_ID_VAL_LIST names a question and a
// value; with 0xFFFF and a question whose varstore is a special variable,
// cond becomes that variable's position.
bool IsOrvSpecialControl(const HiiSpan& s, const IfrOp& condition, uint32_t* cond) {
  std::optional<std::pair<uint16_t, uint16_t>> test;
  InScope(s, condition.at, [&](const IfrOp& op) {
    if (op.code == kOpEqIdVal)
      test = std::pair{Field16(op, 2), Field16(op, 4)};
    else if (op.code == kOpEqIdValList)
      test = std::pair{Field16(op, 2), Field16(op, 6)};
    return test.has_value();
  });
  HiiRef formset = Hii().walk.gCurrentFormSet;
  if (!test || test->second != 0xFFFF || !formset) return false;
  std::optional<uint16_t> store;
  InScope(s, formset.at, [&](const IfrOp& op) {
    if (op.code < 0x2A && IsQuestionHeader(op.code) && Field16(op, 6) == test->first) store = Field16(op, 8);
    return store.has_value();
  });
  if (!store) return false;
  std::optional<std::string> name;
  InScope(s, formset.at, [&](const IfrOp& op) {
    if (op.code == kOpVarStore && Field16(op, 18) == *store) {
      name = op.body.text(op.at + 22);
      return true;
    }
    return false;
  });
  if (!name) return false;
  std::optional<uint32_t> position = FindVariableIndexByName(std::wstring(name->begin(), name->end()));
  if (!position || GetSpecialKey(*position) == 0) return false;
  *cond = *position;
  return true;
}

void FillControl(const HiiSpan& s, const IfrOp& op, CONTROL_INFO* c) {
  c->ControlType = op.code;
  c->ControlPrompt = Field16(op, 2);
  c->ControlHelp = Field16(op, 4);
  c->ControlKey = Field16(op, 6);
  c->VariableStorage = GetVarNumFromVarID(Field16(op, 8));
  c->DataOffset = Field16(op, 10);
  VALUE_INFO& v = *c->ValueInfo;
  uint8_t flags = Field8(op, 13);
  auto firstOption = OpAt(s, op.next());
  if (firstOption && firstOption->code != kOpOneOfOption) firstOption.reset();
  switch (op.code) {
    case kOpOneOf:
    case kOpNumeric: {
      unsigned size = flags & 3;
      c->DataWidth = static_cast<uint16_t>(1u << size);
      unsigned bytes = kOptionBytes[size];
      v.MinValue = Cut16(ValueBySize(op.body, op.at + 14, size));
      v.MaxValue = Cut16(ValueBySize(op.body, op.at + 14 + bytes, size));
      break;
    }
    case kOpCheckBox:
      c->DataWidth = 1;
      break;
    case kOpOrderedList: {
      // Its containers times the size of its options' values; 0 without options.
      uint8_t type = firstOption ? Field8(*firstOption, 5) : 0;
      c->DataWidth = firstOption ? static_cast<uint16_t>(Field8(op, 13) * (type < 4 ? kOptionBytes[type] : 8)) : 0;
      break;
    }
  }
  if (!IfControlHasOptions(op.code)) return;
  std::unique_ptr<OPTION_LIST>* tail = &v.Options;
  for (auto o = firstOption; o && o->code == kOpOneOfOption; o = OpAt(s, o->next())) {
    auto opt = NewRecord<OPTION_LIST>();
    opt->Option = Field16(*o, 2);
    opt->Flag = Field8(*o, 4);
    opt->Value = Cut16(ValueBySize(o->body, o->at + 6, Field8(*o, 5)));
    *tail = std::move(opt);
    tail = &(*tail)->Next;
  }
}

}  // namespace

bool IsValidUefi21Pack(HiiDb db) {
  HiiSpan s(db);
  size_t at = 0;
  while (at < db.size()) {
    auto len = s.u32(at + 16);
    if (!len || *len == 0) return false;
    at += *len;
  }
  return at == db.size();
}

uint32_t GetTotalPackageList(HiiDb db) {
  HiiSpan s(db);
  uint32_t count = 0;
  for (size_t at = 0; at < db.size();) {
    auto len = s.u32(at + 16);
    if (!len || *len == 0) break;
    ++count;
    at += *len;
    if (at + kListHeader >= db.size()) break;
  }
  return count;
}

HiiRef GetNextPackageList(HiiDb db, HiiRef* current) {
  HiiSpan s(db);
  size_t at = 0;
  if (*current) {
    auto len = s.u32(current->at + 16);
    at = len && *len != 0 ? current->at + *len : kNoPos;
  }
  auto len = at == kNoPos ? std::nullopt : s.u32(at + 16);
  if (!len || *len < kListHeader) {
    *current = {};
    return {};
  }
  *current = HiiRef{at, s.sub(at, *len).size()};
  return *current;
}

HiiRef GetNextUefiFormSet(HiiDb db, HiiRef list, HiiRef* current, EFI_GUID* guid, uint16_t* title, uint16_t* help,
                          uint16_t* cls, uint16_t* subclass) {
  Hii().walk.gCurrentFormSet = {};
  if (*current || !list) return {};
  HiiSpan s = SpanOf(db, list);
  // The list's first forms package holds its form set.
  size_t at = list.at + kListHeader;
  std::optional<PackageHeader> pkg;
  for (; (pkg = PackageAt(s, at)); at += pkg->length) {
    if (pkg->length < 4 || pkg->type == kPkgStopForms || pkg->type == kPkgEnd) return {};
    if (pkg->type == kPkgForms) break;
  }
  if (!pkg) return {};
  HiiSpan forms = s.sub(at, pkg->length);
  auto fs = OpAt(forms, at + 4);
  if (!fs || fs->code != kOpFormSet) return {};
  // Class and subclass come from GUID opcodes; their own GUID is not compared.
  uint16_t foundClass = 0;
  InScope(forms, fs->at, [&](const IfrOp& op) {
    if (op.code != kOpGuid) return false;
    uint8_t ext = Field8(op, 18);
    if (ext == 3) foundClass = *cls = Field16(op, 19);
    if (ext == 4) *subclass = Field16(op, 19);
    return ext == 4;
  });
  if (foundClass == 0) return {};
  HiiRef ref{fs->at, forms.size()};
  AddUefiVariable(db, ref);
  *guid = fs->body.guid(fs->at + 2).value_or(EFI_GUID{});
  *title = Field16(*fs, 18);
  *help = Field16(*fs, 20);
  *current = ref;
  Hii().walk.gCurrentFormSet = ref;
  return ref;
}

HiiRef GetNextUefiForm(HiiDb db, HiiRef formset, HiiRef* current, uint16_t* formId, uint16_t* title) {
  HiiWalk& w = Hii().walk;
  if (!formset) return {};
  HiiSpan s = SpanOf(db, formset);
  size_t at = formset.at;
  bool resume = static_cast<bool>(*current);
  if (resume) {
    // The walk goes on from the current form, counting its scope again.
    w.ScopeCount = w.FormLevel;
    at = current->at;
  } else {
    w.ScopeCount = 0;
  }
  *current = {};
  for (auto op = OpAt(s, at); op; op = OpAt(s, op->next())) {
    bool first = op->at == at;
    if (op->code == kOpForm && !(first && resume)) {
      w.FormLevel = w.ScopeCount;
      if (op->scope) ++w.ScopeCount;
      *current = HiiRef{op->at, formset.end};
      *formId = Field16(*op, 2);
      *title = Field16(*op, 4);
      return *current;
    }
    if (op->code == kOpVarStore) AddUefiVariable(db, HiiRef{op->at, formset.end});
    if (op->code == kOpEnd) {
      if (w.ScopeCount > 0) --w.ScopeCount;
      if (w.ScopeCount == 0) return {};
    } else if (op->scope) {
      ++w.ScopeCount;
    }
  }
  return {};
}

HiiRef GetNextUefiControl(HiiDb db, HiiRef form, HiiRef* current, CONTROL_INFO* control) {
  HiiWalk& w = Hii().walk;
  if (!form) return {};
  HiiSpan s = SpanOf(db, form);
  size_t from = form.at;
  if (*current)
    from = current->at;
  else
    w.FormScopeCount = w.ScopeCount;
  *current = {};
  auto start = OpAt(s, from);
  if (!start) return {};
  bool special = false;
  uint32_t cond1 = 0;
  for (auto op = OpAt(s, start->next()); op; op = OpAt(s, op->next())) {
    if (IsWalkedQuestion(op->code)) {
      if (op->scope) ++w.ScopeCount;
      *control = CONTROL_INFO{};
      control->ValueInfo = NewRecord<VALUE_INFO>();
      control->ControlPtr = HiiRef{op->at, form.end};
      control->ConditionalVariable[0] = cond1;
      FillControl(s, *op, control);
      if (special) control->ValueInfo->Flags |= kIsSpecial;
      *current = control->ControlPtr;
      return *current;
    }
    if (op->code == kOpSuppressIf || op->code == kOpGrayOutIf) special = IsOrvSpecialControl(s, *op, &cond1);
    if (op->code == kOpEnd) {
      if (w.ScopeCount > 0) --w.ScopeCount;
      if (w.ScopeCount < w.FormScopeCount) return {};
    } else if (op->scope) {
      ++w.ScopeCount;
    }
  }
  return {};
}

void AddUefiVariable(HiiDb db, HiiRef ref) {
  auto op = OpAt(SpanOf(db, ref), ref.at);
  // A form set's own store has size 0 and is not kept under this layout.
  if (!op || op->code != kOpVarStore) return;
  uint16_t size = Field16(*op, 20);
  auto name = op->body.text(op->at + 22);
  auto guid = op->body.guid(op->at + 2);
  if (size == 0 || !name || !guid) return;
  AddStore(*guid, std::wstring(name->begin(), name->end()), Field16(*op, 18), size);
}

}  // namespace fw::tav::hii
