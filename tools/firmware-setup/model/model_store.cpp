// Saving and loading the firmware model's state directory: variables, HII
// database, flash, settings, knobs, the F000 image and the journal.
#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "firmware_model.h"
#include "model_bytes.h"

namespace fw::model {

using namespace detail;

namespace {

// Name field of vars.txt: printable ASCII, with %XXXX for anything else.
std::string escapeName(const std::u16string& s) {
  // Space is escaped too, as are tab and newline, so a name cannot break the tab-separated line.
  // "Boot 1" becomes "Boot%00201".
  std::string o;
  for (char16_t c : s) {
    if (c > 0x20 && c < 0x7F && c != '%')
      o.push_back(static_cast<char>(c));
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
    // Needs four characters after the '%'; a shorter tail is taken literally. In "%00201" the
    // digits 0020 give a space, and i moves past them so that the next character read is '1'.
    // stoul throws when no hex digit comes first, which load() catches.
    if (s[i] == '%' && i + 4 < s.size()) {
      o.push_back(static_cast<char16_t>(std::stoul(s.substr(i + 1, 4), nullptr, 16)));
      i += 4;
    } else {
      o.push_back(static_cast<unsigned char>(s[i]));
    }
  }
  return o;
}

// An odd length or a pair like "4g" fails, and out may then hold the bytes decoded so far. Empty
// text succeeds with no bytes.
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

// When the file cannot be opened, out keeps its old content; loadFiles relies on this for a
// missing hiidb.bin or flash.img.
bool readFileBytes(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool writeFileBytes(const std::string& path, const uint8_t* p, size_t n) {
  // Writes beside the target and then renames, so a write that fails on the way leaves the
  // previous file in place.
  std::string tmp = path + ".new";
  {
    // The enclosing block closes the stream, and so flushes it, before the rename.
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

}  // namespace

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
  // Lines from earlier runs come first, then this run's entries, which keeps the journal in order
  // of time.
  for (const auto& l : pastJournal) jl += l + "\n";
  for (const auto& e : journal) jl += e.line() + "\n";
  // Files are replaced one by one, and the chain stops at the first that fails.
  return writeText(dir + "/vars.txt", v) && writeFileBytes(dir + "/hiidb.bin", hiidb.data(), hiidb.size()) &&
         writeFileBytes(dir + "/flash.img", flash.data(), flash.size()) && writeText(dir + "/settings.txt", s) &&
         writeText(dir + "/fw.conf", conf) && writeFileBytes(dir + "/f000.bin", f000_.data(), f000_.size()) &&
         writeText(dir + "/journal.txt", jl);
}

// stoul and stoi throw on text that is no number or is out of range, which resets the model. A
// missing fw.conf returns false without a reset.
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
      // Base 0 lets the prefix choose: 0x10 reads as 16, 10 as ten.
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
    // The data field may be absent, which leaves the variable empty; bad hex drops this variable
    // and reading goes on.
    if (f.size() > 3 && !fromHex(f[3], &x.data)) continue;
    vars.push_back(std::move(x));
  }
  settings.clear();
  std::ifstream sin(dir + "/settings.txt");
  while (std::getline(sin, line)) {
    auto f = split(line, '\t');
    if (f.size() != 4) continue;
    Setting x{f[0], split(f[1], '|'), std::stoi(f[2]), std::stoi(f[3])};
    // Both indexes must point into options: with two options, 0 and 1 pass. Other lines are
    // skipped.
    if (x.options.empty() || x.current < 0 || x.deflt < 0 || static_cast<size_t>(x.current) >= x.options.size() ||
        static_cast<size_t>(x.deflt) >= x.options.size())
      continue;
    settings.push_back(std::move(x));
  }
  readFileBytes(dir + "/hiidb.bin", &hiidb);
  readFileBytes(dir + "/flash.img", &flash);
  std::vector<uint8_t> f;
  // An image of any size but 65552 bytes is ignored, and the one in memory stays.
  if (readFileBytes(dir + "/f000.bin", &f) && f.size() == kF000Bytes) f000_ = f;
  portCached_ = -1;
  pastJournal.clear();
  std::ifstream jin(dir + "/journal.txt");
  while (std::getline(jin, line)) pastJournal.push_back(line);
  // Loaded lines are kept as text in pastJournal, so the next save writes them once, followed by
  // new entries.
  journal.clear();
  // Drops the regions of the earlier database before registerHii runs on the one just read.
  regions_.erase(std::remove_if(regions_.begin(), regions_.end(), [](const Region& r) { return r.kind == "hii"; }),
                 regions_.end());
  registerHii();
  return true;
}

}  // namespace fw::model
