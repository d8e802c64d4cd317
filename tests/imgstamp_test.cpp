// Runs the built imgstamp as its users do and checks what they can see: standard output byte for
// byte, standard error, the exit status, and the files left behind.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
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

// How a test starts the tool, where that differs from a plain run from a shell.
struct Conditions {
  int stdin_fd = -1;   // the tool's standard input; /dev/null when -1
  int stdout_fd = -1;  // its standard output; the capture file when -1
  rlim_t file_size_limit = RLIM_INFINITY;
  bool ignore_hangup = false;  // SIGHUP ignored from the start, as under nohup
  bool unprivileged = false;   // as the user nobody, when the tests run as root
  fs::path working_folder;     // where the tool starts; the test's own when empty
};

// Starts the tool with args, standard output and error to the given files; gives its process id.
// The child does only async-signal-safe things before exec, since the test program has threads.
pid_t start_tool(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
                 const Conditions& conditions) {
  std::string program = IMGSTAMP_PATH;
  std::vector<std::string> copies = args;
  std::vector<char*> argv = {program.data()};
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string out_name = out.string();
  const std::string err_name = err.string();
  const std::string folder = conditions.working_folder.string();

  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int in = conditions.stdin_fd >= 0 ? conditions.stdin_fd : open("/dev/null", O_RDONLY);
  const int to = conditions.stdout_fd >= 0
                     ? conditions.stdout_fd
                     : open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int to_err = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || to < 0 || to_err < 0 || dup2(in, 0) < 0 || dup2(to, 1) < 0 || dup2(to_err, 2) < 0) {
    _exit(126);
  }
  // No descriptor of the test's may reach the tool: a pipe's write end held there would keep its
  // input from ever ending.
  close_range(3, ~0u, 0);
  // Signals as a shell leaves them for a command in the foreground.
  for (const int signal_number : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM})
    signal(signal_number, SIG_DFL);
  signal(SIGHUP, conditions.ignore_hangup ? SIG_IGN : SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (conditions.file_size_limit != RLIM_INFINITY) {
    const struct rlimit limit = {conditions.file_size_limit, conditions.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
  if (conditions.unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
    _exit(126);
  }
  execv(program.c_str(), argv.data());
  _exit(127);
}

// Waits for the tool and gives its wait status. One that hangs is killed after a minute, and the
// test fails.
int wait_tool(pid_t pid) {
  int wait_status = 0;
  for (int i = 0; i < 6000; ++i) {
    if (waitpid(pid, &wait_status, WNOHANG) == pid) return wait_status;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &wait_status, 0);
  ADD_FAILURE() << "imgstamp hung, and was killed";
  return wait_status;
}

#endif

// A path as the tool takes it on its command line: UTF-8.
std::string arg(const fs::path& path) { return path.u8string(); }

struct Outcome {
  int status = -2;  // the exit status, or -2 when the tool did not exit
  int signal = 0;   // the signal that ended the tool, if one did
  std::string out;
  std::string err;
};

#ifndef _WIN32

// Opens a FIFO for writing as soon as a reader has it open, waiting ten seconds at most; -1 when no
// reader came.
int open_fifo_for_writing(const fs::path& fifo) {
  for (int i = 0; i < 1000; ++i) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, 0);
      return fd;
    }
    if (errno != ENXIO) break;
    usleep(10000);
  }
  return -1;
}

// Writes all of bytes, or up to the first failure (a reader that has gone).
void write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Waits until file exists and holds bytes, ten seconds at most: then the tool is in the middle of
// its copy.
bool wait_for_bytes_in(const fs::path& file) {
  for (int i = 0; i < 1000; ++i) {
    struct stat status;
    if (stat(file.c_str(), &status) == 0 && status.st_size > 0) return true;
    usleep(10000);
  }
  return false;
}

// Feeds bytes into a FIFO from a thread of its own, once the tool opens it, and keeps the FIFO open
// after them until close_feed: meanwhile a tool that has read them all waits in the middle of its
// copy.
struct Feed {
  int fd = -1;
  std::thread writer;
};

void start_feed(Feed& feed, const fs::path& fifo, const std::string& bytes) {
  feed.writer = std::thread([&feed, fifo, bytes] {
    feed.fd = open_fifo_for_writing(fifo);
    if (feed.fd >= 0) write_all(feed.fd, bytes);
  });
}

void close_feed(Feed& feed) {
  if (feed.writer.joinable()) feed.writer.join();
  if (feed.fd >= 0) close(feed.fd);
  feed.fd = -1;
}

#endif

class Imgstamp : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
#ifndef _WIN32
    // A feed whose reader has gone must fail its write, not kill the test program.
    std::signal(SIGPIPE, SIG_IGN);
#endif
  }

  // Runs imgstamp with args, standard input empty, standard output and error captured.
  Outcome run(const std::vector<std::string>& args) {
#ifdef _WIN32
    Outcome result;
    result.status = spawn_tool(args, path(".stdout"), path(".stderr"));
    collect_output(result);
    return result;
#else
    const Outcome result = run_with(args, {});
    EXPECT_EQ(result.signal, 0) << "imgstamp did not exit normally";
    return result;
#endif
  }

#ifndef _WIN32
  pid_t start(const std::vector<std::string>& args, const Conditions& conditions) {
    return start_tool(args, path(".stdout"), path(".stderr"), conditions);
  }

  Outcome finish(pid_t pid) {
    Outcome result;
    const int wait_status = wait_tool(pid);
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
    collect_output(result);
    return result;
  }

  Outcome run_with(const std::vector<std::string>& args, const Conditions& conditions) {
    return finish(start(args, conditions));
  }
#endif

  void collect_output(Outcome& result) {
    result.out = read_file(path(".stdout"));
    result.err = read_file(path(".stderr"));
    fs::remove(path(".stdout"));
    fs::remove(path(".stderr"));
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

// The forms beside the four-argument run. Each is an argument vector that used to be refused with
// the usage line; every other vector still is, and the four-argument run is unchanged.
TEST_F(Imgstamp, RefusesEveryOtherVectorWithTheUsageLineAsBefore) {
  const std::string input = byte_pattern(300);
  write_file(path("in.img"), input);
  const std::string in = arg(path("in.img"));
  const std::string out = arg(path("out.img"));
  const std::vector<std::vector<std::string>> calls = {
      {"--show"},
      {"--help", "x"},
      {"--version", "1", "2", "3"},
      {"--bogus", "1", "2", "3"},
      {"--in-place", "1", "2"},
      {"--in-place", "1", "2", in, out},
      {"--show", in, out},
      {"-h"},
      {"--HELP"},
      {"--help "},
      {"help"},
      {"--"},
      {"--help", "1", in, out},
      {"--in-place", "x", "2", in},
      {"--in-place", "1", "", in},
  };
  for (const auto& args : calls) {
    SCOPED_TRACE(testing::PrintToString(args));
    expect_refused(run(args), usage_text);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(read_file(path("in.img")), input);
  }
  // Arguments that look like options but hold digits are values, as they always were.
  const Outcome r = run({"-0x10", "+100", in, out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(path("out.img")),
            stamped_layout(input, std::string("\xFF\xFF\xFF\xF0", 4), std::string("\0\0\1\0", 4)));
}

TEST_F(Imgstamp, PrintsHelpAndVersionOnStandardOutput) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind(console_text("Usage: imgstamp STACK HEAP INPUT OUTPUT\n"), 0), 0u)
      << help.out;
  // Every form, both offsets, each refusal as it prints, the statuses and the manual.
  for (const std::string& part :
       {std::string("imgstamp --in-place STACK HEAP IMAGE"), std::string("imgstamp --show IMAGE"),
        std::string("imgstamp --help | --version"), std::string("176 (0xB0)"),
        std::string("268 (0x10C)"), usage_text, no_input_text, same_file_text, cannot_create_text,
        unreadable_input_text, std::string("255"), std::string("man imgstamp")}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << "--help does not say: " << part;
  }

  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1),
            console_text("imgstamp " IMGSTAMP_VERSION "\n"));
}

#ifndef _WIN32
TEST_F(Imgstamp, FailsHelpThatCannotBeWritten) {
  const std::string device = full_device();
  if (device.empty()) GTEST_SKIP() << "no /dev/full here";
  Conditions conditions;
  conditions.stdout_fd = open(device.c_str(), O_WRONLY);
  ASSERT_GE(conditions.stdout_fd, 0);
  const Outcome r = run_with({"--help"}, conditions);
  close(conditions.stdout_fd);
  EXPECT_EQ(r.status, write_failed_status);
  EXPECT_EQ(r.err, "imgstamp: standard output: No space left on device\n");
}
#endif

// An image whose two fields hold known bytes, the rest a pattern: 12 34 AB CD at 176, 00 0F FF 01
// at 268.
std::string image_with_fields(std::size_t length) {
  std::string image = byte_pattern(length);
  image.replace(176, 4, "\x12\x34\xAB\xCD", 4);
  image.replace(268, 4, std::string("\x00\x0F\xFF\x01", 4));
  return image;
}

TEST_F(Imgstamp, ShowsTheTwoFieldsAsStored) {
  for (const std::size_t length : {std::size_t{272}, std::size_t{1000}}) {
    SCOPED_TRACE(length);
    write_file(path("old.img"), image_with_fields(length));
    const Outcome r = run({"--show", arg(path("old.img"))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, console_text("1234ABCD 000FFF01\n"));
  }
  // What it prints carries the values over to another image.
  const Outcome shown = run({"--show", arg(path("old.img"))});
  const std::string line = shown.out.substr(0, shown.out.find_first_of("\r\n"));
  const std::string stack = line.substr(0, line.find(' '));
  const std::string heap = line.substr(line.find(' ') + 1);
  write_file(path("new.img"), byte_pattern(500));
  EXPECT_EQ(run({stack, heap, arg(path("new.img")), arg(path("out.img"))}).status, 0);
  const std::string out = read_file(path("out.img"));
  EXPECT_EQ(out.substr(176, 4), "\x12\x34\xAB\xCD");
  EXPECT_EQ(out.substr(268, 4), std::string("\x00\x0F\xFF\x01", 4));
}

TEST_F(Imgstamp, RefusesToShowWhatHoldsNoHeader) {
  write_file(path("short.img"), image_with_fields(300).substr(0, 271));
  fs::create_directory(path("folder"));
  struct Row {
    std::string image;
    std::string reason;  // empty: the system's own text, whatever it is
  };
  const Row rows[] = {
      {arg(path("short.img")), "shorter than the 272-byte header"},
      {arg(path("missing.img")), ""},
#ifndef _WIN32
      {arg(path("folder")), "Is a directory"},
      {"/dev/null", "shorter than the 272-byte header"},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.image);
    const Outcome r = run({"--show", row.image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = "imgstamp: " + row.image + ": ";
    if (row.reason.empty()) {
      EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
      EXPECT_GT(r.err.size(), prefix.size() + 1) << r.err;
    } else {
      EXPECT_EQ(r.err, console_text(prefix + row.reason + "\n"));
    }
  }
}

#ifndef _WIN32
// From a pipe the header is read, and not a byte more: what follows it stays for the next reader.
TEST_F(Imgstamp, ShowsTheFieldsOfAPipeAndReadsOnlyTheHeader) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string image = image_with_fields(400);
  write_all(ends[1], image);
  close(ends[1]);
  Conditions conditions;
  conditions.stdin_fd = ends[0];
  const Outcome r = run_with({"--show", "/dev/stdin"}, conditions);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1234ABCD 000FFF01\n");
  char rest[200];
  EXPECT_EQ(read(ends[0], rest, sizeof rest), 400 - 272);
  close(ends[0]);
}
#endif

// What a refused --in-place must leave: the bytes, and the time of the last change, which is set
// far in the past so that a write in this very second would show.
std::string state_of(const fs::path& file) {
  std::error_code none;
  if (!fs::is_regular_file(file, none)) return "not a file: " + std::to_string(fs::exists(file));
  return read_file(file) + "|" +
         std::to_string(fs::last_write_time(file).time_since_epoch().count());
}

void set_old_time(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
}

TEST_F(Imgstamp, StampsAnImageInPlaceChangingOnlyItsFields) {
  for (const std::size_t length : {std::size_t{272}, std::size_t{1000}, std::size_t{300000}}) {
    SCOPED_TRACE(length);
    const std::string image = byte_pattern(length);
    write_file(path("app.img"), image);
    fs::remove(path("other-name.img"));
    fs::create_hard_link(path("app.img"), path("other-name.img"));
    fs::permissions(path("app.img"), fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read);
    const auto perms = fs::status(path("app.img")).permissions();
#ifndef _WIN32
    struct stat before;
    ASSERT_EQ(stat(path("app.img").c_str(), &before), 0);
#endif

    const Outcome r = run({"--in-place", "801FFF00", "100000", arg(path("app.img"))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Exactly the layout's 8 bytes differ, and every name of the file sees them.
    const std::string stamped = stamped_layout(image, stack_field, heap_field);
    EXPECT_EQ(read_file(path("app.img")), stamped);
    EXPECT_EQ(read_file(path("other-name.img")), stamped);
    EXPECT_EQ(fs::status(path("app.img")).permissions(), perms);
#ifndef _WIN32
    struct stat after;
    ASSERT_EQ(stat(path("app.img").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_size, before.st_size);
#endif
    fs::permissions(path("app.img"), fs::perms::owner_all);
  }
}

#ifndef _WIN32
TEST_F(Imgstamp, StampsInPlaceThroughASymbolicLink) {
  const std::string image = byte_pattern(400);
  write_file(path("app.img"), image);
  fs::create_symlink("app.img", path("link.img"));
  EXPECT_EQ(run({"--in-place", "801FFF00", "100000", arg(path("link.img"))}).status, 0);
  EXPECT_EQ(read_file(path("app.img")), stamped_layout(image, stack_field, heap_field));
  EXPECT_TRUE(fs::is_symlink(path("link.img")));
}
#endif

// Each kind of file that --in-place cannot stamp is refused at once, with its reason, and left
// exactly as it was; nothing is ever opened that would wait (a FIFO with no writer).
TEST_F(Imgstamp, RefusesInPlaceWhatItCannotStampAndTouchesNothing) {
  const std::string header_reason = "shorter than the 272-byte header";
  const std::string not_regular = "not a regular file";
  struct Row {
    std::string what;
    fs::path image;
    std::string reason;  // empty: the system's own text, whatever it is
    bool unprivileged = false;  // as nobody when the tests run as root, who may write anything
  };
  std::vector<Row> rows;
  write_file(path("271.img"), byte_pattern(271));
  write_file(path("empty.img"), "");
  fs::create_directory(path("folder"));
  rows.push_back({"an image shorter than its header", path("271.img"), header_reason});
  rows.push_back({"an empty file", path("empty.img"), header_reason});
  rows.push_back({"a missing file", path("missing.img"), ""});
  rows.push_back({"a folder", path("folder"), not_regular});
  write_file(path("read-only.img"), byte_pattern(1000));
  fs::permissions(path("read-only.img"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
#ifdef _WIN32
  rows.push_back({"a read-only file", path("read-only.img"), ""});
#else
  rows.push_back({"a read-only file", path("read-only.img"), "Permission denied", true});
  write_file(path("unreadable.img"), byte_pattern(1000));
  fs::permissions(path("unreadable.img"), fs::perms::owner_write);
  rows.push_back({"an unreadable file", path("unreadable.img"), "Permission denied", true});
  ASSERT_EQ(mkfifo(path("image.fifo").c_str(), 0644), 0);
  rows.push_back({"a FIFO", path("image.fifo"), not_regular});
  rows.push_back({"a device", "/dev/null", not_regular});
  fs::create_symlink("image.fifo", path("link-to-fifo"));
  rows.push_back({"a symbolic link to a FIFO", path("link-to-fifo"), not_regular});
#endif
  for (const auto& row : rows) {
    if (fs::is_regular_file(row.image)) set_old_time(row.image);
  }

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string before = state_of(row.image);
    const std::vector<std::string> args = {"--in-place", "801FFF00", "100000", arg(row.image)};
#ifdef _WIN32
    const Outcome r = run(args);
#else
    Conditions conditions;
    conditions.unprivileged = row.unprivileged;
    const Outcome r = run_with(args, conditions);
#endif
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = "imgstamp: " + arg(row.image) + ": ";
    if (row.reason.empty()) {
      EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
      EXPECT_GT(r.err.size(), prefix.size() + 1) << r.err;
    } else {
      EXPECT_EQ(r.err, console_text(prefix + row.reason + "\n"));
    }
    EXPECT_EQ(state_of(row.image), before);
  }
  fs::permissions(path("read-only.img"), fs::perms::owner_all);
#ifndef _WIN32
  fs::permissions(path("unreadable.img"), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_fifo(path("image.fifo")));
#endif
}

#ifndef _WIN32

// What stands behind a name that the same-file table needs, made where the machine allows it: a
// loop device over a file, and an overlayfs mount. Each is undone in TearDown, whatever the test
// did.
class SameFile : public Imgstamp {
 protected:
  void TearDown() override {
    for (const auto& mount_point : mounts_) umount2(mount_point.c_str(), MNT_DETACH);
    for (const auto& device : loop_devices_) {
      const std::string command = "losetup -d '" + device + "' 2>/dev/null";
      if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot detach " << device;
    }
    Imgstamp::TearDown();
  }

  // The loop device made over backing, or "" when this machine cannot make one.
  std::string attach_loop_device(const fs::path& backing, const std::string& options = "") {
    const std::string command =
        "losetup --find --show " + options + "'" + backing.string() + "' 2>/dev/null";
    std::FILE* answer = popen(command.c_str(), "r");
    if (!answer) return "";
    char line[256] = "";
    const bool got = std::fgets(line, sizeof line, answer) != nullptr;
    pclose(answer);
    std::string device = got ? std::string(line) : "";
    if (!device.empty() && device.back() == '\n') device.pop_back();
    if (!device.empty()) loop_devices_.push_back(device);
    return device;
  }

  // An overlayfs mount at merged over lower, or false when this machine cannot make one.
  bool mount_overlay(const fs::path& lower, const fs::path& upper, const fs::path& merged) {
    fs::create_directories(upper);
    fs::create_directories(path("overlay-work"));
    fs::create_directories(merged);
    const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() +
                                ",workdir=" + path("overlay-work").string();
    if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) return false;
    mounts_.push_back(merged);
    return true;
  }

  std::vector<std::string> loop_devices_;
  std::vector<fs::path> mounts_;
};

#else

using SameFile = Imgstamp;

#endif

// Every kind of name and file under which the input can come back as the output. What a row's
// state gives must not change: the input's bytes, and for some rows more.
TEST_F(SameFile, RefusesTheInputAsItsOwnOutputByAnyNameAndKind) {
  const std::string input = byte_pattern(1000);
  write_file(path("in.img"), input);
  fs::create_directory(path("sub"));
  const auto input_bytes = [this] { return read_file(path("in.img")); };

  struct Row {
    std::string what;
    fs::path input;
    fs::path output;
    std::function<std::string()> state;
    bool unprivileged = false;  // POSIX: run as nobody when the tests run as root
    bool fifo = false;          // the input is a FIFO, which the test feeds
  };
  std::vector<Row> rows;
  const auto both_ways = [&](const std::string& what, const fs::path& name) {
    rows.push_back({what + ", as the output", path("in.img"), name, input_bytes});
    rows.push_back({what + ", as the input", name, path("in.img"), input_bytes});
  };
  both_ways("the same path", path("in.img"));
  both_ways("another spelling", path("sub/../in.img"));
  both_ways("a ./ spelling", path("./in.img"));
#ifdef _WIN32
  both_ways("the name in capitals", path("IN.IMG"));  // names are case-insensitive there
#endif
  // Links where the system lets this user make them.
  std::error_code no_link;
  fs::create_hard_link(path("in.img"), path("hard.img"), no_link);
  if (!no_link) both_ways("a hard link", path("hard.img"));
  fs::create_symlink(path("in.img"), path("sub/link.img"), no_link);
  if (!no_link) both_ways("a symbolic link", path("sub/link.img"));

  std::vector<std::string> not_here;
#ifndef _WIN32
  // Opening it for writing fails, but that is not why it is refused.
  write_file(path("read-only.img"), input);
  fs::permissions(path("read-only.img"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  rows.push_back({"a read-only input", path("read-only.img"), path("read-only.img"),
                  [this] { return read_file(path("read-only.img")); }, true});

  // Opening a FIFO for writing against itself would wait forever.
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);
  rows.push_back({"a FIFO", path("in.fifo"), path("in.fifo"),
                  [this] { return std::to_string(fs::is_fifo(path("in.fifo"))); }, false, true});

  // Block devices: the same node, another node for the same device, and a loop device, which is
  // the file behind it.
  write_file(path("disk.img"), byte_pattern(1 << 16));
  const std::string device = attach_loop_device(path("disk.img"));
  const std::string second_device = attach_loop_device(path("disk.img"), "--offset 4096 ");
  struct stat device_status;
  if (!device.empty() && !second_device.empty() && stat(device.c_str(), &device_status) == 0) {
    const auto disk = [this] { return read_file(path("disk.img")); };
    rows.push_back({"a block device", device, device, disk});
    if (mknod(path("node").c_str(), S_IFBLK | 0600, device_status.st_rdev) == 0) {
      rows.push_back({"another node of the block device", device, path("node"), disk});
    } else {
      not_here.push_back("mknod refused");
    }
    rows.push_back({"a loop device and the file behind it", device, path("disk.img"), disk});
    rows.push_back(
        {"the file behind a loop device and the device", path("disk.img"), device, disk});
    rows.push_back({"two loop devices over one file", device, second_device, disk});
  } else {
    not_here.push_back("no loop device (needs root and losetup)");
  }

  // A refused run writes nothing: overlayfs copies nothing up to its upper layer.
  fs::create_directories(path("lower"));
  write_file(path("lower/in.img"), input);
  if (mount_overlay(path("lower"), path("upper"), path("merged"))) {
    const auto layers = [this] {
      return read_file(path("lower/in.img")) +
             "|upper layer empty: " + std::to_string(fs::is_empty(path("upper")));
    };
    rows.push_back({"a file on overlayfs", path("merged/in.img"), path("merged/in.img"), layers});
    rows.push_back({"a file on overlayfs and the same file in its lower layer",
                    path("merged/in.img"), path("lower/in.img"), layers});
    rows.push_back({"a file in a lower layer and the same file on the overlayfs",
                    path("lower/in.img"), path("merged/in.img"), layers});
  } else {
    not_here.push_back("no overlayfs mount (needs root)");
  }
#endif

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what + ": " + arg(row.input) + " to " + arg(row.output));
    const std::string before = row.state();
#ifdef _WIN32
    expect_refused(stamp(row.input, row.output), same_file_text);
#else
    Feed feed;
    if (row.fifo) start_feed(feed, row.input, "some bytes");
    Conditions conditions;
    conditions.unprivileged = row.unprivileged;
    expect_refused(run_with({"801FFF00", "100000", arg(row.input), arg(row.output)}, conditions),
                   same_file_text);
    close_feed(feed);
#endif
    EXPECT_EQ(row.state(), before);
  }

  // A character device is not refused: writing /dev/null destroys nothing read from it.
  const std::string null_device = fs::exists("/dev/null") ? "/dev/null" : "NUL";
  const Outcome r = stamp(null_device, null_device);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");

  if (!not_here.empty()) {
    std::string reasons;
    for (const auto& reason : not_here) reasons += reason + "; ";
    SKIP_FOR_MACHINE("rows left out: " << reasons);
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

// The output of a run that failed is gone, a new one and an existing one that the run truncated
// alike: a build must not find it and take it for done.
TEST_F(Imgstamp, ReportsAnInputThatCannotBeReadAndLeavesNoOutput) {
  // Offset 0 of the tool's own memory is never mapped: its first read fails with EIO. Under Wine a
  // Windows program reaches it by the same path.
  if (!fs::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem here";
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing output" : "a new output");
    if (existing) write_file(path("out.img"), std::string(5000, 'o'));
    expect_refused(stamp("/proc/self/mem", path("out.img")), unreadable_input_text);
    EXPECT_FALSE(fs::exists(path("out.img"))) << "a broken image was left behind";
  }
}

TEST_F(Imgstamp, FailsWhenAWriteFails) {
  const std::string device = full_device();
  if (device.empty()) GTEST_SKIP() << "no device that fails every write here (/dev/full)";
  // A small image fails only at the final flush; a large one in the middle of the copy. The device
  // is not a file of the run's, and stays.
  const std::size_t lengths[] = {100, 1 << 20};
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(n);
    write_file(path("in.img"), byte_pattern(n));
    const Outcome r = stamp(path("in.img"), device);
    EXPECT_EQ(r.status, write_failed_status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
#ifndef _WIN32
    EXPECT_TRUE(fs::is_character_file(device));
#endif
  }
}

#ifndef _WIN32

// A write that fails in the middle of the copy leaves no image behind, whatever the input and
// whatever name the output was given. A file-size limit makes the write fail without root; a tool
// that left SIGXFSZ at its default would be killed by it instead.
TEST_F(Imgstamp, RemovesTheOutputOfAWriteThatFails) {
  constexpr rlim_t limit = 200 * 1024;
  const std::string image = byte_pattern(1 << 20);
  write_file(path("in.img"), image);
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);

  // Where the written file stands, by the name the output is given: its own path, a symbolic link
  // to it, /dev/stdout redirected to it, or a name relative to a folder whose parent the user may
  // not search (where realpath cannot resolve the name).
  enum class Via {
    path,
    symbolic_link,
    redirected_stdout,
    below_unsearchable_folder,
    link_below_unsearchable_folder,
  };
  struct Row {
    std::string what;
    std::string input;
    Via output;
    bool output_exists_before;
  };
  const Row rows[] = {
      {"file input", arg(path("in.img")), Via::path, false},
      {"FIFO input", arg(path("in.fifo")), Via::path, false},
      {"file input, over an existing output", arg(path("in.img")), Via::path, true},
      {"a symbolic link as the output", arg(path("in.img")), Via::symbolic_link, false},
      {"/dev/stdout redirected to the file", arg(path("in.img")), Via::redirected_stdout, true},
      {"a name below a folder that cannot be searched", arg(path("in.img")),
       Via::below_unsearchable_folder, false},
      {"a symbolic link below a folder that cannot be searched", arg(path("in.img")),
       Via::link_below_unsearchable_folder, false},
  };
  fs::create_directories(path("locked/sub"));
  fs::permissions(path("locked/sub"), fs::perms::all);
  fs::permissions(path("locked"), fs::perms::owner_all);
  bool left_out = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const bool locked_out = row.output == Via::below_unsearchable_folder ||
                            row.output == Via::link_below_unsearchable_folder;
    const fs::path written = locked_out ? path("locked/sub/out.img") : path("out.img");
    fs::remove(written);
    fs::remove(path("link.img"));
    fs::remove(path("locked/sub/link.img"));
    if (row.output_exists_before) write_file(written, std::string(5000, 'o'));

    Conditions conditions;
    conditions.file_size_limit = limit;
    std::string output = arg(written);
    if (row.output == Via::symbolic_link) {
      fs::create_symlink(written, path("link.img"));
      output = arg(path("link.img"));
    }
    if (row.output == Via::redirected_stdout) {
      // As a shell's > does it.
      conditions.stdout_fd = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(conditions.stdout_fd, 0);
      output = "/dev/stdout";
    }
    if (locked_out) {
      // Only another user can be kept out of a folder: root searches them all.
      if (geteuid() != 0) {
        left_out = true;
        continue;
      }
      conditions.unprivileged = true;
      conditions.working_folder = path("locked/sub");
      output = "out.img";
      if (row.output == Via::link_below_unsearchable_folder) {
        fs::create_symlink("out.img", path("locked/sub/link.img"));
        output = "link.img";
      }
    }
    Feed feed;
    if (row.input == arg(path("in.fifo"))) start_feed(feed, path("in.fifo"), image);

    const Outcome r = run_with({"801FFF00", "100000", row.input, output}, conditions);
    close_feed(feed);
    if (conditions.stdout_fd >= 0) close(conditions.stdout_fd);

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, write_failed_status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(written)) << "a broken image was left behind";
    if (row.output == Via::symbolic_link) {
      EXPECT_TRUE(fs::is_symlink(path("link.img")));
    }
    if (row.output == Via::link_below_unsearchable_folder) {
      EXPECT_TRUE(fs::is_symlink(path("locked/sub/link.img")));
    }
    if (row.output == Via::redirected_stdout) {
      EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
    }
  }
  fs::permissions(path("locked"), fs::perms::all);
  if (left_out) SKIP_FOR_MACHINE("the row below a folder that cannot be searched needs root");
}

// A write to something that is not a regular file fails like any other, and the thing stays: a
// FIFO whose reader stops early, and a pipe whose reader has gone (which, left to SIGPIPE, would
// kill the tool instead of giving its status).
TEST_F(Imgstamp, FailsAWriteToAReaderThatHasGoneAndLeavesThePipe) {
  write_file(path("in.img"), byte_pattern(1 << 20));
  ASSERT_EQ(mkfifo(path("out.fifo").c_str(), 0644), 0);
  for (const bool named_fifo : {true, false}) {
    SCOPED_TRACE(named_fifo ? "a FIFO as the output" : "/dev/stdout as a pipe");
    int ends[2] = {-1, -1};
    Conditions conditions;
    std::string output = arg(path("out.fifo"));
    if (!named_fifo) {
      ASSERT_EQ(pipe(ends), 0);
      conditions.stdout_fd = ends[1];
      output = "/dev/stdout";
    }
    const pid_t pid = start({"801FFF00", "100000", arg(path("in.img")), output}, conditions);
    // Like head -c 10: read a little, then go.
    const int reader = named_fifo ? open(path("out.fifo").c_str(), O_RDONLY) : ends[0];
    ASSERT_GE(reader, 0);
    char some[10];
    EXPECT_EQ(read(reader, some, sizeof some), static_cast<ssize_t>(sizeof some));
    close(reader);
    if (!named_fifo) close(ends[1]);
    const Outcome r = finish(pid);

    EXPECT_EQ(r.signal, 0) << "killed by a signal";
    EXPECT_EQ(r.status, write_failed_status);
    EXPECT_EQ(r.err, "");
    if (named_fifo) {
      EXPECT_TRUE(fs::is_fifo(path("out.fifo")));
    }
  }
}

// Interrupted in the middle of the copy, the tool removes its output and dies of the same signal,
// so that make and shells see an interruption. The input is a FIFO that the test keeps open: once
// the output has grown, the tool waits for more.
TEST_F(Imgstamp, RemovesTheOutputOfAnInterruptedRun) {
  const std::string image = byte_pattern(300 * 1024);
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    Feed feed;
    start_feed(feed, path("in.fifo"), image);
    const pid_t pid = start({"801FFF00", "100000", arg(path("in.fifo")), arg(path("out.img"))}, {});
    ASSERT_TRUE(wait_for_bytes_in(path("out.img"))) << "the copy did not start";
    kill(pid, signal_number);
    const Outcome r = finish(pid);
    close_feed(feed);

    EXPECT_EQ(r.signal, signal_number);
    EXPECT_FALSE(fs::exists(path("out.img"))) << "a broken image was left behind";
  }
}

// Opening a FIFO as the output waits for its reader, as long as it takes; an interruption must
// still end the tool meanwhile, and leave the FIFO.
TEST_F(Imgstamp, CanBeInterruptedWhileAFifoOutputWaitsForItsReader) {
  write_file(path("in.img"), byte_pattern(1000));
  ASSERT_EQ(mkfifo(path("out.fifo").c_str(), 0644), 0);
  const pid_t pid = start({"801FFF00", "100000", arg(path("in.img")), arg(path("out.fifo"))}, {});
  // Until the kernel shows it waiting in the FIFO's open (where it cannot tell, a moment).
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  for (int i = 0; i < 1000 && read_file(wchan).find("fifo") == std::string::npos &&
                  read_file(wchan).find("partner") == std::string::npos;
       ++i) {
    usleep(10000);
  }
  kill(pid, SIGTERM);
  const Outcome r = finish(pid);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_TRUE(fs::is_fifo(path("out.fifo")));
}

// A hangup that was ignored when the tool started (nohup, a background job) stays ignored: the run
// goes on and finishes once its input ends.
TEST_F(Imgstamp, GoesOnThroughAHangupIgnoredAtStart) {
  const std::string image = byte_pattern(300 * 1024);
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);
  Feed feed;
  start_feed(feed, path("in.fifo"), image);
  Conditions conditions;
  conditions.ignore_hangup = true;
  const pid_t pid =
      start({"801FFF00", "100000", arg(path("in.fifo")), arg(path("out.img"))}, conditions);
  ASSERT_TRUE(wait_for_bytes_in(path("out.img"))) << "the copy did not start";
  kill(pid, SIGHUP);
  close_feed(feed);
  const Outcome r = finish(pid);

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(path("out.img")), stamped_layout(image, stack_field, heap_field));
}

#endif

}  // namespace
