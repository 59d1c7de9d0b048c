// The 0xEF variable services of the firmware model: one handler per
// function code, after the register-block checks they all share.
#include <algorithm>
#include <cstring>

#include "firmware_model.h"
#include "model_bytes.h"

namespace fw::model {

using namespace detail;

// One decoded 0xEF request. A handler sets status, or returns false when the
// request is left unanswered.
struct FirmwareModel::EfCall {
  JournalEntry& j;
  uint32_t ebx;     // physical address of the register block
  uint8_t* rb;      // the register block
  // Handlers compare this with the expected address and note a difference, but read the parameters
  // at a place worked out from ebx.
  uint32_t params;  // its EBX field
  uint32_t fn;
  uint8_t status = kOk;
};

// 0x100 and 0x300 share a handler because their parameter blocks have the same layout; efVariable
// tells them apart by fn. A code without a row here goes unanswered.
const FirmwareModel::EfService FirmwareModel::kEfServices[] = {
    {0x100, &FirmwareModel::efVariable}, {0x200, &FirmwareModel::efNextName}, {0x300, &FirmwareModel::efVariable},
    {0x400, &FirmwareModel::efHiiData},  {0x500, &FirmwareModel::efCopy},
};

// A violation is noted and the request still runs. It stays unanswered when the register block
// cannot be reached, the function is unknown or the handler returns false; the EAX field then
// keeps what the caller wrote.
void FirmwareModel::handleEF(JournalEntry& j, uint32_t ebx, uint32_t esi) {
  auto& V = j.violations;
  if (esi != ebx) V.push_back("ESI " + hex(esi, 8) + " is not EBX " + hex(ebx, 8));
  uint8_t* rb = translate(ebx, 48);
  if (rb == nullptr) {
    V.push_back("EBX " + hex(ebx, 8) + " is no request");
    j.status = "unanswered";
    return;
  }
  uint32_t eax = rd32(rb);
  uint32_t fn = eax & 0xFFFF;
  j.function = "EF/" + hex(fn, 3);
  // Segment registers take 2 bytes each; read as 4, ES at 28 would mix in CS at 30.
  static const struct {
    int off;
    int w;
    const char* name;
  } zeros[] = {{8, 4, "ECX"}, {12, 4, "EDX"}, {16, 4, "ESI"}, {20, 4, "EDI"}, {28, 2, "ES"},  {30, 2, "CS"},
               {32, 2, "SS"}, {34, 2, "DS"},  {36, 2, "FS"},  {38, 2, "GS"},  {40, 4, "EBP"}, {44, 4, "ESP"}};
  for (const auto& z : zeros) {
    uint32_t v = z.w == 4 ? rd32(rb + z.off) : rd16(rb + z.off);
    if (v != 0) V.push_back(std::string("register block ") + z.name + " is " + hex(v) + ", not 0");
  }
  uint32_t eflags = rd32(rb + 24);
  uint32_t wantFlags = (fn >= 0x100 && fn <= 0x300) ? 1 : 0;
  if (eflags != wantFlags) V.push_back("EFLAGS is " + hex(eflags) + ", not " + hex(wantFlags));

  const EfService* service = nullptr;
  for (const auto& s : kEfServices)
    if (s.fn == fn) service = &s;
  if (service == nullptr) {
    V.push_back("unknown function " + hex(fn, 3));
    j.status = "unanswered";
    return;
  }
  EfCall call{j, ebx, rb, rd32(rb + 4), fn};
  if (!(this->*service->handler)(call)) return;
  // The status goes into bits 8 to 15 (AH) and replaces the high byte of the function: EAX
  // 0x00000100 with status 0x05 becomes 0x00000500.
  wr32(rb, (eax & 0xFFFF00FFu) | (static_cast<uint32_t>(call.status) << 8));
  j.status = hex(call.status);
}

static Guid GuidAt(const uint8_t* p) {
  Guid g;
  std::memcpy(g.b.data(), p, 16);
  return g;
}

// The parameter block of 0x100-0x400 follows the register block.
uint8_t* FirmwareModel::efParams(EfCall& c, size_t len) {
  if (c.params != c.ebx + 48) c.j.violations.push_back("EBX field " + hex(c.params, 8) + " is not request + 48");
  uint8_t* pb = translate(c.ebx + 48, len);
  if (pb == nullptr) {
    c.j.violations.push_back("parameter block out of the request");
    c.j.status = "unanswered";
  }
  return pb;
}

// This request is laid out from its end: the registers sit at 4036 and end at 4084, where source,
// destination and length follow up to 4096. The data lands at the start of the request, whatever
// destination it names.
bool FirmwareModel::efCopy(EfCall& c) {
  auto& V = c.j.violations;
  uint32_t req = c.ebx - 4036;
  uint8_t* r = translate(req, 4096);
  if (r == nullptr) {
    V.push_back("0x500 register block is not at offset 4036 of a 4096-byte request");
    c.j.status = "unanswered";
    return false;
  }
  if (c.params != req + 4084) V.push_back("EBX field " + hex(c.params, 8) + " is not request + 4084");
  uint32_t src = rd32(r + 4084), dst = rd32(r + 4088), len = rd32(r + 4092);
  c.j.digest = "src=" + hex(src, 8) + " len=" + std::to_string(len);
  if (dst != req) V.push_back("destination " + hex(dst, 8) + " is not the request " + hex(req, 8));
  // Registers and parameters begin at 4036, so a longer copy would overwrite the block that
  // handleEF still writes the status to.
  if (len > 4036) {
    V.push_back("length " + std::to_string(len) + " is over 4036");
    c.status = kNotFound;
  } else if (uint8_t* s = translate(src, len); s == nullptr) {
    c.status = kNotFound;
  } else {
    // The source may lie inside the request itself, hence memmove.
    std::memmove(r, s, len);
  }
  return true;
}

// GUID, name address, attributes, size and data address make 32 bytes, so the name is expected at
// 48 + 32 = 80. Name and data are read where the request points, even if that address was noted as
// wrong.
bool FirmwareModel::efVariable(EfCall& c) {
  auto& V = c.j.violations;
  uint8_t* pb = efParams(c, 32);
  if (pb == nullptr) return false;
  uint32_t req = c.ebx;
  Guid g = GuidAt(pb);
  uint32_t nameAddr = rd32(pb + 16), attrs = rd32(pb + 20), size = rd32(pb + 24), dataAddr = rd32(pb + 28);
  std::u16string name;
  bool terminated = false;
  // Each character is translated by itself, so a name that runs off its region stops there and
  // counts as not terminated. The 64-bit sum keeps an address near 4 GiB from wrapping to low
  // memory.
  for (uint32_t i = 0; i < 4096; i += 2) {
    uint8_t* u = translate(static_cast<uint64_t>(nameAddr) + i, 2);
    if (u == nullptr) break;
    char16_t ch = rd16(u);
    if (ch == 0) {
      terminated = true;
      break;
    }
    name.push_back(ch);
  }
  if (nameAddr != req + 80) V.push_back("VariableName " + hex(nameAddr, 8) + " is not request + 80");
  if (!terminated) {
    V.push_back("variable name is not terminated inside the request");
    c.j.status = "unanswered";
    return false;
  }
  // The terminator counts too: "Lang" takes 5 characters, so its data belongs at 80 + 10 = 90.
  uint32_t wantData = req + 80 + 2 * static_cast<uint32_t>(name.size() + 1);
  if (dataAddr != wantData) V.push_back("Data " + hex(dataAddr, 8) + " does not follow the name");
  c.j.digest = g.text() + ":" + ascii(name);
  uint8_t* dp = translate(dataAddr, size);
  if (c.fn == 0x100)
    getVariable(c, pb, g, name, size, dp);
  else
    setVariable(c, g, name, attrs, size, dp);
  return true;
}

// HiiDB is built on the spot from the knobs, ahead of a stored variable of that name. The size
// check precedes the address check, so a caller with too little room learns the needed size even
// without a usable data area.
void FirmwareModel::getVariable(EfCall& c, uint8_t* pb, const Guid& g, const std::u16string& name, uint32_t size,
                                uint8_t* dp) {
  std::vector<uint8_t> hii;
  const std::vector<uint8_t>* value = nullptr;
  uint32_t vattrs = 0;
  Variable* v = find(g, name);
  if (g == kDbGuid && name == u"HiiDB" && knobs.hiiVar != "absent") {
    uint32_t sz = knobs.hiiVar == "oversize" ? 1600001u : static_cast<uint32_t>(hiidb.size());
    hii.resize(8);
    wr32(&hii[0], sz);
    // An address below the F000 segment that no region covers.
    wr32(&hii[4], knobs.hiiProbeFail ? 0x00080000u : knobs.hiiPhys);
    if (knobs.hiiVar == "short") hii.resize(7);
    value = &hii;
    vattrs = 6;
  } else if (v != nullptr) {
    value = &v->data;
    vattrs = v->attributes;
  }
  if (value == nullptr) {
    c.status = kNotFound;
  } else if (value->size() > size) {
    c.status = kTooSmall;
    wr32(pb + 24, static_cast<uint32_t>(value->size()));
  } else if (dp == nullptr) {
    c.j.violations.push_back("data area out of the request");
    c.status = kNotFound;
  } else {
    std::memcpy(dp, value->data(), value->size());
    wr32(pb + 24, static_cast<uint32_t>(value->size()));
    wr32(pb + 20, vattrs);
    // hii is empty for stored variables, so they do not count as reads. The answer is already
    // copied out and names the old size: 6000 bytes announced, 10096 in place afterwards.
    if (!hii.empty() && knobs.hiiSwap && ++hiiReads_ == 1) {
      // The firmware rebuilds its database right after it first announced it.
      std::vector<uint8_t> bigger(hiidb.size() + 4096, 0x5A);
      hiidb.swap(bigger);
      // The swap gave hiidb another buffer and the old one is freed with bigger, so the region
      // must point to the new one.
      registerHii();
    }
  }
}

// The order of the tests decides: a refused name fails whatever its data. An update keeps the
// variable's place and a new one goes to the end, which is the order efNextName walks.
void FirmwareModel::setVariable(EfCall& c, const Guid& g, const std::u16string& name, uint32_t attrs, uint32_t size,
                                uint8_t* dp) {
  auto ref = knobs.refuse.find(ascii(name));
  if (ref != knobs.refuse.end()) {
    c.status = ref->second;
  } else if (size != 0 && dp == nullptr) {
    c.j.violations.push_back("data area out of the request");
    c.status = kNotFound;
  } else if (size == 0 || attrs == 0) {
    // Size 0 or attributes 0 means delete, as in UEFI SetVariable; deleting a missing variable
    // gives kNotFound.
    auto it = std::find_if(vars.begin(), vars.end(), [&](const Variable& x) { return x.guid == g && x.name == name; });
    if (it == vars.end())
      c.status = kNotFound;
    else
      vars.erase(it);
  } else if (Variable* v = find(g, name)) {
    v->attributes = attrs;
    // dp is not null here: size is not 0, and that case was handled above.
    v->data.assign(dp, dp + size);
  } else {
    vars.push_back({g, name, attrs, std::vector<uint8_t>(dp, dp + size)});
  }
}

// An empty name starts at position 0; otherwise the entry after the given GUID and name is
// returned. The last variable and an unknown one both end in kNotFound.
bool FirmwareModel::efNextName(EfCall& c) {
  auto& V = c.j.violations;
  uint8_t* pb = efParams(c, 24);
  if (pb == nullptr) return false;
  Guid g = GuidAt(pb);
  uint32_t req = c.ebx;
  uint32_t nameAddr = rd32(pb + 16), nameSize = rd32(pb + 20);
  if (nameAddr != req + 72) V.push_back("VariableName " + hex(nameAddr, 8) + " is not request + 72");
  if (nameSize != 512) V.push_back("VariableNameSize is " + std::to_string(nameSize) + ", not 512");
  uint8_t* np = translate(nameAddr, 512);
  std::u16string name;
  if (np == nullptr || !readName(np, 512, &name)) {
    V.push_back("name area is not a terminated name of 512 bytes");
    c.j.status = "unanswered";
    return false;
  }
  c.j.digest = name.empty() ? "first" : g.text() + ":" + ascii(name);
  size_t next = 0;
  if (!name.empty()) {
    next = vars.size();
    for (size_t i = 0; i < vars.size(); ++i)
      if (vars[i].guid == g && vars[i].name == name) next = i + 1;
    if (next == vars.size()) c.status = kNotFound;
  } else if (vars.empty()) {
    c.status = kNotFound;
  }
  if (c.status == kOk) {
    const Variable& v = vars[next];
    uint32_t need = 2 * static_cast<uint32_t>(v.name.size() + 1);
    if (need > nameSize) {
      c.status = kTooSmall;
      wr32(pb + 20, need);
    } else {
      // Clearing supplies the terminator, which the loop below does not write, and removes the
      // rest of a longer previous name.
      std::memset(np, 0, 512);
      for (size_t i = 0; i < v.name.size(); ++i) wr16(np + 2 * i, v.name[i]);
      std::memcpy(pb, v.guid.b.data(), 16);
      wr32(pb + 20, need);
    }
  }
  return true;
}

bool FirmwareModel::efHiiData(EfCall& c) {
  auto& V = c.j.violations;
  uint8_t* pb = efParams(c, 8);
  if (pb == nullptr) return false;
  uint32_t room = rd32(pb), dataAddr = rd32(pb + 4);
  c.j.digest = "room=" + std::to_string(room);
  if (dataAddr != c.ebx + 112) V.push_back("HII data address " + hex(dataAddr, 8) + " is not request + 112");
  // The reported size is 100 more than the room, 4196 for a room of 4096, while no more than the
  // room is copied.
  if (knobs.hii400Overreport) {
    uint8_t* dp = translate(dataAddr, room);
    if (dp != nullptr) std::memcpy(dp, hiidb.data(), std::min<size_t>(room, hiidb.size()));
    wr32(pb, room + 100);
  } else if (hiidb.size() > room) {
    c.status = kTooSmall;
    wr32(pb, static_cast<uint32_t>(hiidb.size()));
  } else if (uint8_t* dp = translate(dataAddr, hiidb.size()); dp == nullptr) {
    V.push_back("HII data area out of the request");
    c.status = kNotFound;
  } else {
    std::memcpy(dp, hiidb.data(), hiidb.size());
    wr32(pb, static_cast<uint32_t>(hiidb.size()));
  }
  return true;
}

}  // namespace fw::model
