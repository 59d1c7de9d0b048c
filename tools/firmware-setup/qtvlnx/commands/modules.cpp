// The three command modules: restore and set, dump and get, load defaults.
#include <cctype>
#include <cstring>
#include <string>

#include "password.h"
#include "program.h"
#include "status_table.h"

namespace qt {

namespace {

constexpr size_t kQuestionAt = 9;
constexpr size_t kSettingAt = 121;
constexpr size_t kStatusAt = 8;
constexpr size_t kMaxQuestion = kSettingAt - kQuestionAt - 1;    // 111
constexpr size_t kMaxSetting = kSmiBufferSize - kSettingAt - 1;  // 16,262
constexpr size_t kDumpTextAt = 6;
constexpr size_t kMaxRestoreLine = 255;

// "-X" or "-x" at the start of an argument.
bool IsOption(const char* arg, char letter) {
  return arg[0] == '-' && std::toupper(static_cast<unsigned char>(arg[1])) == letter;
}

FlashIfc& Ifc() { return Program().f; }

// Clears the buffer and lays out the question and setting addresses.
void PrepareSetting(const char* question, const char* setting) {
  FlashIfc& f = Ifc();
  std::memset(f.buf, 0, kSmiBufferSize);
  std::memcpy(f.buf + kQuestionAt, question, std::strlen(question));
  if (setting != nullptr) std::memcpy(f.buf + kSettingAt, setting, std::strlen(setting));
  Wr32(f.buf, f.phys + kQuestionAt);
  Wr32(f.buf + 4, f.phys + kSettingAt);
  f.buf[kStatusAt] = 0;
}

// ---- RestoreSetModule (-R file, -S question setting) ----

struct {
  bool restore = false, set = false;
  const char* file = nullptr;
  const char* question = nullptr;
  const char* setting = nullptr;
  bool success = true;  // run-wide: cleared by a refused set
} gRestoreSet;

void SetOneSetting(const char* question, const char* setting) {
  gPrint("Set \"%s\" to \"%s\" ... ", question, setting);
  if (std::strlen(question) > kMaxQuestion) {
    gPrint("Fail - Question is too long.\n");
    gRestoreSet.success = false;
    return;
  }
  if (std::strlen(setting) > kMaxSetting) {
    gPrint("Fail - Setting is too long.\n");
    gRestoreSet.success = false;
    return;
  }
  PrepareSetting(question, setting);
  TriggerSmi(Ifc(), kSmiSetSetting);
  switch (Ifc().buf[kStatusAt]) {
    case 0:
      gPrint("Success!\n");
      break;
    case 1:
      gPrint("Fail - Question is not found.\n");
      gRestoreSet.success = false;
      break;
    case 2:
      gPrint("Fail - Setting is not within options.\n");
      gRestoreSet.success = false;
      break;
    default:
      break;
  }
}

void RestoreOneLine(std::string line) {
  // One line end: CR LF, LF or CR.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() < 2) return;
  char* save = nullptr;
  char* question = strtok_r(line.data(), "=", &save);
  char* setting = question != nullptr ? strtok_r(nullptr, "=", &save) : nullptr;
  if (question != nullptr && setting != nullptr) SetOneSetting(question, setting);
}

int RestoreSetParse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (IsOption(argv[i], 'R')) {
      if (i + 1 >= argc) return 1;
      gRestoreSet.restore = true;
      gRestoreSet.file = argv[i + 1];
      return 0;
    }
    if (IsOption(argv[i], 'S')) {
      if (i + 2 >= argc) return 1;
      gRestoreSet.set = true;
      gRestoreSet.question = argv[i + 1];
      gRestoreSet.setting = argv[i + 2];
      return 0;
    }
  }
  return 1;
}

int RestoreFile(const char* name) {
  gPrint("Please be patient, this operation might take one or two minutes.\n");
  FileObject file;
  if (!file.OpenRead(name)) return eEID_OPEN_IN_FILE;
  std::string line;
  while (file.ReadLine(&line)) {
    if (line[0] == '*') continue;
    size_t body = line.size();
    if (body > 0 && line[body - 1] == '\n') --body;
    if (body > 0 && line[body - 1] == '\r') --body;
    if (body > kMaxRestoreLine) {
      gPrint("Fail - Line is too long.\n");
      gRestoreSet.success = false;
      continue;
    }
    RestoreOneLine(line);
  }
  return 0;
}

int RestoreSetExecute() {
  if (!gRestoreSet.restore && !gRestoreSet.set) return 0;
  if (AskSystemPassword(Ifc()) == 0) return 0;
  if (gRestoreSet.restore) {
    if (int st = RestoreFile(gRestoreSet.file); st != 0) return st;
  } else {
    SetOneSetting(gRestoreSet.question, gRestoreSet.setting);
  }
  return gRestoreSet.success ? 0 : eEID_PASSWORD_ERROR;
}

void RestoreSetUsage(int part) {
  if (part != 0) return;
  gPrint("|         -R <Filename> - Restore settings in batch by file.                |\n");
  gPrint("|         -S <Question> <Setting> -                                         |\n");
  gPrint("|                           Set single setting by assigned question name.   |\n");
}

// ---- DumpGetModule (-D file, -G question) ----

struct {
  bool dump = false, get = false;
  const char* file = nullptr;
  const char* question = nullptr;
} gDumpGet;

int DumpGetParse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    bool d = IsOption(argv[i], 'D'), g = IsOption(argv[i], 'G');
    if (!d && !g) continue;
    if (i + 1 >= argc) return 1;
    (d ? gDumpGet.dump : gDumpGet.get) = true;
    (d ? gDumpGet.file : gDumpGet.question) = argv[i + 1];
    return 0;
  }
  return 1;
}

int Dump(const char* name) {
  FlashIfc& f = Ifc();
  std::memset(f.buf, 0, kSmiBufferSize);
  f.buf[0] = 1;
  Wr32(f.buf + 1, f.phys + kDumpTextAt);
  f.buf[5] = 0;
  FileObject file;
  if (!file.Create(name)) return eEID_OPEN_OUT_FILE;
  uint64_t at = 0;
  for (;;) {
    TriggerSmi(f, kSmiDumpChunk);
    const char* text = reinterpret_cast<const char*>(f.buf + kDumpTextAt);
    size_t len = strnlen(text, kSmiBufferSize - kDumpTextAt);
    if (!file.WriteAt(at, text, len)) return eEID_WRITE_FILE;
    at += len;
    if (uint8_t st = f.buf[5]; st != 0) {
      gPrint("0x%08X : %s\n", st, GetEfiStatusName(EfiStatusOfByte(st)));
      return file.Close() ? eEID_PASSWORD_ERROR : eEID_WRITE_FILE;
    }
    if (f.buf[0] != 0) break;
  }
  if (!file.Close()) return eEID_WRITE_FILE;
  gPrint("Settings are successfully dumped to file!\n");
  return 0;
}

int Get(const char* question) {
  if (std::strlen(question) > kMaxQuestion) {
    gPrint("Fail - Question is too long.\n");
    return eEID_PASSWORD_ERROR;
  }
  FlashIfc& f = Ifc();
  PrepareSetting(question, nullptr);
  TriggerSmi(f, kSmiGetSetting);
  switch (f.buf[kStatusAt]) {
    case 0: {
      const char* q = reinterpret_cast<const char*>(f.buf + kQuestionAt);
      const char* v = reinterpret_cast<const char*>(f.buf + kSettingAt);
      gPrint("The setting of \"%.*s\" is \"%.*s\"\n", static_cast<int>(strnlen(q, kSettingAt - kQuestionAt)), q,
             static_cast<int>(strnlen(v, kSmiBufferSize - kSettingAt)), v);
      return 0;
    }
    case 1:
      gPrint("Fail - Question is not found.\n");
      return eEID_PASSWORD_ERROR;
    case 2:
      gPrint("Fail - Setting is not within options.\n");
      return eEID_PASSWORD_ERROR;
    default:
      return eEID_PASSWORD_ERROR;
  }
}

int DumpGetExecute() {
  if (!gDumpGet.dump && !gDumpGet.get) return 0;
  if (AskSystemPassword(Ifc()) == 0) return 0;
  return gDumpGet.dump ? Dump(gDumpGet.file) : Get(gDumpGet.question);
}

void DumpGetUsage(int part) {
  if (part != 0) return;
  gPrint("|         -D <Filename> - Dump setup settings to specified file.            |\n");
  gPrint("|         -G <Question> - Get single setting by its question name.          |\n");
}

// ---- LoadDefaultsModule (-L) ----

bool gLoadDefaults = false;

int LoadDefaultsParse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (IsOption(argv[i], 'L')) {
      gLoadDefaults = true;
      return 0;
    }
  return 1;
}

int LoadDefaultsExecute() {
  // The buffer is sent as the password step left it; the answer is not read.
  if (gLoadDefaults && AskSystemPassword(Ifc()) == 1) TriggerSmi(Ifc(), kSmiLoadDefaults);
  return 0;
}

void LoadDefaultsUsage(int part) {
  if (part != 0) return;
  gPrint("|         -L            - Load default setup values.                        |\n");
}

const CommandModule RestoreSetModule = {RestoreSetParse, RestoreSetExecute, RestoreSetUsage};
const CommandModule DumpGetModule = {DumpGetParse, DumpGetExecute, DumpGetUsage};
const CommandModule LoadDefaultsModule = {LoadDefaultsParse, LoadDefaultsExecute, LoadDefaultsUsage};

}  // namespace

const CommandModule* const gCommandModules[] = {&RestoreSetModule, &DumpGetModule, &LoadDefaultsModule, nullptr};

void ResetModules() {
  gRestoreSet = {};
  gDumpGet = {};
  gLoadDefaults = false;
}

}  // namespace qt
