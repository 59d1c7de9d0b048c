// The HII dump, the variable listing and the NVRAM raw script: writing them
// from the firmware, reading them back, and the raw import.
#include <cwchar>

#include "script.h"
#include "tav_state.h"
#include "utilities.h"
#include "variables.h"
#include "widestr.h"
#include "zerura.h"

namespace fw::tav {

namespace {

constexpr const wchar_t* kBlanks = L" \t";

bool StartsWith(const wchar_t* line, const wchar_t* head) { return std::wcsncmp(line, head, std::wcslen(head)) == 0; }

// The blank-separated tokens of a line, with where each starts.
struct Tokens {
  std::vector<std::wstring> text;
  std::vector<size_t> at;
};

// "A = B" gives the texts "A", "=" and "B" at 0, 2 and 4. When a token runs to the end of the
// line, i becomes npos and the next search ends the loop.
Tokens Split(const std::wstring& line) {
  Tokens t;
  size_t i = 0;
  while ((i = line.find_first_not_of(kBlanks, i)) != std::wstring::npos) {
    size_t end = line.find_first_of(kBlanks, i);
    t.text.push_back(line.substr(i, end == std::wstring::npos ? std::wstring::npos : end - i));
    t.at.push_back(i);
    i = end;
  }
  return t;
}

uint32_t UnknownListingEntry(const std::wstring& token) {
  Err(L"ERROR:%X -  Unknown entry '%ls' in Variable Listing File\n", kStInvalid, token.c_str());
  return kStInvalid;
}

// The status is passed in because the listing and the script report a long name under different
// codes. A name of exactly kMaxNameChars is accepted.
bool NameTooLong(const std::wstring& name, uint32_t status) {
  if (name.size() <= kMaxNameChars) return false;
  Err(L"ERROR:%X -  Variable name too long '%ls'\n", status, name.c_str());
  return true;
}

// One line of the listing inside a block; *done when the block ends.
uint32_t ListingEntry(const std::wstring& line, _ZERURA_VARIABLE_INFO* v, bool* done) {
  Tokens t = Split(line);
  const std::wstring& key = t.text[0];
  if (key != L"VARIABLE_NAME" && key != L"VARIABLE_GUID") return UnknownListingEntry(key);
  // The "=" must stand as a token of its own, so "VARIABLE_NAME=Setup" is rejected as an unknown
  // key and "VARIABLE_NAME Setup" for its second token.
  if (t.text.size() < 2 || t.text[1] != L"=") return UnknownListingEntry(t.text.size() < 2 ? L"" : t.text[1]);
  if (t.text.size() < 3) return UnknownListingEntry(L"");
  if (key == L"VARIABLE_NAME") {
    // The rest of the line after "=" and one blank, blanks inside kept.
    v->VariableName = line.substr(t.at[1] + 2);
    return NameTooLong(v->VariableName, kStInvalid) ? kStInvalid : 0;
  }
  // The GUID line closes the block, so the name has to come before it. A name line after it would
  // be read outside a block and rejected.
  GetGuidFromString(&v->VariableGuid, t.text[2].c_str());
  *done = true;
  return 0;
}

// The next non-empty line, or null at end of file.
wchar_t* NextValue(wchar_t* buffer, FILE* file) {
  wchar_t* line;
  while ((line = ReadLine(buffer, file)) != nullptr && line[0] == 0) {
  }
  return line;
}

uint32_t InvalidScript() {
  Err(L"ERROR:%X - Invalid NVRAM script file\n", kStBadEntry);
  return kStBadEntry;
}

// Reads the three lines that _DumpHIIDBToFile writes in legacy mode: version, the HIICrc32 label,
// and the checksum in hexadecimal.
uint32_t ScriptHead(FILE* file, wchar_t* line, uint32_t* crc) {
  if (ReadLine(line, file) == nullptr) return InvalidScript();
  // Base 10 is given because the version is written with leading zeros: major 1 and minor 2 would
  // be 00010002, read as 10002. Only an upper limit is checked, so lower numbers pass.
  unsigned long long version = std::wcstoull(line, nullptr, 10);
  if (version > kScriptVersionLimit) {
    Err(L"ERROR:%X - Script File Version '%8d' Unsupported.Tool incompatible with Versions over '%8d'\n", kStBadEntry,
        static_cast<int>(version), static_cast<int>(kScriptVersionLimit));
    return kStBadEntry;
  }
  if (ReadLine(line, file) == nullptr) return InvalidScript();
  if (!StartsWith(line, L"HIICrc32")) {
    Err(L"ERROR:%X -  Unknown Entry '%ls' in script file. Expected '%ls'\n", kStBadEntry, line, L"HIICrc32");
    return kStBadEntry;
  }
  if (ReadLine(line, file) == nullptr) return InvalidScript();
  *crc = static_cast<uint32_t>(std::wcstoul(line, nullptr, 16));
  return 0;
}

// One variable block; *end at end of file.
uint32_t ScriptBlock(FILE* file, wchar_t* line, VariableList* list, bool* end) {
  _ZERURA_VARIABLE_INFO v;
  // Set once the block has any field. Without it, blank lines at the end of the file would add an
  // empty variable to the list.
  bool any = false;
  for (;;) {
    if (ReadLine(line, file) == nullptr) {
      *end = true;
      break;
    }
    if (line[0] == 0) continue;
    // The data section ends the block, so the other fields must come before it, in any order.
    // _GetVariableData reads on from the same file position.
    if (StartsWith(line, L"Variable Data")) {
      _GetVariableData(file, &v);
      any = true;
      break;
    }
    bool guid = StartsWith(line, L"GUID"), attributes = StartsWith(line, L"Attributes");
    if (!guid && !attributes && !StartsWith(line, L"Variable Name")) {
      Err(L"ERROR:%X -  Unknown Entry '%ls' in script file.\n", kStInvalid, line);
      return kStInvalid;
    }
    // A label's value stands on the next line that is not empty, and it overwrites the label in
    // the same buffer. That is why the kind of label was worked out first.
    if (NextValue(line, file) == nullptr) return InvalidScript();
    any = true;
    if (guid) {
      GetGuidFromString(&v.VariableGuid, line);
    } else if (attributes) {
      v.VariableAttributes = static_cast<uint32_t>(std::wcstoul(line, nullptr, 16));
    } else {
      v.VariableName = line;
      if (NameTooLong(v.VariableName, kStBadEntry)) return kStBadEntry;
    }
  }
  // Also reached at end of file, so a last block without a data section is still added.
  if (any) list->push_back(std::move(v));
  return 0;
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

// Closes the inputs that were opened through OpenInput and not released.
_ZERURA_DATA::~_ZERURA_DATA() {
  for (FILE* f : inputs_) std::fclose(f);
}

FILE* _ZERURA_DATA::OpenInput(const std::string& name) {
  FILE* f = std::fopen(name.c_str(), "r");
  if (f != nullptr) inputs_.push_back(f);
  return f;
}

// Takes the file off the list without closing it, so the destructor leaves it alone and closing it
// falls to the caller.
void _ZERURA_DATA::Release(FILE* file) { std::erase(inputs_, file); }

// Leaves the database, its size and its checksum in d, where _ImportAdvScriptToHII later finds
// them. Either output file may be null and is then left out.
uint32_t _DumpHIIDBToFile(_ZERURA_DATA* d) {
  uint32_t st = RetrieveHIIData(&d->HIIDBData, &d->HIIDBSize, &d->HIIDBCRC);
  if (st != 0) {
    Err(L"ERROR:%X -  Retrieving HII Database\n", st);
    return st;
  }
  if (d->HIIDBFile != nullptr) std::fwrite(d->HIIDBData.get(), 1, d->HIIDBSize, d->HIIDBFile);
  // On an NVRAM import VariablesFile is the script to be read, so no head is written to it.
  if (d->VariablesFile == nullptr || d->ImportNVRAM) return 0;
  if (d->LegacyMode)
    std::fprintf(d->VariablesFile, "%04d%04d\r\n%s\r\n%X\r\n", kVerMajor, kVerMinor, "HIICrc32", d->HIIDBCRC);
  else
    std::fprintf(d->VariablesFile, "\r\n%s = %X\r\n", "HIICrc32", d->HIIDBCRC);
  return 0;
}

uint32_t _GenerateListingFile(FILE* listing) {
  std::vector<wchar_t> name(1024, 0);
  // Size, name and GUID carry the position of the enumeration from one call to the next. They
  // start out empty and must not be reset inside the loop.
  uint32_t size = 0;
  EFI_GUID guid{};
  uint32_t st;
  while ((st = GetNextVariable(&size, name.data(), &guid)) == 0)
    std::fprintf(listing, "%s\r\n%s = %s\r\n%s = %s\r\n\n", "[VARIABLE]", "VARIABLE_NAME", Narrow(name.data()).c_str(),
                 "VARIABLE_GUID", GetGuidAsString(guid).c_str());
  // Lets the same handle be read from the top afterwards, as _GetVariableInfoFromListingFile does
  // with a listing.
  std::rewind(listing);
  // The loop ends only on a nonzero status. Running out of variables is the normal end and is
  // returned as kStEndOfList, so callers must not wait for 0.
  return st == kStFwNotFound ? kStEndOfList : st;
}

uint32_t _GetVariableInfoFromListingFile(FILE* listing, VariableList* list) {
  std::vector<wchar_t> buffer(kLineChars);
  bool inBlock = false;
  _ZERURA_VARIABLE_INFO v;
  while (const wchar_t* line = ReadLine(buffer.data(), listing)) {
    if (line[0] == 0) continue;
    if (!inBlock) {
      if (std::wcscmp(line, L"[VARIABLE]") != 0) {
        Err(L"ERROR:%X -  Invalid listing file. Unknown entry '%ls' in Variable Listing File\n", kStInvalid, line);
        return kStInvalid;
      }
      // The previous block was moved into the list, so each new one starts from a fresh value.
      v = _ZERURA_VARIABLE_INFO{};
      inBlock = true;
      continue;
    }
    bool done = false;
    if (uint32_t st = ListingEntry(line, &v, &done)) return st;
    if (done) {
      list->push_back(std::move(v));
      inBlock = false;
    }
  }
  // A block still open at end of file has had no GUID line, yet it is kept with whatever it holds.
  if (inBlock) list->push_back(std::move(v));
  return 0;
}

void _WriteVariableToFile(FILE* file, const _ZERURA_VARIABLE_INFO& v) {
  std::fprintf(file, "\r\n%s\r\n%s\r\n%s\r\n%08X\r\n%s\r\n%s\r\n%s\r\n", "GUID",
               GetGuidAsString(v.VariableGuid).c_str(), "Attributes", v.VariableAttributes, "Variable Name",
               Narrow(v.VariableName).c_str(), "Variable Data");
  // Sixteen bytes to a row: the byte at index 15 ends the first one. Twenty bytes give a full row
  // and a row of four, which the line break below closes.
  for (uint64_t i = 0; i < v.Size; ++i) std::fprintf(file, (i + 1) % 16 == 0 ? "%02X\r\n" : "%02X ", v.Buffer[i]);
  // Together with the break that opens the next record, this leaves the empty line at which
  // _GetVariableData stops. For a variable of size 0 it forms an empty first data line.
  std::fputs("\r\n", file);
}

uint32_t _DumpVariablesFromList(_ZERURA_DATA* d) {
  VariableList list;
  if (uint32_t st = _GetVariableInfoFromListingFile(d->ListingFile, &list)) {
    Err(L"ERROR:%X -  Reading from Variables Listing File\n", st);
    return st;
  }
  for (auto& v : list) {
    // The listing supplies only name and GUID; attributes, size and data are filled in here from
    // NVRAM. A variable that cannot be read is reported and the rest are still dumped.
    v.Buffer = GetNVRAMVariable(v.VariableName.c_str(), &v.VariableGuid, &v.VariableAttributes, &v.Size);
    if (v.Buffer == nullptr)
      Out(L"WARNING! Skiping Variable %ls. GetNVRAMVariable returned empty buffer\n", v.VariableName.c_str());
    else
      _WriteVariableToFile(d->VariablesFile, v);
  }
  _FreeVariableInfoResources(&list);
  return 0;
}

void _GetVariableData(FILE* file, _ZERURA_VARIABLE_INFO* v) {
  std::vector<wchar_t> buffer(kLineChars);
  std::vector<uint8_t> data;
  data.reserve(100);
  // An empty line ends the data except when it comes first, because a variable of size 0 is
  // written with an empty data line.
  for (bool first = true;; first = false) {
    const wchar_t* line = ReadLine(buffer.data(), file);
    if (line == nullptr || (!first && line[0] == 0)) break;
    for (const std::wstring& token : Split(line).text) {
      // Up to two hexadecimal digits; 0 for a token that is not hexadecimal.
      int hi = HexDigit(token[0]), lo = token.size() > 1 ? HexDigit(token[1]) : -1;
      data.push_back(static_cast<uint8_t>(hi < 0 ? 0 : lo < 0 ? hi : hi * 16 + lo));
    }
  }
  v->Size = data.size();
  v->Buffer = TavAllocBuffer(data.size());
  std::copy(data.begin(), data.end(), v->Buffer.get());
}

uint32_t _GetVariableInfoFromFile(FILE* file, uint32_t* crc, VariableList* list) {
  std::vector<wchar_t> line(kLineChars);
  if (uint32_t st = ScriptHead(file, line.data(), crc)) return st;
  // ScriptBlock sets end at end of file, in the same call that may still add the last variable.
  for (bool end = false; !end;)
    if (uint32_t st = ScriptBlock(file, line.data(), list, &end)) return st;
  return 0;
}

uint32_t _ImportNVRAMToHII(_ZERURA_DATA* d) {
  VariableList list;
  uint32_t fileCrc = 0;
  // The whole script is parsed before anything is written, so a malformed one leaves NVRAM
  // untouched.
  if (uint32_t st = _GetVariableInfoFromFile(d->VariablesFile, &fileCrc, &list)) {
    Err(L"ERROR:%X -  Parsing NVRAM Script File\n", st);
    return st;
  }
  if (uint32_t st = RetrieveHIIData(&d->HIIDBData, &d->HIIDBSize, &d->HIIDBCRC)) {
    Err(L"ERROR:%X -  Retrieving HII Database\n", st);
    return st;
  }
  // The checksum ties a script to the HII database it was exported from. ForceUpdate skips this
  // comparison but not the size check made for each variable below.
  if (!d->ForceUpdate && fileCrc != d->HIIDBCRC) {
    Err(L"\nFILE CRC : %lx\nBIOS CRC : %lx\n", static_cast<unsigned long>(fileCrc),
        static_cast<unsigned long>(d->HIIDBCRC));
    Err(L"ERROR:%X -  Script File does not match the target BIOS\n", kStMismatch);
    return kStMismatch;
  }
  uint32_t status = 0;
  for (const auto& v : list) {
    uint32_t attributes = 0;
    uint64_t size = 0;
    // The current value is read first so that only variables that exist, have the same size and
    // differ in their bytes are written.
    TavBuffer now = GetNVRAMVariable(v.VariableName.c_str(), &v.VariableGuid, &attributes, &size);
    if (now == nullptr) {
      Err(L"WARNING: Skipping Variable %ls- Not found in NVRAM. \n", v.VariableName.c_str());
    } else if (size != v.Size) {
      Err(L"WARNING: Skipping Variable %ls- size mismatch. \n", v.VariableName.c_str());
    } else if (size != 0 && std::memcmp(now.get(), v.Buffer.get(), size) != 0) {
      // The attributes come from the script, not from the variable just read. A failed write is
      // reported and the loop goes on.
      status = SetNVRAMVariable(v.VariableName.c_str(), &v.VariableGuid, v.VariableAttributes, v.Size, v.Buffer.get());
      if (status != 0) Err(L"ERROR:%X -  Writing Variable %lsto NVRAM\n", status, v.VariableName.c_str());
    }
  }
  _FreeVariableInfoResources(&list);
  return status;
}

// Uses the database already held in d and does not fetch it, so a call that fills HIIDBData must
// come first. The result is 0 whatever the importers do.
uint32_t _ImportAdvScriptToHII(_ZERURA_DATA* d) {
  script::ScriptRun run{nullptr, d->Verbose, script::HiiDb(d->HIIDBData.get(), d->HIIDBSize), d->HIIDBCRC};
  // Only version 0x20 exactly takes the UEFI 2.0 importer; any other value goes to the 2.1 one.
  if (Tav().gUEFIVersion == 0x20)
    script::ImportAdvScriptSettings(run);
  else
    script::Import21AdvScriptSettings(run);
  return 0;
}

void _FreeVariableInfoResources(VariableList* list) { list->clear(); }

}  // namespace fw::tav
