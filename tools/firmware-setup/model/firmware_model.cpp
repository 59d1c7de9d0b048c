#include "firmware_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fw::model {

namespace {

constexpr uint8_t kOk = 0x00, kTooSmall = 0x85, kNotFound = 0x8E;
constexpr uint32_t kQtBuffer = 0x4000;
// The F000 segment and the bytes that follow it in memory: a "$ASF" found
// near the top of the segment has its port beyond the 64 KiB.
constexpr size_t kF000Bytes = 65536 + 16;

uint32_t rd32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
uint16_t rd16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
uint64_t rd64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void wr16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

std::string hex(uint64_t v, int w = 2) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%0*llX", w, static_cast<unsigned long long>(v));
  return b;
}

std::string ascii(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) o.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return o;
}

// Name field of vars.txt: printable ASCII, with %XXXX for anything else.
std::string escapeName(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) {
    if (c > 0x20 && c < 0x7F && c != '%') o.push_back(static_cast<char>(c));
    else {
      char b[8];
      std::snprintf(b, sizeof b, "%%%04X", static_cast<unsigned>(c));
      o += b;
    }
  }
  return o;
}

std::u16string unescapeName(const std::string& s) {
  std::u16string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 4 < s.size()) {
      o.push_back(static_cast<char16_t>(std::stoul(s.substr(i + 1, 4), nullptr, 16)));
      i += 4;
    } else {
      o.push_back(static_cast<unsigned char>(s[i]));
    }
  }
  return o;
}

std::string toHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string o;
  o.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    o.push_back(d[p[i] >> 4]);
    o.push_back(d[p[i] & 15]);
  }
  return o;
}

bool fromHex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    std::string b = s.substr(i, 2);
    unsigned long v = std::strtoul(b.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// UTF-16 name at p within maxBytes; false when it is not terminated there.
bool readName(const uint8_t* p, size_t maxBytes, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i + 1 < maxBytes; i += 2) {
    char16_t c = rd16(p + i);
    if (c == 0) return true;
    out->push_back(c);
  }
  return false;
}

bool readFileBytes(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool writeFileBytes(const std::string& path, const uint8_t* p, size_t n) {
  std::string tmp = path + ".new";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o) return false;
    o.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    if (!o) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool writeText(const std::string& path, const std::string& s) {
  return writeFileBytes(path, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool parseLong(const std::string& v, long* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  long x = std::strtol(v.c_str(), &end, 0);
  if (*end != '\0') return false;
  *out = x;
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> o;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) o.push_back(cur);
  return o;
}

}  // namespace

const Guid kDbGuid = [] {
  Guid g;
  Guid::parse("1b838190-4625-4ead-abc9-cd5e6af18fe0", &g);
  return g;
}();
const Guid kGlobalGuid = [] {
  Guid g;
  Guid::parse("8be4df61-93ca-11d2-aa0d-00e098032b8c", &g);
  return g;
}();

std::string Guid::text() const {
  char out[40];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", rd32(&b[0]), rd16(&b[4]),
                rd16(&b[6]), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

bool Guid::parse(const std::string& s, Guid* out) {
  unsigned d1, d2, d3, d4[8];
  if (s.size() != 36 ||
      std::sscanf(s.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &d4[0], &d4[1], &d4[2],
                  &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]) != 11)
    return false;
  std::memcpy(&out->b[0], &d1, 4);
  uint16_t a = static_cast<uint16_t>(d2), c = static_cast<uint16_t>(d3);
  std::memcpy(&out->b[4], &a, 2);
  std::memcpy(&out->b[6], &c, 2);
  for (int i = 0; i < 8; ++i) out->b[8 + i] = static_cast<uint8_t>(d4[i]);
  return true;
}

std::string JournalEntry::line() const {
  std::string v;
  for (const auto& x : violations) v += (v.empty() ? "" : "; ") + x;
  char p[16];
  std::snprintf(p, sizeof p, "0x%04X", port);
  return std::string("port=") + p + " fn=" + function + " arg=" + (digest.empty() ? "-" : digest) +
         " status=" + status + " violations=" + (v.empty() ? "-" : v);
}

std::string FwKnobs::serialize() const {
  std::ostringstream o;
  o << "asf_offset=" << asfOffset << "\n"
    << "asf_port=" << hex(asfPort, 4) << "\n"
    << "hii_phys=" << hex(hiiPhys, 8) << "\n"
    << "hii_var=" << hiiVar << "\n"
    << "hii_swap=" << hiiSwap << "\n"
    << "hii_400_overreport=" << hii400Overreport << "\n";
  std::string r;
  for (const auto& [n, st] : refuse) r += (r.empty() ? "" : ",") + n + ":" + hex(st);
  o << "refuse=" << r << "\n"
    << "open_status=" << openStatus << "\n"
    << "info_version=" << infoVersion << "\n"
    << "info_keep_byte4=" << infoKeepByte4 << "\n"
    << "read_fail_offset=" << readFailOffset << "\n"
    << "pw_set=" << pwSet << "\n"
    << "pw_secret=" << pwSecret << "\n"
    << "pw_max=" << pwMax << "\n"
    << "pw_retries=" << pwRetries << "\n"
    << "pw_query_text=" << pwQueryText << "\n"
    << "pw_check_text=" << pwCheckText << "\n"
    << "pw_unhandled=" << pwUnhandled << "\n"
    << "dump_chunk=" << dumpChunk << "\n"
    << "dump_fail_chunk=" << dumpFailChunk << "\n"
    << "dump_fail_status=" << hex(static_cast<uint64_t>(dumpFailStatus)) << "\n";
  return o.str();
}

bool FwKnobs::set(const std::string& k, const std::string& v) {
  long n = 0;
  bool num = parseLong(v, &n);
  auto flag = [&](bool* b) { if (!num) return false; *b = n != 0; return true; };
  auto integer = [&](auto* x) { if (!num) return false; *x = static_cast<std::remove_pointer_t<decltype(x)>>(n); return true; };
  if (k == "asf_offset") return integer(&asfOffset) && asfOffset >= -1 && asfOffset <= 65530;
  if (k == "asf_port") return integer(&asfPort);
  if (k == "hii_phys") return integer(&hiiPhys);
  if (k == "hii_var") {
    if (v != "normal" && v != "absent" && v != "short" && v != "oversize") return false;
    hiiVar = v;
    return true;
  }
  if (k == "hii_swap") return flag(&hiiSwap);
  if (k == "hii_400_overreport") return flag(&hii400Overreport);
  if (k == "refuse") {
    refuse.clear();
    for (const auto& item : split(v, ',')) {
      auto c = item.find(':');
      long st;
      if (c == std::string::npos || !parseLong(item.substr(c + 1), &st)) return false;
      refuse[item.substr(0, c)] = static_cast<uint8_t>(st);
    }
    return true;
  }
  if (k == "open_status") return integer(&openStatus) && openStatus >= 0 && openStatus <= 3;
  if (k == "info_version") return integer(&infoVersion);
  if (k == "info_keep_byte4") return flag(&infoKeepByte4);
  if (k == "read_fail_offset") return integer(&readFailOffset);
  if (k == "pw_set") return flag(&pwSet);
  if (k == "pw_secret") { pwSecret = v; return true; }
  if (k == "pw_max") return integer(&pwMax);
  if (k == "pw_retries") return integer(&pwRetries);
  if (k == "pw_query_text") { pwQueryText = v; return true; }
  if (k == "pw_check_text") { pwCheckText = v; return true; }
  if (k == "pw_unhandled") return flag(&pwUnhandled);
  if (k == "dump_chunk") return integer(&dumpChunk) && dumpChunk > 0 && dumpChunk < 8000;
  if (k == "dump_fail_chunk") return integer(&dumpFailChunk);
  if (k == "dump_fail_status") return integer(&dumpFailStatus);
  return false;
}

FirmwareModel::FirmwareModel() { reset(); }
FirmwareModel::~FirmwareModel() = default;

void FirmwareModel::reset() {
  knobs = FwKnobs{};
  portCached_ = -1;
  f000_.assign(kF000Bytes, 0);
  vars.clear();
  Guid setupGuid;
  Guid::parse("ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", &setupGuid);
  vars.push_back({kGlobalGuid, u"Lang", 7, {'e', 'n', 'g', 0}});
  vars.push_back({kGlobalGuid, u"PlatformLang", 7, {'e', 'n', '-', 'U', 'S', 0}});
  Variable setup{setupGuid, u"Setup", 7, std::vector<uint8_t>(64)};
  for (size_t i = 0; i < setup.data.size(); ++i) setup.data[i] = static_cast<uint8_t>(i);
  vars.push_back(setup);
  hiidb.assign(6000, 0);
  for (size_t i = 0; i < hiidb.size(); ++i) hiidb[i] = static_cast<uint8_t>(i * 7 + 3);
  flashBlocks.assign(16, 0x10000);
  flash.assign(16 * 0x10000, 0xFF);
  placeFid(flash.size() - 0x400, "ZENT0001", "ZENTFW0000000001");
  settings = {{"Boot Mode", {"UEFI", "Legacy"}, 0, 0},
              {"Quiet Boot", {"Disabled", "Enabled"}, 1, 1},
              {"SATA Mode", {"AHCI", "RAID", "IDE"}, 0, 0}};
  journal.clear();
  pastJournal.clear();
  hiiReads_ = 0;
  dumpPos_ = 0;
  dumpIndex_ = 0;
  registerHii();
}

void FirmwareModel::registerHii() {
  removeRegion(knobs.hiiPhys);
  if (!hiidb.empty()) addRegion(knobs.hiiPhys, hiidb.data(), hiidb.size(), "hii");
}

void FirmwareModel::placeAsf(long offset, uint16_t port) {
  knobs.asfOffset = offset;
  knobs.asfPort = port;
  portCached_ = -1;
  f000_.assign(kF000Bytes, 0);
  if (offset < 0) return;
  std::memcpy(&f000_[static_cast<size_t>(offset)], "$ASF", 4);
  wr16(&f000_[static_cast<size_t>(offset) + 12], port);
}

void FirmwareModel::placeFid(size_t offset, const std::string& id8, const std::string& id16) {
  if (offset + 32 > flash.size()) return;
  std::memcpy(&flash[offset], "$FID", 4);
  std::memset(&flash[offset + 7], 0, 8);
  std::memcpy(&flash[offset + 7], id8.data(), std::min<size_t>(8, id8.size()));
  std::memset(&flash[offset + 16], 0, 16);
  std::memcpy(&flash[offset + 16], id16.data(), std::min<size_t>(16, id16.size()));
}

bool FirmwareModel::describe(const std::string& description, std::string* error) {
  std::istringstream in(description);
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) {
      *error = "not key=value: " + word;
      return false;
    }
    std::string k = word.substr(0, eq), v = word.substr(eq + 1);
    long n = 0;
    if (k == "asf_offset" || k == "asf_port") {
      if (!knobs.set(k, v)) { *error = "bad value: " + word; return false; }
      placeAsf(knobs.asfOffset, knobs.asfPort);
    } else if (k == "flash_blocks") {
      std::vector<uint32_t> blocks;
      for (const auto& b : split(v, ',')) {
        if (!parseLong(b, &n) || n <= 0) { *error = "bad value: " + word; return false; }
        blocks.push_back(static_cast<uint32_t>(n));
      }
      size_t total = 0;
      for (auto b : blocks) total += b;
      flashBlocks = blocks;
      flash.assign(total, 0xFF);
    } else if (k == "fid_offset") {
      if (!parseLong(v, &n) || n < 0 || static_cast<size_t>(n) + 32 > flash.size()) {
        *error = "bad value: " + word;
        return false;
      }
      // Only one record: wipe any earlier one.
      for (size_t i = 0; i + 4 <= flash.size(); ++i)
        if (std::memcmp(&flash[i], "$FID", 4) == 0) std::memset(&flash[i], 0xFF, 32);
      placeFid(static_cast<size_t>(n), "ZENT0001", "ZENTFW0000000001");
    } else if (k == "hii_size") {
      if (!parseLong(v, &n) || n < 0 || n > 4000000) { *error = "bad value: " + word; return false; }
      hiidb.resize(static_cast<size_t>(n));
      for (size_t i = 0; i < hiidb.size(); ++i) hiidb[i] = static_cast<uint8_t>(i * 7 + 3);
      registerHii();
    } else if (k == "hii_phys") {
      removeRegion(knobs.hiiPhys);
      if (!knobs.set(k, v)) { *error = "bad value: " + word; return false; }
      registerHii();
    } else if (!knobs.set(k, v)) {
      *error = "unknown knob or bad value: " + word;
      return false;
    }
  }
  return true;
}

void FirmwareModel::addRegion(uint64_t phys, uint8_t* host, size_t len, const std::string& kind) {
  regions_.push_back({phys, host, len, kind});
}

void FirmwareModel::removeRegion(uint64_t phys) {
  regions_.erase(std::remove_if(regions_.begin(), regions_.end(), [&](const Region& r) { return r.phys == phys; }),
                 regions_.end());
}

uint8_t* FirmwareModel::translate(uint64_t phys, size_t len) const {
  if (phys >= 0xF0000 && phys - 0xF0000 <= f000_.size() && f000_.size() - (phys - 0xF0000) >= len)
    return const_cast<uint8_t*>(f000_.data()) + (phys - 0xF0000);
  for (const auto& r : regions_)
    if (phys >= r.phys && phys - r.phys <= r.len && r.len - (phys - r.phys) >= len) return r.host + (phys - r.phys);
  return nullptr;
}

const Region* FirmwareModel::regionAt(uint64_t phys) const {
  for (const auto& r : regions_)
    if (r.phys == phys) return &r;
  return nullptr;
}

uint16_t FirmwareModel::port() const {
  if (portCached_ >= 0) return static_cast<uint16_t>(portCached_);
  portCached_ = 0xB2;
  const uint8_t* base = f000_.data();
  const uint8_t* end = base + 65531;  // "$ASF" may start at 0..65530
  for (const uint8_t* q = base; q < end; ++q) {
    q = static_cast<const uint8_t*>(std::memchr(q, '$', static_cast<size_t>(end - q)));
    if (q == nullptr) break;
    if (std::memcmp(q, "$ASF", 4) == 0) {
      portCached_ = rd16(q + 12);
      break;
    }
  }
  return static_cast<uint16_t>(portCached_);
}

Variable* FirmwareModel::find(const Guid& g, const std::u16string& name) {
  for (auto& v : vars)
    if (v.guid == g && v.name == name) return &v;
  return nullptr;
}

std::vector<std::string> FirmwareModel::violations() const {
  std::vector<std::string> out;
  for (const auto& j : journal)
    for (const auto& v : j.violations) out.push_back(j.function + ": " + v);
  return out;
}

void FirmwareModel::smi(uint16_t port, uint8_t al, uint32_t ebx, uint32_t esi, uint32_t ecx) {
  JournalEntry j;
  j.port = port;
  j.function = hex(al);
  if (port != this->port()) {
    // Nobody listens there: the request stays as it was.
    j.status = "unanswered";
    journal.push_back(j);
    return;
  }
  if (ecx != 0) j.violations.push_back("ECX is " + hex(ecx, 8) + ", not 0");
  if (al == 0xEF) handleEF(j, ebx, esi);
  else handleQt(j, al, ebx);
  journal.push_back(j);
}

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
  static const struct { int off; int w; const char* name; } zeros[] = {
      {8, 4, "ECX"}, {12, 4, "EDX"}, {16, 4, "ESI"}, {20, 4, "EDI"}, {28, 2, "ES"}, {30, 2, "CS"},
      {32, 2, "SS"}, {34, 2, "DS"},  {36, 2, "FS"},  {38, 2, "GS"},  {40, 4, "EBP"}, {44, 4, "ESP"}};
  for (const auto& z : zeros) {
    uint32_t v = z.w == 4 ? rd32(rb + z.off) : rd16(rb + z.off);
    if (v != 0) V.push_back(std::string("register block ") + z.name + " is " + hex(v) + ", not 0");
  }
  uint32_t eflags = rd32(rb + 24);
  uint32_t wantFlags = (fn >= 0x100 && fn <= 0x300) ? 1 : 0;
  if (eflags != wantFlags) V.push_back("EFLAGS is " + hex(eflags) + ", not " + hex(wantFlags));
  uint32_t params = rd32(rb + 4);

  uint8_t status = kOk;
  if (fn == 0x500) {
    uint32_t req = ebx - 4036;
    uint8_t* r = translate(req, 4096);
    if (r == nullptr) {
      V.push_back("0x500 register block is not at offset 4036 of a 4096-byte request");
      j.status = "unanswered";
      return;
    }
    if (params != req + 4084) V.push_back("EBX field " + hex(params, 8) + " is not request + 4084");
    uint32_t src = rd32(r + 4084), dst = rd32(r + 4088), len = rd32(r + 4092);
    j.digest = "src=" + hex(src, 8) + " len=" + std::to_string(len);
    if (dst != req) V.push_back("destination " + hex(dst, 8) + " is not the request " + hex(req, 8));
    if (len > 4036) {
      V.push_back("length " + std::to_string(len) + " is over 4036");
      status = kNotFound;
    } else if (uint8_t* s = translate(src, len); s == nullptr) {
      status = kNotFound;
    } else {
      std::memmove(r, s, len);
    }
  } else if (fn >= 0x100 && fn <= 0x400) {
    uint32_t req = ebx;
    if (params != req + 48) V.push_back("EBX field " + hex(params, 8) + " is not request + 48");
    uint8_t* pb = translate(req + 48, fn == 0x200 ? 24 : (fn == 0x400 ? 8 : 32));
    if (pb == nullptr) {
      V.push_back("parameter block out of the request");
      j.status = "unanswered";
      return;
    }
    if (fn == 0x100 || fn == 0x300) {
      Guid g;
      std::memcpy(g.b.data(), pb, 16);
      uint32_t nameAddr = rd32(pb + 16), attrs = rd32(pb + 20), size = rd32(pb + 24), dataAddr = rd32(pb + 28);
      std::u16string name;
      bool terminated = false;
      for (uint32_t i = 0; i < 4096; i += 2) {
        uint8_t* u = translate(static_cast<uint64_t>(nameAddr) + i, 2);
        if (u == nullptr) break;
        char16_t c = rd16(u);
        if (c == 0) { terminated = true; break; }
        name.push_back(c);
      }
      if (nameAddr != req + 80) V.push_back("VariableName " + hex(nameAddr, 8) + " is not request + 80");
      if (!terminated) {
        V.push_back("variable name is not terminated inside the request");
        j.status = "unanswered";
        return;
      }
      uint32_t wantData = req + 80 + 2 * static_cast<uint32_t>(name.size() + 1);
      if (dataAddr != wantData) V.push_back("Data " + hex(dataAddr, 8) + " does not follow the name");
      j.digest = g.text() + ":" + ascii(name);
      uint8_t* dp = translate(dataAddr, size);
      if (fn == 0x100) {
        std::vector<uint8_t> hii;
        const std::vector<uint8_t>* value = nullptr;
        uint32_t vattrs = 0;
        Variable* v = find(g, name);
        if (g == kDbGuid && name == u"HiiDB" && knobs.hiiVar != "absent") {
          uint32_t sz = knobs.hiiVar == "oversize" ? 1600001u : static_cast<uint32_t>(hiidb.size());
          hii.resize(8);
          wr32(&hii[0], sz);
          wr32(&hii[4], knobs.hiiPhys);
          if (knobs.hiiVar == "short") hii.resize(7);
          value = &hii;
          vattrs = 6;
        } else if (v != nullptr) {
          value = &v->data;
          vattrs = v->attributes;
        }
        if (value == nullptr) {
          status = kNotFound;
        } else if (value->size() > size) {
          status = kTooSmall;
          wr32(pb + 24, static_cast<uint32_t>(value->size()));
        } else if (dp == nullptr) {
          V.push_back("data area out of the request");
          status = kNotFound;
        } else {
          std::memcpy(dp, value->data(), value->size());
          wr32(pb + 24, static_cast<uint32_t>(value->size()));
          wr32(pb + 20, vattrs);
          if (!hii.empty() && knobs.hiiSwap && ++hiiReads_ == 2) {
            // The firmware rebuilt its database between the size query and the read.
            std::vector<uint8_t> bigger(hiidb.size() + 4096, 0x5A);
            hiidb.swap(bigger);
            registerHii();
          }
        }
        (void)attrs;
      } else {
        auto ref = knobs.refuse.find(ascii(name));
        if (ref != knobs.refuse.end()) {
          status = ref->second;
        } else if (size != 0 && dp == nullptr) {
          V.push_back("data area out of the request");
          status = kNotFound;
        } else if (size == 0 || attrs == 0) {
          auto it = std::find_if(vars.begin(), vars.end(), [&](const Variable& x) { return x.guid == g && x.name == name; });
          if (it == vars.end()) status = kNotFound;
          else vars.erase(it);
        } else if (Variable* v = find(g, name)) {
          v->attributes = attrs;
          v->data.assign(dp, dp + size);
        } else {
          vars.push_back({g, name, attrs, std::vector<uint8_t>(dp, dp + size)});
        }
      }
    } else if (fn == 0x200) {
      Guid g;
      std::memcpy(g.b.data(), pb, 16);
      uint32_t nameAddr = rd32(pb + 16), nameSize = rd32(pb + 20);
      if (nameAddr != req + 72) V.push_back("VariableName " + hex(nameAddr, 8) + " is not request + 72");
      if (nameSize != 512) V.push_back("VariableNameSize is " + std::to_string(nameSize) + ", not 512");
      uint8_t* np = translate(nameAddr, 512);
      std::u16string name;
      if (np == nullptr || !readName(np, 512, &name)) {
        V.push_back("name area is not a terminated name of 512 bytes");
        j.status = "unanswered";
        return;
      }
      j.digest = name.empty() ? "first" : g.text() + ":" + ascii(name);
      size_t next = 0;
      if (!name.empty()) {
        next = vars.size();
        for (size_t i = 0; i < vars.size(); ++i)
          if (vars[i].guid == g && vars[i].name == name) next = i + 1;
        if (next == vars.size()) status = kNotFound;
      } else if (vars.empty()) {
        status = kNotFound;
      }
      if (status == kOk) {
        const Variable& v = vars[next];
        uint32_t need = 2 * static_cast<uint32_t>(v.name.size() + 1);
        if (need > nameSize) {
          status = kTooSmall;
          wr32(pb + 20, need);
        } else {
          std::memset(np, 0, 512);
          for (size_t i = 0; i < v.name.size(); ++i) wr16(np + 2 * i, v.name[i]);
          std::memcpy(pb, v.guid.b.data(), 16);
          wr32(pb + 20, need);
        }
      }
    } else if (fn == 0x400) {
      uint32_t room = rd32(pb), dataAddr = rd32(pb + 4);
      j.digest = "room=" + std::to_string(room);
      if (dataAddr != req + 112) V.push_back("HII data address " + hex(dataAddr, 8) + " is not request + 112");
      if (knobs.hii400Overreport) {
        uint8_t* dp = translate(dataAddr, room);
        if (dp != nullptr) std::memcpy(dp, hiidb.data(), std::min<size_t>(room, hiidb.size()));
        wr32(pb, room + 100);
      } else if (hiidb.size() > room) {
        status = kTooSmall;
        wr32(pb, static_cast<uint32_t>(hiidb.size()));
      } else if (uint8_t* dp = translate(dataAddr, hiidb.size()); dp == nullptr) {
        V.push_back("HII data area out of the request");
        status = kNotFound;
      } else {
        std::memcpy(dp, hiidb.data(), hiidb.size());
        wr32(pb, static_cast<uint32_t>(hiidb.size()));
      }
    } else {
      V.push_back("unknown function " + hex(fn, 3));
      j.status = "unanswered";
      return;
    }
  } else {
    V.push_back("unknown function " + hex(fn, 3));
    j.status = "unanswered";
    return;
  }
  wr32(rb, (eax & 0xFFFF00FFu) | (static_cast<uint32_t>(status) << 8));
  j.status = hex(status);
}

std::string FirmwareModel::dumpText() const {
  std::string t;
  for (const auto& s : settings) t += s.question + "=" + s.options[static_cast<size_t>(s.current)] + "\r\n";
  return t;
}

void FirmwareModel::handleQt(JournalEntry& j, uint8_t al, uint32_t ebx) {
  auto& V = j.violations;
  const Region* reg = regionAt(ebx);
  uint8_t* b = translate(ebx, kQtBuffer);
  if (reg == nullptr || b == nullptr) {
    V.push_back("EBX " + hex(ebx, 8) + " is not a 16 KiB request buffer");
    j.status = "unanswered";
    return;
  }
  uint8_t status = 0;
  switch (al) {
    case 0x20:
      if (rd64(b) != ebx) V.push_back("first 8 bytes " + hex(rd64(b), 8) + " are not the buffer's address");
      b[16] = static_cast<uint8_t>(knobs.openStatus);
      status = b[16];
      break;
    case 0x21: {
      uint32_t off = rd32(b + 8), len = rd32(b + 12);
      j.digest = "offset=" + hex(off, 8);
      if (rd64(b) != static_cast<uint64_t>(ebx) + 17) V.push_back("data address is not request + 17");
      if (len != 1024) V.push_back("length " + std::to_string(len) + " is not 1024");
      if (static_cast<long>(off) == knobs.readFailOffset || static_cast<uint64_t>(off) + 1024 > flash.size()) {
        b[16] = 1;
      } else {
        std::memcpy(b + 17, &flash[off], 1024);
        b[16] = 0;
      }
      status = b[16];
      break;
    }
    case 0x24:
      break;
    case 0x25: {
      if (rd32(b) != kQtBuffer) V.push_back("flash-information size is " + hex(rd32(b), 8) + ", not 0x4000");
      if (b[4] != 1) V.push_back("flash-information byte 4 is " + hex(b[4]) + ", not 1");
      b[4] = knobs.infoKeepByte4 ? 1 : 0;
      b[5] = static_cast<uint8_t>(knobs.infoVersion);
      wr16(b + 6, static_cast<uint16_t>(flashBlocks.size()));
      size_t at = knobs.infoVersion <= 10 ? 8 : 16;
      for (size_t i = 0; i < flashBlocks.size() && at + 9 <= kQtBuffer; ++i, at += 9) {
        std::memset(b + at, 0, 9);
        b[at] = static_cast<uint8_t>(i);
        wr32(b + at + 4, flashBlocks[i]);
      }
      j.digest = "version=" + std::to_string(knobs.infoVersion);
      status = b[4];
      break;
    }
    case 0x26: {
      static const uint8_t endMarker[4] = {0xAA, 0x55, 0xFF, 0xFF};
      if (std::memcmp(b, "OFBD", 4) != 0) V.push_back("OFBD signature missing");
      uint8_t request = b[24];
      uint16_t wantSize = request == 2 ? 26 : 30;
      if (rd16(b + 4) != 0) V.push_back("OFBD word 4 is not 0");
      if (rd16(b + 6) != wantSize) V.push_back("OFBD size is " + std::to_string(rd16(b + 6)) + ", not " + std::to_string(wantSize));
      if (rd32(b + 8) != 0x20000000u) V.push_back("OFBD word 8 is not 0x20000000");
      if (rd16(b + 12) != 0) V.push_back("OFBD flags are not 0 in the request");
      if (rd16(b + 14) != 18) V.push_back("OFBD word 14 is not 18");
      if (rd16(b + 16) != 4) V.push_back("OFBD word 16 is not 4");
      if (b[18] != 0x52 || b[19] != 1 || rd16(b + 20) != 4) V.push_back("block header is not {0x52, 1, 4}");
      if (b[25] != 0) V.push_back("entry state is not 0 in the request");
      if (request == 1) {
        if (rd16(b + 22) != 0) V.push_back("query length is not 0");
        if (std::memcmp(b + 26, endMarker, 4) != 0) V.push_back("end marker missing");
      } else if (request != 2) {
        V.push_back("password request " + std::to_string(request) + " is neither query nor check");
      }
      j.digest = request == 2 ? "check len=" + std::to_string(rd16(b + 22)) : "query";
      if (knobs.pwUnhandled) break;
      uint16_t flags = 1;
      const std::string* text = nullptr;
      uint8_t state = 0;
      if (request == 1) {
        state = static_cast<uint8_t>((knobs.pwSet ? 1 : 0) | (knobs.pwSet && knobs.pwRetries <= 0 ? 4 : 0));
        if (knobs.pwSet) wr16(b + 22, static_cast<uint16_t>(knobs.pwMax));
        if (!knobs.pwQueryText.empty()) text = &knobs.pwQueryText;
      } else if (request == 2) {
        uint16_t len = rd16(b + 22);
        std::string typed(reinterpret_cast<const char*>(b + 26), std::min<size_t>(len, kQtBuffer - 26));
        if (knobs.pwRetries > 0 && typed == knobs.pwSecret) {
          state = 2;
        } else {
          if (knobs.pwRetries > 0) --knobs.pwRetries;
          state = static_cast<uint8_t>(1 | (knobs.pwRetries <= 0 ? 4 : 0));
        }
        if (!knobs.pwCheckText.empty()) text = &knobs.pwCheckText;
      }
      b[25] = state;
      if (text != nullptr) {
        constexpr uint16_t kTextAt = 64;
        flags |= 0x10;
        std::memset(b + kTextAt, 0, 256);
        std::memcpy(b + kTextAt, text->data(), std::min<size_t>(text->size(), 255));
        wr16(b + 6, kTextAt);
      }
      wr16(b + 12, flags);
      status = state;
      break;
    }
    case 0xCA: {
      if (rd32(b + 1) != ebx + 6) V.push_back("dump text address is not request + 6");
      if (b[0] == 1) {
        dumpPos_ = 0;
        dumpIndex_ = 0;
      }
      j.digest = "chunk=" + std::to_string(dumpIndex_);
      std::string all = dumpText();
      if (dumpIndex_ == knobs.dumpFailChunk) {
        b[5] = static_cast<uint8_t>(knobs.dumpFailStatus);
        b[6] = 0;
      } else {
        std::string chunk = all.substr(std::min(dumpPos_, all.size()), static_cast<size_t>(knobs.dumpChunk));
        std::memcpy(b + 6, chunk.data(), chunk.size());
        b[6 + chunk.size()] = 0;
        dumpPos_ += chunk.size();
        b[5] = 0;
        b[0] = dumpPos_ >= all.size() ? 1 : 0;
      }
      ++dumpIndex_;
      status = b[5];
      break;
    }
    case 0xCB:
    case 0xCC: {
      if (rd32(b) != ebx + 9) V.push_back("question address is not request + 9");
      if (rd32(b + 4) != ebx + 121) V.push_back("setting address is not request + 121");
      if (b[8] != 0) V.push_back("status byte is not 0 in the request");
      std::string q(reinterpret_cast<const char*>(b + 9), strnlen(reinterpret_cast<const char*>(b + 9), 112));
      std::string val(reinterpret_cast<const char*>(b + 121), strnlen(reinterpret_cast<const char*>(b + 121), kQtBuffer - 122));
      j.digest = al == 0xCB ? q : q + "=" + val;
      auto it = std::find_if(settings.begin(), settings.end(), [&](const Setting& s) { return s.question == q; });
      if (it == settings.end()) {
        b[8] = 1;
      } else if (al == 0xCB) {
        const std::string& cur = it->options[static_cast<size_t>(it->current)];
        std::memcpy(b + 121, cur.c_str(), cur.size() + 1);
        b[8] = 0;
      } else {
        auto o = std::find(it->options.begin(), it->options.end(), val);
        if (o == it->options.end()) b[8] = 2;
        else {
          it->current = static_cast<int>(o - it->options.begin());
          b[8] = 0;
        }
      }
      status = b[8];
      break;
    }
    case 0xCD:
      for (auto& s : settings) s.current = s.deflt;
      j.digest = "buffer=" + toHex(b, 16);
      break;
    default:
      V.push_back("unknown command " + hex(al));
      j.status = "unanswered";
      return;
  }
  j.status = hex(status);
}

bool FirmwareModel::save(const std::string& dir) const {
  std::string v;
  for (const auto& x : vars)
    v += x.guid.text() + "\t" + escapeName(x.name) + "\t" + hex(x.attributes, 8) + "\t" +
         toHex(x.data.data(), x.data.size()) + "\n";
  std::string s;
  for (const auto& x : settings) {
    std::string opts;
    for (const auto& o : x.options) opts += (opts.empty() ? "" : "|") + o;
    s += x.question + "\t" + opts + "\t" + std::to_string(x.current) + "\t" + std::to_string(x.deflt) + "\n";
  }
  std::string blocks;
  for (auto b : flashBlocks) blocks += (blocks.empty() ? "" : ",") + hex(b, 1);
  std::string conf = knobs.serialize() + "flash_blocks=" + blocks + "\n";
  std::string jl;
  for (const auto& l : pastJournal) jl += l + "\n";
  for (const auto& e : journal) jl += e.line() + "\n";
  return writeText(dir + "/vars.txt", v) && writeFileBytes(dir + "/hiidb.bin", hiidb.data(), hiidb.size()) &&
         writeFileBytes(dir + "/flash.img", flash.data(), flash.size()) && writeText(dir + "/settings.txt", s) &&
         writeText(dir + "/fw.conf", conf) && writeFileBytes(dir + "/f000.bin", f000_.data(), f000_.size()) &&
         writeText(dir + "/journal.txt", jl);
}

bool FirmwareModel::load(const std::string& dir) {
  // A hand-edited state file with a bad number is refused as a whole.
  try {
    return loadFiles(dir);
  } catch (const std::exception&) {
    reset();
    return false;
  }
}

bool FirmwareModel::loadFiles(const std::string& dir) {
  std::ifstream conf(dir + "/fw.conf");
  if (!conf) return false;
  knobs = FwKnobs{};
  std::string line;
  while (std::getline(conf, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "flash_blocks") {
      flashBlocks.clear();
      for (const auto& b : split(v, ',')) flashBlocks.push_back(static_cast<uint32_t>(std::stoul(b, nullptr, 0)));
    } else if (k == "refuse" && v.empty()) {
      knobs.refuse.clear();
    } else {
      knobs.set(k, v);
    }
  }
  vars.clear();
  std::ifstream vin(dir + "/vars.txt");
  while (std::getline(vin, line)) {
    auto f = split(line, '\t');
    if (f.size() < 3) continue;
    Variable x;
    if (!Guid::parse(f[0], &x.guid)) continue;
    x.name = unescapeName(f[1]);
    x.attributes = static_cast<uint32_t>(std::stoul(f[2], nullptr, 0));
    if (f.size() > 3 && !fromHex(f[3], &x.data)) continue;
    vars.push_back(std::move(x));
  }
  settings.clear();
  std::ifstream sin(dir + "/settings.txt");
  while (std::getline(sin, line)) {
    auto f = split(line, '\t');
    if (f.size() != 4) continue;
    Setting x{f[0], split(f[1], '|'), std::stoi(f[2]), std::stoi(f[3])};
    if (x.options.empty() || x.current < 0 || x.deflt < 0 || static_cast<size_t>(x.current) >= x.options.size() ||
        static_cast<size_t>(x.deflt) >= x.options.size())
      continue;
    settings.push_back(std::move(x));
  }
  readFileBytes(dir + "/hiidb.bin", &hiidb);
  readFileBytes(dir + "/flash.img", &flash);
  std::vector<uint8_t> f;
  if (readFileBytes(dir + "/f000.bin", &f) && f.size() == kF000Bytes) f000_ = f;
  portCached_ = -1;
  pastJournal.clear();
  std::ifstream jin(dir + "/journal.txt");
  while (std::getline(jin, line)) pastJournal.push_back(line);
  journal.clear();
  regions_.erase(std::remove_if(regions_.begin(), regions_.end(), [](const Region& r) { return r.kind == "hii"; }),
                 regions_.end());
  registerHii();
  return true;
}

}  // namespace fw::model
