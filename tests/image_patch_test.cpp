#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "image_patch.hpp"
#include "test_support.hpp"

namespace {

constexpr std::uint32_t stack_value = 0x801FFF00;
constexpr std::uint32_t heap_value = 0x00100000;
const std::string stack_field("\x80\x1F\xFF\x00", 4);
const std::string heap_field("\x00\x10\x00\x00", 4);

class PatchImage : public TempDirTest {
 protected:
  // Runs patch_image from a file holding input to a new file; gives the result and the output.
  patch_result patch(const std::string& input, std::string* output) {
    write_file(path("in.img"), input);
    return patch_paths(path("in.img"), path("out.img"), output);
  }

  patch_result patch_paths(const std::filesystem::path& in_path,
                           const std::filesystem::path& out_path, std::string* output = nullptr) {
    std::FILE* in = std::fopen(in_path.string().c_str(), "rb");
    std::FILE* out = std::fopen(out_path.string().c_str(), "wb");
    EXPECT_TRUE(in && out);
    if (!in || !out) return patch_result::ok;
    const patch_result result = patch_image(in, out, stack_value, heap_value);
    std::fclose(in);
    std::fclose(out);
    if (output) *output = read_file(out_path);
    return result;
  }
};

TEST_F(PatchImage, EmptyInputGivesTheTwoFieldsAlone) {
  std::string out;
  ASSERT_EQ(patch("", &out), patch_result::ok);
  EXPECT_EQ(out, std::string("\x80\x1F\xFF\x00\x00\x10\x00\x00", 8));
}

TEST_F(PatchImage, FullHeaderHasTheFieldsAtTheirOffsets) {
  const std::string input(300, '\xEE');
  std::string out;
  ASSERT_EQ(patch(input, &out), patch_result::ok);
  ASSERT_EQ(out.size(), 300u);
  EXPECT_EQ(out.substr(0xB0, 4), stack_field);
  EXPECT_EQ(out.substr(0x10C, 4), heap_field);
  EXPECT_EQ(out.substr(0, 0xB0), std::string(0xB0, '\xEE'));
  EXPECT_EQ(out.substr(0xB4, 0x58), std::string(0x58, '\xEE'));
  EXPECT_EQ(out.substr(0x110), std::string(300 - 0x110, '\xEE'));
}

// Output lengths for inputs around each boundary of the layout: n + 8 up to 176, 184 up to 180,
// n + 4 up to 267, 272 up to 272, n beyond. Lengths past 256 KiB cross the copy buffer.
TEST_F(PatchImage, FollowsTheLayoutForEveryLength) {
  struct Case {
    std::size_t input_length;
    std::size_t output_length;
  };
  const Case cases[] = {
      {0, 8},           {1, 9},
      {100, 108},       {175, 183},
      {176, 184},       {177, 184},
      {178, 184},       {179, 184},
      {180, 184},       {181, 185},
      {200, 204},       {267, 271},
      {268, 272},       {269, 272},
      {270, 272},       {271, 272},
      {272, 272},       {273, 273},
      {4096, 4096},     {262144, 262144},
      {262417, 262417}, {1048576 + 13, 1048576 + 13},
  };
  for (const auto& c : cases) {
    const std::string input = byte_pattern(c.input_length);
    std::string out;
    ASSERT_EQ(patch(input, &out), patch_result::ok) << c.input_length;
    EXPECT_EQ(out.size(), c.output_length) << "input of " << c.input_length << " bytes";
    EXPECT_EQ(out, stamped_layout(input, stack_field, heap_field))
        << "input of " << c.input_length << " bytes";
  }
}

TEST_F(PatchImage, CopiesBytesOfEveryValueIncludingFF) {
  const std::string input(5000, '\xFF');
  std::string out;
  ASSERT_EQ(patch(input, &out), patch_result::ok);
  EXPECT_EQ(out, stamped_layout(input, stack_field, heap_field));
}

TEST_F(PatchImage, ReportsAReadThatFails) {
  // Offset 0 of a process's own memory is never mapped: the first read fails with EIO.
  if (!std::filesystem::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem here";
  EXPECT_EQ(patch_paths("/proc/self/mem", path("out.img")), patch_result::read_error);
}

TEST_F(PatchImage, ReportsAWriteThatFails) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  write_file(path("in.img"), byte_pattern(1 << 20));
  EXPECT_EQ(patch_paths(path("in.img"), "/dev/full"), patch_result::write_error);
}

}  // namespace
