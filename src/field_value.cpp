#include "field_value.hpp"

namespace {

// Not <cctype>: isspace depends on the locale and is undefined for a negative char.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The digit's value, or -1 for a byte that is not a hexadecimal digit.
int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::uint32_t> read_hex_word(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (is_space(*p)) ++p;

  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;

  bool converted = false;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    converted = true;
    p += 2;
  }

  std::uint32_t value = 0;
  for (int digit; (digit = hex_digit_value(*p)) >= 0; ++p) {
    // One more digit would carry out of 32 bits: saturate, and take no negation.
    if (value > UINT32_MAX / 16) return negative ? 0x80000000u : 0x7FFFFFFFu;
    value = value * 16 + static_cast<std::uint32_t>(digit);
    converted = true;
  }
  if (!converted) return std::nullopt;
  return negative ? 0u - value : value;
}

std::array<unsigned char, 4> to_big_endian(std::uint32_t value) {
  return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
          static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

std::uint32_t from_big_endian(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}
