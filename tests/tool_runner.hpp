// Running the built imgstamp as its users do, for the tests that check what they can see: standard
// output byte for byte, standard error, the exit status, and the files left behind.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <atomic>
#endif

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/types.h>
#endif

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

// A message as it reaches a redirected standard output: the C runtime on Windows writes console
// text with CR LF line ends.
std::string console_text(std::string text);

// The four-argument form's messages, byte for byte.
extern const std::string usage_text;
extern const std::string no_input_text;   // 入力ファイルがありません
extern const std::string same_file_text;  // 入力ファイルと出力ファイルが同じです
extern const std::string cannot_create_text;     // 出力ファイルを作成できません
extern const std::string unreadable_input_text;  // 入力ファイルを読み込めません

// The tool's -1, as a parent sees it: 255 on POSIX, the whole 32-bit value on Windows.
#ifdef _WIN32
constexpr int write_failed_status = -1;
#else
constexpr int write_failed_status = 255;
#endif

// A path as the tool takes it on its command line: UTF-8.
std::string arg(const std::filesystem::path& path);

// The names in a folder, sorted, but for the files where the runner captures the tool's output.
std::vector<std::string> entries_of(const std::filesystem::path& folder);

struct Outcome {
  int status = -2;  // the exit status, or -2 when the tool did not exit
  int signal = 0;   // the signal that ended the tool, if one did
  std::string out;
  std::string err;
};

#ifdef _WIN32

// The built imgstamp.exe, which stands beside the test programs.
std::filesystem::path tool_path();

// A process handle (a HANDLE), kept out of this header with the rest of <windows.h>.
using process_handle = void*;

// Starts the tool with args (UTF-8), standard input empty and the two outputs to the given files;
// gives its process, or null when it cannot be started (and the test fails).
process_handle start_tool(const std::vector<std::string>& args, const std::filesystem::path& out,
                          const std::filesystem::path& err);

// Waits for the tool, closes its handle and gives its exit code. One that hangs is killed after a
// minute, and the test fails.
int wait_tool(process_handle process);

// Runs the tool with args (UTF-8), standard input empty and the two outputs to the given files;
// gives its exit code.
int spawn_tool(const std::vector<std::string>& args, const std::filesystem::path& out,
               const std::filesystem::path& err);

// A named pipe (\\.\pipe\...) for the tool to read as its input. A thread of its own feeds it bytes
// once the tool opens it, ten seconds at most after start_feed, and the pipe stays open after them
// until close_feed: meanwhile a tool that has read them all waits in the middle of its copy. The
// thread gives up when the tool goes.
struct Feed {
  std::string name;  // the pipe's path, as the tool takes it
  void* pipe = nullptr;
  std::atomic<bool> fed{false};  // every byte has gone into the pipe
  std::thread writer;
};
void start_feed(Feed& feed, const std::string& bytes);
void close_feed(Feed& feed);

// Waits until the feed has put all its bytes into the pipe and a file that was not among before
// stands in folder, ten seconds at most: then the tool is in the middle of its copy, writing that
// file. Its bytes are all past the pipe's buffer, which is far smaller.
bool wait_until_writing(const Feed& feed, const std::filesystem::path& folder,
                        const std::vector<std::string>& before);

#else

// How a test starts the tool, where that differs from a plain run from a shell.
struct Conditions {
  int stdin_fd = -1;   // the tool's standard input; /dev/null when -1
  int stdout_fd = -1;  // its standard output; the capture file when -1
  int stderr_fd = -1;  // its standard error; the capture file when -1 (POSIX only)
  rlim_t file_size_limit = RLIM_INFINITY;
  bool ignore_hangup = false;            // SIGHUP ignored from the start, as under nohup
  bool unprivileged = false;             // as the user nobody, when the tests run as root
  std::filesystem::path working_folder;  // where the tool starts; the test's own when empty
  std::vector<std::string> tracer;       // a program that runs the tool (strace), with its options
  int file_mode_mask = -1;               // the tool's umask; the test program's when -1
};

// Starts the tool with args, standard output and error to the given files; gives its process id.
// It starts with every signal at its default action but those the conditions say, none blocked,
// and no core dump.
pid_t start_tool(const std::vector<std::string>& args, const std::filesystem::path& out,
                 const std::filesystem::path& err, const Conditions& conditions);

// Waits for the tool and gives its wait status. One that hangs is killed after a minute, and the
// test fails.
int wait_tool(pid_t pid);

// Waits until the tool has written bytes (to its output: it writes nothing else on the way), ten
// seconds at most: then it is in the middle of its copy. Its output may have no name yet.
bool wait_until_writing(pid_t pid);

// Opens a FIFO for writing as soon as a reader has it open, waiting ten seconds at most; -1 when no
// reader came.
int open_fifo_for_writing(const std::filesystem::path& fifo);

// Writes all of bytes, or up to the first failure (a reader that has gone).
void write_all(int fd, const std::string& bytes);

// Feeds bytes into a FIFO from a thread of its own, once the tool opens it, and keeps the FIFO open
// after them until close_feed: meanwhile a tool that has read them all waits in the middle of its
// copy.
struct Feed {
  int fd = -1;
  std::thread writer;
};
void start_feed(Feed& feed, const std::filesystem::path& fifo, const std::string& bytes);
void close_feed(Feed& feed);

// strace's path, or "" where it is not installed.
std::string strace_path();

// A tracer that holds the tool as the nth call of calls begins (strace counts each call of the
// list apart), until release_held lets it go on: the window between two calls of the tool, held
// open as long as the test needs, whatever the machine's load. strace runs as a detached
// grandchild (-D), so that the tool stays the test's own child and the exit status is the tool's.
// Only calls are traced, into trace, and with only_path only those that name it as given.
std::vector<std::string> holding_tracer(const std::string& calls, int nth,
                                        const std::filesystem::path& trace,
                                        const std::string& only_path = "");

// Waits until the tool is held as the nth traced call begins (true), or until it has ended
// without (false, and the tool is left for finish to collect); a minute at most.
bool wait_until_held(pid_t pid, const std::filesystem::path& trace, int nth);

// Lets the held tool go on: its tracer ends, and the call runs.
void release_held(pid_t pid);

// What strace itself says on standard error, taken out of the tool's.
std::string without_tracer_lines(const std::string& err);

#endif

// A fresh folder for each test, and the tool run in it.
class Imgstamp : public TempDirTest {
 protected:
  void SetUp() override;
  // Unmounts whatever the test mounted in its folder, whatever its outcome, before the folder goes.
  void TearDown() override;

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

  // Mounts a bindfs view of the folder real at view, made if need be, bindfs's messages into log;
  // false where it does not mount. bindfs serves it in the foreground, a child of this process:
  // TearDown unmounts it and waits for it, and where the test program dies first, however it
  // dies, the kernel ends bindfs (SIGTERM), which then unmounts its view.
  bool mount_bindfs(const std::filesystem::path& real, const std::filesystem::path& view,
                    const std::filesystem::path& log);
#endif

  void collect_output(Outcome& result) {
    result.out = read_file(path(".stdout"));
    result.err = read_file(path(".stderr"));
    std::filesystem::remove(path(".stdout"));
    std::filesystem::remove(path(".stderr"));
  }

  Outcome stamp(const std::filesystem::path& input, const std::filesystem::path& output) {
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
  std::vector<std::filesystem::path> mounted_;
#ifndef _WIN32
  std::vector<pid_t> fuse_daemons_;
#endif
};
