// What OUTPUT's name holds through a run and after it, whatever ends the run: it is the previous
// image or the complete new one, never a part of one, and nothing else is left beside it. Where the
// output has to be written in place (a descriptor the caller opened, a hard link, a folder this
// user cannot write, a file mounted over its name), what that keeps and what a failure removes.
// What other runs, other users and names that change during a run can do: strace holds the tool
// between two of its calls (holding_tracer) while the test changes what the names lead to.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel_settings.hpp"
#include "test_support.hpp"
#include "tool_runner.hpp"

namespace fs = std::filesystem;

namespace {

class Output : public Imgstamp {
#ifndef _WIN32
 protected:
  // Replacing an image of mode 0600 or 0640, the file written aside is never open to more than the
  // image's mode & 0600 allows while the copy runs, from its creation on, and it has the image's
  // mode once it takes the name. It is seen mid-copy (a FIFO as the input, which the test keeps
  // open), as the run first changes a mode, and as it renames (held there by strace), in seen_in;
  // the tool is given named_in, the same folder or a FUSE view of it. A new OUTPUT, where nothing
  // is replaced, keeps the mode that the umask leaves.
  void expect_never_wider_than_the_image(const fs::path& seen_in, const fs::path& named_in);
  // What stands under a slot's name is removed only where a killed run left it (see below).
  void expect_slots_keep_what_no_killed_run_left(const fs::path& folder);
#endif
};

#ifndef _WIN32

const std::string previous_image(5000, 'o');

// The inode flags of a file or folder (chattr), or -1 where its filesystem has none.
int inode_flags(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
  int flags = -1;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) close(fd);
  return flags;
}

bool set_inode_flags(const fs::path& file, int flags) {
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
  const bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return set;
}

// A mode as chmod takes it.
std::string octal(int mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// A write that fails in the middle of the copy leaves OUTPUT as it was, whatever the input and
// whatever name the output was given: absent, or the previous image. Only the output that has to
// be written in place (/dev/stdout) is removed instead. A file-size limit makes the write fail
// without root; a tool that left SIGXFSZ at its default would be killed by it instead.
TEST_F(Output, IsLeftAsItWasAfterAWriteThatFails) {
  constexpr rlim_t limit = 200 * 1024;
  const std::string image = byte_pattern(1 << 20);
  write_file(path("in.img"), image);
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);

  // Where the written file stands, by the name the output is given: its own path, a symbolic link
  // to it, /dev/stdout redirected to it, or a name relative to a folder whose parent the user may
  // not search (where no path of the whole can be resolved).
  enum class Via {
    path,
    symbolic_link,
    redirected_stdout,
    below_unsearchable_folder,
    link_below_unsearchable_folder,
    in_append_only_folder,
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
      {"FIFO input, over an existing output", arg(path("in.fifo")), Via::path, true},
      {"a symbolic link as the output", arg(path("in.img")), Via::symbolic_link, false},
      {"a symbolic link to an existing output", arg(path("in.img")), Via::symbolic_link, true},
      {"/dev/stdout redirected to the file", arg(path("in.img")), Via::redirected_stdout, true},
      {"a name below a folder that cannot be searched", arg(path("in.img")),
       Via::below_unsearchable_folder, false},
      {"a symbolic link below a folder that cannot be searched", arg(path("in.img")),
       Via::link_below_unsearchable_folder, true},
      // Where nothing written under a name could be removed again.
      {"a new output in an append-only folder", arg(path("in.img")), Via::in_append_only_folder,
       false},
  };
  fs::create_directories(path("locked/sub"));
  fs::permissions(path("locked/sub"), fs::perms::all);
  fs::permissions(path("locked"), fs::perms::owner_all);
  bool left_out = false;
  bool left_out_of_build = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // An append-only folder is told only where the build reads a folder's attributes.
    if (row.output == Via::in_append_only_folder && !IMGSTAMP_HAVE_STATX_MOUNT_ROOT) {
      left_out_of_build = true;
      continue;
    }
    const bool locked_out = row.output == Via::below_unsearchable_folder ||
                            row.output == Via::link_below_unsearchable_folder;
    const bool append_only = row.output == Via::in_append_only_folder;
    const fs::path folder = locked_out ? path("locked/sub") : append_only ? path("adds") : dir_;
    if (append_only) fs::create_directories(folder);
    const fs::path written = folder / "out.img";
    fs::remove(written);
    fs::remove(path("link.img"));
    fs::remove(path("locked/sub/link.img"));
    if (row.output_exists_before) {
      write_file(written, previous_image);
      // As nobody, the user the locked-out rows run as, it is this user's own.
      if (locked_out) {
        ASSERT_EQ(chown(written.c_str(), 65534, 65534), 0);
      }
    }
    const std::vector<std::string> before = entries_of(folder);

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
    if (append_only) {
      const int flags = inode_flags(folder);
      if (geteuid() != 0 || flags < 0 || !set_inode_flags(folder, flags | FS_APPEND_FL)) {
        left_out = true;
        continue;
      }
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
    const std::vector<std::string> expected_entries = entries_of(folder);
    Feed feed;
    if (row.input == arg(path("in.fifo"))) start_feed(feed, path("in.fifo"), image);

    const Outcome r = run_with({"801FFF00", "100000", row.input, output}, conditions);
    close_feed(feed);
    if (conditions.stdout_fd >= 0) close(conditions.stdout_fd);
    if (append_only) set_inode_flags(folder, inode_flags(folder) & ~FS_APPEND_FL);

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, write_failed_status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    if (row.output == Via::redirected_stdout) {
      // Written in place: removed, as a broken image.
      EXPECT_FALSE(fs::exists(written)) << "a broken image was left behind";
      EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
      EXPECT_EQ(entries_of(folder).size(), before.size() - 1);
    } else {
      if (row.output_exists_before) {
        EXPECT_EQ(read_file(written), previous_image);
      } else {
        EXPECT_FALSE(fs::exists(written)) << "a broken image was left behind";
      }
      EXPECT_EQ(entries_of(folder), expected_entries) << "something was left beside the output";
    }
    if (row.output == Via::symbolic_link) {
      EXPECT_TRUE(fs::is_symlink(path("link.img")));
    }
    if (row.output == Via::link_below_unsearchable_folder) {
      EXPECT_TRUE(fs::is_symlink(path("locked/sub/link.img")));
    }
  }
  fs::permissions(path("locked"), fs::perms::all);
  if (left_out) {
    SKIP_FOR_MACHINE(
        "the rows below a folder that cannot be searched, and in an append-only "
        "folder, need root (and inode flags)");
  }
  SKIP_WITHOUT_FEATURE(!left_out_of_build,
                       "way to write a replaced image aside, to tell procfs, or to read a "
                       "folder's attributes: those rows were left out");
}

// Killed in the middle of the copy, by whatever signal, the tool leaves OUTPUT as it was: absent,
// or the previous image, with nothing new beside it. The handled interruptions and the signals
// left at their default end the tool alike, and make and shells see the signal. The input is a
// FIFO that the test keeps open: once it has written what it read, the tool waits for more.
TEST_F(Output, IsLeftAsItWasWhenTheRunIsKilledMidCopy) {
  const std::string image = byte_pattern(300 * 1024);
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);
  for (const bool existing : {false, true}) {
    for (const int signal_number :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGRTMIN, SIGKILL}) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) + (existing ? ", over an image" : ""));
      // Without unnamed files, a SIGKILL leaves the file aside under its name, for the next run to
      // remove.
      if (signal_number == SIGKILL && !IMGSTAMP_HAVE_UNNAMED_FILES) continue;
      fs::remove(path("out.img"));
      if (existing) write_file(path("out.img"), previous_image);
      const std::vector<std::string> before = entries_of(dir_);
      Feed feed;
      start_feed(feed, path("in.fifo"), image);
      const pid_t pid =
          start({"801FFF00", "100000", arg(path("in.fifo")), arg(path("out.img"))}, {});
      ASSERT_TRUE(wait_until_writing(pid)) << "the copy did not start";
      if (existing) {
        EXPECT_EQ(read_file(path("out.img")), previous_image) << "during the copy";
      }
      kill(pid, signal_number);
      const Outcome r = finish(pid);
      close_feed(feed);

      EXPECT_EQ(r.signal, signal_number);
      if (existing) {
        EXPECT_EQ(read_file(path("out.img")), previous_image);
      } else {
        EXPECT_FALSE(fs::exists(path("out.img"))) << "a broken image was left behind";
      }
      EXPECT_EQ(entries_of(dir_), before) << "something was left beside the output";
    }
  }
}

// Whether this system sends signal_number at all: qemu-user keeps the two highest real-time
// signals for itself, and refuses to send them (EINVAL). Probed on this thread with the signal
// blocked, and taken back.
bool can_send(int signal_number) {
  sigset_t one;
  sigset_t before;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  pthread_sigmask(SIG_BLOCK, &one, &before);
  const bool sent = raise(signal_number) == 0;
  const struct timespec none = {0, 0};
  if (sent) sigtimedwait(&one, nullptr, &none);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return sent;
}

// A signal that comes while the new image takes its name, or while --sync flushes its folder, comes
// too late to stop the run: the image stands complete under its name, and the run ends as the
// success it is; ended by the signal, it would tell make that OUTPUT is as it was. One that comes
// while a rename fails does end the run, OUTPUT as it was. strace sends the signal as the call
// begins, and the call then runs, or fails as it is told.
TEST_F(Output, EndsAsASuccessWhenASignalComesOnceTheImageIsComplete) {
  const char* const strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    SKIP_FOR_MACHINE("strace is needed to send a signal in the middle of a call");
  }
  const std::string input = byte_pattern(100 * 1024);
  write_file(path("in.img"), input);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  struct Row {
    std::string what;
    bool replaces;          // an image stands under OUTPUT's name before the run
    bool synced;            // run with --sync
    std::string calls;      // the calls to trace
    std::string injection;  // what strace does as one of them begins
    int ended_by;           // the signal that ends the run, or 0
    bool native_only = false;
  };
  const Row rows[] = {
      {"over an image, as the rename runs", true, false, "renameat,renameat2", "signal=SIGTERM", 0},
      {"a new image, as its link runs", false, false, "linkat", "signal=SIGTERM", 0},
      // A fault that another process sends, which is no fault of the tool's. qemu-user takes a
      // SIGSEGV sent to it for a fault of its own and aborts: this row is the native build's.
      {"over an image, SIGSEGV as the rename runs", true, false, "renameat,renameat2",
       "signal=SIGSEGV", 0, true},
      // The first flush is the file's, the second its folder's, after the rename.
      {"with --sync, as the folder is flushed", true, true, "fsync", "signal=SIGTERM:when=2", 0},
      {"over an image, as a rename that fails runs", true, false, "renameat,renameat2",
       "signal=SIGTERM:error=EIO", SIGTERM},
  };
  const bool emulated = tool_command("imgstamp").size() > 1;
  for (const auto& row : rows) {
    if (row.native_only && emulated) continue;
    SCOPED_TRACE(row.what);
    fs::remove(path("out.img"));
    if (row.replaces) write_file(path("out.img"), previous_image);
    const std::vector<std::string> before = entries_of(dir_);
    Conditions conditions;
    // LeakSanitizer cannot run in a traced process: in a sanitized build, the tool is run without.
    const char* const sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string sanitizer_options =
        (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "") + "detect_leaks=0";
    conditions.tracer = {strace,
                         "-o",
                         "/dev/null",
                         "-E",
                         "ASAN_OPTIONS=" + sanitizer_options,
                         "-e",
                         "trace=" + row.calls,
                         "-e",
                         "inject=" + row.calls + ":" + row.injection};
    std::vector<std::string> args = {"801FFF00", "100000", arg(path("in.img")),
                                     arg(path("out.img"))};
    if (row.synced) args.insert(args.begin(), "--sync");
    const Outcome r = run_with(args, conditions);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.signal, row.ended_by);
    if (row.ended_by == 0) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(read_file(path("out.img")), stamped);
      EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"in.img", "out.img"}));
    } else {
      EXPECT_EQ(read_file(path("out.img")), previous_image);
      EXPECT_EQ(entries_of(dir_), before) << "something was left beside the output";
    }
  }
}

// Written in place (OUTPUT has another hard link), the output goes when a signal ends the run, as
// it did before the output was written aside: every signal that ends a process, real-time ones
// and faults included; SIGKILL alone cannot be caught. A signal that the system cannot send (under
// qemu-user) is left out.
TEST_F(Output, IsRemovedWhenWrittenInPlaceAndTheRunIsKilled) {
  const std::string image = byte_pattern(300 * 1024);
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);
  for (const int signal_number :
       {SIGINT, SIGTERM, SIGQUIT, SIGUSR2, SIGXCPU, SIGRTMIN, SIGRTMAX, SIGSTKFLT, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal_number));
    if (!can_send(signal_number)) continue;
    fs::remove(path("out.img"));
    fs::remove(path("other-name.img"));
    write_file(path("out.img"), previous_image);
    fs::create_hard_link(path("out.img"), path("other-name.img"));
    Feed feed;
    start_feed(feed, path("in.fifo"), image);
    const pid_t pid = start({"801FFF00", "100000", arg(path("in.fifo")), arg(path("out.img"))}, {});
    ASSERT_TRUE(wait_until_writing(pid)) << "the copy did not start";
    kill(pid, signal_number);
    const Outcome r = finish(pid);
    close_feed(feed);
    EXPECT_EQ(r.signal, signal_number);
    EXPECT_FALSE(fs::exists(path("out.img"))) << "a broken image was left behind";
  }
}

// Reads the extended attribute name of file, or "" when it has none.
std::string attribute_of(const fs::path& file, const char* name) {
  char value[256];
  const ssize_t n = getxattr(file.c_str(), name, value, sizeof value);
  return n < 0 ? "" : std::string(value, static_cast<std::size_t>(n));
}

// A default ACL for a folder, as the kernel stores it (system.posix_acl_default): the owner,
// nobody and the others, each with every right. A file made in the folder takes it as its own
// access ACL. Every number in it is little-endian, on every architecture.
std::string default_acl_for_nobody() {
  struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  const Entry entries[] = {
      {0x01, 7, ~0u}, {0x02, 7, 65534}, {0x04, 7, ~0u}, {0x10, 7, ~0u}, {0x20, 7, ~0u}};
  std::string acl("\x02\x00\x00\x00", 4);
  const auto append_little_endian = [&acl](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>(value >> (8 * i) & 0xFF);
  };
  for (const Entry& entry : entries) {
    append_little_endian(entry.tag, 2);
    append_little_endian(entry.perm, 2);
    append_little_endian(entry.id, 4);
  }
  return acl;
}

// A file capability as the kernel stores it (security.capability, revision 2): CAP_NET_RAW
// permitted and effective.
const std::string net_raw_capability(
    "\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00",
    20);

// What a replaced image keeps, and where the image is written in place instead because a new file
// could not keep it. Written aside, OUTPUT is a new file (another inode) with the old one's mode,
// owner, group and extended attributes; written in place, it is the same file.
TEST_F(Output, KeepsWhatTheReplacedImageCarriedOrWritesInPlace) {
  const std::string input = byte_pattern(100 * 1024);
  write_file(path("in.img"), input);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  const bool root = geteuid() == 0;
  std::vector<std::string> left_out;

  struct Row {
    std::string what;
    std::string output;  // as given to the tool
    fs::path written;    // the file that ends up holding the image
    bool in_place;
    std::function<bool()> set_up;  // false: this machine cannot make the row
    std::function<void()> check;
    bool unprivileged = false;
    int stdout_to = -1;
  };
  const auto written = [this] { return path("out.img"); };
  std::vector<Row> rows;
  rows.push_back({"a new output: the mode that the umask leaves", arg(written()), written(), false,
                  [&] { return fs::remove(path("out.img")); },
                  [&] {
                    const mode_t mask = umask(0);
                    umask(mask);
                    struct stat status;
                    ASSERT_EQ(stat(path("out.img").c_str(), &status), 0);
                    EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
                  }});
  rows.push_back({"an existing image's mode", arg(written()), written(), false,
                  [&] { return chmod(path("out.img").c_str(), 0640) == 0; },
                  [&] {
                    EXPECT_EQ(
                        fs::status(path("out.img")).permissions(),
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
                  }});
  rows.push_back({"an existing image's owner and group, as root", arg(written()), written(), false,
                  [&] { return root && chown(path("out.img").c_str(), 1234, 5678) == 0; },
                  [&] {
                    struct stat status;
                    ASSERT_EQ(stat(path("out.img").c_str(), &status), 0);
                    EXPECT_EQ(status.st_uid, 1234u);
                    EXPECT_EQ(status.st_gid, 5678u);
                  }});
  // What only the platform's own calls reach, in a build that has them; a generic POSIX build
  // carries the mode, owner and group alone.
  if (IMGSTAMP_HAVE_XATTRS) {
    rows.push_back(
        {"a file capability, which writing clears, as root", arg(written()), written(), false,
         [&] {
           return root && setxattr(path("out.img").c_str(), "security.capability",
                                   net_raw_capability.data(), net_raw_capability.size(), 0) == 0;
         },
         [&] {
           EXPECT_EQ(attribute_of(path("out.img"), "security.capability"), net_raw_capability);
         }});
  }
  rows.push_back({"an own set-user-ID image, which writing clears, as nobody",
                  arg(path("open/out.img")), path("open/out.img"), false,
                  [&] {
                    fs::create_directory(path("open"));
                    fs::permissions(path("open"), fs::perms::all);
                    write_file(path("open/out.img"), previous_image);
                    return root && chown(path("open/out.img").c_str(), 65534, 65534) == 0 &&
                           chmod(path("open/out.img").c_str(), 04755) == 0;
                  },
                  [&] {
                    struct stat status;
                    ASSERT_EQ(stat(path("open/out.img").c_str(), &status), 0);
                    EXPECT_EQ(status.st_mode & 07777, 04755u);
                  },
                  true});
  rows.push_back({"a set-group-ID bit the new file could not have, as nobody",
                  arg(path("shared/out.img")), path("shared/out.img"), true,
                  [&] {
                    fs::create_directory(path("shared"));
                    write_file(path("shared/out.img"), previous_image);
                    return root && chown(path("shared").c_str(), 0, 5678) == 0 &&
                           chmod(path("shared").c_str(), 02777) == 0 &&
                           chown(path("shared/out.img").c_str(), 65534, 5678) == 0 &&
                           chmod(path("shared/out.img").c_str(), 02755) == 0;
                  },
                  [] {}, true});
  if (IMGSTAMP_HAVE_INODE_FLAGS) {
    rows.push_back({"an inode flag (no dump)", arg(written()), written(), false,
                    [&] {
                      const int flags = inode_flags(path("out.img"));
                      return flags >= 0 && set_inode_flags(path("out.img"), flags | FS_NODUMP_FL);
                    },
                    [&] { EXPECT_TRUE(inode_flags(path("out.img")) & FS_NODUMP_FL); }});
    rows.push_back({"a folder that lets no name be replaced (append-only), as root",
                    arg(path("kept/out.img")), path("kept/out.img"), true,
                    [&] {
                      fs::create_directory(path("kept"));
                      write_file(path("kept/out.img"), previous_image);
                      const int flags = inode_flags(path("kept"));
                      return root && flags >= 0 &&
                             set_inode_flags(path("kept"), flags | FS_APPEND_FL);
                    },
                    [&] {
                      set_inode_flags(path("kept"), inode_flags(path("kept")) & ~FS_APPEND_FL);
                      EXPECT_EQ(entries_of(path("kept")), std::vector<std::string>{"out.img"});
                    }});
    rows.push_back(
        {"a new image in an append-only folder, linked in once complete, as root",
         arg(path("kept/new.img")), path("kept/new.img"), false,
         [&] {
           fs::create_directory(path("kept"));
           const int flags = inode_flags(path("kept"));
           return root && flags >= 0 && set_inode_flags(path("kept"), flags | FS_APPEND_FL);
         },
         [&] { EXPECT_EQ(entries_of(path("kept")), std::vector<std::string>{"new.img"}); }});
  }
  if (IMGSTAMP_HAVE_XATTRS) {
    rows.push_back(
        {"an extended attribute", arg(written()), written(), false,
         [&] { return setxattr(path("out.img").c_str(), "user.origin", "lab", 3, 0) == 0; },
         [&] { EXPECT_EQ(attribute_of(path("out.img"), "user.origin"), "lab"); }});
    rows.push_back(
        {"no ACL of the folder's taken on", arg(path("acl/out.img")), path("acl/out.img"), false,
         [&] {
           fs::create_directory(path("acl"));
           write_file(path("acl/out.img"), previous_image);
           const std::string acl = default_acl_for_nobody();
           return setxattr(path("acl").c_str(), "system.posix_acl_default", acl.data(), acl.size(),
                           0) == 0;
         },
         [&] { EXPECT_EQ(attribute_of(path("acl/out.img"), "system.posix_acl_access"), ""); }});
  }
  rows.push_back({"a symbolic link: its target replaced, the link kept", arg(path("link.img")),
                  written(), false,
                  [&] {
                    fs::create_symlink("out.img", path("link.img"));
                    return true;
                  },
                  [&] { EXPECT_TRUE(fs::is_symlink(path("link.img"))); }});
  rows.push_back({"a hard link, which sees the new image", arg(written()), written(), true,
                  [&] {
                    fs::create_hard_link(path("out.img"), path("hard.img"));
                    return true;
                  },
                  [&] { EXPECT_EQ(read_file(path("hard.img")), stamped); }});
  rows.push_back({"/dev/stdout, a descriptor of the caller's", "/dev/stdout", written(), true,
                  [] { return true; }, [] {}});
  rows.back().stdout_to = 0;
  rows.push_back({"a folder this user cannot write, as nobody", arg(path("closed/out.img")),
                  path("closed/out.img"), true,
                  [&] {
                    fs::create_directory(path("closed"));
                    write_file(path("closed/out.img"), previous_image);
                    return root && chown(path("closed/out.img").c_str(), 65534, 65534) == 0;
                  },
                  [] {}, true});
  rows.push_back({"another user's image, as nobody", arg(path("open/out.img")),
                  path("open/out.img"), true,
                  [&] {
                    fs::create_directory(path("open"));
                    fs::permissions(path("open"), fs::perms::all);
                    write_file(path("open/out.img"), previous_image);
                    fs::permissions(path("open/out.img"), fs::perms::all);
                    return root;
                  },
                  [] {}, true});
  // Where the build can tell a mount point: a generic POSIX build sees only another device.
  if (IMGSTAMP_HAVE_STATX_MOUNT_ROOT || IMGSTAMP_HAVE_FILESYSTEM_TYPES) {
    rows.push_back({"a file mounted over its name", arg(written()), path("over.img"), true,
                    [&] {
                      write_file(path("over.img"), previous_image);
                      if (!root || mount(path("over.img").c_str(), path("out.img").c_str(), nullptr,
                                         MS_BIND, nullptr) != 0) {
                        return false;
                      }
                      mounted_.push_back(path("out.img"));
                      return true;
                    },
                    [&] { EXPECT_EQ(read_file(path("out.img")), stamped); }});
  }

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : entries_of(dir_)) {
      if (entry != "in.img") fs::remove_all(path(entry));
    }
    write_file(path("out.img"), previous_image);
    if (!row.set_up()) {
      left_out.push_back(row.what);
      continue;
    }
    struct stat before {};
    const bool existed = stat(row.written.c_str(), &before) == 0;
    Conditions conditions;
    conditions.unprivileged = row.unprivileged;
    if (row.stdout_to == 0) {
      conditions.stdout_fd = open(row.written.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(conditions.stdout_fd, 0);
    }
    const Outcome r = run_with({"801FFF00", "100000", arg(path("in.img")), row.output}, conditions);
    if (conditions.stdout_fd >= 0) close(conditions.stdout_fd);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(row.written), stamped);
    struct stat after;
    ASSERT_EQ(stat(row.written.c_str(), &after), 0);
    if (row.in_place) {
      EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not written in place";
    } else if (existed) {
      EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
    }
    row.check();
    for (const auto& mount_point : mounted_) umount2(mount_point.c_str(), MNT_DETACH);
    mounted_.clear();
    if (fs::exists(path("kept"))) {
      set_inode_flags(path("kept"), inode_flags(path("kept")) & ~FS_APPEND_FL);
    }
  }
  if (!left_out.empty()) {
    std::string reasons;
    for (const auto& what : left_out) reasons += what + "; ";
    SKIP_FOR_MACHINE("rows left out (they need root, user xattrs or inode flags): " << reasons);
  }
}

// A link, a file or a FIFO that another user left in a sticky folder that others can write (/tmp)
// is refused: following or opening it would let that user choose what the tool writes, root above
// all, since root may write anything. The kernel's own protections (fs.protected_symlinks,
// fs.protected_regular, fs.protected_fifos) are turned off here, so that the refusal is the tool's.
TEST_F(Output, RefusesWhatAnotherUserPlantedInASharedFolder) {
  if (geteuid() != 0) SKIP_FOR_MACHINE("planting a file as another user needs root");
  KernelSettings settings;
  for (const char* name : {"protected_symlinks", "protected_regular", "protected_fifos"}) {
    if (!settings.set(name, "0")) SKIP_FOR_MACHINE("cannot set fs." << name << " to 0");
  }
  write_file(path("in.img"), byte_pattern(1000));
  fs::create_directory(path("pub"));
  fs::permissions(path("pub"), fs::perms::all | fs::perms::sticky_bit);
  // A file only root may read or write, which the planted link points at.
  write_file(path("precious.img"), previous_image);
  ASSERT_EQ(chmod(path("precious.img").c_str(), 0600), 0);
  fs::create_directory(path("target"));
  const auto plant = [](const fs::path& planted) {
    return lchown(planted.c_str(), 65534, 65534) == 0;
  };

  struct Row {
    std::string what;
    fs::path output;
    std::function<bool()> set_up;
    std::function<std::string()> state;  // what must not change
  };
  const auto precious = [this] {
    struct stat status {};
    stat(path("precious.img").c_str(), &status);
    return std::string(read_file(path("precious.img")) == previous_image ? "as it was"
                                                                         : "written") +
           ", inode " + std::to_string(status.st_ino) + ", mode " + octal(status.st_mode & 07777);
  };
  const std::vector<Row> rows = {
      {"a link to a file of root's", path("pub/link.img"),
       [&] {
         fs::create_symlink(path("precious.img"), path("pub/link.img"));
         return plant(path("pub/link.img"));
       },
       precious},
      {"a dangling link", path("pub/dangling.img"),
       [&] {
         fs::create_symlink(path("target/absent.img"), path("pub/dangling.img"));
         return plant(path("pub/dangling.img"));
       },
       [this] {
         return "target folder: " + std::to_string(entries_of(path("target")).size()) +
                " entries, link: " + fs::read_symlink(path("pub/dangling.img")).string();
       }},
      {"a file that anyone may write", path("pub/planted.img"),
       [&] {
         write_file(path("pub/planted.img"), previous_image);
         return chmod(path("pub/planted.img").c_str(), 0666) == 0 && plant(path("pub/planted.img"));
       },
       [this] {
         struct stat status {};
         lstat(path("pub/planted.img").c_str(), &status);
         return std::string(read_file(path("pub/planted.img")) == previous_image ? "as it was"
                                                                                 : "written") +
                ", inode " + std::to_string(status.st_ino);
       }},
      {"a FIFO that anyone may write", path("pub/planted.fifo"),
       [&] {
         return mkfifo(path("pub/planted.fifo").c_str(), 0666) == 0 &&
                plant(path("pub/planted.fifo"));
       },
       [this] { return std::to_string(fs::is_fifo(path("pub/planted.fifo"))); }},
      // A planted link on the way to OUTPUT's folder leads as far as one in its last name.
      {"a link planted as a folder on the way", path("pub/folder/precious.img"),
       [&] {
         fs::create_symlink(dir_, path("pub/folder"));
         return plant(path("pub/folder"));
       },
       precious},
      {"this user's own link through a planted folder link", path("pub/own.img"),
       [&] {
         fs::create_symlink("folder/precious.img", path("pub/own.img"));
         return true;
       },
       precious},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(row.set_up());
    const std::string before = row.state();
    // A reader on the FIFO, so that a tool that opened it for writing would not wait forever: what
    // it wrote stays in the pipe, for the test to find.
    const int reader =
        fs::is_fifo(row.output) ? open(row.output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    expect_refused(stamp(path("in.img"), row.output), cannot_create_text);
    EXPECT_EQ(row.state(), before);
    if (reader >= 0) {
      char byte;
      EXPECT_LE(read(reader, &byte, 1), 0) << "written into the planted FIFO";
      close(reader);
    }
  }
}

// With --sync, the folder is synced after the rename; one that this user may not read is synced
// with the whole of its filesystem, and the run succeeds.
TEST_F(Output, SyncsAFolderThatItCannotRead) {
  if (geteuid() != 0) SKIP_FOR_MACHINE("a folder closed to its user needs root to set up");
  const std::string input = byte_pattern(100 * 1024);
  write_file(path("in.img"), input);
  fs::permissions(path("in.img"), fs::perms::all);
  fs::create_directory(path("closed"));
  write_file(path("closed/out.img"), previous_image);
  ASSERT_EQ(chown(path("closed").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(path("closed/out.img").c_str(), 65534, 65534), 0);
  fs::permissions(path("closed"), fs::perms::owner_write | fs::perms::owner_exec);
  Conditions conditions;
  conditions.unprivileged = true;
  const Outcome r =
      run_with({"--sync", "801FFF00", "100000", arg(path("in.img")), arg(path("closed/out.img"))},
               conditions);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("closed/out.img")), stamped_layout(input, stack_field, heap_field));
  fs::permissions(path("closed"), fs::perms::all);
}

// The whole of a file through a descriptor kept open on it, from its first byte.
std::string read_descriptor(int fd) {
  std::string bytes;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return bytes;
}

// The names in folder that a run writing aside gives its file for OUTPUT's name there:
// .NAME.imgstamp-...
std::vector<std::string> names_aside(const fs::path& folder, const std::string& name) {
  std::vector<std::string> found;
  const std::string prefix = "." + name + ".imgstamp-";
  for (const auto& entry : entries_of(folder)) {
    if (entry.rfind(prefix, 0) == 0) found.push_back(entry);
  }
  return found;
}

// The mode of the file that the run pid writes aside for name in folder: by its hidden name where
// it has one, else among the tool's descriptors (as root, through /proc/PID/fd), the regular file
// on folder's filesystem that has no name at all. -1 where there is none.
int mode_aside(pid_t pid, const fs::path& folder, const std::string& name) {
  struct stat status;
  const std::vector<std::string> hidden = names_aside(folder, name);
  if (hidden.size() == 1) {
    return lstat((folder / hidden[0]).c_str(), &status) == 0 ? int(status.st_mode & 07777) : -1;
  }
  struct stat folder_status;
  if (!hidden.empty() || stat(folder.c_str(), &folder_status) != 0) return -1;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (stat(fd.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 0 &&
        status.st_dev == folder_status.st_dev) {
      return int(status.st_mode & 07777);
    }
  }
  return -1;
}

// This machine's part of the names aside: the 32-bit FNV-1a hash of the bytes of its host name, as
// eight lower-case hexadecimal digits.
std::string machine_tag() {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::uint32_t hash = 2166136261u;
  for (const char* c = host; *c; ++c) {
    hash ^= static_cast<unsigned char>(*c);
    hash *= 16777619u;
  }
  char tag[9];
  std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(hash));
  return tag;
}

// The eight names aside that a run on this machine tries first for OUTPUT's name.
std::string slot_name(const std::string& name, int k) {
  return "." + name + ".imgstamp-" + machine_tag() + "-" + std::to_string(k);
}

bool is_slot_name(const std::string& hidden, const std::string& name) {
  for (int k = 0; k < 8; ++k) {
    if (hidden == slot_name(name, k)) return true;
  }
  return false;
}

// The name aside where the eight are taken: the run's process id and 16 random hexadecimal digits.
bool is_random_name(const std::string& hidden, const std::string& name, pid_t pid) {
  const std::string prefix = "." + name + ".imgstamp-" + std::to_string(pid) + "-";
  if (hidden.size() != prefix.size() + 16 || hidden.rfind(prefix, 0) != 0) return false;
  return hidden.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// Whether another process holds a lock (flock) on file: a live run holds one on its file aside.
bool locked_by_another(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

ino_t inode_of(const fs::path& file) {
  struct stat status {};
  return lstat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Another run may replace the image under OUTPUT's name between this run's look at the name and
// its opening of it. The run must look again and write aside: written in place, it would cut the
// other run's complete image to nothing and write over it. strace holds this run at the opening of
// the name while the test changes what the name holds; a descriptor kept on the image that took
// the name shows whether it was written.
TEST_F(Output, WritesAsideWhenTheImageIsReplacedBetweenTheLookAndTheOpen) {
  if (strace_path().empty()) SKIP_FOR_MACHINE("strace is needed to hold the run between two calls");
  const std::string input = byte_pattern(300 * 1024);
  write_file(path("in.img"), input);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  const std::string others = stamped_layout(input, "OTHE", "RRUN");
  struct Row {
    std::string what;
    std::function<void()> change;  // while the run is held
    int status;
    std::string out;
  };
  const Row rows[] = {
      {"another run's complete image renamed over it",
       [&] {
         write_file(path("other.img"), others);
         fs::rename(path("other.img"), path("out.img"));
       },
       0, ""},
      {"the image removed", [&] { fs::remove(path("out.img")); }, 0, ""},
      {"a symbolic link to the input put in its place",
       [&] {
         fs::create_symlink("in.img", path("new.lnk"));
         fs::rename(path("new.lnk"), path("out.img"));
       },
       1, same_file_text},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(path("out.img"));
    fs::remove(path("trace.txt"));
    write_file(path("out.img"), previous_image);
    Conditions conditions;
    conditions.tracer = holding_tracer("openat", 1, path("trace.txt"), "out.img");
    const pid_t pid =
        start({"801FFF00", "100000", arg(path("in.img")), arg(path("out.img"))}, conditions);
    const bool held = wait_until_held(pid, path("trace.txt"), 1);
    int taken_over = -1;
    if (held) {
      row.change();
      taken_over = open(path("out.img").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    release_held(pid);
    const Outcome r = finish(pid);
    ASSERT_TRUE(held) << "the run never opened OUTPUT's name: " << read_file(path("trace.txt"));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(without_tracer_lines(r.err), "");
    EXPECT_TRUE(read_file(path("in.img")) == input);
    if (taken_over >= 0) {
      EXPECT_TRUE(read_descriptor(taken_over) == others)
          << "the other run's image was written over";
      close(taken_over);
    }
    if (row.status == 0) {
      EXPECT_TRUE(read_file(path("out.img")) == stamped);
      EXPECT_FALSE(fs::is_symlink(path("out.img")));
    } else {
      EXPECT_TRUE(fs::is_symlink(path("out.img")));
    }
    EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"in.img", "out.img", "trace.txt"}));
  }
}

// OUTPUT's links are followed once: a link that is pointed at the input at any one instant of the
// run never gets the input written, replaced or cut short. strace holds the run as its nth call of
// each kind that looks at names begins, for every n the run reaches, and the test points the link
// at the input meanwhile; the run then ends with the new image in the file first named, or refuses
// the input as its own output.
TEST_F(Output, NeverWritesTheInputWhateverInstantOutputsLinkTurnsToIt) {
  if (strace_path().empty()) SKIP_FOR_MACHINE("strace is needed to hold the run between two calls");
  const std::string input = byte_pattern(100 * 1024);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  int swaps = 0;
  for (const std::string call : {"openat", "newfstatat", "statx", "readlinkat"}) {
    for (int nth = 1; nth < 200; ++nth) {
      SCOPED_TRACE("the link turned to the input at " + call + " number " + std::to_string(nth));
      fs::remove(path("out.lnk"));
      fs::remove(path("trace.txt"));
      fs::remove(path("in.img"));
      write_file(path("in.img"), input);
      const ino_t input_inode = inode_of(path("in.img"));
      write_file(path("other.img"), previous_image);
      fs::create_symlink("other.img", path("out.lnk"));
      Conditions conditions;
      conditions.tracer = holding_tracer(call, nth, path("trace.txt"));
      const pid_t pid =
          start({"801FFF00", "100000", arg(path("in.img")), arg(path("out.lnk"))}, conditions);
      const bool held = wait_until_held(pid, path("trace.txt"), nth);
      if (held) {
        fs::create_symlink("in.img", path("turned.lnk"));
        fs::rename(path("turned.lnk"), path("out.lnk"));
        ++swaps;
      }
      release_held(pid);
      const Outcome r = finish(pid);
      EXPECT_EQ(r.signal, 0);
      EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
      if (r.status == 0) {
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(read_file(path("other.img")) == stamped);
      } else {
        EXPECT_EQ(r.out, same_file_text);
        EXPECT_TRUE(read_file(path("other.img")) == previous_image);
      }
      EXPECT_EQ(without_tracer_lines(r.err), "");
      EXPECT_TRUE(fs::is_symlink(path("out.lnk")));
      EXPECT_FALSE(fs::is_symlink(path("in.img")));
      EXPECT_EQ(inode_of(path("in.img")), input_inode) << "the input's name was replaced";
      EXPECT_TRUE(read_file(path("in.img")) == input) << "the input was changed";
      if (!held) break;  // the run made fewer such calls
    }
  }
  EXPECT_GT(swaps, 10) << "the runs were held too seldom for the sweep to mean anything";
}

void Output::expect_never_wider_than_the_image(const fs::path& seen_in, const fs::path& named_in) {
  const std::string image = byte_pattern(300 * 1024);
  write_file(seen_in / "in.img", image);
  ASSERT_EQ(mkfifo((seen_in / "in.fifo").c_str(), 0644), 0);
  const std::string stamped = stamped_layout(image, stack_field, heap_field);
  const fs::path out = seen_in / "out.img";
  enum class When { mid_copy, first_mode_change, rename };
  const std::pair<When, std::string> moments[] = {
      {When::mid_copy, "mid-copy"},
      {When::first_mode_change, "as the run first changes a mode"},
      {When::rename, "as it renames"},
  };
  for (const int mode : {0600, 0640}) {
    for (const auto& [when, what] : moments) {
      SCOPED_TRACE("over an image of mode " + octal(mode) + ", " + what);
      // Made through the folder that the tool is given: a FUSE view caches what it showed, and
      // would not see a change made behind it.
      fs::remove(named_in / "out.img");
      fs::remove(path("trace.txt"));
      write_file(named_in / "out.img", previous_image);
      ASSERT_EQ(chmod((named_in / "out.img").c_str(), static_cast<mode_t>(mode)), 0);
      Conditions conditions;
      conditions.file_mode_mask = 022;
      std::string input = arg(named_in / "in.img");
      Feed feed;
      if (when == When::mid_copy) {
        input = arg(named_in / "in.fifo");
        start_feed(feed, named_in / "in.fifo", image);
      } else {
        conditions.tracer = holding_tracer(
            when == When::rename ? "renameat,renameat2" : "fchmod,fchmodat", 1, path("trace.txt"));
      }
      const pid_t pid = start({"801FFF00", "100000", input, arg(named_in / "out.img")}, conditions);
      const bool caught = when == When::mid_copy ? wait_until_writing(pid)
                                                 : wait_until_held(pid, path("trace.txt"), 1);
      const int seen = caught ? mode_aside(pid, seen_in, "out.img") : -1;
      if (when != When::mid_copy) release_held(pid);
      close_feed(feed);
      const Outcome r = finish(pid);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(read_file(out) == stamped);
      struct stat status {};
      ASSERT_EQ(stat(out.c_str(), &status), 0);
      EXPECT_EQ(octal(status.st_mode & 07777), octal(mode)) << "the new image's mode";
      // A run that changes no mode at all has no such moment to be seen at.
      if (when == When::first_mode_change && !caught) continue;
      ASSERT_TRUE(caught) << "the run was never caught " << what;
      ASSERT_NE(seen, -1) << "no file aside";
      if (when == When::rename) {
        EXPECT_EQ(octal(seen), octal(mode)) << "the file aside as it takes the name";
      } else {
        EXPECT_EQ(seen & ~(mode & 0600), 0) << "the file aside has mode " << octal(seen);
      }
    }
  }
  for (const int mask : {022, 027}) {
    SCOPED_TRACE("a new output, umask " + octal(mask));
    fs::remove(named_in / "out.img");
    Conditions conditions;
    conditions.file_mode_mask = mask;
    const Outcome r = run_with(
        {"801FFF00", "100000", arg(named_in / "in.img"), arg(named_in / "out.img")}, conditions);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    struct stat status {};
    ASSERT_EQ(stat(out.c_str(), &status), 0);
    EXPECT_EQ(octal(status.st_mode & 07777), octal(0666 & ~mask));
  }
}

// Replacing an image of mode 0600 or 0640, the unnamed file written aside (seen as root through
// /proc/PID/fd) is never open to more than the image's mode & 0600 allows while the copy runs.
TEST_F(Output, NeverOpensTheFileAsideWiderThanTheImage) {
  if (geteuid() != 0) SKIP_FOR_MACHINE("seeing the unnamed file through /proc needs root");
  if (strace_path().empty()) SKIP_FOR_MACHINE("strace is needed to hold the run between two calls");
  expect_never_wider_than_the_image(dir_, dir_);
}

// What the image is given while the copy runs (a FIFO as the input, which the test keeps open) is
// read again at the commit: the new image keeps a mode, an owner or an extended attribute that the
// image took after the run began.
TEST_F(Output, KeepsWhatTheImageIsGivenDuringTheCopy) {
  const std::string image = byte_pattern(300 * 1024);
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);
  const std::string stamped = stamped_layout(image, stack_field, heap_field);
  const bool root = geteuid() == 0;
  struct Row {
    std::string what;
    std::function<bool()> change;  // false: this machine cannot make the row
    std::function<void()> check;
  };
  const fs::path out = path("out.img");
  const Row rows[] = {
      {"its mode turned to 0600", [&] { return chmod(out.c_str(), 0600) == 0; },
       [&] {
         struct stat status {};
         ASSERT_EQ(stat(out.c_str(), &status), 0);
         EXPECT_EQ(octal(status.st_mode & 07777), "0600");
       }},
      {"another owner and group, as root",
       [&] { return root && chown(out.c_str(), 65534, 65534) == 0; },
       [&] {
         struct stat status {};
         ASSERT_EQ(stat(out.c_str(), &status), 0);
         EXPECT_EQ(status.st_uid, 65534u);
         EXPECT_EQ(status.st_gid, 65534u);
       }},
      {"a new extended attribute",
       [&] { return setxattr(out.c_str(), "user.given", "mid-copy", 8, 0) == 0; },
       [&] { EXPECT_EQ(attribute_of(out, "user.given"), "mid-copy"); }},
  };
  std::vector<std::string> left_out;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A generic POSIX build carries no extended attribute.
    if (row.what == "a new extended attribute" && !IMGSTAMP_HAVE_XATTRS) continue;
    fs::remove(out);
    write_file(out, previous_image);
    ASSERT_EQ(chmod(out.c_str(), 0644), 0);
    Feed feed;
    start_feed(feed, path("in.fifo"), image);
    const pid_t pid = start({"801FFF00", "100000", arg(path("in.fifo")), arg(out)}, {});
    const bool writing = wait_until_writing(pid);
    const bool changed = writing && row.change();
    close_feed(feed);
    const Outcome r = finish(pid);
    ASSERT_TRUE(writing) << "the copy did not start";
    if (!changed) {
      left_out.push_back(row.what);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out) == stamped);
    row.check();
  }
  if (!left_out.empty()) {
    std::string reasons;
    for (const auto& what : left_out) reasons += what + "; ";
    SKIP_FOR_MACHINE("rows left out (they need root or user xattrs): " << reasons);
  }
}

// The names aside are this machine's eight, .NAME.imgstamp-MACHINE-K, where another user cannot
// take them all from the run: in a shared sticky folder where another user made all eight, the
// run names its file .NAME.imgstamp-PID-RANDOM instead, and leaves that user's files alone. A live
// run holds a lock on its file aside, by which the next run tells it from what a killed run left.
// strace holds the run at its rename, while its file aside has a name.
TEST_F(Output, NamesItsFileAsideWhereNoOtherUserCanTakeTheName) {
  if (geteuid() != 0) SKIP_FOR_MACHINE("making files as another user needs root");
  if (strace_path().empty()) SKIP_FOR_MACHINE("strace is needed to hold the run at its rename");
  const std::string input = byte_pattern(100 * 1024);
  write_file(path("in.img"), input);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  const fs::path shared = path("pub");
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "all eight names taken by another user" : "no name taken");
    for (const auto& entry : entries_of(shared)) fs::remove(shared / entry);
    write_file(shared / "out.img", previous_image);
    std::vector<std::string> others;
    for (int k = 0; taken && k < 8; ++k) {
      const fs::path squat = shared / slot_name("out.img", k);
      write_file(squat, "another user's " + std::to_string(k));
      ASSERT_EQ(chown(squat.c_str(), 65534, 65534), 0);
      others.push_back(squat.filename().string());
    }
    const auto others_state = [&] {
      std::string state;
      for (const auto& name : others) {
        struct stat status {};
        lstat((shared / name).c_str(), &status);
        state += name + ":" + read_file(shared / name) + ":" + std::to_string(status.st_ino) + ":" +
                 std::to_string(status.st_uid) + "|";
      }
      return state;
    };
    const std::string others_before = others_state();
    fs::remove(path("trace.txt"));
    Conditions conditions;
    conditions.tracer = holding_tracer("renameat,renameat2", 1, path("trace.txt"));
    const pid_t pid =
        start({"801FFF00", "100000", arg(path("in.img")), arg(shared / "out.img")}, conditions);
    const bool held = wait_until_held(pid, path("trace.txt"), 1);
    std::vector<std::string> own;
    for (const auto& name : names_aside(shared, "out.img")) {
      if (std::find(others.begin(), others.end(), name) == others.end()) own.push_back(name);
    }
    const bool locked = own.size() == 1 && locked_by_another(shared / own[0]);
    release_held(pid);
    const Outcome r = finish(pid);
    ASSERT_TRUE(held) << "the run never renamed: " << read_file(path("trace.txt"));
    ASSERT_EQ(own.size(), 1u) << "the run's own names aside";
    if (taken) {
      EXPECT_TRUE(is_random_name(own[0], "out.img", pid)) << own[0];
    } else {
      EXPECT_TRUE(is_slot_name(own[0], "out.img")) << own[0] << ", machine " << machine_tag();
    }
    EXPECT_TRUE(locked) << "the live run holds no lock on " << own[0];
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(shared / "out.img") == stamped);
    EXPECT_EQ(others_state(), others_before) << "another user's files were touched";
    std::vector<std::string> expected = others;
    expected.push_back("out.img");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(shared), expected);
  }
}

// A run killed by SIGKILL while its file aside has a name (held by strace between the link of the
// new image under its name aside and the rename over the previous one) leaves that file, under one
// of the machine's names aside; the next run on the same OUTPUT removes it.
TEST_F(Output, RemovesWhatAKilledRunLeftAside) {
  if (strace_path().empty()) SKIP_FOR_MACHINE("strace is needed to hold the run at its rename");
  const std::string input = byte_pattern(100 * 1024);
  write_file(path("in.img"), input);
  write_file(path("out.img"), previous_image);
  Conditions conditions;
  conditions.tracer = holding_tracer("renameat,renameat2", 1, path("trace.txt"));
  const pid_t pid = start({"1", "2", arg(path("in.img")), arg(path("out.img"))}, conditions);
  const bool held = wait_until_held(pid, path("trace.txt"), 1);
  if (held) kill(pid, SIGKILL);
  release_held(pid);
  const Outcome killed = finish(pid);
  fs::remove(path("trace.txt"));
  ASSERT_TRUE(held) << "the run never renamed";
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_TRUE(read_file(path("out.img")) == previous_image);
  const std::vector<std::string> left = names_aside(dir_, "out.img");
  ASSERT_EQ(left.size(), 1u) << "what the killed run left";
  EXPECT_TRUE(is_slot_name(left[0], "out.img")) << left[0] << ", machine " << machine_tag();

  const Outcome next = stamp(path("in.img"), path("out.img"));
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_TRUE(read_file(path("out.img")) == stamped_layout(input, stack_field, heap_field));
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"in.img", "out.img"}))
      << "the killed run's file aside was left";
}

// The mark that a run gives its file aside from the moment it is locked under a slot's name: its
// last access at 1987-06-05 12:00:00 UTC.
bool give_mark(const fs::path& file) {
  const struct timespec times[2] = {{549892800, 0}, {0, UTIME_NOW}};
  return utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

// What stands under a slot's name is removed only where a killed run of this user left it: a file
// that carries the mark, that nobody holds locked, and that is not the input. Anything else there,
// the input above all, is never removed, renamed or written, and the run takes another slot. Every
// file is made and looked at through folder, as the tool sees it (a FUSE view caches what it
// showed). A killed run's file is looked for by a run that names a file aside: one that replaces
// an image.
void Output::expect_slots_keep_what_no_killed_run_left(const fs::path& folder) {
  const std::string input = byte_pattern(3000);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  const std::string slot0 = slot_name("out.img", 0);
  struct Row {
    std::string what;
    bool output_exists;
    bool input_in_slot;  // the input is the file under slot 0's name; else in.img
    bool marked;         // what stands under slot 0 carries the mark
    bool removed;        // and is a killed run's, to be removed
  };
  const Row rows[] = {
      {"the input under slot 0's name, a new OUTPUT", false, true, false, false},
      {"the input under slot 0's name, over an image", true, true, false, false},
      {"the input, marked, under slot 0's name", true, true, true, false},
      {"a copy of the user's under slot 0's name", true, false, false, false},
      {"what a killed run left under slot 0's name", true, false, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : entries_of(folder)) fs::remove(folder / entry);
    const std::string standing = row.input_in_slot ? input : std::string("a user's own copy");
    write_file(folder / slot0, standing);
    if (!row.input_in_slot) write_file(folder / "in.img", input);
    if (row.output_exists) write_file(folder / "out.img", std::string(5000, 'o'));
    if (row.marked) {
      ASSERT_TRUE(give_mark(folder / slot0));
    }
    const ino_t inode = inode_of(folder / slot0);
    const Outcome r =
        stamp(folder / (row.input_in_slot ? slot0 : std::string("in.img")), folder / "out.img");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(folder / "out.img") == stamped);
    if (row.removed) {
      EXPECT_FALSE(fs::exists(folder / slot0)) << "a killed run's file aside was left";
    } else if (!fs::exists(folder / slot0)) {
      ADD_FAILURE() << "removed, though no run made it";
    } else {
      EXPECT_EQ(inode_of(folder / slot0), inode) << "replaced";
      EXPECT_TRUE(read_file(folder / slot0) == standing) << "written";
    }
  }
}

TEST_F(Output, KeepsWhatStandsUnderASlotsNameUnlessAKilledRunLeftIt) {
  fs::create_directory(path("work"));
  expect_slots_keep_what_no_killed_run_left(path("work"));
}

// An empty file of this user's under a slot's name, without the mark, may be a live run's that has
// not marked it yet: it is passed over while it is less than ten seconds old, and taken for a
// killed run's after. Its age is its status change, which no test can set back: the test waits.
TEST_F(Output, TakesAnEmptyUnmarkedSlotFileForAKilledRunsOnlyOnceItHasSettled) {
  const std::string input = byte_pattern(3000);
  write_file(path("in.img"), input);
  write_file(path("out.img"), previous_image);
  const fs::path slot0 = path(slot_name("out.img", 0));
  write_file(slot0, "");
  const ino_t inode = inode_of(slot0);
  Outcome r = stamp(path("in.img"), path("out.img"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(fs::exists(slot0)) << "removed while it may still be a live run's";
  EXPECT_EQ(inode_of(slot0), inode);
  struct stat status;
  ASSERT_EQ(stat(slot0.c_str(), &status), 0);
  while (std::time(nullptr) - status.st_ctim.tv_sec < 11) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  write_file(path("out.img"), previous_image);
  r = stamp(path("in.img"), path("out.img"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(read_file(path("out.img")) == stamped_layout(input, stack_field, heap_field));
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"in.img", "out.img"}))
      << "the settled file was left";
}

// A run never removes the file aside of a live run on the same OUTPUT: the first run is held by
// strace at its rename, with its file aside named, while a second run stamps the same OUTPUT; the
// first then renames its file over the second run's image.
TEST_F(Output, KeepsTheFileAsideOfAConcurrentLiveRun) {
  if (strace_path().empty()) SKIP_FOR_MACHINE("strace is needed to hold the run at its rename");
  const std::string input = byte_pattern(100 * 1024);
  write_file(path("in.img"), input);
  write_file(path("out.img"), previous_image);
  Conditions conditions;
  conditions.tracer = holding_tracer("renameat,renameat2", 1, path("trace.txt"));
  const pid_t live =
      start({"801FFF00", "100000", arg(path("in.img")), arg(path("out.img"))}, conditions);
  const bool held = wait_until_held(live, path("trace.txt"), 1);
  const std::vector<std::string> aside = names_aside(dir_, "out.img");
  const ino_t live_inode = aside.size() == 1 ? inode_of(path(aside[0])) : 0;
  const bool locked = aside.size() == 1 && locked_by_another(path(aside[0]));
  Outcome second;
  if (held) second = run({"12345678", "9ABCDEF0", arg(path("in.img")), arg(path("out.img"))});
  const std::string after_second = read_file(path("out.img"));
  const bool kept = aside.size() == 1 && inode_of(path(aside[0])) == live_inode;
  release_held(live);
  const Outcome first = finish(live);
  fs::remove(path("trace.txt"));
  ASSERT_TRUE(held) << "the first run never renamed";
  ASSERT_EQ(aside.size(), 1u) << "the first run's names aside";
  EXPECT_TRUE(is_slot_name(aside[0], "out.img")) << aside[0] << ", machine " << machine_tag();
  EXPECT_TRUE(locked) << "the live run holds no lock on " << aside[0];
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(after_second == stamped_layout(input, "\x12\x34\x56\x78", "\x9A\xBC\xDE\xF0"));
  EXPECT_TRUE(kept) << "the second run removed the live run's file aside";
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(read_file(path("out.img")) == stamped_layout(input, stack_field, heap_field));
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"in.img", "out.img"}));
}

// A refusal never writes into the input: standard output may be the input itself (a shell's >>),
// and the message then goes to standard error.
TEST_F(Output, NeverWritesARefusalIntoTheInput) {
  const std::string input = byte_pattern(1000);
  struct Row {
    std::string what;
    std::string output;
    std::string message;
    std::string stack = "801FFF00";
  };
  const Row rows[] = {
      {"/dev/stdout, which is the input", "/dev/stdout", same_file_text},
      {"/dev/fd/1, which is the input", "/dev/fd/1", same_file_text},
      {"the input by its name", arg(path("in.img")), same_file_text},
      {"an output that cannot be created", arg(path("missing/out.img")), cannot_create_text},
      // Refused before the input is opened: the input is known by its name alone.
      {"a value with no digit", arg(path("out.img")), usage_text, "x10"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(path("in.img"), input);
    const ino_t inode = inode_of(path("in.img"));
    Conditions conditions;
    // As a shell's >> in.img does it.
    conditions.stdout_fd = open(path("in.img").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(conditions.stdout_fd, 0);
    const Outcome r = run_with({row.stack, "100000", arg(path("in.img")), row.output}, conditions);
    close(conditions.stdout_fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.message);
    EXPECT_TRUE(read_file(path("in.img")) == input) << "the input was written";
    EXPECT_EQ(inode_of(path("in.img")), inode);
    EXPECT_EQ(entries_of(dir_), std::vector<std::string>{"in.img"});
  }
}

// Written in place, a run that can be known to fail is refused before a byte of the previous image
// changes: a file-size limit below the new image's size, or a filesystem without room for it even
// once the previous image is cut. Where the previous image leaves no room for the new one beside
// it but room in its place, the image is written in place; where neither has room, the run is
// refused. A tmpfs of the row's size holds OUTPUT; the input lies outside it, and its size is
// known before the copy.
TEST_F(Output, DecidesBeforeAByteIsWrittenWhetherTheImageFitsInPlace) {
  constexpr std::size_t kib = 1024;
  constexpr std::size_t mib = 1024 * kib;
  struct Row {
    std::string what;
    std::size_t tmpfs_size;  // 0: OUTPUT in the test's own folder
    std::size_t previous_size;
    bool hard_link;  // another name for the previous image, which sends it in place
    std::size_t input_size;
    rlim_t file_size_limit;
    bool written;  // else refused, the previous image as it was
    bool in_place;
  };
  const Row rows[] = {
      {"a hard-linked image, a file-size limit below the new image", 0, 5000, true, mib, 100 * kib,
       false, true},
      {"a hard-linked 1 MiB image, a 3 MiB input, a 2 MiB tmpfs", 2 * mib, mib, true, 3 * mib,
       RLIM_INFINITY, false, true},
      {"a hard-linked 1 MiB image, a 1.5 MiB input, a 2 MiB tmpfs", 2 * mib, mib, true, 3 * mib / 2,
       RLIM_INFINITY, true, true},
      {"a 2 MiB image, a new 2 MiB image, a 3 MiB tmpfs: no room beside it", 3 * mib, 2 * mib,
       false, 2 * mib, RLIM_INFINITY, true, true},
      {"a 2 MiB image, a new 4 MiB image, a 3 MiB tmpfs: no room anywhere", 3 * mib, 2 * mib, false,
       4 * mib, RLIM_INFINITY, false, false},
  };
  std::vector<std::string> left_out;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path folder = row.tmpfs_size ? path("small") : path("plain");
    fs::create_directory(folder);
    if (row.tmpfs_size) {
      const std::string options = "mode=0755,size=" + std::to_string(row.tmpfs_size);
      if (geteuid() != 0 || mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        left_out.push_back(row.what);
        continue;
      }
      mounted_.push_back(folder);
    }
    const std::string input = byte_pattern(row.input_size);
    write_file(path("in.img"), input);
    const std::string previous(row.previous_size, 'o');
    write_file(folder / "out.img", previous);
    ASSERT_EQ(read_file(folder / "out.img"), previous) << "no room for the previous image";
    if (row.hard_link) fs::create_hard_link(folder / "out.img", folder / "link.img");
    const ino_t inode = inode_of(folder / "out.img");
    Conditions conditions;
    conditions.file_size_limit = row.file_size_limit;
    const Outcome r =
        run_with({"801FFF00", "100000", arg(path("in.img")), arg(folder / "out.img")}, conditions);
    EXPECT_EQ(r.signal, 0);
    if (row.written) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(read_file(folder / "out.img") == stamped_layout(input, stack_field, heap_field))
          << "not the complete new image";
      if (row.in_place) {
        EXPECT_EQ(inode_of(folder / "out.img"), inode) << "not written in place";
      }
    } else {
      expect_refused(r, cannot_create_text);
      EXPECT_TRUE(read_file(folder / "out.img") == previous) << "the previous image was changed";
      EXPECT_EQ(inode_of(folder / "out.img"), inode);
    }
    if (row.hard_link) {
      EXPECT_EQ(inode_of(folder / "link.img"), inode);
      EXPECT_EQ(entries_of(folder), (std::vector<std::string>{"link.img", "out.img"}));
    } else {
      EXPECT_EQ(entries_of(folder), std::vector<std::string>{"out.img"});
    }
    if (row.tmpfs_size) {
      umount2(folder.c_str(), MNT_DETACH);
      mounted_.pop_back();
    }
    fs::remove_all(folder);
  }
  if (!left_out.empty()) {
    std::string reasons;
    for (const auto& what : left_out) reasons += what + "; ";
    SKIP_FOR_MACHINE("rows left out (mounting a tmpfs needs root): " << reasons);
  }
}

// Many runs at once on one OUTPUT, half of them with other values, while a reader polls its name
// and another reads the previous image through a mapping: every read of the name finds the previous
// image or a complete new one, and a file once found under the name never changes after (a run that
// wrote in place over another run's image would cut it and write it again); the mapping stays
// whole, each run finds a complete image after its own exit 0, and one run interrupted among them
// takes only its own file with it. Half the runs name OUTPUT through a symbolic link, whose walk
// meets the other runs' renames between its looks.
TEST_F(Output, StaysWholeThroughConcurrentRunsAndReaders) {
  const std::string input = byte_pattern(4 << 20);
  write_file(path("in.img"), input);
  const std::string previous = stamped_layout(input, "PREV", "IOUS");
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  const std::string other_values = stamped_layout(input, "\x12\x34\x56\x78", "\x9A\xBC\xDE\xF0");
  const auto complete = [&](const std::string& seen) {
    return seen == stamped || seen == other_values;
  };
  write_file(path("out.img"), previous);
  fs::create_symlink("out.img", path("link.img"));
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);

  const int mapped_fd = open(path("out.img").c_str(), O_RDONLY);
  ASSERT_GE(mapped_fd, 0);
  void* mapping = mmap(nullptr, previous.size(), PROT_READ, MAP_SHARED, mapped_fd, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  // Reads the previous image through the mapping, over and over, in a process of its own: a
  // truncated file would kill it with SIGBUS, a change end it with status 1.
  const pid_t mapped_reader = fork();
  if (mapped_reader == 0) {
    // Through a volatile pointer: else the compiler may take the bytes as unchanging, and the loop
    // as one that ends (GCC's -ffinite-loops, on from -O2), and end the child at once.
    const volatile char* const bytes = static_cast<const volatile char*>(mapping);
    for (;;) {
      for (std::size_t i = 0; i < previous.size(); ++i) {
        if (bytes[i] != previous[i]) _exit(1);
      }
    }
  }
  ASSERT_GT(mapped_reader, 0);

  std::atomic<bool> running{true};
  std::atomic<int> reads{0};
  std::atomic<int> broken{0};
  std::atomic<int> changed{0};
  std::thread reader([&] {
    while (running) {
      const int fd = open(path("out.img").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++broken;  // the name is never missing
        continue;
      }
      const std::string seen = read_descriptor(fd);
      if (seen != previous && !complete(seen)) ++broken;
      // The same file, read again a moment later, after other runs have gone on.
      if (read_descriptor(fd) != seen) ++changed;
      close(fd);
      ++reads;
    }
  });

  // The interrupted run: mid-copy from a FIFO while the others run.
  Feed feed;
  start_feed(feed, path("in.fifo"), input.substr(0, 1 << 20));
  const pid_t interrupted =
      start_tool({"801FFF00", "100000", arg(path("in.fifo")), arg(path("out.img"))},
                 path("interrupted.out"), path("interrupted.err"), {});
  ASSERT_TRUE(wait_until_writing(interrupted));

  constexpr int runs = 20;
  std::vector<std::thread> threads;
  std::atomic<int> complete_after_exit{0};
  for (int i = 0; i < runs; ++i) {
    threads.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      const bool odd = i % 2 != 0;
      const std::string output = arg(path(i % 4 < 2 ? "out.img" : "link.img"));
      const pid_t pid = start_tool({odd ? "12345678" : "801FFF00", odd ? "9ABCDEF0" : "100000",
                                    arg(path("in.img")), output},
                                   path("run" + n + ".out"), path("run" + n + ".err"), {});
      const int status = wait_tool(pid);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && complete(read_file(path("out.img")))) {
        ++complete_after_exit;
      }
    });
  }
  for (auto& t : threads) t.join();
  kill(interrupted, SIGINT);
  const int interrupted_status = wait_tool(interrupted);
  close_feed(feed);
  running = false;
  reader.join();
  kill(mapped_reader, SIGKILL);
  int mapped_status = 0;
  waitpid(mapped_reader, &mapped_status, 0);
  munmap(mapping, previous.size());
  close(mapped_fd);

  EXPECT_TRUE(WIFSIGNALED(interrupted_status));
  EXPECT_EQ(complete_after_exit, runs);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(broken, 0) << "of " << reads << " reads of the name";
  EXPECT_EQ(changed, 0) << "of " << reads << " files found under the name, changed after";
  EXPECT_TRUE(WIFSIGNALED(mapped_status) && WTERMSIG(mapped_status) == SIGKILL)
      << "the previous image, mapped, was changed or cut short";
  EXPECT_TRUE(complete(read_file(path("out.img"))));
  for (const auto& entry : entries_of(dir_)) {
    const bool ours = entry == "in.img" || entry == "in.fifo" || entry == "out.img" ||
                      entry == "link.img" || entry.rfind("run", 0) == 0 ||
                      entry.rfind("interrupted.", 0) == 0;
    EXPECT_TRUE(ours) << "left beside the output: " << entry;
  }
}

// OUTPUT and --in-place's IMAGE named through symbolic links while what they lead through is given
// another target over and over: the target's name another file (as other runs rename their images
// over it, here as fast as the system swaps two names), a link to a folder on the way another
// folder, a folder on the way another folder (a release's "current" link switched, every 100
// microseconds). The walk along the links and the system's own walk of the path meet different
// files and folders now and then, which is no reason to refuse the run: every run ends 0.
TEST_F(Output, IsWrittenThroughLinksWhileWhatTheyLeadThroughChanges) {
  const std::string input = byte_pattern(4096);
  write_file(path("in.img"), input);
  fs::create_directories(path("real"));
  fs::create_directories(path("real2"));
  fs::create_directories(path("links"));
  write_file(path("real/out.img"), previous_image);
  write_file(path("real/other.img"), previous_image);
  write_file(path("real2/out.img"), previous_image);
  fs::create_symlink("real/out.img", path("link.img"));
  fs::create_symlink("../real", path("links/current"));
  fs::create_symlink("../real2", path("links/next"));
  fs::create_symlink("links/current/out.img", path("through-current.img"));
  struct Row {
    std::string what;
    std::string swapped, with;  // the two names swapped
    std::string output;
    useconds_t pause;
  };
  const Row rows[] = {
      {"the target's name", "real/other.img", "real/out.img", "link.img", 0},
      {"a link to a folder on the way", "links/current", "links/next", "through-current.img", 100},
      {"a folder on the way", "real", "real2", "through-current.img", 100},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<std::string> entries = entries_of(dir_);
    // In a process of its own, not a thread: under an emulator (qemu-user) a fork while a thread
    // runs can hang the child before it runs the tool.
    const std::string swapped = path(row.swapped);
    const std::string with = path(row.with);
    const pid_t test_process = getpid();
    const pid_t swapper = fork();
    if (swapper == 0) {
      // It ends with the test, however the test ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != test_process) _exit(0);
      for (;;) {
        syscall(SYS_renameat2, AT_FDCWD, swapped.c_str(), AT_FDCWD, with.c_str(), RENAME_EXCHANGE);
        if (row.pause > 0) usleep(row.pause);
      }
    }
    ASSERT_GT(swapper, 0);
    constexpr int runs = 100;
    int ended_0 = 0;
    std::string last_refusal;
    for (int i = 0; i < runs; ++i) {
      const Outcome r = i % 2 == 0
                            ? run({"801FFF00", "100000", arg(path("in.img")), arg(path(row.output))})
                            : run({"--in-place", "801FFF00", "100000", arg(path(row.output))});
      if (r.status == 0) {
        ++ended_0;
      } else {
        last_refusal = std::to_string(r.status) + ": " + r.out + r.err;
      }
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(ended_0, runs) << last_refusal;
    EXPECT_EQ(read_file(path("in.img")), input);
    EXPECT_EQ(entries_of(dir_), entries);
  }
  EXPECT_TRUE(fs::is_symlink(path("link.img")));
}

// A FUSE view (bindfs) of a folder of the test's: its filesystem cannot make a file with no name,
// so the image is written under a hidden name, which a failure and an interruption remove.
class FuseView : public Output {
 protected:
  void SetUp() override {
    Output::SetUp();
    if (geteuid() != 0) SKIP_FOR_MACHINE("mounting a FUSE view needs root");
    if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
      SKIP_FOR_MACHINE("no bindfs (install bindfs)");
    }
    fs::create_directory(path("real"));
    if (!mount_bindfs(path("real"), path("view"), path("bindfs.log"))) {
      SKIP_FOR_MACHINE("bindfs refused: " << read_file(path("bindfs.log")));
    }
  }

  // The names in the real folder once FUSE has let go of what was unlinked while open (it keeps
  // such a name, as .fuse_hiddenN, until it hears of the last close, which comes just after the
  // tool has ended: a few seconds at most, under load).
  std::vector<std::string> entries_once_closed(const std::vector<std::string>& expected) {
    for (int i = 0; i < 300 && entries_of(path("real")) != expected; ++i) usleep(10000);
    return entries_of(path("real"));
  }
};

TEST_F(FuseView, LeavesNoHiddenFileWhereTheImageIsWrittenUnderOne) {
  const std::string image = byte_pattern(300 * 1024);
  write_file(path("real/in.img"), image);
  ASSERT_EQ(mkfifo(path("real/in.fifo").c_str(), 0644), 0);
  const std::string stamped = stamped_layout(image, stack_field, heap_field);
  const std::vector<std::string> only_ours = {"in.fifo", "in.img", "out.img"};
  // FUSE keeps a name that was unlinked while still open (as .fuse_hiddenN) until it hears of the
  // last close, which comes just after the tool has ended: a few seconds at most, under load.
  const auto entries_once_closed = [this, &only_ours] {
    for (int i = 0; i < 300 && entries_of(path("real")) != only_ours; ++i) usleep(10000);
    return entries_of(path("real"));
  };

  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an image" : "a new output");
    fs::remove(path("real/out.img"));
    if (existing) write_file(path("real/out.img"), previous_image);
    const std::vector<std::string> before = entries_of(path("real"));

    // Stamped: OUTPUT is the new image, and no hidden file is left.
    EXPECT_EQ(stamp(path("view/in.img"), path("view/out.img")).status, 0);
    EXPECT_EQ(read_file(path("real/out.img")), stamped);
    std::vector<std::string> expected = before;
    if (!existing) expected = {"in.fifo", "in.img", "out.img"};
    EXPECT_EQ(entries_of(path("real")), expected);

    // Interrupted mid-copy, by any signal that can be caught: the hidden file goes with the run.
    for (const int signal_number : {SIGTERM, SIGQUIT, SIGUSR1, SIGRTMIN + 1, SIGSTKFLT, SIGABRT}) {
      SCOPED_TRACE(strsignal(signal_number));
      write_file(path("real/out.img"), previous_image);
      Feed feed;
      start_feed(feed, path("view/in.fifo"), image);
      const pid_t pid =
          start({"801FFF00", "100000", arg(path("view/in.fifo")), arg(path("view/out.img"))}, {});
      ASSERT_TRUE(wait_until_writing(pid)) << "the copy did not start";
      kill(pid, signal_number);
      const Outcome r = finish(pid);
      close_feed(feed);
      EXPECT_EQ(r.signal, signal_number);
      EXPECT_EQ(read_file(path("real/out.img")), previous_image);
      EXPECT_EQ(entries_once_closed(), only_ours);
    }

    // A write that fails: the same.
    Conditions limited;
    limited.file_size_limit = 100 * 1024;
    const Outcome failed = run_with(
        {"801FFF00", "100000", arg(path("view/in.img")), arg(path("view/out.img"))}, limited);
    EXPECT_EQ(failed.status, write_failed_status);
    EXPECT_EQ(read_file(path("real/out.img")), previous_image);
    EXPECT_EQ(entries_once_closed(), only_ours);
  }
}

// Replacing an image of mode 0600 or 0640 through the view, the hidden file in the real folder is
// never open to more than the image's mode & 0600 allows while the copy runs.
TEST_F(FuseView, NeverOpensTheFileAsideWiderThanTheImage) {
  if (strace_path().empty()) SKIP_FOR_MACHINE("strace is needed to hold the run between two calls");
  expect_never_wider_than_the_image(path("real"), path("view"));
}

// A run killed by SIGKILL mid-copy through the view leaves its hidden file, under one of the
// machine's names aside; the next run on the same OUTPUT removes it.
TEST_F(FuseView, RemovesWhatAKilledRunLeftAside) {
  const std::string image = byte_pattern(300 * 1024);
  write_file(path("real/in.img"), image);
  ASSERT_EQ(mkfifo(path("real/in.fifo").c_str(), 0644), 0);
  write_file(path("real/out.img"), previous_image);
  Feed feed;
  start_feed(feed, path("view/in.fifo"), image);
  const pid_t pid = start({"1", "2", arg(path("view/in.fifo")), arg(path("view/out.img"))}, {});
  const bool writing = wait_until_writing(pid);
  kill(pid, SIGKILL);
  const Outcome killed = finish(pid);
  close_feed(feed);
  ASSERT_TRUE(writing) << "the copy did not start";
  EXPECT_EQ(killed.signal, SIGKILL);
  const std::vector<std::string> left = names_aside(path("real"), "out.img");
  ASSERT_EQ(left.size(), 1u) << "what the killed run left";
  EXPECT_TRUE(is_slot_name(left[0], "out.img")) << left[0] << ", machine " << machine_tag();

  const Outcome next = stamp(path("view/in.img"), path("view/out.img"));
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_TRUE(read_file(path("real/out.img")) == stamped_layout(image, stack_field, heap_field));
  EXPECT_EQ(entries_once_closed({"in.fifo", "in.img", "out.img"}),
            (std::vector<std::string>{"in.fifo", "in.img", "out.img"}))
      << "the killed run's file aside was left";
}

// The same through a view that makes no unnamed file, where every file aside has a slot's name
// from its first moment.
TEST_F(FuseView, KeepsWhatStandsUnderASlotsNameUnlessAKilledRunLeftIt) {
  expect_slots_keep_what_no_killed_run_left(path("view"));
}

// Whether the run pid has come to the names aside: it has a descriptor open on one of name's names
// aside (its own file aside), or it sleeps between two passes over the slots, all of them held.
bool came_to_the_names_aside(pid_t pid, const std::string& name) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (read_file(proc + "/wchan").find("nanosleep") != std::string::npos) return true;
  std::error_code error;
  const std::string prefix = "." + name + ".imgstamp-";
  for (const auto& fd : fs::directory_iterator(proc + "/fd", error)) {
    const std::string target = fs::read_symlink(fd.path(), error).filename().string();
    if (target.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// More runs at once on one OUTPUT than there are slots, some killed mid-copy and some while they
// wait: every file that a killed run left is gone once one more run has stamped, and each run that
// ended found its image complete. Eight runs are held mid-copy by FIFOs that the test keeps open,
// four more come while all eight slots are held; two of each are killed.
TEST_F(FuseView, RemovesWhatEveryKilledRunLeftHoweverManyRanAtOnce) {
  const std::string image = byte_pattern(300 * 1024);
  const std::string stamped = stamped_layout(image, stack_field, heap_field);
  write_file(path("real/in.img"), image);
  write_file(path("real/out.img"), previous_image);
  constexpr std::size_t first_wave = 8;
  constexpr std::size_t runs = 12;
  const std::vector<std::size_t> killed = {1, 5, 9, 11};
  std::vector<Feed> feeds(runs);
  std::vector<pid_t> pids(runs);
  std::vector<std::string> expected = {"in.img", "out.img"};
  const auto log = [this](std::size_t k) { return path("run" + std::to_string(k)).string(); };
  const auto fifo = [](std::size_t k) { return "in" + std::to_string(k) + ".fifo"; };
  const auto start_run = [&](std::size_t k) {
    EXPECT_EQ(mkfifo(path("real/" + fifo(k)).c_str(), 0644), 0);
    expected.push_back(fifo(k));
    pids[k] = start_tool(
        {"801FFF00", "100000", arg(path("view/" + fifo(k))), arg(path("view/out.img"))},
        log(k) + ".out", log(k) + ".err", {});
  };
  // Each wave's runs are started before its feeds, and the first wave's feeds have written all
  // they write before the second wave starts: under qemu-user, a fork while other threads of the
  // test run can leave the child hung before it starts the tool.
  for (std::size_t k = 0; k < first_wave; ++k) start_run(k);
  const auto start_run_feed = [&](std::size_t k) {
    start_feed(feeds[k], path("view/" + fifo(k)), image);
  };
  for (std::size_t k = 0; k < first_wave; ++k) start_run_feed(k);
  bool all_writing = true;
  for (std::size_t k = 0; k < first_wave; ++k) {
    all_writing = wait_until_writing(pids[k]) && all_writing;
  }
  for (std::size_t k = 0; k < first_wave; ++k) {
    if (feeds[k].writer.joinable()) feeds[k].writer.join();
  }
  for (std::size_t k = first_wave; k < runs; ++k) start_run(k);
  for (std::size_t k = first_wave; k < runs; ++k) start_run_feed(k);
  bool all_came = true;
  for (std::size_t k = first_wave; k < runs; ++k) {
    bool came = false;
    for (int i = 0; i < 1000 && !came; ++i) {
      came = came_to_the_names_aside(pids[k], "out.img");
      if (!came) usleep(10000);
    }
    all_came = all_came && came;
  }
  for (const std::size_t k : killed) kill(pids[k], SIGKILL);
  // The runs that hold slots end first; those that wait for one then take it.
  std::vector<int> statuses(runs);
  for (std::size_t k = 0; k < runs; ++k) {
    close_feed(feeds[k]);
    if (k < first_wave) statuses[k] = wait_tool(pids[k]);
  }
  for (std::size_t k = first_wave; k < runs; ++k) statuses[k] = wait_tool(pids[k]);
  ASSERT_TRUE(all_writing) << "the first runs did not all start their copies";
  ASSERT_TRUE(all_came) << "the later runs did not all come to the names aside";
  for (std::size_t k = 0; k < runs; ++k) {
    SCOPED_TRACE("run " + std::to_string(k));
    if (std::find(killed.begin(), killed.end(), k) != killed.end()) {
      EXPECT_TRUE(WIFSIGNALED(statuses[k]) && WTERMSIG(statuses[k]) == SIGKILL);
    } else {
      EXPECT_TRUE(WIFEXITED(statuses[k]) && WEXITSTATUS(statuses[k]) == 0)
          << read_file(log(k) + ".out");
    }
  }
  const Outcome next = stamp(path("view/in.img"), path("view/out.img"));
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_TRUE(read_file(path("real/out.img")) == stamped);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries_once_closed(expected), expected) << "what killed runs left";
}

// A run never removes the hidden file of a live run on the same OUTPUT: the first run is mid-copy
// from a FIFO that the test keeps open, holding a lock on its hidden file, while a second run
// stamps the same OUTPUT; the first then ends and its image takes the name.
TEST_F(FuseView, KeepsTheFileAsideOfAConcurrentLiveRun) {
  const std::string image = byte_pattern(300 * 1024);
  write_file(path("real/in.img"), image);
  ASSERT_EQ(mkfifo(path("real/in.fifo").c_str(), 0644), 0);
  write_file(path("real/out.img"), previous_image);
  Feed feed;
  start_feed(feed, path("view/in.fifo"), image);
  const pid_t live =
      start_tool({"801FFF00", "100000", arg(path("view/in.fifo")), arg(path("view/out.img"))},
                 path("live.out"), path("live.err"), {});
  const bool writing = wait_until_writing(live);
  const std::vector<std::string> aside = names_aside(path("real"), "out.img");
  const ino_t live_inode = aside.size() == 1 ? inode_of(path("real") / aside[0]) : 0;
  // Through the view, where the run took its lock.
  const bool locked = aside.size() == 1 && locked_by_another(path("view") / aside[0]);
  const Outcome second =
      run({"12345678", "9ABCDEF0", arg(path("view/in.img")), arg(path("view/out.img"))});
  const std::string after_second = read_file(path("real/out.img"));
  const bool kept = aside.size() == 1 && inode_of(path("real") / aside[0]) == live_inode;
  close_feed(feed);
  const int first = wait_tool(live);
  ASSERT_TRUE(writing) << "the copy did not start";
  ASSERT_EQ(aside.size(), 1u) << "the live run's hidden files";
  EXPECT_TRUE(is_slot_name(aside[0], "out.img")) << aside[0] << ", machine " << machine_tag();
  EXPECT_TRUE(locked) << "the live run holds no lock on " << aside[0];
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(after_second == stamped_layout(image, "\x12\x34\x56\x78", "\x9A\xBC\xDE\xF0"));
  EXPECT_TRUE(kept) << "the second run removed the live run's hidden file";
  EXPECT_TRUE(WIFEXITED(first) && WEXITSTATUS(first) == 0) << read_file(path("live.out"));
  EXPECT_TRUE(read_file(path("real/out.img")) == stamped_layout(image, stack_field, heap_field));
  EXPECT_EQ(entries_once_closed({"in.fifo", "in.img", "out.img"}),
            (std::vector<std::string>{"in.fifo", "in.img", "out.img"}));
}

#endif

}  // namespace
