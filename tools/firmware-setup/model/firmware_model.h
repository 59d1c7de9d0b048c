// A model of the firmware that answers the SMIs of both firmware setup
// tools: the 0xEF variable services and the flash, password and setup
// functions. It checks every field of every request it decodes and lists
// what was wrong in its journal.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fw::model {

struct Guid {
  std::array<uint8_t, 16> b{};  // as stored: Data1..3 little-endian, then Data4
  bool operator==(const Guid&) const = default;
  std::string text() const;
  static bool parse(const std::string& s, Guid* out);
};

struct Variable {
  Guid guid;
  std::u16string name;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

struct Setting {
  std::string question;
  std::vector<std::string> options;
  int current = 0;
  int deflt = 0;
};

struct JournalEntry {
  uint16_t port = 0;
  std::string function;  // "EF/0x100", "0x26", ...
  std::string digest;
  std::string status;  // "0x00", or "unanswered"
  std::vector<std::string> violations;
  std::string line() const;
};

struct Region {
  uint64_t phys;
  uint8_t* host;
  size_t len;
  std::string kind;
};

// Every knob of the model; fw.conf holds them as key=value lines.
struct FwKnobs {
  long asfOffset = -1;       // "$ASF" in the F000 image, or none
  uint16_t asfPort = 0xB2;   // the port it names
  long unansweredPort = -1;  // SMIs to this port go unanswered, whatever "$ASF" names; -1: none
  uint32_t hiiPhys = 0x00E00000;
  std::string hiiVar = "normal";          // normal, absent, short, oversize
  bool hiiSwap = false;                   // the database changes right after the first HiiDB read
  bool hii400Overreport = false;          // 0x400 reports more than the room with status 0
  bool hiiProbeFail = false;              // HiiDB names an address the 0x500 copy cannot read
  std::string clock;                      // YYYY-MM-DDThh:mm:ss for localTime(), or "" for the real clock
  std::map<std::string, uint8_t> refuse;  // variable name -> status of its 0x300
  int openStatus = 0;                     // 0x20 answer
  int infoVersion = 11;                   // 0x25 layout version
  bool infoKeepByte4 = false;             // 0x25 leaves byte 4 at 1
  long readFailOffset = -1;               // 0x21 fails at this flash offset
  bool pwSet = false;
  std::string pwSecret;
  int pwMax = 16;
  int pwRetries = 3;
  std::string pwQueryText;
  std::string pwCheckText;
  bool pwUnhandled = false;
  int dumpChunk = 64;
  int dumpFailChunk = -1;
  int dumpFailStatus = 0x21;
  bool textNoNul = false;  // a dump chunk or get answer fills the rest of the buffer, no NUL
  int infoCount = -1;      // block count of the 0x25 answer; -1: the number of blocks
  int setupStatus = -1;    // status byte of 0xCB and 0xCC; -1: their own answer

  std::string serialize() const;
  bool set(const std::string& key, const std::string& value);  // false: unknown key or bad value
};

class FirmwareModel {
 public:
  FirmwareModel();
  ~FirmwareModel();
  FirmwareModel(const FirmwareModel&) = delete;
  FirmwareModel& operator=(const FirmwareModel&) = delete;

  // A fresh firmware: default variables, HII database, flash and settings.
  void reset();
  // Applies knobs (and the layout keys flash_blocks, fid_offset) from
  // "key=value" words; false on a bad word.
  bool describe(const std::string& description, std::string* error);

  bool load(const std::string& dir);
  bool save(const std::string& dir) const;

  // Memory the firmware can reach by physical address.
  void addRegion(uint64_t phys, uint8_t* host, size_t len, const std::string& kind);
  void removeRegion(uint64_t phys);
  uint8_t* translate(uint64_t phys, size_t len) const;
  const Region* regionAt(uint64_t phys) const;

  // Writable access may change "$ASF", so the port is looked up again.
  uint8_t* f000() {
    portCached_ = -1;
    return f000_.data();
  }
  uint16_t port() const;
  void smi(uint16_t port, uint8_t al, uint32_t ebx, uint32_t esi, uint32_t ecx);

  FwKnobs knobs;
  std::vector<Variable> vars;
  std::vector<uint8_t> hiidb;
  std::vector<uint8_t> flash;
  std::vector<uint32_t> flashBlocks;
  std::vector<Setting> settings;
  std::vector<JournalEntry> journal;     // this run's SMIs
  std::vector<std::string> pastJournal;  // lines loaded from journal.txt

  std::vector<std::string> violations() const;

  void placeAsf(long offset, uint16_t port);
  void placeFid(size_t offset, const std::string& id8, const std::string& id16);
  Variable* find(const Guid& g, const std::u16string& name);

 private:
  // 0xEF services (ef_services.cpp): one handler per function code.
  struct EfCall;
  struct EfService {
    uint32_t fn;
    bool (FirmwareModel::*handler)(EfCall&);
  };
  static const EfService kEfServices[];
  void handleEF(JournalEntry& j, uint32_t ebx, uint32_t esi);
  uint8_t* efParams(EfCall& c, size_t len);
  bool efVariable(EfCall& c);
  bool efNextName(EfCall& c);
  bool efHiiData(EfCall& c);
  bool efCopy(EfCall& c);
  void getVariable(EfCall& c, uint8_t* pb, const Guid& g, const std::u16string& name, uint32_t size, uint8_t* dp);
  void setVariable(EfCall& c, const Guid& g, const std::u16string& name, uint32_t attrs, uint32_t size, uint8_t* dp);

  // QTVLNX services (qt_services.cpp): one handler per command, giving its status.
  struct QtCall;
  struct QtService {
    uint8_t command;
    uint8_t (FirmwareModel::*handler)(QtCall&);
  };
  static const QtService kQtServices[];
  void handleQt(JournalEntry& j, uint8_t al, uint32_t ebx);
  uint8_t qtOpen(QtCall& c);
  uint8_t qtRead(QtCall& c);
  uint8_t qtClose(QtCall& c);
  uint8_t qtInfo(QtCall& c);
  uint8_t qtPassword(QtCall& c);
  uint8_t qtDump(QtCall& c);
  uint8_t qtSetting(QtCall& c);
  uint8_t qtDefaults(QtCall& c);
  void registerHii();
  bool loadFiles(const std::string& dir);
  std::string dumpText() const;

  std::vector<uint8_t> f000_;
  std::vector<uint8_t> hiiAlt_;  // what the swap knob puts in place
  std::vector<Region> regions_;
  mutable int portCached_ = -1;
  int hiiReads_ = 0;
  size_t dumpPos_ = 0;
  int dumpIndex_ = 0;
  std::string dumpText_;  // the text of the running dump
  // The last checked password, held in memory only so that 0xCD can tell
  // whether it still stands in the buffer; never saved or journaled.
  std::string lastChecked_;
};

extern const Guid kDbGuid;      // "HiiDB"
extern const Guid kGlobalGuid;  // UEFI global variables

}  // namespace fw::model
