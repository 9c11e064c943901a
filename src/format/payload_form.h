// The forms of a stored payload, told by its first byte: 2 the binary form
// (binary_payload.h), 1 no payload (it reads as none), anything else, and an empty payload,
// JSON text.
#pragma once
#include <cstdint>
#include <string_view>

namespace qd {

inline constexpr uint8_t kBinaryPayloadForm = 2;
inline constexpr uint8_t kNoPayloadForm = 1;

enum class PayloadForm : uint8_t { Text, None, Binary };

inline PayloadForm payload_form(std::string_view stored) {
  if (stored.empty()) return PayloadForm::Text;
  if (uint8_t(stored[0]) == kBinaryPayloadForm) return PayloadForm::Binary;
  if (uint8_t(stored[0]) == kNoPayloadForm) return PayloadForm::None;
  return PayloadForm::Text;
}

}  // namespace qd
