#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "field_value.hpp"

namespace {

struct ConversionCase {
  std::string text;
  std::optional<std::uint32_t> expected;  // nullopt: nothing converted
};

const ConversionCase conversion_cases[] = {
    // Digits, prefix and sign.
    {"100", 0x100},
    {"0x100", 0x100},
    {"0X100", 0x100},
    {"+100", 0x100},
    {"+0x100", 0x100},
    {"801FFF00", 0x801FFF00},
    {"abcdef", 0xABCDEF},
    {"ABCDEF", 0xABCDEF},
    {"DeadBeef", 0xDEADBEEF},
    // White space before the number: space and \t \n \v \f \r, nothing else.
    {" 100", 0x100},
    {"\t0x100", 0x100},
    {"  \t+100", 0x100},
    {" \t\n\v\f\r0X100", 0x100},
    // The first byte that is not a digit ends the number; the rest is ignored.
    {"12g4", 0x12},
    {"100 200", 0x100},
    {"1x2", 0x1},
    {"0x", 0x0},
    {"0xg", 0x0},
    {"0x-5", 0x0},
    {"00x10", 0x0},
    {"0x0x5", 0x0},
    {"-0x", 0x0},
    // Nothing converted.
    {"", std::nullopt},
    {"   ", std::nullopt},
    {" \t\n", std::nullopt},
    {"x10", std::nullopt},
    {"X10", std::nullopt},
    {"g1", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"+-1", std::nullopt},
    {"--1", std::nullopt},
    {"- 1", std::nullopt},
    {"\xA0"
     "1",
     std::nullopt},  // a byte of 0x80 or above is never white space
    {"\x85"
     "1",
     std::nullopt},
    // Eight significant digits fit; a ninth saturates, whatever follows it.
    {"ffffffff", 0xFFFFFFFF},
    {"FFFFFFFF", 0xFFFFFFFF},
    {"0ffffffff", 0xFFFFFFFF},
    {"0000000000000000ffffffff", 0xFFFFFFFF},
    {"0x00000000ffffffff", 0xFFFFFFFF},
    {"10000000", 0x10000000},
    {"0fffffff0", 0xFFFFFFF0},
    {"100000000", 0x7FFFFFFF},
    {"0x100000000", 0x7FFFFFFF},
    {"fffffffff", 0x7FFFFFFF},
    {"123456789abcdef", 0x7FFFFFFF},
    {"-100000000", 0x80000000},
    {"-fffffffff", 0x80000000},
    // A '-' negates modulo 2^32.
    {"-1", 0xFFFFFFFF},
    {"-10", 0xFFFFFFF0},
    {"-0", 0x0},
    {"+0", 0x0},
    {" -0x10", 0xFFFFFFF0},
    {"-80000000", 0x80000000},
    {"-ffffffff", 0x1},
};

TEST(ReadHexWord, ConvertsEachCase) {
  for (const auto& c : conversion_cases) {
    const auto got = read_hex_word(c.text.c_str());
    if (!c.expected) {
      EXPECT_FALSE(got) << "text \"" << c.text << "\" gave " << std::hex << got.value_or(0);
    } else {
      ASSERT_TRUE(got) << "text \"" << c.text << "\" converted nothing";
      EXPECT_EQ(*got, *c.expected) << std::hex << "text \"" << c.text << "\"";
    }
  }
}

// Field values and the bytes that store them, most significant first.
struct StoredCase {
  std::uint32_t value;
  std::array<unsigned char, 4> bytes;
};
const StoredCase stored_cases[] = {
    {0x00000000, {0x00, 0x00, 0x00, 0x00}}, {0x00000100, {0x00, 0x00, 0x01, 0x00}},
    {0x12345678, {0x12, 0x34, 0x56, 0x78}}, {0x801FFF00, {0x80, 0x1F, 0xFF, 0x00}},
    {0x7FFFFFFF, {0x7F, 0xFF, 0xFF, 0xFF}}, {0xFFFFFFF0, {0xFF, 0xFF, 0xFF, 0xF0}},
};

TEST(ToBigEndian, GivesMostSignificantByteFirst) {
  for (const auto& c : stored_cases) {
    EXPECT_EQ(to_big_endian(c.value), c.bytes) << std::hex << c.value;
  }
}

TEST(FromBigEndian, ReadsTheFirstByteAsTheMostSignificant) {
  for (const auto& c : stored_cases) {
    EXPECT_EQ(from_big_endian(c.bytes.data()), c.value) << std::hex << c.value;
  }
}

}  // namespace
