// Checks read_hex_word against the C library's own "%x" conversion, and against the invariants that
// hold for every text. glibc's sscanf reads the same syntax but does not saturate: up to eight
// significant digits the two must agree exactly; past eight the saturated values are fixed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "field_value.hpp"

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Hexadecimal digits after the white space, the sign and a "0x" prefix, not counting leading zeros.
std::size_t significant_digits(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  while (i < text.size() && text[i] == '0') ++i;
  std::size_t digits = 0;
  while (i + digits < text.size() && is_hex_digit(text[i + digits])) ++digits;
  return digits;
}

bool starts_negative(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  return i < text.size() && text[i] == '-';
}

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "read_hex_word: %s for text \"", what);
  for (const char c : text) std::fprintf(stderr, "\\x%02X", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\"\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The text of one argument: the bytes up to the first NUL.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  const std::optional<std::uint32_t> got = read_hex_word(text.c_str());

  unsigned int expected = 0;
  const bool converted = std::sscanf(text.c_str(), "%x", &expected) == 1;
  if (converted != got.has_value()) fail("converted or not, unlike sscanf", text);
  if (!got) return 0;

  if (significant_digits(text) <= 8) {
    if (*got != expected) fail("differs from sscanf", text);
  } else if (*got != (starts_negative(text) ? 0x80000000u : 0x7FFFFFFFu)) {
    fail("did not saturate", text);
  }

  // White space before, or a '+' before a text that has no sign or white space of its own, changes
  // nothing; a '-' there negates, unless the value saturated.
  if (read_hex_word((" \t" + text).c_str()) != got) fail("changed by leading white space", text);
  if (!text.empty() && text[0] != '+' && text[0] != '-' && !is_space(text[0])) {
    if (read_hex_word(("+" + text).c_str()) != got) fail("changed by a leading '+'", text);
    const auto negated = read_hex_word(("-" + text).c_str());
    const std::uint32_t want = significant_digits(text) > 8 ? 0x80000000u : 0u - *got;
    if (negated != want) fail("not negated by a leading '-'", text);
  }
  return 0;
}
