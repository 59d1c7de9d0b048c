#include "program.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "drvgen.h"
#include "memmgr.h"
#include "status_table.h"

namespace qt {

namespace {

QtProgram* gProgramState = nullptr;

constexpr const char* kBorder = "+---------------------------------------------------------------------------+\n";

}  // namespace

int DefaultPrint(const char* fmt, ...) {
  if (fmt[0] == 'X') ++fmt;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
  return n;
}

PrintFn gPrint = DefaultPrint;

QtProgram::QtProgram(fw::Platform& os)
    : s(os, fw::QtvlnxProfile([](const std::string& t) { gPrint("%s", t.c_str()); })), f(s) {}

QtProgram& Program() { return *gProgramState; }
void SetProgram(QtProgram* p) { gProgramState = p; }

bool FileObject::OpenRead(const char* name) {
  f_ = std::fopen(name, "rb");
  return f_ != nullptr;
}

bool FileObject::Create(const char* name) {
  f_ = std::fopen(name, "w+b");
  return f_ != nullptr;
}

bool FileObject::WriteAt(uint64_t offset, const void* data, size_t len) {
  if (f_ == nullptr || std::fseek(f_, static_cast<long>(offset), SEEK_SET) != 0) return false;
  return std::fwrite(data, 1, len, f_) == len;
}

bool FileObject::ReadLine(std::string* line) {
  line->clear();
  if (f_ == nullptr) return false;
  int c;
  while ((c = std::fgetc(f_)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !line->empty();
}

bool FileObject::Close() {
  if (f_ == nullptr) return true;
  bool ok = std::fclose(f_) == 0;
  f_ = nullptr;
  return ok;
}

int ProgramInit(int argc, char** argv) {
  QtProgram& p = Program();
  if (argc >= 2) {
    std::string first = argv[1];
    for (auto& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (first == "/makedrv" || first == "/gendrv") {
      gPrint(" - Program initializing .. \n");
      gPrint(first == "/makedrv" ? " - Make DORARA driver .... " : " - Generate DORARA driver .... ");
      if (fw::BuildVedurIru(p.s, argc, argv) == 1) {
        gPrint("ok\n");
        gPrint(" - Program ended normally.\n");
        ProgramExit(eEID_NO_ERROR);
      }
      gPrint("fail\n");
      ProgramExit(eEID_DRIVER_LOAD);
    }
  }
  // Port access for the SMIs; without it the first OUT would kill the run.
  if (p.s.os.iopl(3) != 0) return eEID_BSD_ACCESS_IO;
  if (fw::FLASH_LoadDriver(p.s) != 1) return eEID_DRIVER_LOAD;
  if (fw::InitMemMgr(p.s) != 1) return eEID_MEM_MGR_INIT;
  return FlashIfcInit(p.f);
}

int ProgramCleanup() {
  QtProgram& p = Program();
  FlashIfcClose(p.f);
  FreeFlashInfo(p.f);
  int status = 0;
  if (fw::CleanMemMgr(p.s) != 1) status = eEID_MEM_MGR_EXIT;
  if (fw::FLASH_UnloadDriver(p.s) != 1) status = eEID_DRIVER_UNLOAD;
  return status;
}

void ProgramExit(int status) {
  if (status != 0) gPrint("%x - %s\n", status, GetStatusText(status));
  int cleanup = ProgramCleanup();
  Program().s.os.iopl(0);
  if (cleanup != 0) gPrint("%x - %s\n", cleanup, GetStatusText(cleanup));
  std::fflush(stdout);
  if (Program().beforeExit) Program().beforeExit();
  std::exit(cleanup);
}

void ShowBanner() {
  gPrint("%s", kBorder);
  gPrint("|%25s%s%25s|\n", "", "LUM Utility(ZABRE)  v0.05", "");
  gPrint("%s", kBorder);
  gPrint("| Usage: QTVLNX <Options>                                                   |\n");
  gPrint("| ------------------------------------------------------------------------- |\n");
}

void ShowUsage() {
  ShowBanner();
  for (size_t i = 0; gCommandModules[i] != nullptr; ++i) gCommandModules[i]->Usage(1);
  gPrint("| Options:                                                                  |\n");
  for (size_t i = 0; gCommandModules[i] != nullptr; ++i) gCommandModules[i]->Usage(0);
  gPrint("%s", kBorder);
}

void QtvlnxMain(int argc, char** argv) {
  int status = ProgramInit(argc, argv);
  if (status != 0) ProgramExit(status);
  bool claimed = false;
  for (size_t i = 0; gCommandModules[i] != nullptr; ++i)
    if (gCommandModules[i]->Parse(argc, argv) == 0) claimed = true;
  if (!claimed) {
    ShowUsage();
    ProgramExit(eEID_COMMAND_LINE);
  }
  for (size_t i = 0; gCommandModules[i] != nullptr && status == 0; ++i) status = gCommandModules[i]->Execute();
  ProgramExit(status);
}

}  // namespace qt
