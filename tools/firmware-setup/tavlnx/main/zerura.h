// TAVLNX_64's program: start-up, the command line, the four jobs (HII dump,
// raw export and import, advanced export and import) and the raw files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "efi_guid.h"
#include "output_file.h"
#include "session.h"
#include "tav_errors.h"

namespace fw::tav {

inline constexpr int kVerMajor = 2, kVerMinor = 0, kVerBuild = 1005;
// The maker's notice of the banner and the script head.
inline constexpr const wchar_t* kNotice = L"(C) Copyright Zent Systems, All Rights Reserved";
inline constexpr const wchar_t* kProgramName = L"TAVLNX_64";
inline constexpr uint32_t kStBadEntry = 13, kStMismatch = 23, kStEndOfList = 38;
inline constexpr uint32_t kScriptVersionLimit = 0x2000000;  // 2.0 as "%04d%04d" read back in decimal
// The firmware's name area holds 256 UTF-16 units with the terminator.
inline constexpr size_t kMaxNameChars = 255;

// The run state that the command line fills and every job reads.
struct _ZERURA_DATA {
  FILE* ListingFile = nullptr;
  FILE* VariablesFile = nullptr;
  FILE* HIIDBFile = nullptr;
  bool DumpHIIDB = false;
  bool DumpNVRAM = false;
  bool ImportNVRAM = false;
  bool ForceUpdate = false;
  bool Verbose = false;
  bool FormatChange = false;
  bool Xport = false;
  bool LegacyMode = false;
  uint32_t HIIDBCRC = 0;
  TavBuffer HIIDBData;
  uint64_t HIIDBSize = 0;
  std::wstring VariablesName;  // the script's name as given, for the head
  // Output files written beside their targets; they replace them only on success.
  OutputFiles outputs;

  _ZERURA_DATA() = default;
  ~_ZERURA_DATA();
  _ZERURA_DATA(const _ZERURA_DATA&) = delete;
  _ZERURA_DATA& operator=(const _ZERURA_DATA&) = delete;
  // An input file opened "r", closed with the run state.
  FILE* OpenInput(const std::string& name);
  void Release(FILE* file);  // closed elsewhere from now on

 private:
  std::vector<FILE*> inputs_;
};

// One variable of a listing or an NVRAM raw script.
struct _ZERURA_VARIABLE_INFO {
  std::wstring VariableName;
  uint32_t VariableAttributes = 0;
  EFI_GUID VariableGuid{};
  uint64_t Size = 0;
  TavBuffer Buffer;
};
using VariableList = std::vector<_ZERURA_VARIABLE_INFO>;

// Console text of the program: wide, on stdout or stderr.
void Out(const wchar_t* format, ...);
void Err(const wchar_t* format, ...);

void _DisplayCopyright();
void _DisplayCMDLOptions();
uint32_t _ProcessCMDLOptions(int argc, char** argv, _ZERURA_DATA* data);

uint32_t _DumpHIIDBToFile(_ZERURA_DATA* data);
uint32_t _GenerateListingFile(FILE* listing);
uint32_t _GetVariableInfoFromListingFile(FILE* listing, VariableList* list);
uint32_t _DumpVariablesFromList(_ZERURA_DATA* data);
void _WriteVariableToFile(FILE* file, const _ZERURA_VARIABLE_INFO& v);
// The file's checksum and its variables in file order.
uint32_t _GetVariableInfoFromFile(FILE* file, uint32_t* crc, VariableList* list);
void _GetVariableData(FILE* file, _ZERURA_VARIABLE_INFO* v);
uint32_t _ImportNVRAMToHII(_ZERURA_DATA* data);
uint32_t _ImportAdvScriptToHII(_ZERURA_DATA* data);
void _FreeVariableInfoResources(VariableList* list);

// The whole run on the session's machine: the exit status. The session's
// profile should print through WideOut on stdout.
int ZeruraMain(FwSession& session, int argc, char** argv);
// A profile whose loader and generator messages go out as wide text on stdout.
ToolProfile ZeruraProfile();

}  // namespace fw::tav
