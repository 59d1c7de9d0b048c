// UEFI 2.1 strings and languages. Each strings package keeps an index of
// the string ids its lookups have walked past, so that a lookup walks only
// the blocks no earlier lookup reached.
#include <cstdio>

#include "hii_ifr.h"
#include "tav_errors.h"
#include "variables.h"
#include "widestr.h"

namespace fw::tav::hii {

namespace {

enum : uint8_t {
  kSibtEnd = 0x00,
  kSibtStringUcs2 = 0x14,
  kSibtStringsUcs2 = 0x16,
  kSibtSkip2 = 0x21,
  kSibtSkip1 = 0x22
};
constexpr size_t kLanguageAt = 46;

[[noreturn]] void UnsupportedBlocks() {
  WideOut(stderr, L"The BIOS has unsupported string blocks.\n");
  throw EndProgram(1);
}

// Walks one more block of the package into the index.
void WalkBlock(const HiiSpan& s, StringIndex* ix) {
  auto type = s.u8(ix->next);
  size_t at = ix->next + 1;
  auto endOf = [&](size_t from) { return s.ucs2End(from); };
  if (!type) {
    ix->ended = true;
    return;
  }
  switch (*type) {
    case kSibtEnd:
      ix->ended = true;
      return;
    case kSibtStringUcs2: {
      auto end = endOf(at);
      if (!end) break;
      ix->at.push_back(at);
      ix->next = *end;
      return;
    }
    case kSibtStringsUcs2: {
      auto count = s.u16(at);
      if (!count) break;
      at += 2;
      for (uint16_t i = 0; i < *count; ++i) {
        auto end = endOf(at);
        if (!end) {
          ix->ended = true;
          return;
        }
        ix->at.push_back(at);
        at = *end;
      }
      ix->next = at;
      return;
    }
    case kSibtSkip2:
    case kSibtSkip1: {
      auto count = *type == kSibtSkip2 ? s.u16(at) : std::optional<uint16_t>(s.u8(at));
      if (!count) break;
      ix->at.insert(ix->at.end(), *count, kNoPos);
      ix->next = at + (*type == kSibtSkip2 ? 2 : 1);
      return;
    }
    default:
      UnsupportedBlocks();
  }
  ix->ended = true;  // a block cut off by the package end
}

HiiSpan PackageSpan(HiiDb db, HiiRef pkg) {
  HiiSpan s = SpanOf(db, pkg);
  auto hdr = PackageAt(s, pkg.at);
  return s.sub(pkg.at, hdr ? hdr->length : 0);
}

// A lookup from the first block, as every lookup would walk without the index.
std::optional<size_t> PlainLookup(const HiiSpan& s, size_t first, uint16_t token) {
  StringIndex ix;
  ix.next = first;
  while (!ix.ended) {
    size_t before = ix.at.size();
    size_t block = ix.next;
    auto type = s.u8(block);
    WalkBlock(s, &ix);
    // A skip over the token (or over id 0) gives no string.
    if (type && (*type == kSibtSkip1 || *type == kSibtSkip2) && token < ix.at.size()) return std::nullopt;
    if (token >= before && token < ix.at.size()) return ix.at[token];
  }
  return std::nullopt;
}

template <typename Each>
void ForEachPackage(HiiDb db, Each each) {
  HiiRef list;
  while (GetNextPackageList(db, &list)) {
    HiiSpan s = SpanOf(db, list);
    size_t at = list.at + kListHeader;
    for (auto pkg = PackageAt(s, at); pkg && pkg->length >= 4; pkg = PackageAt(s, at += pkg->length)) {
      if (!each(list, HiiRef{at, s.sub(at, pkg->length).size()}, pkg->type)) return;
      if (pkg->type == kPkgEnd) break;
    }
  }
}

std::optional<std::string> PackageLanguage(HiiDb db, HiiRef pkg) {
  return PackageSpan(db, pkg).text(pkg.at + kLanguageAt);
}

const std::string& CurrentLanguage() {
  HiiState& st = Hii();
  if (!st.lang21Taken) {
    st.lang21Taken = true;
    st.lang21 = Uefi21Language(GetCurrentSystemLanguage().value_or(L""));
  }
  return st.lang21;
}

}  // namespace

std::string Uefi21Language(const std::wstring& code) {
  if (code == L"eng" || code == L"English") return "en-US";
  std::string out;
  for (wchar_t c : code.substr(0, 16)) out.push_back(static_cast<char>(c));
  return out;
}

std::optional<size_t> GetUefi21StringOffset(HiiDb db, HiiRef pkg, uint16_t token) {
  HiiSpan s = PackageSpan(db, pkg);
  auto hdrSize = s.u32(pkg.at + 4);
  if (!hdrSize) return std::nullopt;
  size_t first = pkg.at + *hdrSize;
  HiiState& st = Hii();
  if (!st.lazyStrings || token == 0) return PlainLookup(s, first, token);
  if (st.indexedDb != db.data() || st.indexedSize != db.size()) {
    st.stringIndex.clear();
    st.indexedDb = db.data();
    st.indexedSize = db.size();
  }
  auto [it, fresh] = st.stringIndex.try_emplace(pkg.at);
  StringIndex& ix = it->second;
  if (fresh) ix.next = first;
  while (token >= ix.at.size() && !ix.ended) WalkBlock(s, &ix);
  if (token >= ix.at.size() || ix.at[token] == kNoPos) return std::nullopt;
  return ix.at[token];
}

std::optional<std::wstring> UEFI21HiiGetString(HiiDb db, HiiRef list, uint16_t token) {
  const std::string& lang = CurrentLanguage();
  auto guid = HiiSpan(db).guid(list.at);
  if (!guid) return std::nullopt;
  std::optional<std::wstring> found;
  bool seenList = false;
  ForEachPackage(db, [&](HiiRef l, HiiRef pkg, uint8_t type) {
    // Only the first list with that GUID is searched.
    if (HiiSpan(db).guid(l.at) != guid) return !seenList;
    seenList = true;
    if (type != kPkgStrings || PackageLanguage(db, pkg) != lang) return true;
    if (auto at = GetUefi21StringOffset(db, pkg, token)) found = PackageSpan(db, pkg).ucs2(*at);
    return !found;
  });
  return found;
}

uint32_t GetUefi21HiiLanguages(HiiDb db, std::vector<LANGUAGE_DATA>* languages) {
  HiiState& st = Hii();
  st.gLanguages.clear();
  ForEachPackage(db, [&](HiiRef, HiiRef pkg, uint8_t type) {
    if (type != kPkgStrings) return true;
    auto lang = PackageLanguage(db, pkg);
    if (!lang) return true;
    std::wstring code(lang->begin(), lang->end());
    for (const auto& l : st.gLanguages)
      if (l.LangCode == code) return true;
    LANGUAGE_DATA d{code, std::nullopt};
    if (auto at = GetUefi21StringOffset(db, pkg, 1)) d.LangString = PackageSpan(db, pkg).ucs2(*at);
    st.gLanguages.push_back(std::move(d));
    return true;
  });
  if (languages != nullptr) *languages = st.gLanguages;
  return static_cast<uint32_t>(st.gLanguages.size());
}

}  // namespace fw::tav::hii
