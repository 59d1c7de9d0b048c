// QTVLNX's program frame: the print hook, the command modules, start-up,
// exit and clean-up, and the usage box.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "flashifc.h"

namespace qt {

// Prints like printf to standard output; a format that begins with 'X' is
// printed without that first character.
using PrintFn = int (*)(const char* fmt, ...);
extern PrintFn gPrint;
int DefaultPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct CommandModule {
  int (*Parse)(int argc, char** argv);  // 0 = claimed (and armed), 1 = not
  int (*Execute)();                     // a status; does nothing unless armed
  void (*Usage)(int part);              // part != 0: the heading part
};
extern const CommandModule* const gCommandModules[];  // ends with a null entry

// The run's state: the session with the driver and the firmware interface.
struct QtProgram {
  explicit QtProgram(fw::Platform& os);
  fw::FwSession s;
  FlashIfc f;
  std::function<void()> beforeExit;  // the model program saves its state here
};
QtProgram& Program();
void SetProgram(QtProgram* p);  // null: none

// A thin wrapper over a stdio stream.
class FileObject {
 public:
  FileObject() = default;
  ~FileObject() { Close(); }
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;
  bool OpenRead(const char* name);  // "rb"
  bool Create(const char* name);    // "w+b"
  bool WriteAt(uint64_t offset, const void* data, size_t len);
  // The next whole line with its line end; false at end of file.
  bool ReadLine(std::string* line);
  bool Close();  // false when a write did not reach the file

 private:
  FILE* f_ = nullptr;
};

int ProgramInit(int argc, char** argv);
[[noreturn]] void ProgramExit(int status);
int ProgramCleanup();
void ShowBanner();
void ShowUsage();
// The whole run: start-up, the modules, exit. Does not return.
[[noreturn]] void QtvlnxMain(int argc, char** argv);

// Module state, reset between in-process runs.
void ResetModules();

}  // namespace qt
