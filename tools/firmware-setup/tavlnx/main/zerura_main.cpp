// TAVLNX_64's start-up, banner, usage and command line, and the dispatch to
// the jobs.
#include <cstdarg>
#include <cwchar>
#include <cwctype>
#include <new>

#include "memmgr.h"
#include "script.h"
#include "smi.h"
#include "tav_state.h"
#include "utilities.h"
#include "widestr.h"
#include "zerura.h"

namespace fw::tav {

namespace {

// The switches and the flags they set, in the order of the duplicate check.
enum Switch { kO, kI, kS, kL, kN, kH, kC, kF, kV, kU, kSwitches };
// Indexed by Switch, so the order must match the enum. The texts must stay lower case, because
// Classify folds only the argument before it compares.
constexpr const wchar_t* kSwitchText[kSwitches] = {L"/o", L"/i", L"/s", L"/l", L"/n",
                                                   L"/h", L"/c", L"/f", L"/v", L"/u"};

// Returns the Switch index, or -1 when the argument is no switch. "/s" is matched exactly and the
// others in either case, so "/O" gives kO but "/S" gives -1.
int Classify(const std::wstring& arg) {
  if (arg == L"/s") return kS;
  for (int i = 0; i < kSwitches; ++i) {
    if (i == kS) continue;
    const wchar_t* t = kSwitchText[i];
    if (arg.size() == 2 && arg[0] == t[0] && static_cast<wchar_t>(std::towlower(arg[1])) == t[1]) return i;
  }
  return -1;
}

// What Scan collects and the later checks read. All three arrays are indexed by Switch.
struct CmdLine {
  bool given[kSwitches] = {};
  // The file name after /s, /l, /n and /h; "named" is false when the switch stood last.
  std::string name[kSwitches];
  // Tells a missing file name from an empty one, which the name alone could not do.
  bool named[kSwitches] = {};
};

// Prints and returns the same status, so a check can end with "return Fail(...)". The format must
// hold exactly one %X, which receives kStInvalid.
uint32_t Fail(const wchar_t* format) {
  Err(format, kStInvalid);
  return kStInvalid;
}

// The scan from left to right; 0 or the status of its message.
uint32_t Scan(int argc, char** argv, CmdLine* c) {
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = ConvertToWide(argv[i]);
    int sw = Classify(arg);
    if (sw < 0) {
      Err(L"ERROR:%X -  Unknown CMD Line Option %lsspecified\n", kStInvalid, arg.c_str());
      return kStInvalid;
    }
    // The test works on the switch index, so "/o /O" also counts as a repeat.
    if (c->given[sw]) {
      Err(L"ERROR:%X -  Multiple occurances of same switch %ls.\n", kStInvalid, arg.c_str());
      return kStInvalid;
    }
    // The exclusion of /s against /l and /n is tested from both sides, because the switches may
    // come in either order and only those already seen are marked.
    if (sw == kS && (c->given[kL] || c->given[kN]))
      return Fail(L"ERROR:%X -  '/s' cannot be combined with '/l' or '/n' switch.\n");
    if (sw == kN && c->given[kS]) return Fail(L"ERROR:%X -  '/n' cannot be combined with '/s' switch.\n");
    if (sw == kL && c->given[kS]) return Fail(L"ERROR:%X -  '/l' cannot be combined with '/s' switch.\n");
    c->given[sw] = true;
    // The next argument is taken as the file name without being classified: in "/s /o" the name is
    // "/o" and kO stays unset. A switch that stands last keeps named false, and the mode checks
    // report that later.
    if ((sw == kS || sw == kL || sw == kN || sw == kH) && i + 1 < argc) {
      c->name[sw] = argv[++i];
      c->named[sw] = true;
    }
  }
  return 0;
}

// The script head up to its version line; the checksum line follows with the database.
void WriteScriptHead(FILE* f, const std::wstring& name) {
  wchar_t date[32], time[32];
  _wstrdate(date);
  _wstrtime(time);
  wchar_t version[64];
  std::swprintf(version, 64, L"// ZERURA Utility. Ver %d.%02d.%04d\n", kVerMajor, kVerMinor, kVerBuild);
  PutMultibyte(f, L"// Script File Name : " + name + L"\n// Created on " + date + L"at " + time + L"\t\n// " + kNotice +
                      L"\n" + version);
}

// Checks of raw mode. They run from top to bottom, so the first rule broken decides the message,
// and no file is opened before the combination of switches has passed.
uint32_t RawChecks(const CmdLine& c, _ZERURA_DATA* d) {
  if (c.given[kV]) return Fail(L"ERROR:%X -  '/v' option cannot be combined with raw('/n') mode.\n");
  if (c.given[kO] && (!c.given[kH] || !c.given[kN]))
    return Fail(L"ERROR:%X -  Exporting NVRAM Variables requires both '/h' and '/n' options.\n");
  if (c.given[kO] && c.given[kF]) return Fail(L"ERROR:%X -  '/f' option cannot come while exporting.\n");
  if (c.given[kI] && !c.given[kN]) return Fail(L"ERROR:%X -  Importing NVRAM Variables requires '/n' option.\n");
  if (c.given[kI] && c.given[kC]) return Fail(L"ERROR:%X -  '/c' option cannot be specified while importing.\n");
  if (c.given[kI] && c.given[kH]) return Fail(L"ERROR:%X -  '/h' option cannot be specified while importing.\n");
  if (!c.named[kL]) return Fail(L"ERROR:%X - ListingFile Not Specified\n");
  // With /c the listing is produced by this run and so belongs to the outputs; without it the
  // listing is an input. Import with /c was refused above, so /c here means an export.
  d->ListingFile = c.given[kC] ? d->outputs.Create(c.name[kL]) : d->OpenInput(c.name[kL]);
  if (d->ListingFile == nullptr) return Fail(L"ERROR:%X -  Opening Variable Listing File\n");
  if (!c.named[kN]) return Fail(L"ERROR:%X - NVRAM Script File Not Specified\n");
  d->VariablesFile = c.given[kI] ? d->OpenInput(c.name[kN]) : d->outputs.Create(c.name[kN]);
  if (d->VariablesFile == nullptr) return Fail(L"ERROR:%X -  Opening NVRAM Script File\n");
  if (c.given[kC]) {
    // Runs only once both files are open, so a bad script name ends the run before the variables
    // are listed. kStEndOfList is accepted like 0, and any other status ends the run.
    uint32_t st = _GenerateListingFile(d->ListingFile);
    if (st != kStEndOfList && st != 0) return st;
  }
  return 0;
}

// Checks of advanced mode. This is also where a command line with none of /s, /l and /n ends up:
// "/o" alone fails on the first test for want of a script name.
uint32_t AdvancedChecks(const CmdLine& c, _ZERURA_DATA* d) {
  if (!c.named[kS]) return Fail(L"ERROR:%X - NVRAM Script File Not Specified\n");
  if (c.given[kC] || c.given[kF]) return Fail(L"ERROR:%X -  '/c' or '/f' cannot be combined with '/s' switch.\n");
  if (c.given[kI] && (c.given[kH] || c.given[kV]))
    return Fail(L"ERROR:%X -  '/h' or '/v' option cannot be specified while importing.\n");
  d->VariablesFile = c.given[kI] ? d->OpenInput(c.name[kS]) : d->outputs.Create(c.name[kS]);
  if (d->VariablesFile == nullptr) return Fail(L"ERROR:%X -  Opening NVRAM Script File\n");
  d->VariablesName = ConvertToWide(c.name[kS].c_str());
  // Written while checking, before any job runs, so that the head stands at the top of the
  // exported script.
  if (!c.given[kI]) WriteScriptHead(d->VariablesFile, d->VariablesName);
  return 0;
}

// Fills the run state from the command line and opens the files. With no arguments it returns
// kStInvalid without a message of its own; RunLoaded then prints the general error and the usage.
uint32_t ProcessChecks(int argc, char** argv, _ZERURA_DATA* d) {
  if (argc < 2) return kStInvalid;
  CmdLine c;
  if (uint32_t st = Scan(argc, argv, &c)) return st;
  if (c.given[kV]) {
    Tav().gVerbose = true;
    d->Verbose = true;
  }
  if (c.given[kU]) Tav().gUEFI21 = true;
  d->ForceUpdate = c.given[kF];
  if (c.given[kO] && c.given[kI]) return Fail(L"ERROR:%X -  Invalid CMD Line option. Both '/o' and '/i' specified.\n");
  if (!c.given[kO] && !c.given[kI])
    return Fail(L"ERROR:%X -  Invalid CMD Line option. Commands should have '/o' or '/i'.\n");
  // The mode follows from the switches alone: /l or /n selects raw mode, everything else advanced
  // mode.
  d->LegacyMode = (c.given[kL] || c.given[kN]) && !c.given[kS];
  d->DumpNVRAM = c.given[kO] && (c.given[kS] || c.given[kN]);
  d->ImportNVRAM = c.given[kI];
  d->DumpHIIDB = c.given[kH];
  if (uint32_t st = d->LegacyMode ? RawChecks(c, d) : AdvancedChecks(c, d)) return st;
  // Both mode checks refuse /h together with /i, so only exports get past this line. The dump file
  // is opened last, after the script and the listing.
  if (!c.given[kH]) return 0;
  if (!c.named[kH]) return Fail(L"ERROR:%X - HII File Not Specified\n");
  d->HIIDBFile = d->outputs.Create(c.name[kH]);
  if (d->HIIDBFile == nullptr) return Fail(L"ERROR:%X -  Opening HII File\n");
  return 0;
}

// Runs the advanced export or import. Both need the HII database, even when no dump file was asked
// for.
uint32_t AdvancedJob(_ZERURA_DATA* d) {
  // With /h, Jobs has already made this call, so the database is fetched here only in the other
  // case. HIIDBFile is then null.
  if (!d->DumpHIIDB) {
    if (uint32_t st = _DumpHIIDBToFile(d)) {
      Err(L"ERROR:%X -  Retriving HII Database from Host system\n", st);
      return st;
    }
  }
  // Uses HIIDBData and HIIDBSize, and the run below uses HIIDBCRC. Nothing in this file fills
  // them, so _DumpHIIDBToFile must have succeeded first.
  script::HiiDb db(d->HIIDBData.get(), d->HIIDBSize);
  script::FindUefiVersion(db);
  script::ScriptRun run{d->VariablesFile, d->Verbose, db, d->HIIDBCRC};
  if (d->DumpNVRAM) {
    script::GenerateAdvScriptFile(run);
    return 0;
  }
  // The parser closes the script.
  d->Release(d->VariablesFile);
  // The run was built from the handle before this reset. Release comes first, so that the run
  // state does not close the script a second time.
  d->VariablesFile = nullptr;
  // The import to the firmware is reached only when the parser returned 0; a script with errors
  // stops here.
  if (int st = script::ImportAdvScriptFile(run)) return static_cast<uint32_t>(st);
  return _ImportAdvScriptToHII(d);
}

// The HII dump comes first in every mode, because AdvancedJob relies on it when /h was given. The
// raw jobs get their error message here, while AdvancedJob is left to report for itself.
uint32_t Jobs(_ZERURA_DATA* d) {
  if (d->DumpHIIDB) {
    if (uint32_t st = _DumpHIIDBToFile(d)) {
      Err(L"ERROR:%X -  Dumping HII Database to File\n", st);
      return st;
    }
  }
  if (!d->LegacyMode) return AdvancedJob(d);
  if (d->DumpNVRAM) {
    uint32_t st = _DumpVariablesFromList(d);
    if (st != 0) Err(L"ERROR:%X -  Dumping NVRAM Variables to File\n", st);
    return st;
  }
  uint32_t st = _ImportNVRAMToHII(d);
  if (st != 0) Err(L"ERROR:%X -  Importing NVRAM Variables\n", st);
  return st;
}

// The command line and the jobs, with the failures that end them early.
int RunLoaded(int argc, char** argv, _ZERURA_DATA* d) {
  int status = 0;
  try {
    status = static_cast<int>(_ProcessCMDLOptions(argc, argv, d));
    if (status != 0) {
      Err(L"ERROR:%X -  Parsing CMD Line Arguments\n", status);
      _DisplayCMDLOptions();
    } else {
      status = static_cast<int>(Jobs(d));
    }
  } catch (const MemoryAllocationFailure& e) {
    // No file is cleaned up in these handlers: the run state belongs to ZeruraMain, which settles
    // the outputs from the status returned.
    Err(L"ERROR %X : %ls\n", kStNoBuffer, e.text());
    status = static_cast<int>(kStNoBuffer);
  } catch (const std::bad_alloc&) {
    Err(L"ERROR %X : %ls\n", kStNoBuffer, MemoryAllocationFailure().text());
    status = static_cast<int>(kStNoBuffer);
  } catch (const EndProgram& e) {
    // Ends the run from any depth with the status it carries. A status of 0 still reaches the
    // success messages below.
    status = e.status();
  }
  if (status == 0 && d->DumpNVRAM) Err(L"\nScript file exported successfully.\n");
  if (status == 0 && !d->DumpNVRAM && d->ImportNVRAM) Err(L"\nScript file imported successfully.\n");
  return status;
}

}  // namespace

void Out(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  WideVPrintf(stdout, format, ap);
  va_end(ap);
}

void Err(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  WideVPrintf(stderr, format, ap);
  va_end(ap);
}

ToolProfile ZeruraProfile() {
  return TavlnxProfile([](const std::wstring& text) { WideOut(stdout, text); });
}

void _DisplayCopyright() {
  std::wstring dashes(76, L'-');
  Out(L"\n%ls\n|\t%ls\t\t\t   |\n|\tZERURA Utility. Ver %d.%02d.%04d\t\t\t\t\t   |\n%ls\n", dashes.c_str(), kNotice,
      kVerMajor, kVerMinor, kVerBuild, dashes.c_str());
}

// Goes to stderr, like the error it follows, so redirected stdout does not receive it.
void _DisplayCMDLOptions() {
  const wchar_t* p = kProgramName;
  Err(L"Default Usage:\n");
  Err(L"\t%ls /o /s <NVRAM Script File> /h <HII dump file> [/v]\n", p);
  Err(L"\t%ls /i /s <NVRAM Script File>\n", p);
  Err(L"\nRaw Mode Usage:\n");
  Err(L"\t%ls /o [/c] /l <listing file> /n <NVRAM Raw File> /h <HII dump file>\n", p);
  Err(L"\t%ls /i /l <listing file> /n <NVRAM Raw File> [/f]\n", p);
  Err(L"\twhere,\n");
  Err(L"\t   /o - Indicates Dump NVRAM data for Variables found in Listing File\n");
  Err(L"\t   /i - Indicates Import modified Variable data found in Listing File\n\t   to the NVRAM \n");
  Err(L"\t   /c - Optional, Creates Variable Listing File containing information\n\t   about all the variables "
      L"found in NVRAM\n");
  Err(L"\t   /l - Indicates Variable Listing File\n");
  Err(L"\t   /n - Indicates NVRAM Script File\n");
  Err(L"\t   /h - Indicates HII data file\n");
  Err(L"\t   /s - Indicates advanced script file\n");
  Err(L"\t   /f - Imports the NVRAM script file even when the CRC checksum of \n\t   the target BIOS & the script "
      L"file differs\n");
  Err(L"\t   /v - Indicates verbose mode\n");
}

// Wraps ProcessChecks so that freewidestr runs on each of its many return paths; only an exception
// skips it. VariablesName is a std::wstring of its own and stays usable afterwards.
uint32_t _ProcessCMDLOptions(int argc, char** argv, _ZERURA_DATA* data) {
  uint32_t st = ProcessChecks(argc, argv, data);
  freewidestr();
  return st;
}

// Sets up the session, the memory manager, the driver and I/O access in that order, runs the jobs,
// then unwinds. Exit status 255 means that the memory manager failed; a failed driver load, I/O
// access, output file or driver unload gives 1; otherwise the status of the run is returned.
int ZeruraMain(FwSession& session, int argc, char** argv) {
  // Must come first: LoadSMIDriver and OsInit take no session argument, so the shared state is
  // their way to it.
  Tav().session = &session;
  _DisplayCopyright();
  if (InitMemMgr(session) != 1) {
    Out(L"ERROR: Unable to Initialise the memory\n");
    return 255;
  }
  if (LoadSMIDriver() != 1) {
    Err(L"ERROR:%X Unable to load Driver\n", 1);
    return 1;
  }
  int status = 0;
  // Success is 0 here but 1 for the memory and driver calls. There is no early return from this
  // point on, because the loaded driver must still be unloaded.
  if (OsInit() != 0) {
    Err(L"ERROR: Unable to raise the I/O privilege level\n");
    status = 1;
  } else {
    SMI_CheckDriverVersion();
    InitBIOSInfo();
    // Lives in this block so that the outputs are still there for Finish after RunLoaded returns,
    // and the inputs are closed before the driver is unloaded.
    _ZERURA_DATA data;
    status = RunLoaded(argc, argv, &data);
    std::string failed;
    // Called for failed runs too. A nonzero status passes false, so the files written beside their
    // targets do not replace them.
    if (!data.outputs.Finish(status == 0, &failed)) {
      Err(L"ERROR:%X -  Writing File %s\n", 1, failed.c_str());
      status = 1;
    }
  }
  // A failed unload turns the exit status into 1 even when the job itself succeeded.
  if (UnloadSMIDriver() != 1) {
    Out(L"ERROR: Unable to unload Driver\n");
    status = 1;
  }
  return status;
}

}  // namespace fw::tav
