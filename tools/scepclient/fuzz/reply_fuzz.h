// The transaction that the scep_reply fuzz target's CertReps answer.
#pragma once

#include <cstdint>

namespace scepfuzz {

inline constexpr const char* kTransactionId = "F0CACC1A0000000000000000000000000000FEED";
inline constexpr uint8_t kSenderNonce[16] = {0xA5, 0x5A, 0xA5, 0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

}  // namespace scepfuzz
