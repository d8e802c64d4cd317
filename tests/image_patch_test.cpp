#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "image_patch.hpp"
#include "test_support.hpp"

namespace {

#ifdef _WIN32
int make_pipe(int ends[2]) { return _pipe(ends, 1 << 16, _O_BINARY); }
long write_some(int fd, const char* data, std::size_t n) {
  return _write(fd, data, static_cast<unsigned>(n));
}
void close_end(int fd) { _close(fd); }
#else
int make_pipe(int ends[2]) { return pipe(ends); }
long write_some(int fd, const char* data, std::size_t n) { return write(fd, data, n); }
void close_end(int fd) { close(fd); }
#endif

constexpr std::uint32_t stack_value = 0x801FFF00;
constexpr std::uint32_t heap_value = 0x00100000;
const std::string stack_field("\x80\x1F\xFF\x00", 4);
const std::string heap_field("\x00\x10\x00\x00", 4);

// Where the input comes from. Between regular files the kernel copies the bulk of the image; from
// a pipe every byte goes through the tool's own loop.
enum class Source { file, pipe };
const Source sources[] = {Source::file, Source::pipe};
const char* name_of(Source source) { return source == Source::file ? "file" : "pipe"; }

class PatchImage : public TempDirTest {
 protected:
  // Runs patch_image on input, read from source, into a new file; gives the result and the output.
  patch_result patch(const std::string& input, std::string* output, Source source = Source::file) {
    if (source == Source::file) {
      write_file(path("in.img"), input);
      return patch_paths(path("in.img"), path("out.img"), output);
    }
    int ends[2];
    if (make_pipe(ends) != 0) {
      ADD_FAILURE() << "no pipe";
      return patch_result::ok;
    }
    std::thread writer([&] {
      for (std::size_t done = 0; done < input.size();) {
        const long n = write_some(ends[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close_end(ends[1]);
    });
    std::FILE* in = fdopen(ends[0], "rb");
    const patch_result result = patch_streams(in, path("out.img"), output);
    writer.join();
    return result;
  }

  patch_result patch_paths(const std::filesystem::path& in_path,
                           const std::filesystem::path& out_path, std::string* output = nullptr) {
    return patch_streams(std::fopen(in_path.string().c_str(), "rb"), out_path, output);
  }

  static patch_result patch_streams(std::FILE* in, const std::filesystem::path& out_path,
                                    std::string* output) {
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
  for (const Source source : sources) {
    std::string out;
    ASSERT_EQ(patch("", &out, source), patch_result::ok) << name_of(source);
    EXPECT_EQ(out, std::string("\x80\x1F\xFF\x00\x00\x10\x00\x00", 8)) << name_of(source);
  }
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
  for (const Source source : sources) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(source)) + ", input of " + std::to_string(c.input_length) +
                   " bytes");
      const std::string input = byte_pattern(c.input_length);
      std::string out;
      ASSERT_EQ(patch(input, &out, source), patch_result::ok);
      EXPECT_EQ(out.size(), c.output_length);
      EXPECT_EQ(out, stamped_layout(input, stack_field, heap_field));
    }
  }
}

TEST_F(PatchImage, CopiesBytesOfEveryValueIncludingFF) {
  const std::string input(5000, '\xFF');
  for (const Source source : sources) {
    std::string out;
    ASSERT_EQ(patch(input, &out, source), patch_result::ok) << name_of(source);
    EXPECT_EQ(out, stamped_layout(input, stack_field, heap_field)) << name_of(source);
  }
}

TEST_F(PatchImage, CopiesAFileThatClaimsToBeEmpty) {
  // procfs files have a size of 0 whatever they hold; this one is fixed for the life of a process.
  const std::string input = read_file("/proc/self/auxv");
  if (input.size() <= 272) GTEST_SKIP() << "no /proc/self/auxv of more than 272 bytes here";
  ASSERT_EQ(std::filesystem::file_size("/proc/self/auxv"), 0u);
  std::string out;
  ASSERT_EQ(patch_paths("/proc/self/auxv", path("out.img"), &out), patch_result::ok);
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
