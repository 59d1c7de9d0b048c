// The HII readers of TAVLNX_64: the records of one setup question and of
// the variables the forms use, the walk state, and the UEFI 2.1 reader.
// Every position is an offset into the database (HiiRef: where the item
// starts and where the package or list holding it ends); kNoPos is none.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "efi_guid.h"
#include "hii_span.h"

namespace fw::tav::hii {

using HiiDb = std::span<const uint8_t>;

struct HiiRef {
  size_t at = kNoPos;
  size_t end = 0;  // end of the package (or list) that holds it
  explicit operator bool() const { return at != kNoPos; }
  bool operator==(const HiiRef&) const = default;
};

struct OPTION_LIST {
  uint16_t Option = 0;  // string token of its text
  uint16_t Value = 0;
  uint8_t Flag = 0;
  std::unique_ptr<OPTION_LIST> Next;
  ~OPTION_LIST();  // unlinks the chain one by one: lists from data can be long
};

inline constexpr uint32_t kIsSpecial = 1;

struct VALUE_INFO {
  uint16_t MinValue = 0;
  uint16_t MaxValue = 0;
  uint32_t OptimalDefaults = 0;
  uint32_t FailSafeDefaults = 0;
  uint32_t Flags = 0;  // bit 0 IsSpecial
  std::unique_ptr<OPTION_LIST> Options;
};

struct CONTROL_INFO {
  HiiRef ControlPtr;
  HiiRef ConditionalPtr;  // never set
  uint16_t ControlType = 0;
  uint16_t ControlKey = 0;
  uint16_t ControlPrompt = 0;
  uint16_t ControlHelp = 0;
  uint32_t VariableStorage = 0;
  uint32_t ConditionalVariable[2] = {0, 0};
  uint16_t DataOffset = 0;
  uint16_t DataWidth = 0;
  std::unique_ptr<VALUE_INFO> ValueInfo;
};

inline constexpr size_t kVariableNameChars = 40;

struct VARIABLE {
  EFI_GUID VariableGuid{};
  std::wstring VariableName;  // at most kVariableNameChars - 1 characters
  uint32_t VariableAttributes = 0;
  uint32_t VariableID = 0;
  uint16_t VariableSize = 0;
  uint16_t VariableIndex = 0;
  std::vector<uint8_t> VariableBuffer;  // empty: not in NVRAM
};

struct LANGUAGE_DATA {
  std::wstring LangCode;
  std::optional<std::wstring> LangString;
};

// Where a strings package's lookups have walked to: the offset of every
// string id met so far (kNoPos for a skipped id), and where to go on.
struct StringIndex {
  std::vector<size_t> at{kNoPos};  // id 0 is never a string
  size_t next = 0;                 // the next block
  bool ended = false;              // END, the package end or a bad block reached
};

// Process-wide walk state; reset by tests and before each form set.
struct HiiWalk {
  // UEFI 2.0
  uint16_t VarSelect = 0;
  bool UpdateConditionalPtr = true;
  bool SuppressOp = false;
  uint16_t SuppressValue = 0;  // the value the open SUPPRESS_IF compares with
  // UEFI 2.1
  uint32_t ScopeCount = 0;
  uint32_t FormScopeCount = 0;
  uint32_t FormLevel = 0;  // ScopeCount just before the current form opened
  HiiRef gCurrentFormSet;
};

struct HiiState {
  HiiWalk walk;
  std::vector<VARIABLE> gVariable;
  std::vector<LANGUAGE_DATA> gLanguages;
  bool lang21Taken = false;
  std::string lang21;  // current language of the UEFI 2.1 lookups
  bool lang20Taken = false;
  std::wstring lang20;  // current language of the UEFI 2.0 lookups
  // The string index belongs to one database: ResetHiiState when it changes.
  const uint8_t* indexedDb = nullptr;
  size_t indexedSize = 0;
  std::map<size_t, StringIndex> stringIndex;  // by strings package offset
  bool lazyStrings = true;                    // false: every lookup walks from the start
};

HiiState& Hii();
void ResetHiiWalk();
void ResetHiiState();

// ---- shared: variables, values and the special tables

struct SPECIAL_GUID_INFO {
  EFI_GUID Guid;
  const wchar_t* Name;
  uint32_t Key;
};
extern const SPECIAL_GUID_INFO gSpecialGuid[4];
extern const uint16_t gBBSDeviceTypes[8];

// Registers a store: new entries read their contents from NVRAM. -1 when
// the NVRAM size differs from the declared one (the NVRAM size is kept).
int AddStore(const EFI_GUID& guid, const std::wstring& name, uint32_t id, uint16_t size);
void FreeVariableList();
uint32_t GetVarNumFromVarID(uint32_t id);
bool GetVariableById(uint32_t position, std::wstring* name, EFI_GUID* guid, uint16_t* size);
std::optional<std::vector<uint8_t>> GetVariableByName(const std::wstring& name, uint16_t* size);
std::optional<uint32_t> FindVariableIndexByName(const std::wstring& name);
uint32_t GetVariableIndexByName(const std::wstring& name);  // 0 also when none
uint32_t GetSpecialKey(uint32_t position);
std::optional<std::vector<uint8_t>> GetLangCodes(uint32_t position);
std::optional<std::vector<uint8_t>> GetQuestionValue(uint32_t index, uint16_t offset, uint16_t width);
void SetQuestionValue(uint32_t index, uint16_t offset, uint16_t width, const uint8_t* data);
uint32_t GetValueFromBuffer(const uint8_t* buffer, size_t size);
void ImportVariableToNVRAM();

bool IfControlHasOptions(uint16_t type);
bool IsOneOfControl(uint16_t type);
bool IsOEMSpecialControl(const CONTROL_INFO& control);
inline uint32_t GetUEFI20LangDataWidth() { return 3; }
inline uint32_t GetUEFI21LangDataWidth() { return 5; }
uint32_t GetBBSDeviceCount();
uint16_t GetBBSDeviceTypeByIndex(uint32_t i);
const wchar_t* GetDevicePathTypeString(uint32_t n);
uint8_t GetDevicePathType(HiiSpan node);
uint16_t GetBBSDevicePathDeviceType(HiiSpan node);

// ---- UEFI 2.0

// tablesSeen (when given): how many tables the check walked.
bool IsValidUefi20Pack(HiiDb db, uint32_t* tablesSeen = nullptr);
uint32_t GetNumberOfDataTable(HiiDb db);
HiiRef GetNextDataTable(HiiDb db, HiiRef* current);
HiiRef GetNextFormSet(HiiDb db, HiiRef table, HiiRef* current, EFI_GUID* guid, uint16_t* title, uint16_t* help,
                      uint16_t* cls, uint16_t* subclass);
HiiRef GetNextForm(HiiDb db, HiiRef formset, HiiRef* current, uint16_t* formId, uint16_t* title);
std::unique_ptr<CONTROL_INFO> GetNextControl(HiiDb db, HiiRef form, HiiRef* current);
void AddVariable(HiiDb db, HiiRef op);
std::optional<std::wstring> UEFI20HiiGetString(HiiDb db, HiiRef table, uint16_t token);
uint32_t GetUefi20HiiLanguages(HiiDb db, std::vector<LANGUAGE_DATA>* languages);

// ---- UEFI 2.1

bool IsValidUefi21Pack(HiiDb db);
uint32_t GetTotalPackageList(HiiDb db);
HiiRef GetNextPackageList(HiiDb db, HiiRef* current);
HiiRef GetNextUefiFormSet(HiiDb db, HiiRef list, HiiRef* current, EFI_GUID* guid, uint16_t* title, uint16_t* help,
                          uint16_t* cls, uint16_t* subclass);
HiiRef GetNextUefiForm(HiiDb db, HiiRef formset, HiiRef* current, uint16_t* formId, uint16_t* title);
HiiRef GetNextUefiControl(HiiDb db, HiiRef form, HiiRef* current, CONTROL_INFO* control);
void AddUefiVariable(HiiDb db, HiiRef op);

// "eng" and "English" name en-US.
std::string Uefi21Language(const std::wstring& code);
std::optional<std::wstring> UEFI21HiiGetString(HiiDb db, HiiRef list, uint16_t token);
uint32_t GetUefi21HiiLanguages(HiiDb db, std::vector<LANGUAGE_DATA>* languages);
// Token t of the strings package at pkg: the offset of its UTF-16 text.
std::optional<size_t> GetUefi21StringOffset(HiiDb db, HiiRef pkg, uint16_t token);

}  // namespace fw::tav::hii
