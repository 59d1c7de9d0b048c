/*
 * Holds the state of a simulated firmware (variables, HII database, flash, settings and F000
 * image) and takes SMIs against it. smi() compares the port with the one port() finds in the
 * image, hands the call to the 0xEF or the other services and journals the outcome. The 0xEF
 * services reach memory through translate(), so a request buffer has to be registered with
 * addRegion() before the SMI. reset() builds the default state, and describe() then changes it
 * from key=value words.
 */
#include "firmware_model.h"

#include "model_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fw::model {

namespace detail {

std::string hex(uint64_t v, int w) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%0*llX", w, static_cast<unsigned long long>(v));
  return b;
}

// Characters above 0x7F turn into '?', so names that differ only there look alike in digests and
// in the refuse lookup.
std::string ascii(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) o.push_back(c < 0x80 ? static_cast<char>(c) : '?');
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

bool readName(const uint8_t* p, size_t maxBytes, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i + 1 < maxBytes; i += 2) {
    char16_t c = rd16(p + i);
    if (c == 0) return true;
    out->push_back(c);
  }
  return false;
}

// Base 0 takes 0x for hex and a leading 0 for octal, so "010" is 8. The whole text has to be a
// number, and *out stays as it was on failure.
bool parseLong(const std::string& v, long* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  long x = std::strtol(v.c_str(), &end, 0);
  if (*end != '\0') return false;
  *out = x;
  return true;
}

// An empty text gives no items and a trailing separator adds none, but "a,,b" gives three, with an
// empty one in the middle.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> o;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) o.push_back(cur);
  return o;
}

}  // namespace detail

using namespace detail;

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

// The first three fields are printed as numbers, the last eight bytes in storage order: 61 df e4
// 8b at the start prints as 8be4df61.
std::string Guid::text() const {
  char out[40];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", rd32(&b[0]), rd16(&b[4]),
                rd16(&b[6]), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Length 36 together with 11 conversions rejects cut or extended text, and *out is written only
// after both hold.
bool Guid::parse(const std::string& s, Guid* out) {
  unsigned d1, d2, d3, d4[8];
  if (s.size() != 36 || std::sscanf(s.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &d4[0], &d4[1],
                                    &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]) != 11)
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

// The keys are those that set() accepts, so a new knob needs a line in both. Hex values read back
// because parseLong goes by the 0x prefix.
std::string FwKnobs::serialize() const {
  std::ostringstream o;
  o << "asf_offset=" << asfOffset << "\n"
    << "asf_port=" << hex(asfPort, 4) << "\n"
    << "unanswered_port=" << unansweredPort << "\n"
    << "hii_phys=" << hex(hiiPhys, 8) << "\n"
    << "hii_var=" << hiiVar << "\n"
    << "hii_swap=" << hiiSwap << "\n"
    << "hii_400_overreport=" << hii400Overreport << "\n"
    << "hii_probe_fail=" << hiiProbeFail << "\n"
    << "clock=" << clock << "\n";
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
    << "dump_fail_status=" << hex(static_cast<uint64_t>(dumpFailStatus)) << "\n"
    << "text_no_nul=" << textNoNul << "\n"
    << "info_count=" << infoCount << "\n"
    << "setup_status=" << setupStatus << "\n";
  return o.str();
}

bool FwKnobs::set(const std::string& k, const std::string& v) {
  long n = 0;
  bool num = parseLong(v, &n);
  auto flag = [&](bool* b) {
    if (!num) return false;
    *b = n != 0;
    return true;
  };
  auto integer = [&](auto* x) {
    if (!num) return false;
    *x = static_cast<std::remove_pointer_t<decltype(x)>>(n);
    return true;
  };
  // 65530 is the last start that port() searches; -1 means no record.
  if (k == "asf_offset") return integer(&asfOffset) && asfOffset >= -1 && asfOffset <= 65530;
  if (k == "asf_port") return integer(&asfPort);
  if (k == "unanswered_port") return integer(&unansweredPort) && unansweredPort >= -1 && unansweredPort <= 0xFFFF;
  if (k == "hii_phys") return integer(&hiiPhys);
  if (k == "hii_var") {
    if (v != "normal" && v != "absent" && v != "short" && v != "oversize") return false;
    hiiVar = v;
    return true;
  }
  if (k == "hii_swap") return flag(&hiiSwap);
  if (k == "hii_400_overreport") return flag(&hii400Overreport);
  if (k == "hii_probe_fail") return flag(&hiiProbeFail);
  if (k == "clock") {
    int y, mo, d, h, mi, s;
    char tail;
    // Six conversions mean that the text ended after the seconds: a trailing character would fill
    // tail and make it seven. Second 60 allows for a leap second.
    if (!v.empty() && (std::sscanf(v.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6 ||
                       mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60))
      return false;
    clock = v;
    return true;
  }
  if (k == "refuse") {
    // The new list replaces the old one, so an empty value lifts all refusals. "Lang:5,Setup:0x0E"
    // makes a 0x300 of Lang answer 5 and one of Setup 14.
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
  if (k == "pw_secret") {
    pwSecret = v;
    return true;
  }
  if (k == "pw_max") return integer(&pwMax);
  if (k == "pw_retries") return integer(&pwRetries);
  if (k == "pw_query_text") {
    pwQueryText = v;
    return true;
  }
  if (k == "pw_check_text") {
    pwCheckText = v;
    return true;
  }
  if (k == "pw_unhandled") return flag(&pwUnhandled);
  if (k == "dump_chunk") return integer(&dumpChunk) && dumpChunk > 0 && dumpChunk < 8000;
  if (k == "dump_fail_chunk") return integer(&dumpFailChunk);
  if (k == "dump_fail_status") return integer(&dumpFailStatus);
  if (k == "text_no_nul") return flag(&textNoNul);
  if (k == "info_count") return integer(&infoCount) && infoCount >= -1 && infoCount <= 0xFFFF;
  if (k == "setup_status") return integer(&setupStatus) && setupStatus >= -1 && setupStatus <= 0xFF;
  return false;
}

FirmwareModel::FirmwareModel() { reset(); }
FirmwareModel::~FirmwareModel() = default;

// Knobs come first because registerHii() reads the address from them. The flash is filled before
// placeFid() writes into it, and the region is registered last, when hiidb has its final buffer.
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
  // The bytes run 3, 10, 17 and so on and repeat after 256, so a copy shifted by fewer than 256
  // bytes differs from the original.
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

// The region holds a bare pointer into hiidb, so this has to run after a change that can move or
// resize the buffer. The old region is found by its address: to move it, remove it before hiiPhys
// changes.
void FirmwareModel::registerHii() {
  removeRegion(knobs.hiiPhys);
  if (!hiidb.empty()) addRegion(knobs.hiiPhys, hiidb.data(), hiidb.size(), "hii");
}

// The image is rebuilt from zeros, so no earlier record remains. The port sits 12 bytes into the
// record: offset 0x100 puts it at 0x10C. With a negative offset it is only kept in the knobs, and
// port() falls back to 0xB2.
void FirmwareModel::placeAsf(long offset, uint16_t port) {
  knobs.asfOffset = offset;
  knobs.asfPort = port;
  portCached_ = -1;
  f000_.assign(kF000Bytes, 0);
  if (offset < 0) return;
  std::memcpy(&f000_[static_cast<size_t>(offset)], "$ASF", 4);
  wr16(&f000_[static_cast<size_t>(offset) + 12], port);
}

// The record takes 32 bytes: the tag at 0, id8 at 7 to 14 and id16 at 16 to 31. Shorter ids are
// padded with zeros and longer ones cut. If the record does not fit, nothing is written.
void FirmwareModel::placeFid(size_t offset, const std::string& id8, const std::string& id16) {
  if (offset + 32 > flash.size()) return;
  std::memcpy(&flash[offset], "$FID", 4);
  std::memset(&flash[offset + 7], 0, 8);
  std::memcpy(&flash[offset + 7], id8.data(), std::min<size_t>(8, id8.size()));
  std::memset(&flash[offset + 16], 0, 16);
  std::memcpy(&flash[offset + 16], id16.data(), std::min<size_t>(16, id16.size()));
}

// Words take effect one by one, so after false the ones before the bad word stay applied.
bool FirmwareModel::describe(const std::string& description, std::string* error) {
  std::istringstream in(description);
  std::string word;
  // The "$FID" record is placed once all words are read, so its fields and
  // its offset may come in any order.
  bool fidChanged = false;
  long fidAt = -1;
  // A field that no word gives gets this value, not that of the record already in the flash.
  std::string id8 = "ZENT0001", id16 = "ZENTFW0000000001";
  while (in >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) {
      *error = "not key=value: " + word;
      return false;
    }
    std::string k = word.substr(0, eq), v = word.substr(eq + 1);
    long n = 0;
    if (k == "asf_offset" || k == "asf_port") {
      if (!knobs.set(k, v)) {
        *error = "bad value: " + word;
        return false;
      }
      // This runs for either key with both knobs, so asf_port may precede asf_offset: the port
      // waits in its knob until an offset places it.
      placeAsf(knobs.asfOffset, knobs.asfPort);
    } else if (k == "flash_blocks") {
      std::vector<uint32_t> blocks;
      for (const auto& b : split(v, ',')) {
        if (!parseLong(b, &n) || n <= 0) {
          *error = "bad value: " + word;
          return false;
        }
        blocks.push_back(static_cast<uint32_t>(n));
      }
      size_t total = 0;
      for (auto b : blocks) total += b;
      flashBlocks = blocks;
      // The new flash is all 0xFF, which also drops the default "$FID"; a fid_ word in the same
      // description puts one back.
      flash.assign(total, 0xFF);
    } else if (k == "fid_offset") {
      if (!parseLong(v, &n) || n < 0) {
        *error = "bad value: " + word;
        return false;
      }
      fidAt = n;
      fidChanged = true;
    } else if (k == "fid_id8" || k == "fid_id16") {
      if (v.size() > (k == "fid_id8" ? 8u : 16u)) {
        *error = "bad value: " + word;
        return false;
      }
      (k == "fid_id8" ? id8 : id16) = v;
      fidChanged = true;
    } else if (k == "hii_size") {
      if (!parseLong(v, &n) || n < 0 || n > 4000000) {
        *error = "bad value: " + word;
        return false;
      }
      hiidb.resize(static_cast<size_t>(n));
      for (size_t i = 0; i < hiidb.size(); ++i) hiidb[i] = static_cast<uint8_t>(i * 7 + 3);
      registerHii();
    } else if (k == "hii_phys") {
      // This has to precede set(), which overwrites the address the region is found by.
      removeRegion(knobs.hiiPhys);
      if (!knobs.set(k, v)) {
        *error = "bad value: " + word;
        return false;
      }
      registerHii();
    } else if (!knobs.set(k, v)) {
      *error = "unknown knob or bad value: " + word;
      return false;
    }
  }
  if (fidChanged) {
    // Without fid_offset the record goes 0x400 before the end, at 0xFC00 in a flash of 0x10000. A
    // flash smaller than 0x400 makes this negative and is refused below.
    if (fidAt < 0) fidAt = static_cast<long>(flash.size()) - 0x400;
    if (fidAt < 0 || static_cast<size_t>(fidAt) + 32 > flash.size()) {
      *error = "the \"$FID\" record does not fit in the flash";
      return false;
    }
    // Only one record: wipe any earlier one.
    for (size_t i = 0; i + 4 <= flash.size(); ++i)
      if (std::memcmp(&flash[i], "$FID", 4) == 0) std::memset(&flash[i], 0xFF, 32);
    placeFid(static_cast<size_t>(fidAt), id8, id16);
  }
  return true;
}

// host is borrowed: the memory has to stay alive until removeRegion(). Where regions overlap,
// translate() takes the one added first.
void FirmwareModel::addRegion(uint64_t phys, uint8_t* host, size_t len, const std::string& kind) {
  regions_.push_back({phys, host, len, kind});
}

void FirmwareModel::removeRegion(uint64_t phys) {
  regions_.erase(std::remove_if(regions_.begin(), regions_.end(), [&](const Region& r) { return r.phys == phys; }),
                 regions_.end());
}

// The whole range has to fit into the F000 image or one region, else the result is null. The tests
// subtract because phys + len could wrap: in a region of 0x1000 bytes, offset 0xFF0 leaves 0x10,
// too little for a len of 0x20.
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

// The result is kept until portCached_ is -1 again, so code that changes the image has to reset
// it. The first "$ASF" counts; without one the port is 0xB2.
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

// The pointer leads into vars and may dangle once a variable is added or erased.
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

// The entry is pushed after the handler has run, so it carries the handler's status and
// violations. A wrong ECX is noted but does not stop the call.
void FirmwareModel::smi(uint16_t port, uint8_t al, uint32_t ebx, uint32_t esi, uint32_t ecx) {
  JournalEntry j;
  j.port = port;
  j.function = hex(al);
  if (port != this->port() || port == knobs.unansweredPort) {
    // Nobody listens there: the request stays as it was.
    j.status = "unanswered";
    journal.push_back(j);
    return;
  }
  if (ecx != 0) j.violations.push_back("ECX is " + hex(ecx, 8) + ", not 0");
  if (al == 0xEF)
    handleEF(j, ebx, esi);
  else
    handleQt(j, al, ebx);
  journal.push_back(j);
}

}  // namespace fw::model
