// Runs the built imgstamp as its users do and checks what they can see: standard output byte for
// byte, standard error, the exit status, and the files left behind.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// A message as it reaches a redirected standard output: the C runtime on Windows writes console
// text with CR LF line ends.
std::string console_text(std::string text) {
#ifdef _WIN32
  text.insert(text.size() - 1, "\r");
#endif
  return text;
}

const std::string usage_text =
    console_text("Usage:IMGSTAMP stack_address heep_size intput output\n");
// 入力ファイルがありません
const std::string no_input_text = console_text(
    "\x93\xFC\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82"
    "\xF1\n");
// 入力ファイルと出力ファイルが同じです
const std::string same_file_text = console_text(
    "\x93\xFC\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xC6\x8F\x6F\x97\xCD\x83\x74\x83\x40\x83"
    "\x43\x83\x8B\x82\xAA\x93\xAF\x82\xB6\x82\xC5\x82\xB7\n");
// 出力ファイルを作成できません
const std::string cannot_create_text = console_text(
    "\x8F\x6F\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x8D\xEC\x90\xAC\x82\xC5\x82\xAB\x82"
    "\xDC\x82\xB9\x82\xF1\n");
// 入力ファイルを読み込めません
const std::string unreadable_input_text = console_text(
    "\x93\xFC\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x93\xC7\x82\xDD\x8D\x9E\x82\xDF\x82"
    "\xDC\x82\xB9\x82\xF1\n");

// The tool's -1, as a parent sees it: 255 on POSIX, the whole 32-bit value on Windows.
#ifdef _WIN32
constexpr int write_failed_status = -1;
#else
constexpr int write_failed_status = 255;
#endif

#ifdef _WIN32

std::wstring widen(const std::string& utf8) {
  std::wstring wide(utf8.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    wide.data(), static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(n));
  return wide;
}

// Quotes one argument so that the C runtime's command-line parser gives it back as it was.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    for (; it != arg.end() && *it == L'\\'; ++it) ++backslashes;
    if (it == arg.end()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    quoted.append(*it == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    quoted.push_back(*it);
  }
  return quoted + L"\"";
}

// imgstamp.exe stands beside the test programs.
std::wstring tool_path() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (fs::path(std::wstring(self, n)).parent_path() / IMGSTAMP_PATH).wstring();
}

// Runs the tool with args (UTF-8), standard input empty and the two outputs to the given files;
// gives its exit code.
int spawn_tool(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  const std::wstring program = tool_path();
  std::wstring command_line = quote(program);
  for (const auto& arg : args) command_line += L" " + quote(widen(arg));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE in_handle =
      CreateFileW(L"NUL", GENERIC_READ, share, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  HANDLE out_handle = CreateFileW(out.wstring().c_str(), GENERIC_WRITE, share, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err_handle = CreateFileW(err.wstring().c_str(), GENERIC_WRITE, share, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_handle;
  startup.hStdOutput = out_handle;
  startup.hStdError = err_handle;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, nullptr, &startup, &process);
  CloseHandle(in_handle);
  CloseHandle(out_handle);
  CloseHandle(err_handle);
  EXPECT_TRUE(started) << "cannot run imgstamp.exe";
  if (!started) return -2;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return static_cast<int>(code);
}

#else

int spawn_tool(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  std::string program = IMGSTAMP_PATH;
  std::vector<std::string> copies = args;
  std::vector<char*> argv = {program.data()};
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "cannot run " << program;
  if (spawned != 0) return -2;
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  EXPECT_TRUE(WIFEXITED(wait_status)) << "imgstamp did not exit normally";
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -2;
}

#endif

// A path as the tool takes it on its command line: UTF-8.
std::string arg(const fs::path& path) { return path.u8string(); }

struct Outcome {
  int status = -2;
  std::string out;
  std::string err;
};

class Imgstamp : public TempDirTest {
 protected:
  // Runs imgstamp with args, standard input empty, standard output and error captured.
  Outcome run(const std::vector<std::string>& args) {
    Outcome result;
    result.status = spawn_tool(args, path(".stdout"), path(".stderr"));
    result.out = read_file(path(".stdout"));
    result.err = read_file(path(".stderr"));
    fs::remove(path(".stdout"));
    fs::remove(path(".stderr"));
    return result;
  }

  Outcome stamp(const fs::path& input, const fs::path& output) {
    return run({"801FFF00", "100000", arg(input), arg(output)});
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
  const Outcome r = run({" -0x10", "100000000", arg(path("in.img")), arg(path("out.img"))});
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
  const std::string in = arg(path("in.img"));
  const std::string out = arg(path("out.img"));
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
    expect_refused(run({stack, heap, arg(path("missing.img")), arg(path("out.img"))}), usage_text);
    expect_refused(run({stack, heap, arg(path("in.img")), arg(path("out.img"))}), usage_text);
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
  std::vector<fs::path> names = {path("in.img"), path("sub/../in.img"), path("./in.img")};
#ifdef _WIN32
  names.push_back(path("IN.IMG"));  // names are case-insensitive there
#endif
  // Links where the system lets this user make them.
  std::error_code no_link;
  fs::create_hard_link(path("in.img"), path("hard.img"), no_link);
  if (!no_link) names.push_back(path("hard.img"));
  fs::create_symlink(path("in.img"), path("sub/link.img"), no_link);
  if (!no_link) names.push_back(path("sub/link.img"));
  for (const auto& name : names) {
    SCOPED_TRACE(arg(name));
    expect_refused(stamp(path("in.img"), name), same_file_text);
    expect_refused(stamp(name, path("in.img")), same_file_text);
    EXPECT_EQ(read_file(path("in.img")), input);
  }
}

TEST_F(Imgstamp, TakesNonAsciiPaths) {
  const fs::path input = dir_ / fs::u8path(u8"画像.img");
  const fs::path output = dir_ / fs::u8path(u8"出力 ファイル.img");
  write_file(input, byte_pattern(300));
  const Outcome r = stamp(input, output);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(output), stamped_layout(byte_pattern(300), stack_field, heap_field));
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
