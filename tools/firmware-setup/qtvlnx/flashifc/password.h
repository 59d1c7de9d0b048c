// The OFBD request and the system-password step that every command passes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flashifc.h"

namespace qt {

#pragma pack(push, 1)
struct OfbdHeader {
  char signature[4];  // "OFBD"
  uint16_t zero;
  uint16_t size;        // running size; in the answer the message text's offset
  uint32_t magic;       // 0x20000000
  uint16_t flags;       // answer: bit 0 handled, bit 4 message text present
  uint16_t headerSize;  // 18
  uint16_t four;        // 4
};
#pragma pack(pop)
static_assert(sizeof(OfbdHeader) == 18);

inline constexpr uint16_t kOfbdHandled = 0x01;
inline constexpr uint16_t kOfbdMessage = 0x10;
inline constexpr uint8_t kBlockPassword = 0x52;
inline constexpr size_t kPasswordEntryAt = 22;
inline constexpr size_t kPasswordAt = 26;
// The longest password that fits in the buffer after the entry.
inline constexpr uint16_t kPasswordMaxInBuffer = kSmiBufferSize - kPasswordAt;

enum PasswordRequest : uint8_t { kPwQuery = 1, kPwCheck = 2 };
inline constexpr uint8_t kPwStateRequired = 0x01;
inline constexpr uint8_t kPwStateValidated = 0x02;
inline constexpr uint8_t kPwStateExhausted = 0x04;

// Entry size of a typed block, 0 for a type the firmware does not define.
uint16_t OfbdEntrySize(uint8_t type);
void OfbdWriteHeader(uint8_t* buf);
// Appends a block of count entries and its end marker; the offset of its
// first entry.
size_t OfbdAddBlock(uint8_t* buf, uint8_t type, uint8_t count);

size_t SendPasswordRequest(FlashIfc& f, uint8_t request, const char* password, uint16_t len);
int QueryPasswordState(FlashIfc& f, uint16_t* maxLen, uint8_t* state);
int CheckSystemPassword(FlashIfc& f, const char* password, uint16_t len, uint8_t* state);
int AskSystemPassword(FlashIfc& f);

// A typed password: wiped before its memory is given back.
class Password {
 public:
  Password() = default;
  Password(fw::FwSession* s, char* text, size_t cap) : s_(s), text_(text), cap_(cap) {}
  ~Password();
  Password(Password&& o) noexcept;
  Password& operator=(Password&& o) noexcept;
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;

  explicit operator bool() const { return text_ != nullptr; }
  const char* data() const { return text_; }
  uint16_t size() const;

 private:
  void release();
  fw::FwSession* s_ = nullptr;
  char* text_ = nullptr;
  size_t cap_ = 0;
};

// Empty when nothing was read: a maximum of 0, end of input, a read error
// or a signal.
Password ReadPassword(FlashIfc& f, uint16_t maxLen);

}  // namespace qt
