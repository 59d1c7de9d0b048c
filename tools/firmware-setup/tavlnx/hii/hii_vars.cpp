// The variable list of the form set being walked, the question values in
// the variables' copies, writing them back, and the special tables.
#include <cstdio>
#include <cstring>

#include "hii_ifr.h"
#include "tav_state.h"
#include "variables.h"
#include "widestr.h"

namespace fw::tav::hii {

// Unlinks the list one node at a time. Left to the default, each node would destroy its successor
// from within its own destructor, so a long option list would nest that many calls.
OPTION_LIST::~OPTION_LIST() {
  std::unique_ptr<OPTION_LIST> next = std::move(Next);
  while (next) next = std::move(next->Next);
}

HiiState& Hii() {
  static HiiState state;
  return state;
}

// Replaces walk alone; the variable list and the chosen languages are other members of the state
// and stay until ResetHiiState.
void ResetHiiWalk() { Hii().walk = HiiWalk{}; }
void ResetHiiState() { Hii() = HiiState{}; }

namespace {
constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID kBootManager = {0xB4909CF3, 0x7B93, 0x4751, {0x9B, 0xD8, 0x5B, 0xA8, 0x22, 0x0B, 0x9B, 0xB2}};
constexpr EFI_GUID kLegacyGroup = {0xA56074DB, 0x65FE, 0x45F7, {0xBD, 0x21, 0x2D, 0x2B, 0xDD, 0x8E, 0x96, 0x52}};

// Runs parallel to gBBSDeviceTypes: the seventh name, BBS_TYPE_BEV, belongs to the seventh type,
// 0x80. The two tables must keep the same order.
constexpr const wchar_t* kBbsNames[8] = {L"BBS_TYPE_FLOPPY", L"BBS_TYPE_HARDDRIVE", L"BBS_TYPE_CDROM",
                                         L"BBS_TYPE_PCMCIA", L"BBS_TYPE_USB",       L"BBS_TYPE_EMBEDDED_NETWORK",
                                         L"BBS_TYPE_BEV",    L"BBS_TYPE_UNKNOWN"};

// Matches the VariableIndex that AddStore assigned, not the varstore id. The pointer leads into
// the list itself, so it must not be kept past FreeVariableList.
VARIABLE* At(uint32_t position) {
  auto& list = Hii().gVariable;
  for (auto& v : list)
    if (v.VariableIndex == position) return &v;
  return nullptr;
}

void Warn(const char* before, const std::wstring& name, const char* after) {
  std::wstring line(before, before + std::strlen(before));
  line += name;
  line.append(after, after + std::strlen(after));
  WideOut(stderr, line);
}

// The variable's copy holds offset + width bytes.
bool Covers(const VARIABLE* v, uint16_t offset, uint16_t width) {
  // The sum is taken in 32 bits: offset 0xFFFF with width 2 gives 0x10001 and is refused instead
  // of wrapping to 1. Both sizes are tested because VariableSize is capped at 65535 while the
  // buffer is not.
  return v != nullptr && !v->VariableBuffer.empty() && uint32_t{offset} + width <= v->VariableSize &&
         uint32_t{offset} + width <= v->VariableBuffer.size();
}
}  // namespace

const SPECIAL_GUID_INFO gSpecialGuid[4] = {
    {kGlobal, L"LangCodes", 1},
    {kGlobal, L"PlatformLangCodes", 2},
    {kBootManager, L"BootManager", 3},
    {kLegacyGroup, L"LegacyGroup", 4},
};
const uint16_t gBBSDeviceTypes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x80, 0xFF};

// Returns -1 only when NVRAM holds a different size than declared, and the record is added even
// then. A variable that NVRAM lacks is added too, with result 0.
int AddStore(const EFI_GUID& guid, const std::wstring& name, uint32_t id, uint16_t size) {
  auto& list = Hii().gVariable;
  // Cut before the comparison, so that an overlong name still matches the shortened form stored
  // for it earlier.
  std::wstring shortName = name.substr(0, kVariableNameChars - 1);
  for (auto& v : list) {
    if (v.VariableGuid == guid && v.VariableName == shortName) {
      // A store met again only takes the new id; its position and its buffer, including values set
      // since, are kept.
      v.VariableID = id;
      return 0;
    }
  }
  auto rec = NewRecord<VARIABLE>();
  VARIABLE& v = *rec;
  v.VariableGuid = guid;
  v.VariableName = shortName;
  v.VariableID = id;
  v.VariableSize = size;
  v.VariableIndex = static_cast<uint16_t>(list.size());
  uint64_t got = 0;
  TavBuffer data = GetNVRAMVariable(v.VariableName.c_str(), &v.VariableGuid, &v.VariableAttributes, &got);
  int rc = 0;
  if (data != nullptr) {
    v.VariableBuffer.assign(data.get(), data.get() + got);
    if (got != size) {
      // The size in NVRAM wins over the declared one. For 70000 bytes VariableSize becomes 65535,
      // while the buffer keeps all 70000.
      v.VariableSize = static_cast<uint16_t>(got > UINT16_MAX ? UINT16_MAX : got);
      if (IsVerbose()) Warn("Warning: Size mismatch for Variable ", v.VariableName, "\n");
      rc = -1;
    }
  } else {
    // With size 0 and an empty buffer, Covers refuses every read and write of a question in this
    // variable.
    v.VariableSize = 0;
  }
  list.push_back(std::move(v));
  return rc;
}

void FreeVariableList() { Hii().gVariable.clear(); }

// Gives the position of the first record with this id. The list length means "not found", so
// callers must compare before indexing.
uint32_t GetVarNumFromVarID(uint32_t id) {
  const auto& list = Hii().gVariable;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].VariableID == id) return static_cast<uint32_t>(i);
  return static_cast<uint32_t>(list.size());
}

bool GetVariableById(uint32_t position, std::wstring* name, EFI_GUID* guid, uint16_t* size) {
  for (const auto& v : Hii().gVariable) {
    // The position is found again through the id, so the list length, which stands for an
    // undeclared store, matches no record.
    if (GetVarNumFromVarID(v.VariableID) != position) continue;
    *name = v.VariableName;
    *guid = v.VariableGuid;
    *size = v.VariableSize;
    return true;
  }
  return false;
}

// Compares the name alone, so the first of several GUIDs wins. A listed variable that NVRAM lacks
// gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> GetVariableByName(const std::wstring& name, uint16_t* size) {
  for (const auto& v : Hii().gVariable) {
    if (v.VariableName != name) continue;
    *size = v.VariableSize;
    return v.VariableBuffer;
  }
  return std::nullopt;
}

std::optional<uint32_t> FindVariableIndexByName(const std::wstring& name) {
  for (const auto& v : Hii().gVariable)
    if (v.VariableName == name) return v.VariableIndex;
  return std::nullopt;
}

// 0 is both the first position and the answer for an unknown name; FindVariableIndexByName tells
// them apart.
uint32_t GetVariableIndexByName(const std::wstring& name) { return FindVariableIndexByName(name).value_or(0); }

uint32_t GetSpecialKey(uint32_t position) {
  const VARIABLE* v = At(position);
  if (v == nullptr) return 0;
  // GUID and name must both match: "BootManager" under another GUID has key 0, which means not
  // special.
  for (const auto& s : gSpecialGuid)
    if (s.Guid == v->VariableGuid && v->VariableName == s.Name) return s.Key;
  return 0;
}

std::optional<std::vector<uint8_t>> GetLangCodes(uint32_t position) {
  const VARIABLE* v = At(position);
  if (v == nullptr || v->VariableBuffer.empty()) return std::nullopt;
  std::vector<uint8_t> out(v->VariableBuffer.begin(),
                           v->VariableBuffer.begin() + std::min<size_t>(v->VariableSize, v->VariableBuffer.size()));
  // The added zero ends the codes even when the variable was stored without a terminator.
  out.push_back(0);
  return out;
}

std::optional<std::vector<uint8_t>> GetQuestionValue(uint32_t index, uint16_t offset, uint16_t width) {
  const VARIABLE* v = At(index);
  if (!Covers(v, offset, width)) return std::nullopt;
  return std::vector<uint8_t>(v->VariableBuffer.begin() + offset, v->VariableBuffer.begin() + offset + width);
}

// Changes the copy only; ImportVariableToNVRAM writes it back. A range outside the copy is dropped
// without a message.
void SetQuestionValue(uint32_t index, uint16_t offset, uint16_t width, const uint8_t* data) {
  VARIABLE* v = At(index);
  if (data == nullptr || !Covers(v, offset, width)) return;
  std::memcpy(v->VariableBuffer.data() + offset, data, width);
}

uint32_t GetValueFromBuffer(const uint8_t* buffer, size_t size) {
  if (buffer == nullptr || (size != 1 && size != 2 && size != 4)) return 0;
  uint32_t v = 0;
  // Lowest byte first: {0x34, 0x12} with size 2 gives 0x1234.
  for (size_t i = 0; i < size; ++i) v |= uint32_t{buffer[i]} << (8 * i);
  return v;
}

void ImportVariableToNVRAM() {
  for (auto& v : Hii().gVariable) {
    uint32_t attributes = 0;
    uint64_t size = 0;
    // Read again so that the write uses the current attributes and size. A variable that is no
    // longer there is skipped, not created.
    TavBuffer now = GetNVRAMVariable(v.VariableName.c_str(), &v.VariableGuid, &attributes, &size);
    // Only a copy that covers what NVRAM holds is written, at NVRAM's size.
    if (now == nullptr || v.VariableBuffer.size() < size) continue;
    if (std::memcmp(now.get(), v.VariableBuffer.data(), size) == 0) continue;
    if (SetNVRAMVariable(v.VariableName.c_str(), &v.VariableGuid, attributes, size, v.VariableBuffer.data()) != 0)
      Warn("WARNING : Error in writing variable ", v.VariableName, "to NVRAM\n");
  }
}

bool IfControlHasOptions(uint16_t type) { return type == 0x05 || type == 0x23; }
bool IsOneOfControl(uint16_t type) { return type == 0x05; }
bool IsOEMSpecialControl(const CONTROL_INFO& control) {
  return control.ValueInfo != nullptr && (control.ValueInfo->Flags & kIsSpecial) != 0;
}

uint32_t GetBBSDeviceCount() { return 8; }
uint16_t GetBBSDeviceTypeByIndex(uint32_t i) { return i < 8 ? gBBSDeviceTypes[i] : 0; }
// Counts from 1, unlike GetBBSDeviceTypeByIndex: index 0 there goes with n = 1 here.
const wchar_t* GetDevicePathTypeString(uint32_t n) { return n >= 1 && n <= 8 ? kBbsNames[n - 1] : nullptr; }
uint8_t GetDevicePathType(HiiSpan node) { return node.u8(node.pos()).value_or(0); }
// The device type follows the 4-byte device path header (type, subtype, length). A node that is
// cut short gives 0.
uint16_t GetBBSDevicePathDeviceType(HiiSpan node) { return node.u16(node.pos() + 4).value_or(0); }

}  // namespace fw::tav::hii
