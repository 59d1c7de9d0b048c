// The default stores "StdDefaults" and "MfgDefaults": NVAR stores holding
// default copies of the setup variables, read once per run, looked up and
// updated one question at a time, and written back at the end of an import.
#include <cstring>

#include "nvram.h"
#include "script.h"
#include "script_detail.h"
#include "variables.h"

namespace fw::tav::script {

namespace {

// Reads and changes single question values in the two default stores. _GetStdMfgDefaultsBuffer
// loads both into Defaults(); a get or set then resolves the control's variable through hii, and
// Lookup opens the store on the loaded buffer and copies the variable out. Changes stay in memory
// until _SetStdMfgDefaultsBuffer writes the buffers back. The nvar library keeps one store open,
// so SetDefault must write right after its own Lookup, before another store is opened.
constexpr EFI_GUID kDefaultsGuid = {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};

std::u16string Utf16(const std::wstring& w) { return std::u16string(w.begin(), w.end()); }

// The stored copy of the control's variable in the open store; polarity
// probing settles gu8ErasePolarity on the first lookup that finds data.
std::optional<std::vector<uint8_t>> Lookup(uint8_t* store, uint64_t storeSize, const std::u16string& name,
                                           const EFI_GUID& guid) {
  DefaultStores& d = Defaults();
  // Opens the store anew under the given polarity and asks for the size only.
  auto find = [&](uint8_t polarity, uint32_t* size) {
    nvar::NvramLibInit(store, static_cast<uint32_t>(storeSize), polarity);
    *size = 0;
    return nvar::GetVariable(name.c_str(), &guid, nullptr, size, nullptr);
  };
  uint32_t size = 0;
  // 0xFF means the polarity is still unknown; 1 is tried first.
  uint32_t st = find(d.gu8ErasePolarity == 0xFF ? 1 : d.gu8ErasePolarity, &size);
  if (d.gu8ErasePolarity == 0xFF) {
    if (size == 0) {
      // If polarity 0 finds nothing either, the question stays open and the next lookup probes
      // again. Once settled, the answer applies to both stores.
      st = find(0, &size);
      if (size != 0) d.gu8ErasePolarity = 0;
    } else {
      d.gu8ErasePolarity = 1;
    }
  }
  // With capacity 0, "buffer too small" is the answer for a variable that exists.
  if (st != nvar::EFI_BUFFER_TOO_SMALL || size == 0) return std::nullopt;
  std::vector<uint8_t> data(size);
  if (nvar::GetVariable(name.c_str(), &guid, nullptr, &size, data.data()) != nvar::EFI_SUCCESS) return std::nullopt;
  data.resize(size);
  return data;
}

// Points into Defaults(), but read is a copy, so a reference is made afresh for each call.
struct StoreRef {
  TavBuffer* buf;
  uint64_t* size;
  bool read;
};

StoreRef Std() { return {&Defaults().gpStdBuf, &Defaults().stdSize, Defaults().gIsStdBuf}; }
StoreRef Mfg() { return {&Defaults().gpMfgBuf, &Defaults().mfgSize, Defaults().gIsMfgBuf}; }

bool GetDefault(StoreRef store, const CONTROL_INFO& control, uint32_t* out) {
  std::wstring name;
  EFI_GUID guid{};
  uint16_t varSize = 0;
  if (!store.read || !hii::GetVariableById(control.VariableStorage, &name, &guid, &varSize)) return false;
  auto copy = Lookup(store.buf->get(), *store.size, Utf16(name), guid);
  // out holds 32 bits, so at most the first four bytes of a wider field are read.
  uint32_t width = std::min<uint32_t>(control.DataWidth, 4);
  // A field at offset 6 with width 2 needs a copy of at least 8 bytes.
  if (!copy || uint32_t{control.DataOffset} + width > copy->size()) return false;
  uint32_t v = 0;
  // Little-endian: the bytes 34 12 give 0x1234.
  for (uint32_t i = 0; i < width; ++i) v |= uint32_t{(*copy)[control.DataOffset + i]} << (8 * i);
  *out = v;
  return true;
}

bool SetDefault(StoreRef store, const CONTROL_INFO& control, uint32_t value) {
  std::wstring name;
  EFI_GUID guid{};
  uint16_t varSize = 0;
  if (!store.read || !hii::GetVariableById(control.VariableStorage, &name, &guid, &varSize)) return false;
  std::u16string n16 = Utf16(name);
  auto copy = Lookup(store.buf->get(), *store.size, n16, guid);
  if (!copy || uint32_t{control.DataOffset} + control.DataWidth > copy->size()) return false;
  // Bytes past the fourth are set to zero, as value has only 32 bits.
  for (uint32_t i = 0; i < control.DataWidth; ++i)
    (*copy)[control.DataOffset + i] = i < 4 ? static_cast<uint8_t>(value >> (8 * i)) : 0;
  uint32_t attributes = 0;
  uint32_t probe = 0;
  // Fetches the stored attributes to pass back with the data, because a changed runtime flag would
  // be refused.
  nvar::GetVariable(n16.c_str(), &guid, &attributes, &probe, nullptr);
  if (nvar::SetVariable(n16.c_str(), &guid, attributes, static_cast<uint32_t>(copy->size()), copy->data()) !=
      nvar::EFI_SUCCESS)
    return false;
  // The update counts as done only if compaction succeeds too.
  return nvar::NvramCompact() == nvar::EFI_SUCCESS;
}

// A failed write is only reported as a warning; the caller carries on with the other store.
void WriteBack(const wchar_t* name, const TavBuffer& buf, uint32_t attributes, uint64_t size) {
  if (SetNVRAMVariable(name, &kDefaultsGuid, attributes, size, buf.get()) != 0)
    WarnWide(L"Error Writing Variable " + std::wstring(name) + L"to NVRAM\n");
}

}  // namespace

DefaultStores& Defaults() {
  static DefaultStores stores;
  return stores;
}

void ResetDefaults() { Defaults() = DefaultStores{}; }

// Keeps the polarity already found, which ResetDefaults forgets.
void FreeDefaultBuffers() {
  DefaultStores& d = Defaults();
  uint8_t polarity = d.gu8ErasePolarity;
  d = DefaultStores{};
  d.gu8ErasePolarity = polarity;
}

void _GetStdMfgDefaultsBuffer() {
  DefaultStores& d = Defaults();
  d.gpStdBuf = GetNVRAMVariable(L"StdDefaults", &kDefaultsGuid, &d.stdAttributes, &d.stdSize);
  // A store that could not be read is skipped by lookups, updates and the write-back.
  d.gIsStdBuf = d.gpStdBuf != nullptr;
  d.gpMfgBuf = GetNVRAMVariable(L"MfgDefaults", &kDefaultsGuid, &d.mfgAttributes, &d.mfgSize);
  d.gIsMfgBuf = d.gpMfgBuf != nullptr;
}

void _SetStdMfgDefaultsBuffer() {
  DefaultStores& d = Defaults();
  if (d.gIsStdBuf) {
    // Compacted under the polarity the lookups found (1 while unknown).
    nvar::NvramLibInit(d.gpStdBuf.get(), static_cast<uint32_t>(d.stdSize), d.gu8ErasePolarity);
    nvar::NvramCompact();
    // Compaction works inside the buffer, so the size written is the size read.
    WriteBack(L"StdDefaults", d.gpStdBuf, d.stdAttributes, d.stdSize);
  }
  if (d.gIsMfgBuf) WriteBack(L"MfgDefaults", d.gpMfgBuf, d.mfgAttributes, d.mfgSize);
}

// On false, OptimalDefaults keeps its earlier value. ValueInfo must be set.
bool _GetStdDefaults(CONTROL_INFO* control) {
  return GetDefault(Std(), *control, &control->ValueInfo->OptimalDefaults);
}

// The manufacturing default travels in FailSafeDefaults, for reading and for writing.
bool _GetMfgDefaults(CONTROL_INFO* control) {
  return GetDefault(Mfg(), *control, &control->ValueInfo->FailSafeDefaults);
}

bool _SetStdDefaults(const CONTROL_INFO& control) {
  return SetDefault(Std(), control, control.ValueInfo->OptimalDefaults);
}

bool _SetMfgDefaults(const CONTROL_INFO& control) {
  return SetDefault(Mfg(), control, control.ValueInfo->FailSafeDefaults);
}

}  // namespace fw::tav::script
