// The file named and nothing else: whatever a name leads through (a link of procfs into another
// process's view, a folder that another user planted, a call of the system that fails), a run
// writes the file that OUTPUT names or refuses; it writes in place only where it must, and then
// one run at a time; and no refusal of it ever lands in OUTPUT.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kernel_settings.hpp"
#include "test_support.hpp"
#include "tool_runner.hpp"

namespace fs = std::filesystem;

namespace {

class NamedFile : public Imgstamp {};

const std::string previous_image(5000, 'o');

ino_t inode_of(const fs::path& file) {
  struct stat status {};
  return lstat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

// ---------------------------------------------------------------------------------------------
// Links of procfs

// A process in a mount namespace of its own, where a tmpfs is mounted over folder, holding out.img
// with its own bytes; its working folder is folder. Killed and reaped at the end of the test.
class OtherView {
 public:
  explicit OtherView(const fs::path& folder) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only calls of the system here: the test program has threads.
      close(ready[0]);
      const bool made = unshare(CLONE_NEWNS) == 0 &&
                        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount("imgstamp-test", folder.c_str(), "tmpfs", 0, nullptr) == 0 &&
                        chdir(folder.c_str()) == 0;
      int fd = made ? open("out.img", O_WRONLY | O_CREAT | O_EXCL, 0644) : -1;
      const char inner[] = "the other view's own image";
      const bool written = fd >= 0 && write(fd, inner, sizeof inner - 1) == sizeof inner - 1;
      if (fd >= 0) close(fd);
      const char answer = written ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char answer = 'n';
    ready_ = pid_ > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~OtherView() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  OtherView(const OtherView&) = delete;
  OtherView& operator=(const OtherView&) = delete;

  bool ready() const { return ready_; }
  // The process's own view of path, through procfs.
  fs::path root() const { return "/proc/" + std::to_string(pid_) + "/root"; }
  fs::path cwd() const { return "/proc/" + std::to_string(pid_) + "/cwd"; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// /proc/PID/root and /proc/PID/cwd lead into the view of the process PID, whose text ("/", its
// working folder's path) names another file in this process's view. The run writes the file
// that the name leads to, as cp does, and never the file of the same path in its own view; a build
// that cannot tell procfs refuses it ("the output file cannot be created").
TEST_F(NamedFile, WritesTheFileThatALinkOfProcfsLeadsTo) {
  if (geteuid() != 0) SKIP_FOR_MACHINE("a mount namespace of another process needs root");
  const std::string input = byte_pattern(3000);
  write_file(path("in.img"), input);
  fs::create_directory(path("shared"));
  write_file(path("shared/out.img"), previous_image);
  OtherView other(path("shared"));
  if (!other.ready()) SKIP_FOR_MACHINE("cannot make a mount namespace with a tmpfs of its own");
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  struct Row {
    std::string what;
    fs::path output;      // as given to the tool
    fs::path seen_there;  // the same file, as the test reaches it
  };
  const Row rows[] = {
      {"an image through /proc/PID/root", other.root() / path("shared/out.img").relative_path(),
       other.root() / path("shared/out.img").relative_path()},
      {"a new image through /proc/PID/root",
       other.root() / path("shared/new.img").relative_path(),
       other.root() / path("shared/new.img").relative_path()},
      {"an image through /proc/PID/cwd", other.cwd() / "out.img", other.cwd() / "out.img"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string there_before = fs::exists(row.seen_there) ? read_file(row.seen_there) : "";
    const Outcome r = stamp(path("in.img"), row.output);
    if (IMGSTAMP_HAVE_FILESYSTEM_TYPES) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(read_file(row.seen_there) == stamped) << "the named file was not written";
    } else {
      expect_refused(r, cannot_create_text);
      EXPECT_EQ(fs::exists(row.seen_there) ? read_file(row.seen_there) : "", there_before);
    }
    EXPECT_EQ(read_file(path("shared/out.img")), previous_image)
        << "this process's file of the same path was written";
    EXPECT_EQ(entries_of(path("shared")), std::vector<std::string>{"out.img"});
    write_file(other.cwd() / "out.img", "the other view's own image");
  }
}

// A descriptor of the caller's whose file was removed (/dev/stdout redirected to a file that is
// gone since) is the file written or stamped, whatever now stands under the name that its link's
// text shows, "NAME (deleted)": a link to another file, another name of the input, a folder; and
// where another name keeps the file, which that name then shows.
TEST_F(NamedFile, WritesTheFileOfADescriptorWhoseNameIsGone) {
  const std::string input = byte_pattern(3000);
  write_file(path("in.img"), input);
  write_file(path("other.img"), previous_image);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  const std::string restamped = stamped_layout(previous_image, stack_field, heap_field);
  struct Row {
    std::string what;
    std::function<void(const fs::path& shown)> plant;
    bool another_name = false;  // kept.img, a second name of the descriptor's file
  };
  const Row rows[] = {
      {"nothing there", [](const fs::path&) {}},
      {"nothing there, another name keeping the file", [](const fs::path&) {}, true},
      {"a link to another file", [&](const fs::path& shown) {
         fs::create_symlink(path("other.img"), shown);
       }},
      {"another name of the input", [&](const fs::path& shown) {
         fs::create_hard_link(path("in.img"), shown);
       }},
      {"a folder", [](const fs::path& shown) { fs::create_directory(shown); }},
  };
  for (const bool in_place : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(in_place ? "--in-place, " : "") + row.what);
      write_file(path("gone.img"), previous_image);
      Conditions conditions;
      conditions.stdout_fd = open(path("gone.img").c_str(), O_RDWR);
      ASSERT_GE(conditions.stdout_fd, 0);
      if (row.another_name) fs::create_hard_link(path("gone.img"), path("kept.img"));
      fs::remove(path("gone.img"));
      const fs::path shown = path("gone.img (deleted)");
      row.plant(shown);
      const std::vector<std::string> entries = entries_of(dir_);

      const Outcome r =
          in_place ? run_with({"--in-place", "801FFF00", "100000", "/dev/stdout"}, conditions)
                   : run_with({"801FFF00", "100000", arg(path("in.img")), "/dev/stdout"},
                              conditions);
      std::string written(8192, '\0');
      const ssize_t length = pread(conditions.stdout_fd, written.data(), written.size(), 0);
      close(conditions.stdout_fd);
      ASSERT_GE(length, 0);
      written.resize(static_cast<std::size_t>(length));

      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(written == (in_place ? restamped : stamped)) << "the descriptor's file";
      if (row.another_name) {
        EXPECT_TRUE(read_file(path("kept.img")) == written) << "its other name";
      }
      EXPECT_EQ(read_file(path("in.img")), input);
      EXPECT_EQ(read_file(path("other.img")), previous_image);
      EXPECT_EQ(entries_of(dir_), entries);
      fs::remove_all(shown);
      fs::remove(path("kept.img"));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Calls that fail

// The calls that a run makes, by name, as often as it makes each, from strace's trace of it: all
// but those that the C library makes of memory and of the process itself before and beside the
// tool's own, and those that cannot fail (the process's own ids).
std::vector<std::pair<std::string, int>> calls_made(const std::string& trace) {
  const std::vector<std::string> left_out = {
      "execve",  "exit_group", "mmap",      "munmap", "mprotect", "brk",         "arch_prctl",
      "set_tid_address", "set_robust_list", "rseq", "prlimit64", "futex",  "rt_sigaction",
      "rt_sigprocmask",  "getpid",          "getuid", "geteuid", "getgid", "getegid", "gettid",
      // A 32-bit x86 process asks for its ids by these names; none of them can fail.
      "getuid32", "geteuid32", "getgid32", "getegid32"};
  std::vector<std::pair<std::string, int>> calls;
  std::size_t at = 0;
  while (at < trace.size()) {
    const std::size_t end = trace.find('\n', at);
    const std::string line = trace.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? trace.size() : end + 1;
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos || paren == 0) continue;
    const std::string name = line.substr(0, paren);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos ||
        std::find(left_out.begin(), left_out.end(), name) != left_out.end()) {
      continue;
    }
    const auto found = std::find_if(calls.begin(), calls.end(),
                                    [&](const auto& call) { return call.first == name; });
    if (found == calls.end()) {
      calls.emplace_back(name, 1);
    } else {
      ++found->second;
    }
  }
  return calls;
}

// Each call that the tool makes of the system fails in turn, one call in one run (strace injects
// the failure), with an error that says nothing of OUTPUT: no descriptor left for an open, no
// memory for anything else. Whatever call it is, the run either ends with status 0 and OUTPUT the
// complete new image, written aside where the build replaces an image aside, or ends otherwise
// with OUTPUT as it was, never written in place with the new image's head over the previous
// image's tail; and nothing is left beside it.
TEST_F(NamedFile, KeepsOutputWholeWhicheverCallFails) {
  if (strace_path().empty()) SKIP_FOR_MACHINE("strace is needed to make the calls fail");
#ifdef IMGSTAMP_RUNNER
  GTEST_SKIP() << "under an emulator, strace sees the emulator's calls, not the tool's";
#endif
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's runtime makes calls of its own, whose failure ends the run";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "a sanitizer's runtime makes calls of its own, whose failure ends the run";
#endif
#endif
  const std::string input = byte_pattern(20 * 1024);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  enum class Kind { replaced, new_output, linked };
  struct Row {
    std::string what;
    Kind kind;
  };
  const Row rows[] = {
      {"an image replaced", Kind::replaced},
      {"a new image", Kind::new_output},
      {"an image with another hard link, written in place", Kind::linked},
  };
  const auto set_up = [&](Kind kind) {
    for (const auto& entry : entries_of(dir_)) fs::remove_all(path(entry));
    write_file(path("in.img"), input);
    if (kind != Kind::new_output) write_file(path("out.img"), previous_image);
    if (kind == Kind::linked) fs::create_hard_link(path("out.img"), path("link.img"));
  };
  // LeakSanitizer cannot run in a traced process: in a sanitized build, it is left out.
  const auto traced = [&](const std::vector<std::string>& options) {
    std::vector<std::string> tracer = {strace_path(), "-qq", "-o", path("trace.txt").string(),
                                       "-E", "ASAN_OPTIONS=detect_leaks=0"};
    tracer.insert(tracer.end(), options.begin(), options.end());
    Conditions conditions;
    conditions.tracer = tracer;
    return run_with({"801FFF00", "100000", arg(path("in.img")), arg(path("out.img"))},
                    conditions);
  };
  for (const auto& row : rows) {
    set_up(row.kind);
    ASSERT_EQ(traced({}).status, 0);
    const auto calls = calls_made(read_file(path("trace.txt")));
    ASSERT_GT(calls.size(), 10u) << read_file(path("trace.txt"));
    for (const auto& [call, times] : calls) {
      const std::string error = call == "openat" || call == "open" ? "EMFILE" : "ENOMEM";
      for (int nth = 1; nth <= times; ++nth) {
        SCOPED_TRACE(row.what + ", " + call + " number " + std::to_string(nth) + " failing with " +
                     error);
        set_up(row.kind);
        const ino_t before = inode_of(path("out.img"));
        const Outcome r = traced({"-e", "trace=" + call, "-e",
                                  "inject=" + call + ":error=" + error + ":when=" +
                                      std::to_string(nth)});
        fs::remove(path("trace.txt"));
        const bool exists = fs::exists(path("out.img"));
        const std::string now = exists ? read_file(path("out.img")) : "";
        if (r.status == 0) {
          EXPECT_TRUE(now == stamped) << "status 0 without the complete new image";
          if (row.kind == Kind::replaced) {
            EXPECT_NE(inode_of(path("out.img")), before) << "written in place";
          }
        } else if (row.kind == Kind::new_output) {
          EXPECT_FALSE(exists) << "status " << r.status << " with an OUTPUT left";
        } else if (row.kind == Kind::replaced || exists) {
          // Written over, a failed run may remove OUTPUT, never leave it broken.
          EXPECT_TRUE(now == previous_image) << "status " << r.status << " with OUTPUT changed";
          EXPECT_EQ(inode_of(path("out.img")), before);
        }
        std::vector<std::string> expected = {"in.img"};
        if (row.kind == Kind::linked) expected.push_back("link.img");
        if (exists) expected.push_back("out.img");
        EXPECT_EQ(entries_of(dir_), expected) << "left beside OUTPUT";
        // One failing call of a kind says enough; the next ones are still tried.
        if (HasFailure()) break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// What another user planted

// The rule against what another user planted holds at every step of the walk and in every form:
// a link, a file or a FIFO of another user's in a folder that others may write (sticky and open
// to all or to a group, or open to a group that the run is not in), and anything of that user's
// inside a folder that user planted in such a folder. The kernel's own protections are turned off,
// so that the refusal is the tool's; they would not cover a group's folder anyway.
TEST_F(NamedFile, RefusesWhatAnotherUserPlantedInEveryFormAndFolder) {
  if (geteuid() != 0) SKIP_FOR_MACHINE("planting a file as another user needs root");
  KernelSettings settings;
  for (const char* name :
       {"protected_symlinks", "protected_regular", "protected_fifos", "protected_hardlinks"}) {
    if (!settings.set(name, "0")) SKIP_FOR_MACHINE("cannot set fs." << name << " to 0");
  }
  constexpr uid_t other = 65534;
  constexpr gid_t others_group = 65534;  // a group that root is not in
  const std::string input = byte_pattern(1000);
  write_file(path("in.img"), input);
  // root's own image, which a planted link points at.
  const std::string precious = byte_pattern(600);
  const auto plant = [](const fs::path& planted) {
    return lchown(planted.c_str(), other, other) == 0;
  };
  const auto folder = [this](const std::string& name, mode_t mode, gid_t group) {
    fs::create_directory(path(name));
    return chown(path(name).c_str(), 0, group) == 0 && chmod(path(name).c_str(), mode) == 0;
  };
  ASSERT_TRUE(folder("pub", 01777, 0));
  ASSERT_TRUE(folder("team", 01770, others_group));
  ASSERT_TRUE(folder("group", 0770, others_group));
  ASSERT_TRUE(folder("own", 0775, 0));
  // A folder that its mode keeps to root and its group, but whose ACL lets the other user write it:
  // the kernel's form of the ACL, a version, then a tag, permissions and id for each entry (the
  // owner, that user, the owning group, the mask, others).
  ASSERT_TRUE(folder("acl", 0770, 0));
  const auto acl_entry = [](unsigned tag, unsigned perm, std::uint32_t id) {
    const auto byte = [](std::uint32_t value) { return static_cast<char>(value & 0xff); };
    const char bytes[8] = {byte(tag), 0, byte(perm), 0, byte(id), byte(id >> 8), byte(id >> 16),
                           byte(id >> 24)};
    return std::string(bytes, sizeof bytes);
  };
  const std::string acl = std::string("\x02\0\0\0", 4) + acl_entry(0x01, 7, ~0u) +
                          acl_entry(0x02, 7, other) + acl_entry(0x04, 5, ~0u) +
                          acl_entry(0x10, 7, ~0u) + acl_entry(0x20, 0, ~0u);
  if (setxattr(path("acl").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    SKIP_FOR_MACHINE("this filesystem takes no ACL: " << std::strerror(errno));
  }
  // A long ACL (300 entries, where a reader might make room for a few dozen) that lets only the
  // run's own group write.
  ASSERT_TRUE(folder("long", 0775, 0));
  std::string long_acl = std::string("\x02\0\0\0", 4) + acl_entry(0x01, 7, ~0u);
  for (std::uint32_t user = 2000; user < 2300; ++user) long_acl += acl_entry(0x02, 5, user);
  long_acl += acl_entry(0x04, 7, ~0u) + acl_entry(0x10, 7, ~0u) + acl_entry(0x20, 5, ~0u);
  ASSERT_EQ(setxattr(path("long").c_str(), "system.posix_acl_access", long_acl.data(),
                     long_acl.size(), 0),
            0)
      << std::strerror(errno);
  enum class Expect { refused, stamped };
  struct Row {
    std::string what;
    std::string image;  // relative to the test's folder; the one written, or refused
    std::function<bool()> set_up;
    Expect expect;
    std::string written = "";  // the file that a stamp writes, where it is not image
    bool reads_acls = false;   // only a build that reads ACLs can tell
  };
  const auto planted_folder = [&] {
    fs::create_directory(path("pub/theirs"));
    return plant(path("pub/theirs"));
  };
  const std::vector<Row> rows = {
      {"a link to root's image in a folder another user made in a sticky one",
       "pub/theirs/link.img",
       [&] {
         if (!planted_folder()) return false;
         fs::create_symlink(path("precious.img"), path("pub/theirs/link.img"));
         return plant(path("pub/theirs/link.img"));
       },
       Expect::refused},
      {"another user's image in a folder that user made in a sticky one", "pub/theirs/file.img",
       [&] {
         if (!planted_folder()) return false;
         write_file(path("pub/theirs/file.img"), previous_image);
         return plant(path("pub/theirs/file.img"));
       },
       Expect::refused},
      {"another user's link in a sticky folder of a group", "team/link.img",
       [&] {
         fs::create_symlink(path("precious.img"), path("team/link.img"));
         return plant(path("team/link.img"));
       },
       Expect::refused},
      {"another user's link in a folder of a group the run is not in", "group/link.img",
       [&] {
         fs::create_symlink(path("precious.img"), path("group/link.img"));
         return plant(path("group/link.img"));
       },
       Expect::refused},
      {"another user's link in /tmp's kind of folder", "pub/link.img",
       [&] {
         fs::create_symlink(path("precious.img"), path("pub/link.img"));
         return plant(path("pub/link.img"));
       },
       Expect::refused},
      {"another user's image in /tmp's kind of folder", "pub/file.img",
       [&] {
         write_file(path("pub/file.img"), previous_image);
         return plant(path("pub/file.img"));
       },
       Expect::refused},
      {"another user's link in a folder that an ACL lets that user write", "acl/link.img",
       [&] {
         fs::create_symlink(path("precious.img"), path("acl/link.img"));
         return plant(path("acl/link.img"));
       },
       Expect::refused, "", true},
      {"a second name of root's image in /tmp's kind of folder, hard links unguarded",
       "pub/linked.img",
       [&] {
         fs::create_hard_link(path("precious.img"), path("pub/linked.img"));
         return true;
       },
       Expect::refused, "precious.img"},
      {"another user's link in a folder whose long ACL lets only the run's group write",
       "long/link.img",
       [&] {
         fs::create_symlink(path("precious.img"), path("long/link.img"));
         return plant(path("long/link.img"));
       },
       Expect::stamped, "precious.img", true},
      {"this user's own link in /tmp's kind of folder", "pub/mine.img",
       [&] {
         fs::create_symlink(path("precious.img"), path("pub/mine.img"));
         return true;
       },
       Expect::stamped, "precious.img"},
      {"another user's link in a group's folder of the run's own group", "own/link.img",
       [&] {
         fs::create_symlink(path("precious.img"), path("own/link.img"));
         return plant(path("own/link.img"));
       },
       Expect::stamped, "precious.img"},
  };
  const std::string planted_reason = "another user's, in a shared folder on the way";
  for (const bool in_place : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(in_place ? "--in-place: " : "") + row.what);
      if (row.reads_acls && !IMGSTAMP_HAVE_XATTRS) continue;
      for (const char* name : {"pub", "team", "group", "own", "acl", "long"}) {
        for (const auto& entry : entries_of(path(name))) fs::remove_all(path(name) / entry);
      }
      write_file(path("precious.img"), precious);
      ASSERT_TRUE(row.set_up());
      const fs::path written = path(row.written.empty() ? row.image : row.written);
      const std::string before = fs::exists(written) ? read_file(written) : "";
      const fs::path image = path(row.image);
      const Outcome r =
          in_place ? run({"--in-place", "801FFF00", "100000", arg(image)})
                   : stamp(path("in.img"), image);
      const std::string after = fs::exists(written) ? read_file(written) : "";
      if (row.expect == Expect::refused) {
        EXPECT_EQ(r.status, 1);
        if (in_place) {
          EXPECT_EQ(r.err, "imgstamp: " + arg(image) + ": " + planted_reason + "\n");
        } else {
          EXPECT_EQ(r.out, cannot_create_text);
        }
        EXPECT_TRUE(after == before) << "a planted file or its target was written";
        EXPECT_TRUE(read_file(path("precious.img")) == precious);
      } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(after == (in_place ? stamped_layout(before, stack_field, heap_field)
                                       : stamped_layout(input, stack_field, heap_field)));
      }
    }
  }
  // Where the kernel guards hard links, only a user who may write the file can have made its
  // second name: the image is written in place, through both names.
  ASSERT_TRUE(settings.set("protected_hardlinks", "1"));
  for (const auto& name : entries_of(path("pub"))) fs::remove_all(path("pub") / name);
  write_file(path("precious.img"), precious);
  fs::create_hard_link(path("precious.img"), path("pub/linked.img"));
  const Outcome r = stamp(path("in.img"), path("pub/linked.img"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(read_file(path("precious.img")) == stamped_layout(input, stack_field, heap_field));
}

// ---------------------------------------------------------------------------------------------
// Writing in place, one run at a time

// Two runs that write one OUTPUT in place (it has another hard link) take turns: the first is held
// mid-copy by a FIFO that the test keeps open, the second comes meanwhile with other values; once
// both have ended, OUTPUT is one run's whole image, the second's, since it waited for the first.
TEST_F(NamedFile, TakesTurnsWritingOneOutputInPlace) {
  const std::string first_image = byte_pattern(600 * 1024);
  const std::string second_image(600 * 1024, 's');
  write_file(path("second.img"), second_image);
  write_file(path("out.img"), previous_image);
  fs::create_hard_link(path("out.img"), path("link.img"));
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);
  Feed feed;
  start_feed(feed, path("in.fifo"), first_image);
  const pid_t first = start_tool({"801FFF00", "100000", arg(path("in.fifo")), arg(path("out.img"))},
                                 path("first.out"), path("first.err"), {});
  const bool writing = wait_until_writing(first);
  const pid_t second =
      start_tool({"12345678", "9ABCDEF0", arg(path("second.img")), arg(path("out.img"))},
                 path("second.out"), path("second.err"), {});
  // The second run would be done in a few milliseconds without its turn to wait for.
  usleep(500 * 1000);
  int second_status = 0;
  const bool second_waited = waitpid(second, &second_status, WNOHANG) == 0;
  close_feed(feed);
  const int first_status = wait_tool(first);
  if (second_waited) second_status = wait_tool(second);
  ASSERT_TRUE(writing) << "the first run did not start its copy";
  EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0);
  EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0);
  EXPECT_TRUE(second_waited) << "the second run wrote while the first was writing";
  EXPECT_TRUE(read_file(path("out.img")) ==
              stamped_layout(second_image, "\x12\x34\x56\x78", "\x9A\xBC\xDE\xF0"))
      << "OUTPUT is not one run's whole image";
}

// Two runs into one new OUTPUT below a folder that this user may search but not read, the first
// held mid-copy: where the build cannot walk such a folder, OUTPUT is written over by its path, and
// the run that made the file takes its turn on it like any other. OUTPUT ends as the whole image of
// a run that ended 0 either way; where the build cannot tell whether such a folder lets a name be
// replaced (no statx), the run that finds its name taken at the end fails with 255 instead.
TEST_F(NamedFile, LeavesOneRunsWholeImageInANewOutputBelowAFolderItCannotRead) {
  if (geteuid() != 0) SKIP_FOR_MACHINE("a folder that its user may not read needs root to set up");
  const std::string first_image = byte_pattern(600 * 1024);
  const std::string second_image(600 * 1024, 's');
  write_file(path("second.img"), second_image);
  fs::create_directory(path("d"));
  ASSERT_EQ(chown(path("d").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path("d").c_str(), 0300), 0);
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);
  Conditions as_nobody;
  as_nobody.unprivileged = true;
  Feed feed;
  start_feed(feed, path("in.fifo"), first_image);
  const pid_t first =
      start_tool({"801FFF00", "100000", arg(path("in.fifo")), arg(path("d/out.img"))},
                 path("first.out"), path("first.err"), as_nobody);
  const bool writing = wait_until_writing(first);
  const pid_t second =
      start_tool({"12345678", "9ABCDEF0", arg(path("second.img")), arg(path("d/out.img"))},
                 path("second.out"), path("second.err"), as_nobody);
  usleep(500 * 1000);
  close_feed(feed);
  const int first_status = wait_tool(first);
  const int second_status = wait_tool(second);
  ASSERT_TRUE(writing) << "the first run did not start its copy";
  const auto ended = [](int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
  };
  EXPECT_TRUE(ended(first_status, 0) || ended(first_status, 255));
  EXPECT_TRUE(ended(second_status, 0) || ended(second_status, 255));
  const std::string now = read_file(path("d/out.img"));
  const std::string first_stamped = stamped_layout(first_image, stack_field, heap_field);
  const std::string second_stamped =
      stamped_layout(second_image, "\x12\x34\x56\x78", "\x9A\xBC\xDE\xF0");
  EXPECT_TRUE((ended(first_status, 0) && now == first_stamped) ||
              (ended(second_status, 0) && now == second_stamped))
      << "OUTPUT is not the whole image of a run that ended 0";
  ASSERT_EQ(chmod(path("d").c_str(), 0700), 0);
  EXPECT_EQ(entries_of(path("d")), std::vector<std::string>{"out.img"});
}

// ---------------------------------------------------------------------------------------------
// Refusals

// A refusal never lands in OUTPUT: where standard output is the file that OUTPUT names, or the
// output that the run opened (/dev/stdout), the message goes to standard error instead.
TEST_F(NamedFile, NeverWritesARefusalIntoTheOutput) {
  struct Row {
    std::string what;
    std::string input;
    std::string output;
    std::string stdout_file;  // the file that standard output writes, made as a shell's > makes it
    std::string message;
    std::string linked = "";  // another name of stdout_file, whose bytes must hold no message
  };
  const Row rows[] = {
      {"/dev/stdout into a file, an input that cannot be read", "/proc/self/mem", "/dev/stdout",
       "so.img", unreadable_input_text},
      {"/dev/stdout into a file of two names, an input that cannot be read", "/proc/self/mem",
       "/dev/stdout", "so.img", unreadable_input_text, "so2.img"},
      {"OUTPUT by its name, a missing input", arg(path("missing.img")), arg(path("out.img")),
       "out.img", no_input_text},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : entries_of(dir_)) fs::remove_all(path(entry));
    write_file(path("in.img"), byte_pattern(1000));
    Conditions conditions;
    conditions.stdout_fd =
        open(path(row.stdout_file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(conditions.stdout_fd, 0);
    if (!row.linked.empty()) fs::create_hard_link(path(row.stdout_file), path(row.linked));
    const Outcome r = run_with({"801FFF00", "100000", row.input, row.output}, conditions);
    close(conditions.stdout_fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.message);
    for (const std::string& name : std::vector<std::string>{row.stdout_file, row.linked}) {
      if (name.empty() || !fs::exists(path(name))) continue;
      EXPECT_EQ(read_file(path(name)).find(row.message), std::string::npos)
          << "the refusal landed in " << name;
    }
  }
}

// Nor does a refusal of the forms that read or stamp one IMAGE land in it, where standard error
// appends to that file (2>>IMAGE): the status alone tells.
TEST_F(NamedFile, NeverWritesARefusalIntoTheImageItReads) {
  const std::string image = byte_pattern(1000);
  const std::string short_image = byte_pattern(200);
  struct Row {
    std::string what;
    std::vector<std::string> args;  // IMAGE is image.img
    const std::string& bytes;
    bool output_full = false;  // standard output /dev/full, which takes nothing
  };
  const std::string image_arg = arg(path("image.img"));
  const Row rows[] = {
      {"--check with other values", {"--check", "801FFF00", "100000", image_arg}, image},
      {"--check with a bad value", {"--check", "zz", "100000", image_arg}, image},
      {"--in-place with a bad value", {"--in-place", "801FFF00", "zz", image_arg}, image},
      {"--in-place of an image too short", {"--in-place", "801FFF00", "100000", image_arg},
       short_image},
      {"--show of an image too short", {"--show", image_arg}, short_image},
      {"--show into a full standard output", {"--show", image_arg}, image, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(path("image.img"), row.bytes);
    Conditions conditions;
    conditions.stderr_fd = open(path("image.img").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(conditions.stderr_fd, 0);
    if (row.output_full) conditions.stdout_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    const Outcome r = run_with(row.args, conditions);
    close(conditions.stderr_fd);
    if (row.output_full) {
      close(conditions.stdout_fd);
      EXPECT_EQ(r.status, 255);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(read_file(path("image.img")) == row.bytes) << "the refusal landed in IMAGE";
  }
}

}  // namespace
