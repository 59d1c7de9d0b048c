/*
 * Reads, lists and writes firmware variables and fetches the HII database by raising software SMIs
 * on requests built in physically contiguous memory. Each request has a register block whose EBX
 * points to a parameter block, and the addresses in both must be physical, which SmiRequest works
 * out. The firmware answers in the same memory: status in the second byte of EAX, results in the
 * parameter and data areas. InitBIOSInfo chooses the port that later requests use. The database is
 * copied in chunks from the address in the HiiDB variable, or fetched by an older single request
 * when that address cannot be used.
 */
#include "smi.h"

#include <cstring>
#include <limits>
#include <string>

#include "drvgen.h"
#include "memmgr.h"
#include "tav_errors.h"
#include "variables.h"

namespace fw::tav {

const EFI_GUID DbGuid = {0x1B838190, 0x4625, 0x4EAD, {0xAB, 0xC9, 0xCD, 0x5E, 0x6A, 0xF1, 0x8F, 0xE0}};
const EFI_GUID GlobalGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

namespace {

constexpr uint32_t kF000 = 0xF0000;
constexpr uint32_t kF000Len = 65535;
constexpr uint32_t kAsfPortAt = 12;

// Offsets inside the requests.
constexpr uint32_t kParamsAt = sizeof(_REG_BLOCK);  // 48
// The 48-byte register block is followed by a GUID and four 32-bit fields, 32 bytes, so the name
// starts at 80. The next-name request has only two such fields after its GUID and starts its name
// at 72.
constexpr uint32_t kVarNameAt = 80;
constexpr uint32_t kNextNameAt = 72;
constexpr uint32_t kNextRequest = kNextNameAt + kNameArea;  // 584
constexpr uint32_t kHiiDataAt = 112;
// The copy request puts its data first: 4036 bytes of data, 48 of registers and 12 of parameters
// fill the 4096 bytes exactly. Changing one size means changing the others.
constexpr uint32_t kCopyRequest = 4096;
constexpr uint32_t kCopyRegAt = kCopyChunk;                          // 4036
constexpr uint32_t kCopyParamsAt = kCopyRegAt + sizeof(_REG_BLOCK);  // 4084

// One physically contiguous request buffer, given back when it goes out of
// scope (after success, failure, or an exception).
class SmiRequest {
 public:
  explicit SmiRequest(uint64_t size) {
    // Zero, a size beyond 32 bits and a failed allocation all leave base_ null. Callers must test
    // ok() before anything else, since the accessors do not check.
    if (size == 0 || size > std::numeric_limits<uint32_t>::max()) return;
    size_ = static_cast<uint32_t>(size);
    void* user = nullptr;
    if (AllocPhyMem(Session(), size_, &phys_, &user) != 1) return;
    base_ = static_cast<uint8_t*>(user);
    std::memset(base_, 0, size_);
  }
  ~SmiRequest() {
    if (base_ != nullptr) FreePhyMem(Session(), phys_, size_);
  }
  // A copy would free the same physical memory twice.
  SmiRequest(const SmiRequest&) = delete;
  SmiRequest& operator=(const SmiRequest&) = delete;

  bool ok() const { return base_ != nullptr; }
  uint8_t* at(uint32_t off) { return base_ + off; }
  // V2P: a pointer into the buffer as the firmware sees it.
  uint32_t V2P(const uint8_t* p) const { return static_cast<uint32_t>(p - base_ + phys_); }
  uint32_t phys(uint32_t off) const { return static_cast<uint32_t>(phys_ + off); }

  void setRegs(uint32_t regAt, uint32_t function, uint32_t paramsAt) {
    _REG_BLOCK r{};
    r.EAX = function;
    r.EBX = phys(paramsAt);
    // EFLAGS is 1 for the three variable functions, 0x100 to 0x300, and 0 for the HII and copy
    // functions.
    r.EFLAGS = function >= 0x100 && function <= 0x300 ? 1 : 0;
    std::memcpy(at(regAt), &r, sizeof r);
  }
  // Raises the SMI on the register block at regAt; the status byte of EAX.
  uint32_t raise(uint32_t regAt) {
    AccessSmi(Tav().gSmiPort, kSmiCommand, phys(regAt));
    uint32_t eax;
    // EAX is read back from the buffer because the reply overwrites it there. If nothing changed
    // it, the function number itself would be read as a status: 0x100 as 1, 0x500 as 5.
    std::memcpy(&eax, at(regAt), 4);
    return (eax >> 8) & 0xFF;
  }
  template <typename T>
  T get(uint32_t off) const {
    T v;
    // Copying bytes avoids any demand on the alignment of the offset.
    std::memcpy(&v, base_ + off, sizeof v);
    return v;
  }
  template <typename T>
  void put(uint32_t off, const T& v) {
    std::memcpy(base_ + off, &v, sizeof v);
  }

 private:
  uint8_t* base_ = nullptr;
  uint64_t phys_ = 0;
  uint32_t size_ = 0;
};

size_t WideLen(const wchar_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// The name as UTF-16 with its terminator at p; returns the bytes written.
uint32_t PutName(uint8_t* p, const wchar_t* name) {
  size_t n = WideLen(name);
  for (size_t i = 0; i <= n; ++i) {
    // A Linux wchar_t is wider than the firmware's 16-bit unit, so each character is cut to its
    // low 16 bits. Running to n inclusive writes the terminator too: "Setup" takes 12 bytes.
    uint16_t u = static_cast<uint16_t>(name[i]);
    std::memcpy(p + 2 * i, &u, 2);
  }
  return static_cast<uint32_t>(2 * (n + 1));
}

// Must agree with what PutName returns, because requests are sized with this before the name is
// written.
uint64_t NameBytes(const wchar_t* name) { return 2 * (WideLen(name) + 1); }

}  // namespace

void InitBIOSInfo() {
  // The default is set first, so it stands when the mapping fails or no signature is found.
  Tav().gSmiPort = kDefaultSmiPort;
  auto* f = static_cast<const uint8_t*>(MapPhyMem(Session(), kF000, kF000Len));
  if (f == nullptr) return;
  // A signature counts only when its port field lies inside the mapping.
  for (uint32_t off = 0; off + kAsfPortAt + 2 <= kF000Len; ++off) {
    // The last offset tried is 65521, where the two port bytes end exactly at the mapping's 65535.
    // The first match wins.
    if (std::memcmp(f + off, "$ASF", 4) != 0) continue;
    uint16_t port;
    std::memcpy(&port, f + off + kAsfPortAt, 2);
    Tav().gSmiPort = port;
    return;
  }
}

int AccessSmi(uint32_t port, uint16_t command, uint32_t address) { return PortWriteEsiByte(port, command, address); }

int PortWriteEsiByte(uint32_t port, uint16_t value, uint32_t address) {
  // Only the low 16 bits of the port and the low byte of the command go out. The return value is a
  // constant 1; the outcome has to be read from the register block.
  Session().os.smiOut(static_cast<uint16_t>(port), static_cast<uint8_t>(value), address, address, 0);
  return 1;
}

uint32_t SMI_GetVariable(const wchar_t* name, const EFI_GUID* guid, uint32_t* attributes, uint64_t* size,
                         void* buffer) {
  if (name == nullptr || guid == nullptr || attributes == nullptr || size == nullptr || buffer == nullptr)
    return kStInvalid;
  // A size of 0 asks how large the variable is. The request still offers the firmware 512 bytes,
  // but the reply is measured against the caller's 0, so a variable of 5 bytes returns
  // kStFwTooSmall with *size set to 5.
  uint64_t room = *size == 0 ? 512 : *size;
  uint64_t nameBytes = NameBytes(name);
  if (room > std::numeric_limits<uint32_t>::max()) return kStNoBuffer;
  SmiRequest rq(kVarNameAt + nameBytes + room);
  if (!rq.ok()) return kStNoBuffer;
  rq.setRegs(0, 0x100, kParamsAt);
  // The data begins right after the name's terminator: for "Setup" at 80 + 12 = 92.
  uint8_t* data = rq.at(kVarNameAt + PutName(rq.at(kVarNameAt), name));
  _VARIABLE_BLOCK vb{*guid, rq.phys(kVarNameAt), 0, static_cast<uint32_t>(room), rq.V2P(data)};
  rq.put(kParamsAt, vb);
  uint32_t st = rq.raise(0);
  // The firmware updates the block in place, so it is read again before its size and attributes
  // are used.
  vb = rq.get<_VARIABLE_BLOCK>(kParamsAt);
  if (st == kStOk && vb.DataSize > *size) {
    *size = vb.DataSize;
    return kStFwTooSmall;
  }
  if (st == kStOk) {
    std::memcpy(buffer, data, vb.DataSize);
    *size = vb.DataSize;
    *attributes = vb.Attributes;
  } else if (st == kStFwTooSmall) {
    *size = vb.DataSize;
  }
  return st;
}

uint32_t SMI_GetNextVariableName(uint32_t* size, wchar_t* name, EFI_GUID* guid) {
  if (size == nullptr || name == nullptr || guid == nullptr) return kStInvalid;
  SmiRequest rq(kNextRequest);
  if (!rq.ok()) return kStNoBuffer;
  rq.setRegs(0, 0x200, kParamsAt);
  _GET_NEXT_VARIABLE_BLOCK nb{};
  // A size of 0 starts the listing: GUID and name stay zero. Otherwise the caller passes back the
  // previous name and GUID, from which the firmware finds the next.
  if (*size != 0) {
    nb.VendorGuid = *guid;
    // The previous name, with its terminator, within the name area.
    for (uint32_t i = 0; i < kNameUnits; ++i) {
      uint16_t u = static_cast<uint16_t>(name[i]);
      rq.put(kNextNameAt + 2 * i, u);
      if (u == 0) break;
    }
  }
  nb.VariableName = rq.phys(kNextNameAt);
  nb.VariableNameSize = kNameArea;
  rq.put(kParamsAt, nb);
  uint32_t st = rq.raise(0);
  nb = rq.get<_GET_NEXT_VARIABLE_BLOCK>(kParamsAt);
  if (st == kStOk) {
    *size = nb.VariableNameSize;
    // The caller's buffer must have room for kNameUnits wide characters. On input *size is tested
    // only for 0 and does not limit this loop.
    for (uint32_t i = 0; i < kNameUnits; ++i) {
      uint16_t u = rq.get<uint16_t>(kNextNameAt + 2 * i);
      name[i] = u;
      if (u == 0) break;
    }
    *guid = nb.VendorGuid;
  } else if (st == kStFwTooSmall) {
    *size = nb.VariableNameSize;
  }
  return st;
}

uint32_t SMI_SetVariable(const wchar_t* name, const EFI_GUID* guid, uint32_t attributes, uint64_t size,
                         const void* data) {
  // Attributes 0 or size 0 would delete the variable, which the tool never does.
  if (name == nullptr || guid == nullptr || data == nullptr || attributes == 0 || size == 0) return kStInvalid;
  if (size > std::numeric_limits<uint32_t>::max()) return kStNoBuffer;
  // Sized exactly for header, name and data. The sum is 64-bit, and SmiRequest refuses a total
  // beyond 32 bits.
  SmiRequest rq(kVarNameAt + NameBytes(name) + size);
  if (!rq.ok()) return kStNoBuffer;
  rq.setRegs(0, 0x300, kParamsAt);
  uint8_t* dp = rq.at(kVarNameAt + PutName(rq.at(kVarNameAt), name));
  std::memcpy(dp, data, size);
  rq.put(kParamsAt, _VARIABLE_BLOCK{*guid, rq.phys(kVarNameAt), attributes, static_cast<uint32_t>(size), rq.V2P(dp)});
  return rq.raise(0);
}

uint32_t SMI_CopyFromBios(void* destination, uint32_t source, uint32_t length) {
  if (destination == nullptr) return kStInvalid;
  SmiRequest rq(kCopyRequest);
  if (!rq.ok()) return kStNoBuffer;
  auto* dst = static_cast<uint8_t*>(destination);
  // A length of 10000 takes three requests of 4036, 4036 and 1928 bytes. A length of 0 raises no
  // SMI and returns kStOk.
  while (length > 0) {
    uint32_t chunk = length < kCopyChunk ? length : kCopyChunk;
    // The registers are set again for each chunk, because the previous reply left its status in
    // EAX.
    rq.setRegs(kCopyRegAt, 0x500, kCopyParamsAt);
    const uint32_t params[3] = {source, rq.phys(0), chunk};
    rq.put(kCopyParamsAt, params);
    uint32_t st = rq.raise(kCopyRegAt);
    // Chunks copied before the failure stay in the destination, so its contents count only when
    // the result is kStOk.
    if (st != kStOk) return st;
    std::memcpy(dst, rq.at(0), chunk);
    dst += chunk;
    source += chunk;
    length -= chunk;
  }
  return kStOk;
}

uint32_t GetHiiAddress(uint32_t* size) {
  uint32_t attributes = 0;
  uint64_t varSize = 0;
  TavBuffer v = GetNVRAMVariable(L"HiiDB", &DbGuid, &attributes, &varSize);
  // The variable must hold at least two 32-bit values, the database's size and then its address.
  if (v == nullptr || varSize < 8) return 0;
  uint32_t dbSize, dbAddr;
  std::memcpy(&dbSize, v.get(), 4);
  std::memcpy(&dbAddr, v.get() + 4, 4);
  v.reset();
  if (dbSize > kHiiSizeLimit) return 0;
  uint8_t probe[4];
  // Reading four bytes shows that the copy function works at this address. A failure returns 0,
  // which sends SMI_RetrieveHIIData to the older request, and *size is left untouched.
  if (SMI_CopyFromBios(probe, dbAddr, sizeof probe) != kStOk) return 0;
  if (size != nullptr) *size = dbSize;
  return dbAddr;
}

uint32_t SMI_RetrieveHIIData(void* buffer, uint64_t* size) {
  if (size == nullptr) return kStInvalid;
  uint32_t dbSize = 0;
  uint32_t addr = GetHiiAddress(&dbSize);
  if (addr == 0) return Old_SMI_RetrieveHIIData(buffer, size);
  // A null buffer or too small a size is answered with the size needed and no copy, so a caller
  // can ask first and then allocate.
  if (*size < dbSize || buffer == nullptr) {
    *size = dbSize;
    return kStTooSmall;
  }
  Tav().gHiiDataSize = dbSize;
  *size = dbSize;
  return SMI_CopyFromBios(buffer, addr, dbSize);
}

uint32_t Old_SMI_RetrieveHIIData(void* buffer, uint64_t* size) {
  if (size == nullptr) return kStInvalid;
  uint64_t room = *size == 0 ? 512 : *size;
  if (room > std::numeric_limits<uint32_t>::max()) return kStNoBuffer;
  SmiRequest rq(kHiiDataAt + room);
  if (!rq.ok()) return kStNoBuffer;
  rq.setRegs(0, 0x400, kParamsAt);
  // The first word carries the room offered and comes back as the size of the data, which is why
  // it is read again after the SMI.
  const uint32_t params[2] = {static_cast<uint32_t>(room), rq.phys(kHiiDataAt)};
  rq.put(kParamsAt, params);
  uint32_t st = rq.raise(0);
  uint32_t got = rq.get<uint32_t>(kParamsAt);
  // A size beyond what the caller can hold is never copied, whatever the status.
  if (st == kStFwTooSmall || (st == kStOk && (got > *size || buffer == nullptr))) {
    *size = got;
    return kStTooSmall;
  }
  if (st == kStOk) {
    std::memcpy(buffer, rq.at(kHiiDataAt), got);
    *size = got;
    Tav().gHiiDataSize = got;
  }
  return st;
}

int LoadSMIDriver() { return FLASH_LoadDriver(Session()); }
int UnloadSMIDriver() { return FLASH_UnloadDriver(Session()); }
int SMI_CheckDriverVersion() { return CheckDriverVersion(Session()); }

}  // namespace fw::tav
