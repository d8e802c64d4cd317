// patch_image called directly: the layout for every length, from files, pipes and sparse files,
// the errors that end a copy, and the clone of an image on filesystems that share blocks.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

constexpr header_fields fields = {0x801FFF00, 0x00100000};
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
  copy_result patch(const std::string& input, std::string* output, Source source = Source::file) {
    if (source == Source::file) {
      write_file(path("in.img"), input);
      return patch_paths(path("in.img"), path("out.img"), output);
    }
    int ends[2];
    if (make_pipe(ends) != 0) {
      ADD_FAILURE() << "no pipe";
      return copy_result::ok;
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
    const copy_result result = patch_streams(in, path("out.img"), output);
    writer.join();
    return result;
  }

  copy_result patch_paths(const std::filesystem::path& in_path,
                           const std::filesystem::path& out_path, std::string* output = nullptr) {
    return patch_streams(std::fopen(in_path.string().c_str(), "rb"), out_path, output);
  }

  static copy_result patch_streams(std::FILE* in, const std::filesystem::path& out_path,
                                    std::string* output) {
    std::FILE* out = std::fopen(out_path.string().c_str(), "wb");
    EXPECT_TRUE(in && out);
    if (!in || !out) return copy_result::ok;
    const copy_result result = patch_image(in, out, fields);
    std::fclose(in);
    std::fclose(out);
    if (output) *output = read_file(out_path);
    return result;
  }
};

TEST_F(PatchImage, EmptyInputGivesTheTwoFieldsAlone) {
  for (const Source source : sources) {
    std::string out;
    ASSERT_EQ(patch("", &out, source), copy_result::ok) << name_of(source);
    EXPECT_EQ(out, std::string("\x80\x1F\xFF\x00\x00\x10\x00\x00", 8)) << name_of(source);
  }
}

TEST_F(PatchImage, FullHeaderHasTheFieldsAtTheirOffsets) {
  const std::string input(300, '\xEE');
  std::string out;
  ASSERT_EQ(patch(input, &out), copy_result::ok);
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
      ASSERT_EQ(patch(input, &out, source), copy_result::ok);
      EXPECT_EQ(out.size(), c.output_length);
      EXPECT_EQ(out, stamped_layout(input, stack_field, heap_field));
    }
  }
}

TEST_F(PatchImage, CopiesBytesOfEveryValueIncludingFF) {
  const std::string input(5000, '\xFF');
  for (const Source source : sources) {
    std::string out;
    ASSERT_EQ(patch(input, &out, source), copy_result::ok) << name_of(source);
    EXPECT_EQ(out, stamped_layout(input, stack_field, heap_field)) << name_of(source);
  }
}

TEST_F(PatchImage, CopiesAFileThatClaimsToBeEmpty) {
  // procfs files have a size of 0 whatever they hold. This one holds a line for each of the
  // process's 16 resource limits, well over a header's 272 bytes on every architecture, and stays
  // the same while the process leaves its limits alone. (/proc/self/auxv, with one word pair per
  // entry, is 272 bytes or fewer on 32-bit hosts and s390x.)
  const char* const claims_empty = "/proc/self/limits";
  const std::string input = read_file(claims_empty);
  if (input.size() <= 272) SKIP_FOR_MACHINE("no procfs here (" << claims_empty << ")");
  ASSERT_EQ(std::filesystem::file_size(claims_empty), 0u);
  std::string out;
  ASSERT_EQ(patch_paths(claims_empty, path("out.img"), &out), copy_result::ok);
  EXPECT_EQ(out, stamped_layout(input, stack_field, heap_field));
}

TEST_F(PatchImage, ReportsAReadThatFails) {
  // Offset 0 of a process's own memory is never mapped: the first read fails with EIO.
  if (!std::filesystem::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem here";
  EXPECT_EQ(patch_paths("/proc/self/mem", path("out.img")), copy_result::read_error);
}

TEST_F(PatchImage, ReportsAWriteThatFails) {
  const std::string device = full_device();
  if (device.empty()) GTEST_SKIP() << "no device that fails every write here (/dev/full)";
  write_file(path("in.img"), byte_pattern(1 << 20));
  EXPECT_EQ(patch_paths(path("in.img"), device), copy_result::write_error);
}

#ifndef _WIN32

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;

// A file of a given length that holds data only in some ranges and holes everywhere else.
struct SparseImage {
  const char* what;
  std::uint64_t length;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data;  // [start, end) ranges

  // The bytes that a read gives: the pattern's bytes in the data ranges, zeros in the holes.
  std::string contents() const {
    const std::string pattern = byte_pattern(static_cast<std::size_t>(length));
    std::string bytes(static_cast<std::size_t>(length), '\0');
    for (const auto& [start, end] : data) {
      const auto at = static_cast<std::size_t>(start);
      const auto n = static_cast<std::size_t>(end - start);
      bytes.replace(at, n, pattern, at, n);
    }
    return bytes;
  }

  void write_to(const std::filesystem::path& path) const {
    const std::string bytes = contents();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
    for (const auto& [start, end] : data) {
      const auto n = static_cast<std::size_t>(end - start);
      ASSERT_EQ(
          pwrite(fd, bytes.data() + static_cast<std::size_t>(start), n, static_cast<off_t>(start)),
          static_cast<ssize_t>(n));
    }
    close(fd);
  }
};

std::uint64_t allocated_bytes(const std::filesystem::path& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_blocks) * 512
                                          : UINT64_MAX;
}

// Holes at the start, inside the header, before, across and after the 64 KiB boundary from which
// the kernel copies, at the end, and everywhere. Each image has at least 1 MiB of holes past its
// first 64 KiB, so an output that wrote any of them out allocates visibly more than its input.
const SparseImage sparse_images[] = {
    {"a hole from offset 0, over the header", 2 * mib, {{mib, mib + 8 * kib}}},
    {"data ending inside the header, then a hole", mib + 64 * kib, {{0, 200}}},
    {"a hole before the 64 KiB boundary", 2 * mib, {{0, 4 * kib}, {64 * kib, 72 * kib}}},
    {"a hole across the 64 KiB boundary, ending in data",
     2 * mib + 100,
     {{0, 32 * kib}, {mib + 32 * kib, 2 * mib + 100}}},
    {"a hole after the 64 KiB boundary",
     mib + 192 * kib,
     {{0, 128 * kib}, {mib + 128 * kib, mib + 192 * kib}}},
    {"all hole", 3 * mib, {}},
    {"all hole, shorter than the header", 200, {}},
    {"islands of 4 KiB every 256 KiB",
     4 * mib,
     {{0, 4 * kib},
      {256 * kib, 260 * kib},
      {512 * kib, 516 * kib},
      {mib, mib + 4 * kib},
      {3 * mib, 3 * mib + 4 * kib},
      {4 * mib - 4 * kib, 4 * mib}}},
};

// Byte for byte by the layout table, from a file and from a pipe; and from a file, where the build
// can find holes, the output allocates no more than its input plus the 64 KiB that the header's
// loop may write out whole.
TEST_F(PatchImage, FollowsTheLayoutForSparseInputsAndKeepsTheirHoles) {
  for (const SparseImage& image : sparse_images) {
    SCOPED_TRACE(image.what);
    image.write_to(path("in.img"));
    const std::string expected = stamped_layout(image.contents(), stack_field, heap_field);
    for (const Source source : sources) {
      SCOPED_TRACE(name_of(source));
      std::string out;
      const copy_result result = source == Source::file
                                      ? patch_paths(path("in.img"), path("out.img"), &out)
                                      : patch(image.contents(), &out, Source::pipe);
      ASSERT_EQ(result, copy_result::ok);
      EXPECT_EQ(out.size(), expected.size());
      EXPECT_TRUE(out == expected);
      if (source == Source::pipe || !IMGSTAMP_HAVE_SEEK_DATA) continue;
      const std::uint64_t input_allocates = allocated_bytes(path("in.img"));
      if (input_allocates >= image.length) continue;  // this filesystem keeps no holes
      EXPECT_LE(allocated_bytes(path("out.img")), input_allocates + 64 * kib)
          << "input allocates " << input_allocates << " bytes";
    }
  }
  // The bytes hold everywhere; the holes are kept only where the copy can find them.
  if (!IMGSTAMP_HAVE_SEEK_DATA)
    GTEST_SKIP() << "this build has no SEEK_DATA: holes are written out";
}

// Written over the bytes of a previous image, as an image written in place is (the output opened
// for update, then cut to the stream's position as the tool cuts it), the new image's holes are
// holes: the previous bytes there read as zeros and take no blocks, whether the previous image was
// longer or shorter and wherever the hole starts, in the header's loop or past it, on a block
// boundary or not. The bytes hold in every build; the holes where the build can find them.
TEST_F(PatchImage, KeepsTheInputsHolesOverAPreviousImage) {
  struct Case {
    SparseImage image;
    std::size_t previous_length;  // of 'o' bytes
  };
  const Case cases[] = {
      {{"a hole across the 64 KiB boundary, over a longer image",
        2 * mib,
        {{0, 4 * kib}, {mib + 32 * kib, 2 * mib}}},
       4 * mib},
      {{"data ending inside the header, then a hole, over a longer image",
        mib + 64 * kib,
        {{0, 200}}},
       2 * mib},
      {sparse_images[7], 4 * mib},
      {{"all hole, over a longer image", 3 * mib, {}}, 5 * mib},
      {{"a trailing hole, over an image shorter than 64 KiB", 2 * mib, {{0, 4 * kib}}}, 48 * kib},
      {{"a hole up to data at its end, over an image as long",
        2 * mib + 100,
        {{0, 32 * kib}, {mib + 32 * kib, 2 * mib + 100}}},
       2 * mib + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image.what);
    c.image.write_to(path("in.img"));
    write_file(path("out.img"), std::string(c.previous_length, 'o'));
    std::FILE* in = std::fopen(path("in.img").c_str(), "rb");
    std::FILE* out = std::fopen(path("out.img").c_str(), "r+b");
    ASSERT_TRUE(in && out);
    ASSERT_EQ(patch_image(in, out, fields), copy_result::ok);
    std::fclose(in);
    ASSERT_EQ(std::fflush(out), 0);
    ASSERT_EQ(ftruncate(fileno(out), ftello(out)), 0);
    ASSERT_EQ(std::fclose(out), 0);
    EXPECT_TRUE(read_file(path("out.img")) ==
                stamped_layout(c.image.contents(), stack_field, heap_field));
    if (!IMGSTAMP_HAVE_SEEK_DATA) continue;
    const std::uint64_t input_allocates = allocated_bytes(path("in.img"));
    if (input_allocates >= c.image.length) continue;  // this filesystem keeps no holes
    EXPECT_LE(allocated_bytes(path("out.img")), input_allocates + 64 * kib)
        << "input allocates " << input_allocates << " bytes";
  }
  if (!IMGSTAMP_HAVE_SEEK_DATA) {
    GTEST_SKIP() << "this build has no SEEK_DATA: holes are written out";
  }
}

TEST_F(PatchImage, WritesTheHolesOutAsZerosIntoAPipe) {
  const SparseImage& image = sparse_images[3];
  image.write_to(path("in.img"));
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::string out;
  std::thread reader([&] {
    char block[65536];
    for (ssize_t n; (n = read(ends[0], block, sizeof block)) > 0;) {
      out.append(block, static_cast<std::size_t>(n));
    }
    close(ends[0]);
  });
  std::FILE* in = std::fopen(path("in.img").c_str(), "rb");
  std::FILE* pipe_out = fdopen(ends[1], "wb");
  ASSERT_TRUE(in && pipe_out);
  const copy_result result = patch_image(in, pipe_out, fields);
  std::fclose(in);
  std::fclose(pipe_out);
  reader.join();
  EXPECT_EQ(result, copy_result::ok);
  EXPECT_TRUE(out == stamped_layout(image.contents(), stack_field, heap_field));
}

// A file-size limit (RLIMIT_FSIZE, with SIGXFSZ ignored as the tool ignores it) makes the kernel
// copy, the block loop and the setting of a trailing hole's length fail with EFBIG: each must end
// as a write error. The limit applies to the whole process, so each case runs in a child.
TEST_F(PatchImage, ReportsAFileSizeLimitAsAWriteErrorWhereverItFalls) {
  struct Case {
    const char* where;
    SparseImage image;
    std::uint64_t limit;
    copy_result expected;
  };
  const Case cases[] = {
      {"in the header's loop",
       {"dense", 4 * mib, {{0, 4 * mib}}},
       32 * kib,
       copy_result::write_error},
      {"in the kernel copy", {"dense", 4 * mib, {{0, 4 * mib}}}, mib, copy_result::write_error},
      {"in a trailing hole",
       {"data, then a hole", 4 * mib, {{0, 128 * kib}}},
       mib,
       copy_result::write_error},
      {"nowhere: the limit is the image's length",
       {"dense", 4 * mib, {{0, 4 * mib}}},
       4 * mib,
       copy_result::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    c.image.write_to(path("in.img"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit limit = {static_cast<rlim_t>(c.limit), static_cast<rlim_t>(c.limit)};
      signal(SIGXFSZ, SIG_IGN);
      std::FILE* in = std::fopen(path("in.img").c_str(), "rb");
      std::FILE* out = std::fopen(path("out.img").c_str(), "wb");
      if (!in || !out || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
      const copy_result result = patch_image(in, out, fields);
      // What the driver then does: a failed flush is a write error too.
      const bool closed = std::fclose(out) == 0;
      _exit(result == copy_result::ok && !closed ? 101 : static_cast<int>(result));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.expected));
  }
}

#endif  // _WIN32

}  // namespace
