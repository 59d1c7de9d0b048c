// The NVAR store against a plain map: random sets, resizes, deletions and
// reads on stores of many sizes, reopened now and then, and decoded by the
// independent decoder. NVAR_SEED=<n> runs it with another seed.
#include <cstdlib>
#include <map>
#include <random>
#include <tuple>

#include "nvar_fixture.h"

namespace fw::tav::nvar {
namespace {

using testkit::NvarBuilder;
using testkit::TestGuid;

// Applies random operations to the store and to a std::map and demands the same answers from both.
// Each round of 1000 operations starts with a new image and an empty map; within a round the image
// is reopened every 100 operations and compared in full by CheckAll, and at its end the decoder's
// listing must match the map. The store works directly on the image vector, so that vector must
// stay in place while the store is open.
struct Key {
  std::u16string name;
  uint32_t guid;
  bool operator<(const Key& o) const { return std::tie(name, guid) < std::tie(o.name, o.guid); }
};

struct Value {
  std::vector<uint8_t> data;
  bool runtime;
};

std::string GuidText(const EFI_GUID& g) {
  char out[40];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return out;
}

std::string Hex(const std::vector<uint8_t>& d) {
  std::string o;
  char b[3];
  for (uint8_t x : d) {
    std::snprintf(b, sizeof b, "%02x", x);
    o += b;
  }
  return o;
}

void CheckAll(const std::map<Key, Value>& model) {
  for (const auto& [k, v] : model) {
    Lookup l = Get(k.name, TestGuid(k.guid));
    ASSERT_EQ(l.status, EFI_SUCCESS) << Utf8(k.name) << " " << k.guid;
    ASSERT_EQ(l.data, v.data) << Utf8(k.name);
    ASSERT_EQ(l.attributes, v.runtime ? 7u : 3u);
  }
  size_t valid = 0;
  // Counting the valid records exposes a second valid copy or a leftover of a deleted variable,
  // which lookups by name would not show.
  for (NvPos p = NVisValid(0) ? 0 : NVGetNext(0); p != kNone; p = NVGetNext(p)) ++valid;
  ASSERT_EQ(valid, model.size());
}

TEST(NvramRandom, AgreesWithAMapThroughTenThousandOperations) {
  uint32_t seed = 20261227;
  if (const char* s = std::getenv("NVAR_SEED")) seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  // The name with U+0101 does not fit single bytes and so exercises two-byte names.
  const std::u16string names[] = {u"Setup", u"A", u"Boot0001", u"\u0101\u0102", u"PlatformLang", u"x", u"Timeout"};

  std::vector<uint8_t> image;
  std::map<Key, Value> model;
  uint32_t guids = 1, maxData = 16;
  for (int op = 0; op < 10000; ++op) {
    if (op % 1000 == 0) {
      // A new store: sizes from 512 B to 64 KiB, small ones forcing compaction.
      uint32_t size = pick(0, 3) == 0 ? pick(512, 2048) : pick(2048, 65536);
      uint8_t polarity = pick(0, 4) == 0 ? 0 : 0xFF;
      NvarBuilder b(size, polarity);
      image = b.image();
      NvramLibInit(image.data(), size, polarity);
      model.clear();
      // More than 256 GUIDs can come up, which is more than the table holds.
      guids = pick(1, 300);
      maxData = std::max<uint32_t>(4, size / 40);
    } else if (op % 100 == 0) {
      // Reopening rebuilds recordsEnd and NextGuid from the image alone, so state kept only in
      // memory would show up as a mismatch.
      NvramLibInit(image.data(), static_cast<uint32_t>(image.size()), Nvram().erased);
      ASSERT_NO_FATAL_FAILURE(CheckAll(model)) << "op " << op;
    }
    Key k{names[pick(0, 6)], pick(0, guids - 1)};
    EFI_GUID g = TestGuid(k.guid);
    // Derived from the key so that it stays the same for a variable: the store refuses a changed
    // runtime flag.
    bool runtime = (k.guid + k.name.size()) % 3 == 0;
    uint32_t attrs = runtime ? 7 : 3;
    auto it = model.find(k);
    uint32_t kind = pick(0, 9);
    if (kind < 5) {  // set, often to another size
      std::vector<uint8_t> data(pick(1, maxData));
      for (auto& x : data) x = static_cast<uint8_t>(rng());
      // Half of the rewrites keep the old size, which takes the in-place path.
      if (it != model.end() && pick(0, 1) == 0) data.resize(it->second.data.size());
      uint32_t st = Set(k.name, g, data, attrs);
      if (st == EFI_SUCCESS) {
        model[k] = {data, runtime};
      } else {
        // A refused set leaves the map alone, so the lookup below also proves that the old value
        // survived.
        ASSERT_EQ(st, EFI_OUT_OF_RESOURCES) << "op " << op;
      }
    } else if (kind < 7) {  // delete
      uint32_t st = Set(k.name, g, {}, attrs);
      ASSERT_EQ(st, it == model.end() ? EFI_NOT_FOUND : EFI_SUCCESS) << "op " << op;
      if (it != model.end()) model.erase(it);
    } else if (kind == 7) {
      ASSERT_EQ(NvramCompact(), EFI_SUCCESS);
    }
    Lookup l = Get(k.name, g);
    auto now = model.find(k);
    if (now == model.end()) {
      ASSERT_EQ(l.status, EFI_NOT_FOUND) << "op " << op;
    } else {
      ASSERT_EQ(l.status, EFI_SUCCESS) << "op " << op;
      ASSERT_EQ(l.data, now->second.data) << "op " << op;
    }
    if (op % 1000 == 999) {
      std::vector<std::string> want;
      for (const auto& [mk, mv] : model)
        want.push_back(Utf8(mk.name) + "\t" + GuidText(TestGuid(mk.guid)) + "\t" + (mv.runtime ? "7" : "3") + "\t" +
                       Hex(mv.data));
      std::vector<std::string> got = Decode(image, Nvram().erased ? 1 : 0, ::testing::TempDir());
      // The map's order differs from the order of records in the store.
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << "op " << op;
    }
  }
}

}  // namespace
}  // namespace fw::tav::nvar
