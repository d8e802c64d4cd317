// An image larger than 4 GiB, through pipes, so that every byte goes through the tool's own copy
// loop: no count or offset in it may wrap at 32 bits. Labelled "large" (seconds, not milliseconds);
// the quick test preset leaves it out, the full suite runs it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

class LargeImage : public TempDirTest {};

TEST_F(LargeImage, PassesMoreThan4GiBThroughPipesUnchanged) {
  if (access("/bin/sh", X_OK) != 0 || access("/dev/stdin", R_OK) != 0) {
    GTEST_SKIP() << "needs /bin/sh and /dev/stdin";
  }
  constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;
  constexpr std::uint64_t size = four_gib + 4096 + 7;

  // A sparse file: a patterned header, zeros, and a few marked bytes around the 4 GiB line.
  const std::string header = byte_pattern(272);
  std::map<std::uint64_t, char> marks = {
      {300, 'a'}, {four_gib - 1, 'b'}, {four_gib, 'c'}, {four_gib + 1, 'd'}, {size - 1, 'e'}};
  const std::string in_path = path("sparse.img").string();
  {
    const int fd = open(in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(fd, header.data(), header.size(), 0), 272);
    for (const auto& [offset, byte] : marks) {
      ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
    }
    close(fd);
  }

  // What the output must hold: the stamped header, then the input's bytes.
  std::map<std::uint64_t, char> expected = marks;
  const std::string stamped_header = stamped_layout(header, std::string("\x80\x1F\xFF\x00", 4),
                                                    std::string("\x00\x10\x00\x00", 4));
  for (std::size_t i = 0; i < 272; ++i) expected[i] = stamped_header[i];

  const std::string command = "cat '" + in_path + "' | " +
                              shell_command(tool_command(IMGSTAMP_PATH)) +
                              " 801FFF00 100000 /dev/stdin /dev/stdout";
  std::FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);

  std::vector<char> chunk(std::size_t{1} << 20);
  std::vector<char> want(chunk.size());
  std::uint64_t offset = 0;
  std::uint64_t first_difference = UINT64_MAX;
  for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), out)) > 0; offset += got) {
    if (first_difference != UINT64_MAX) continue;
    std::memset(want.data(), 0, got);
    for (auto it = expected.lower_bound(offset); it != expected.end() && it->first < offset + got;
         ++it) {
      // Less than got, so it fits a 32-bit size_t too.
      want[static_cast<std::size_t>(it->first - offset)] = it->second;
    }
    if (std::memcmp(chunk.data(), want.data(), got) != 0) {
      std::size_t i = 0;
      while (chunk[i] == want[i]) ++i;
      first_difference = offset + i;
    }
  }
  const int status = pclose(out);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(offset, size) << "output length";
  EXPECT_EQ(first_difference, UINT64_MAX) << "first wrong byte at offset " << first_difference;
}

}  // namespace
