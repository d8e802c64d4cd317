// Field values: the 32-bit words that imgstamp writes into the image header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

// Converts command-line text to a field value, reading it as "%x" formatted input does, in this
// order:
//   - white space is skipped: space and the controls \t \n \v \f \r; a byte of 0x80 or above never
//     is, whatever the locale;
//   - one optional sign, '+' or '-';
//   - an optional "0x" or "0X" prefix, recognised only right here; its '0' counts as a converted
//     digit, so "0x" alone gives 0;
//   - hexadecimal digits, up to the first byte that is not one; whatever follows is ignored.
// A ninth significant digit saturates the result at 0x7FFFFFFF, or 0x80000000 after a '-' (leading
// zeros are not significant). Otherwise a '-' negates the value modulo 2^32.
// Returns std::nullopt when not a single digit was converted (empty text, white space or a sign
// alone, or a first character that is not a hexadecimal digit, such as "x10").
std::optional<std::uint32_t> read_hex_word(const char* text);

// The four bytes of value in the order the image stores them: most significant first, on every
// host.
std::array<unsigned char, 4> to_big_endian(std::uint32_t value);

// The field value that four stored bytes hold, the first of them the most significant, on every
// host.
std::uint32_t from_big_endian(const unsigned char* bytes);
