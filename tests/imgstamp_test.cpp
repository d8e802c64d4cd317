// Runs the built imgstamp as its users do and checks what they can see: standard output byte for
// byte, standard error, the exit status, and the files left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string usage_text = "Usage:IMGSTAMP stack_address heep_size intput output\n";
// 入力ファイルがありません
const std::string no_input_text =
    "\x93\xFC\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82"
    "\xF1\n";
// 入力ファイルと出力ファイルが同じです
const std::string same_file_text =
    "\x93\xFC\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xC6\x8F\x6F\x97\xCD\x83\x74\x83\x40\x83"
    "\x43\x83\x8B\x82\xAA\x93\xAF\x82\xB6\x82\xC5\x82\xB7\n";
// 出力ファイルを作成できません
const std::string cannot_create_text =
    "\x8F\x6F\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x8D\xEC\x90\xAC\x82\xC5\x82\xAB\x82"
    "\xDC\x82\xB9\x82\xF1\n";
// 入力ファイルを読み込めません
const std::string unreadable_input_text =
    "\x93\xFC\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x93\xC7\x82\xDD\x8D\x9E\x82\xDF\x82"
    "\xDC\x82\xB9\x82\xF1\n";

constexpr int write_failed_status = 255;  // the tool's -1, as a POSIX parent sees it

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class Imgstamp : public TempDirTest {
 protected:
  // Runs imgstamp with args, standard input empty, standard output and error captured.
  Outcome run(const std::vector<std::string>& args) {
    const std::string out_path = path(".stdout").string();
    const std::string err_path = path(".stderr").string();
    std::vector<char*> argv;
    std::string program = IMGSTAMP_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    Outcome result;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot run " << program;
    if (spawned != 0) return result;
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    EXPECT_TRUE(WIFEXITED(wait_status)) << "imgstamp did not exit normally";
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return result;
  }

  Outcome stamp(const fs::path& input, const fs::path& output) {
    return run({"801FFF00", "100000", input.string(), output.string()});
  }

  // Checks a refusal: the message alone on standard output, nothing on standard error, status 1.
  static void expect_refused(const Outcome& r, const std::string& message) {
    EXPECT_EQ(r.out, message);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }

  const std::string stack_field{"\x80\x1F\xFF\x00", 4};
  const std::string heap_field{"\x00\x10\x00\x00", 4};
};

TEST_F(Imgstamp, StampsAnImageSilently) {
  const std::string input = byte_pattern(1000);
  write_file(path("in.img"), input);
  const Outcome r = stamp(path("in.img"), path("out.img"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string out = read_file(path("out.img"));
  ASSERT_EQ(out.size(), 1000u);
  EXPECT_EQ(out.substr(176, 4), stack_field);
  EXPECT_EQ(out.substr(268, 4), heap_field);
  EXPECT_EQ(out, stamped_layout(input, stack_field, heap_field));
  EXPECT_EQ(read_file(path("in.img")), input);
}

TEST_F(Imgstamp, StampsShortImagesAfterWhatWasCopied) {
  const std::size_t lengths[] = {0, 100, 178, 200, 270};
  for (const std::size_t n : lengths) {
    const std::string input = byte_pattern(n);
    write_file(path("in.img"), input);
    EXPECT_EQ(stamp(path("in.img"), path("out.img")).status, 0);
    EXPECT_EQ(read_file(path("out.img")), stamped_layout(input, stack_field, heap_field)) << n;
  }
}

TEST_F(Imgstamp, ConvertsBothValuesByTheHexadecimalRules) {
  write_file(path("in.img"), std::string(300, '\0'));
  const Outcome r = run({" -0x10", "100000000", path("in.img").string(), path("out.img").string()});
  EXPECT_EQ(r.status, 0);
  const std::string out = read_file(path("out.img"));
  EXPECT_EQ(out.substr(176, 4), std::string("\xFF\xFF\xFF\xF0", 4));
  EXPECT_EQ(out.substr(268, 4), std::string("\x7F\xFF\xFF\xFF", 4));
}

TEST_F(Imgstamp, TruncatesALongerExistingOutput) {
  write_file(path("in.img"), byte_pattern(300));
  write_file(path("out.img"), std::string(5000, 'o'));
  EXPECT_EQ(stamp(path("in.img"), path("out.img")).status, 0);
  EXPECT_EQ(read_file(path("out.img")).size(), 300u);
}

TEST_F(Imgstamp, RefusesAWrongArgumentCountWithTheUsageLine) {
  write_file(path("in.img"), byte_pattern(300));
  const std::string in = path("in.img").string();
  const std::string out = path("out.img").string();
  const std::vector<std::vector<std::string>> calls = {
      {}, {"801FFF00"}, {"801FFF00", "100000", in}, {"801FFF00", "100000", in, out, "extra"}};
  for (const auto& args : calls) {
    SCOPED_TRACE(args.size());
    expect_refused(run(args), usage_text);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(Imgstamp, RefusesAValueThatConvertsNothingBeforeTouchingAFile) {
  write_file(path("in.img"), byte_pattern(300));
  write_file(path("out.img"), "keep me");
  for (const auto& [stack, heap] : std::vector<std::pair<std::string, std::string>>{
           {"x10", "100"}, {"100", ""}, {" ", "100"}, {"100", "-"}, {"g1", "g1"}}) {
    SCOPED_TRACE(stack + "," + heap);
    // The input is missing too: the values are refused first.
    expect_refused(run({stack, heap, path("missing.img").string(), path("out.img").string()}),
                   usage_text);
    expect_refused(run({stack, heap, path("in.img").string(), path("out.img").string()}),
                   usage_text);
    EXPECT_EQ(read_file(path("out.img")), "keep me");
  }
}

TEST_F(Imgstamp, RefusesAMissingInputAndLeavesTheOutputAlone) {
  write_file(path("out.img"), "keep me");
  expect_refused(stamp(path("missing.img"), path("out.img")), no_input_text);
  EXPECT_EQ(read_file(path("out.img")), "keep me");
  expect_refused(stamp(path("missing.img"), path("new.img")), no_input_text);
  EXPECT_FALSE(fs::exists(path("new.img")));
}

TEST_F(Imgstamp, RefusesADirectoryAsInputLikeAMissingOne) {
  fs::create_directory(path("folder"));
  expect_refused(stamp(path("folder"), path("out.img")), no_input_text);
  EXPECT_FALSE(fs::exists(path("out.img")));
}

TEST_F(Imgstamp, RefusesTheInputAsItsOwnOutputByAnyName) {
  const std::string input = byte_pattern(1000);
  write_file(path("in.img"), input);
  fs::create_directory(path("sub"));
  fs::create_hard_link(path("in.img"), path("hard.img"));
  fs::create_symlink(path("in.img"), path("sub/link.img"));
  const fs::path names[] = {path("in.img"), path("sub/../in.img"), path("./in.img"),
                            path("hard.img"), path("sub/link.img")};
  for (const auto& name : names) {
    SCOPED_TRACE(name.string());
    expect_refused(stamp(path("in.img"), name), same_file_text);
    expect_refused(stamp(path("sub/link.img"), name), same_file_text);
    EXPECT_EQ(read_file(path("in.img")), input);
  }
}

TEST_F(Imgstamp, RefusesAnOutputThatCannotBeCreated) {
  write_file(path("in.img"), byte_pattern(300));
  fs::create_directory(path("folder"));
  expect_refused(stamp(path("in.img"), path("folder")), cannot_create_text);
  EXPECT_TRUE(fs::is_empty(path("folder")));
  expect_refused(stamp(path("in.img"), path("missing/out.img")), cannot_create_text);
  EXPECT_FALSE(fs::exists(path("missing")));
}

TEST_F(Imgstamp, ReportsAnInputThatCannotBeRead) {
  // Offset 0 of the tool's own memory is never mapped: its first read fails with EIO.
  if (!fs::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem here";
  expect_refused(stamp("/proc/self/mem", path("out.img")), unreadable_input_text);
}

TEST_F(Imgstamp, FailsWhenAWriteFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // A small image fails only at the final flush; a large one in the middle of the copy.
  const std::size_t lengths[] = {100, 1 << 20};
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(n);
    write_file(path("in.img"), byte_pattern(n));
    const Outcome r = stamp(path("in.img"), "/dev/full");
    EXPECT_EQ(r.status, write_failed_status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
