#include "password.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "memmgr.h"

namespace qt {

namespace {

constexpr uint8_t kEndMarker[4] = {0xAA, 0x55, 0xFF, 0xFF};

struct BlockType {
  uint8_t type;
  uint16_t entrySize;
};
constexpr BlockType kBlockTypes[] = {{0x50, 20}, {0x51, 8},  {0x52, 4}, {0x53, 14},
                                     {0x54, 11}, {0x55, 18}, {0x56, 2}, {0x57, 12}};

// The echo and the firmware's texts go to standard output directly.
void Echo(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The firmware's message at the offset of the size field, bounded by the
// buffer and cut to the prompt buffer; empty when there is none.
std::string MessageText(const FlashIfc& f) {
  uint16_t at = Rd16(f.buf + 6);
  if (!(Rd16(f.buf + 12) & kOfbdMessage) || at >= kSmiBufferSize) return {};
  const char* p = reinterpret_cast<const char*>(f.buf + at);
  return std::string(p, strnlen(p, std::min<size_t>(kSmiBufferSize - at, kPromptTextSize - 1)));
}

}  // namespace

uint16_t OfbdEntrySize(uint8_t type) {
  for (const auto& t : kBlockTypes)
    if (t.type == type) return t.entrySize;
  return 0;
}

void OfbdWriteHeader(uint8_t* buf) {
  OfbdHeader h{};
  std::memcpy(h.signature, "OFBD", 4);
  h.size = sizeof(OfbdHeader);
  h.magic = 0x20000000;
  h.headerSize = sizeof(OfbdHeader);
  h.four = 4;
  std::memcpy(buf, &h, sizeof h);
}

size_t OfbdAddBlock(uint8_t* buf, uint8_t type, uint8_t count) {
  uint16_t size = Rd16(buf + 6);
  uint16_t entry = OfbdEntrySize(type);
  buf[size] = type;
  buf[size + 1] = count;
  Wr16(buf + size + 2, entry);
  size = static_cast<uint16_t>(size + 4);
  size_t first = size;
  size = static_cast<uint16_t>(size + count * entry);
  std::memcpy(buf + size, kEndMarker, 4);
  size = static_cast<uint16_t>(size + 4);
  Wr16(buf + 6, size);
  return first;
}

size_t SendPasswordRequest(FlashIfc& f, uint8_t request, const char* password, uint16_t len) {
  std::memset(f.buf, 0, kSmiBufferSize);
  OfbdWriteHeader(f.buf);
  size_t entry = OfbdAddBlock(f.buf, kBlockPassword, 1);
  Wr16(f.buf + entry, 0);
  f.buf[entry + 2] = request;
  f.buf[entry + 3] = 0;
  if (request == kPwCheck) {
    // The password stands over the end marker, which is no longer counted.
    Wr16(f.buf + 6, static_cast<uint16_t>(Rd16(f.buf + 6) - 4));
    Wr16(f.buf + entry, len);
    std::memcpy(f.buf + kPasswordAt, password, len);
  }
  TriggerSmi(f, kSmiOfbd);
  return entry;
}

int QueryPasswordState(FlashIfc& f, uint16_t* maxLen, uint8_t* state) {
  size_t entry = SendPasswordRequest(f, kPwQuery, nullptr, 0);
  f.lastFlags = Rd16(f.buf + 12);
  *state = 0;
  if (!(f.lastFlags & kOfbdHandled)) return 0;
  if (std::string text = MessageText(f); !text.empty()) std::memcpy(f.promptText, text.c_str(), text.size() + 1);
  *state = f.buf[entry + 3];
  if (!(*state & kPwStateRequired)) return 0;
  *maxLen = Rd16(f.buf + entry);
  return 1;
}

int CheckSystemPassword(FlashIfc& f, const char* password, uint16_t len, uint8_t* state) {
  size_t entry = SendPasswordRequest(f, kPwCheck, password, len);
  f.lastFlags = Rd16(f.buf + 12);
  *state = f.buf[entry + 3];
  std::string text = MessageText(f);
  // The answer stays; the password does not.
  std::memset(f.buf + kPasswordAt, 0, len);
  if (!(f.lastFlags & kOfbdHandled)) {
    *state = 0;
    return 0;
  }
  if (!text.empty()) Echo((" - " + text + " \n").c_str());
  return *state == kPwStateValidated ? 1 : 0;
}

int AskSystemPassword(FlashIfc& f) {
  uint16_t maxLen = 0;
  uint8_t state = 0;
  if (QueryPasswordState(f, &maxLen, &state) == 0) return 1;
  uint16_t flagsBeforePrompt = f.lastFlags;
  bool validated = false;
  if (!(state & kPwStateExhausted)) {
    f.s.print("Please input system password.\n");
    for (;;) {
      flagsBeforePrompt = f.lastFlags;
      f.s.print(flagsBeforePrompt & kOfbdMessage ? std::string(f.promptText) : std::string("Password : "));
      Password pw = ReadPassword(f, maxLen);
      if (!pw) break;
      validated = CheckSystemPassword(f, pw.data(), pw.size(), &state) == 1;
      if (validated || (state & kPwStateExhausted)) break;
    }
  }
  if (!validated) {
    if (flagsBeforePrompt & kOfbdMessage)
      f.s.print(std::string(f.promptText) + "\n");
    else
      f.s.print("Sorry, retry time exceeded.\n");
    return 0;
  }
  f.s.print("Password validated!\n");
  return 1;
}

Password::~Password() { release(); }

Password::Password(Password&& o) noexcept
    : s_(std::exchange(o.s_, nullptr)), text_(std::exchange(o.text_, nullptr)), cap_(std::exchange(o.cap_, 0)) {}

Password& Password::operator=(Password&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::exchange(o.s_, nullptr);
    text_ = std::exchange(o.text_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

uint16_t Password::size() const { return text_ == nullptr ? 0 : static_cast<uint16_t>(std::strlen(text_)); }

void Password::release() {
  if (text_ == nullptr) return;
  explicit_bzero(text_, cap_);
  fw::FreeMem(*s_, text_);
  text_ = nullptr;
}

Password ReadPassword(FlashIfc& f, uint16_t maxLen) {
  size_t n = std::min<uint16_t>(maxLen, kPasswordMaxInBuffer);
  if (n == 0) return {};
  auto* text = static_cast<char*>(fw::AllocMem(f.s, n + 1));
  if (text == nullptr) return {};
  Password pw(&f.s, text, n + 1);
  std::fflush(stdout);
  SetKeyboardLock(f, 1);
  auto& os = f.s.os;
  os.rawKeysBegin();
  size_t stored = 0;
  for (;;) {
    int key = os.readRawKey();
    if (key < 0) {
      os.rawKeysEnd();
      return {};
    }
    if (key >= 32 && key <= 126) {
      if (stored < n) {
        text[stored++] = static_cast<char>(key);
        Echo("*");
      }
    } else if (key == 8 || key == 127) {
      if (stored > 0) {
        text[--stored] = 0;
        Echo("\b \b");
      }
    } else if (key == '\n' || key == '\r') {
      os.rawKeysEnd();
      SetKeyboardLock(f, 0);
      text[stored] = 0;
      Echo("\n");
      return pw;
    }
  }
}

}  // namespace qt
