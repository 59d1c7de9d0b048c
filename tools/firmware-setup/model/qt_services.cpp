// The flash, password and setup services of the firmware model (the SMI
// commands of QTVLNX): one handler per command on its 16 KiB request.
#include <algorithm>
#include <cstring>

#include "firmware_model.h"
#include "model_bytes.h"

namespace fw::model {

using namespace detail;

// Answers the flash, password and setup commands in place: handleQt resolves the request's
// physical address to host memory, picks the handler by command byte and journals the status it
// returns. Handlers check the request's layout and record each mismatch as a violation, yet still
// carry on and answer, so a caller can see both the complaint and the reply. Knobs shape the
// outcomes, while flash and settings hold the data served. Two things persist between calls: the
// progress of a setup dump and the last password typed, which the defaults command looks for in
// its own buffer.
struct FirmwareModel::QtCall {
  JournalEntry& j;
  uint8_t al;
  uint32_t ebx;  // physical address of the request
  uint8_t* b;    // the request
};

const FirmwareModel::QtService FirmwareModel::kQtServices[] = {
    {0x20, &FirmwareModel::qtOpen},    {0x21, &FirmwareModel::qtRead},     {0x24, &FirmwareModel::qtClose},
    {0x25, &FirmwareModel::qtInfo},    {0x26, &FirmwareModel::qtPassword}, {0xCA, &FirmwareModel::qtDump},
    {0xCB, &FirmwareModel::qtSetting}, {0xCC, &FirmwareModel::qtSetting},  {0xCD, &FirmwareModel::qtDefaults},
};

void FirmwareModel::handleQt(JournalEntry& j, uint8_t al, uint32_t ebx) {
  auto& V = j.violations;
  const Region* reg = regionAt(ebx);
  // Asks for the whole 16 KiB at once, so the handlers can use fixed offsets into the request
  // without checking the range again.
  uint8_t* b = translate(ebx, kQtBuffer);
  if (reg == nullptr || b == nullptr) {
    V.push_back("EBX " + hex(ebx, 8) + " is not a 16 KiB request buffer");
    j.status = "unanswered";
    return;
  }
  for (const auto& s : kQtServices) {
    if (s.command != al) continue;
    QtCall call{j, al, ebx, b};
    j.status = hex((this->*s.handler)(call));
    return;
  }
  V.push_back("unknown command " + hex(al));
  j.status = "unanswered";
}

uint8_t FirmwareModel::qtOpen(QtCall& c) {
  uint8_t* b = c.b;
  if (rd64(b) != c.ebx) c.j.violations.push_back("first 8 bytes " + hex(rd64(b), 8) + " are not the buffer's address");
  b[16] = static_cast<uint8_t>(knobs.openStatus);
  return b[16];
}

// The request holds the data address at 0, the offset at 8 and the length at 12; the reply puts a
// status at 16 and the data at 17. A wrong length is only noted: 1024 bytes are copied regardless.
uint8_t FirmwareModel::qtRead(QtCall& c) {
  auto& V = c.j.violations;
  uint8_t* b = c.b;
  uint32_t off = rd32(b + 8), len = rd32(b + 12);
  c.j.digest = "offset=" + hex(off, 8);
  if (rd64(b) != static_cast<uint64_t>(c.ebx) + 17) V.push_back("data address is not request + 17");
  if (len != 1024) V.push_back("length " + std::to_string(len) + " is not 1024");
  // The sum is taken in 64 bits because a 32-bit one would wrap: offset 0xFFFFFFFF plus 1024 would
  // become 1023 and pass. With 0x10000 bytes of flash, 0xFC00 is the last offset accepted.
  if (static_cast<long>(off) == knobs.readFailOffset || static_cast<uint64_t>(off) + 1024 > flash.size()) {
    b[16] = 1;
  } else {
    std::memcpy(b + 17, &flash[off], 1024);
    b[16] = 0;
  }
  return b[16];
}

uint8_t FirmwareModel::qtClose(QtCall&) { return 0; }

uint8_t FirmwareModel::qtInfo(QtCall& c) {
  auto& V = c.j.violations;
  uint8_t* b = c.b;
  if (rd32(b) != kQtBuffer) V.push_back("flash-information size is " + hex(rd32(b), 8) + ", not 0x4000");
  if (b[4] != 1) V.push_back("flash-information byte 4 is " + hex(b[4]) + ", not 1");
  b[4] = knobs.infoKeepByte4 ? 1 : 0;
  b[5] = static_cast<uint8_t>(knobs.infoVersion);
  // A count knob of 0 or more changes only the number reported; the entries written below still
  // follow flashBlocks.
  wr16(b + 6, static_cast<uint16_t>(knobs.infoCount >= 0 ? static_cast<size_t>(knobs.infoCount) : flashBlocks.size()));
  // Version 10 and below start the block entries at 8, later ones at 16. An entry is 9 bytes: the
  // index in its first byte, the block size at +4.
  size_t at = knobs.infoVersion <= 10 ? 8 : 16;
  for (size_t i = 0; i < flashBlocks.size() && at + 9 <= kQtBuffer; ++i, at += 9) {
    std::memset(b + at, 0, 9);
    b[at] = static_cast<uint8_t>(i);
    wr32(b + at + 4, flashBlocks[i]);
  }
  c.j.digest = "version=" + std::to_string(knobs.infoVersion);
  return b[4];
}

uint8_t FirmwareModel::qtPassword(QtCall& c) {
  auto& V = c.j.violations;
  uint8_t* b = c.b;
  static const uint8_t endMarker[4] = {0xAA, 0x55, 0xFF, 0xFF};
  if (std::memcmp(b, "OFBD", 4) != 0) V.push_back("OFBD signature missing");
  uint8_t request = b[24];
  // A check ends its header at 26, where the password begins; a query adds the 4-byte end marker
  // there, giving 30.
  uint16_t wantSize = request == 2 ? 26 : 30;
  if (rd16(b + 4) != 0) V.push_back("OFBD word 4 is not 0");
  if (rd16(b + 6) != wantSize)
    V.push_back("OFBD size is " + std::to_string(rd16(b + 6)) + ", not " + std::to_string(wantSize));
  if (rd32(b + 8) != 0x20000000u) V.push_back("OFBD word 8 is not 0x20000000");
  if (rd16(b + 12) != 0) V.push_back("OFBD flags are not 0 in the request");
  if (rd16(b + 14) != 18) V.push_back("OFBD word 14 is not 18");
  if (rd16(b + 16) != 4) V.push_back("OFBD word 16 is not 4");
  if (b[18] != 0x52 || b[19] != 1 || rd16(b + 20) != 4) V.push_back("block header is not {0x52, 1, 4}");
  if (b[25] != 0) V.push_back("entry state is not 0 in the request");
  if (request == 1) {
    if (rd16(b + 22) != 0) V.push_back("query length is not 0");
    if (std::memcmp(b + 26, endMarker, 4) != 0) V.push_back("end marker missing");
  } else if (request != 2) {
    V.push_back("password request " + std::to_string(request) + " is neither query nor check");
  }
  c.j.digest = request == 2 ? "check len=" + std::to_string(rd16(b + 22)) : "query";
  // Returning before any write leaves the flags word as the caller sent it, so bit 0, set in every
  // handled reply, stays clear.
  if (knobs.pwUnhandled) return 0;
  uint16_t flags = 1;
  const std::string* text = nullptr;
  uint8_t state = 0;
  if (request == 1) {
    // A query answers 1 when a password is set and 5 when its retries are also used up; without a
    // password it is 0.
    state = static_cast<uint8_t>((knobs.pwSet ? 1 : 0) | (knobs.pwSet && knobs.pwRetries <= 0 ? 4 : 0));
    if (knobs.pwSet) wr16(b + 22, static_cast<uint16_t>(knobs.pwMax));
    if (!knobs.pwQueryText.empty()) text = &knobs.pwQueryText;
  } else if (request == 2) {
    uint16_t len = rd16(b + 22);
    // Copied out before the reply is written, since reply text at 64 would overwrite a password
    // longer than 38 bytes. The length is capped at the end of the buffer.
    std::string typed(reinterpret_cast<const char*>(b + 26), std::min<size_t>(len, kQtBuffer - 26));
    lastChecked_ = typed;
    // With no retries left even the right password is refused with 5. A success answers 2 and does
    // not restore the count.
    if (knobs.pwRetries > 0 && typed == knobs.pwSecret) {
      state = 2;
    } else {
      if (knobs.pwRetries > 0) --knobs.pwRetries;
      state = static_cast<uint8_t>(1 | (knobs.pwRetries <= 0 ? 4 : 0));
    }
    if (!knobs.pwCheckText.empty()) text = &knobs.pwCheckText;
  }
  b[25] = state;
  if (text != nullptr) {
    constexpr uint16_t kTextAt = 64;
    flags |= 0x10;
    std::memset(b + kTextAt, 0, 256);
    std::memcpy(b + kTextAt, text->data(), std::min<size_t>(text->size(), 255));
    // Word 6 held the request size; in a reply with flag 0x10 it holds the text's offset instead.
    // Copying at most 255 bytes into the 256 cleared ones keeps a terminator.
    wr16(b + 6, kTextAt);
  }
  wr16(b + 12, flags);
  return state;
}

// Byte 0 set to 1 by the caller starts a new dump, and set to 1 in the reply marks the last chunk.
// Byte 5 is the status and the text starts at 6.
uint8_t FirmwareModel::qtDump(QtCall& c) {
  uint8_t* b = c.b;
  if (rd32(b + 1) != c.ebx + 6) c.j.violations.push_back("dump text address is not request + 6");
  // The text is taken once per dump, at its first call.
  if (b[0] == 1 || dumpIndex_ == 0) {
    dumpPos_ = 0;
    dumpIndex_ = 0;
    dumpText_ = dumpText();
  }
  c.j.digest = "chunk=" + std::to_string(dumpIndex_);
  const std::string& all = dumpText_;
  // Chunks count from 0. A failed one leaves dumpPos_ and byte 0 alone but still advances the
  // index.
  if (dumpIndex_ == knobs.dumpFailChunk) {
    b[5] = static_cast<uint8_t>(knobs.dumpFailStatus);
    b[6] = 0;
  } else {
    // Clamping the position keeps substr from throwing when a caller asks again after the end; it
    // then gets an empty chunk marked as last.
    std::string chunk = all.substr(std::min(dumpPos_, all.size()), static_cast<size_t>(knobs.dumpChunk));
    std::memcpy(b + 6, chunk.data(), chunk.size());
    if (knobs.textNoNul)
      std::memset(b + 6 + chunk.size(), '~', kQtBuffer - 6 - chunk.size());
    else
      b[6 + chunk.size()] = 0;
    dumpPos_ += chunk.size();
    b[5] = 0;
    b[0] = dumpPos_ >= all.size() ? 1 : 0;
  }
  ++dumpIndex_;
  return b[5];
}

// 0xCB reads a setting, 0xCC changes it.
uint8_t FirmwareModel::qtSetting(QtCall& c) {
  auto& V = c.j.violations;
  uint8_t* b = c.b;
  if (rd32(b) != c.ebx + 9) V.push_back("question address is not request + 9");
  if (rd32(b + 4) != c.ebx + 121) V.push_back("setting address is not request + 121");
  if (b[8] != 0) V.push_back("status byte is not 0 in the request");
  // The question field spans 9 to 120, hence the 112-byte limit; a name filling it needs no
  // terminator.
  std::string q(reinterpret_cast<const char*>(b + 9), strnlen(reinterpret_cast<const char*>(b + 9), 112));
  std::string val(reinterpret_cast<const char*>(b + 121),
                  strnlen(reinterpret_cast<const char*>(b + 121), kQtBuffer - 122));
  c.j.digest = c.al == 0xCB ? q : q + "=" + val;
  auto it = std::find_if(settings.begin(), settings.end(), [&](const Setting& s) { return s.question == q; });
  // A forced status wins over the lookup, so no setting is read or changed. Otherwise 1 means an
  // unknown question and 2 a value that is not among its options.
  if (knobs.setupStatus > 0) {
    b[8] = static_cast<uint8_t>(knobs.setupStatus);
  } else if (it == settings.end()) {
    b[8] = 1;
  } else if (c.al == 0xCB) {
    const std::string& cur = it->options[static_cast<size_t>(it->current)];
    std::memcpy(b + 121, cur.c_str(), cur.size() + 1);
    // Overwrites the terminator just copied and fills the rest of the buffer, leaving the reader
    // no NUL to stop at.
    if (knobs.textNoNul) std::memset(b + 121 + cur.size(), '~', kQtBuffer - 121 - cur.size());
    b[8] = 0;
  } else {
    auto o = std::find(it->options.begin(), it->options.end(), val);
    if (o == it->options.end()) {
      b[8] = 2;
    } else {
      it->current = static_cast<int>(o - it->options.begin());
      b[8] = 0;
    }
  }
  return b[8];
}

uint8_t FirmwareModel::qtDefaults(QtCall& c) {
  for (auto& s : settings) s.current = s.deflt;
  // Whether the last checked password still stands at 26; the bytes
  // themselves never reach the journal.
  bool present = !lastChecked_.empty() && std::memcmp(c.b + 26, lastChecked_.data(), lastChecked_.size()) == 0;
  // Journals the first 16 bytes in hex, but only a 0 or 1 for the password; with nothing checked
  // before, it is 0.
  c.j.digest = "buffer=" + toHex(c.b, 16) + " password_bytes=" + (present ? "1" : "0");
  return 0;
}

std::string FirmwareModel::dumpText() const {
  std::string t;
  for (const auto& s : settings) t += s.question + "=" + s.options[static_cast<size_t>(s.current)] + "\r\n";
  return t;
}

}  // namespace fw::model
