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
#include "tool_runner.hpp"

namespace fs = std::filesystem;

namespace {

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
  ASSERT_EQ(out.size(), 300u);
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

#ifndef _WIN32

// What stands behind a name that the same-file table needs, made where the machine allows it: a
// loop device over a file, and an overlayfs mount. Each is undone in TearDown, whatever the test
// did.
class SameFile : public Imgstamp {
 protected:
  void TearDown() override {
    for (const auto& mount_point : mounts_) umount2(mount_point.c_str(), MNT_DETACH);
    // The last made first: a loop device stacked on another holds the one below it.
    for (auto device = loop_devices_.rbegin(); device != loop_devices_.rend(); ++device) {
      const std::string command = "losetup -d '" + *device + "' 2>/dev/null";
      if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot detach " << *device;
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
  // the file behind it. So is a loop device over that loop device: it writes the file through it.
  write_file(path("disk.img"), byte_pattern(1 << 16));
  const std::string device = attach_loop_device(path("disk.img"));
  const std::string second_device = attach_loop_device(path("disk.img"), "--offset 4096 ");
  const std::string stacked_device =
      device.empty() ? "" : attach_loop_device(device, "--offset 4096 ");
  struct stat device_status;
  // What lies behind a loop device is known only where the build can ask the kernel.
  if (!IMGSTAMP_HAVE_LOOP_DEVICES) {
    // Left out of this build, with the views below where it cannot tell them.
  } else if (!device.empty() && !second_device.empty() &&
             stat(device.c_str(), &device_status) == 0) {
    const auto disk = [this] { return read_file(path("disk.img")); };
    rows.push_back({"a block device", device, device, disk});
    const bool node = mknod(path("node").c_str(), S_IFBLK | 0600, device_status.st_rdev) == 0;
    if (node) {
      rows.push_back({"another node of the block device", device, path("node"), disk});
    } else {
      not_here.push_back("mknod refused");
    }
    rows.push_back({"a loop device and the file behind it", device, path("disk.img"), disk});
    rows.push_back(
        {"the file behind a loop device and the device", path("disk.img"), device, disk});
    rows.push_back({"two loop devices over one file", device, second_device, disk});
    if (!stacked_device.empty()) {
      rows.push_back({"a file and a loop device over a loop device over it", path("disk.img"),
                      stacked_device, disk});
      rows.push_back({"a loop device over a loop device over a file, and the file", stacked_device,
                      path("disk.img"), disk});
      rows.push_back(
          {"a loop device over a loop device, and the one below it", stacked_device, device, disk});
      rows.push_back({"a loop device, and a loop device over it", device, stacked_device, disk});
      rows.push_back({"a loop device over a loop device over a file, and another over the file",
                      stacked_device, second_device, disk});
      if (node) {
        rows.push_back({"a loop device over a loop device, and another node of the one below it",
                        stacked_device, path("node"), disk});
      }
    } else {
      not_here.push_back("no loop device over a loop device (losetup refused)");
    }
  } else {
    not_here.push_back("no loop device (needs root and losetup)");
  }

  // A refused run writes nothing: overlayfs copies nothing up to its upper layer.
  fs::create_directories(path("lower"));
  write_file(path("lower/in.img"), input);
  if (!IMGSTAMP_HAVE_FILESYSTEM_TYPES) {
    // overlayfs and FUSE are told from other filesystems only where the build can ask.
  } else if (mount_overlay(path("lower"), path("upper"), path("merged"))) {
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

  // A FUSE view shows the file under a device of its own and the file's own inode number.
  fs::create_directories(path("real"));
  write_file(path("real/in.img"), input);
  write_file(path("real/disk.img"), byte_pattern(1 << 16));
  const std::string real_device = attach_loop_device(path("real/disk.img"));
  if (!IMGSTAMP_HAVE_FILESYSTEM_TYPES) {
  } else if (geteuid() == 0 && mount_bindfs(path("real"), path("view"), path("bindfs.log"))) {
    const auto real_input = [this] { return read_file(path("real/in.img")); };
    rows.push_back({"a file seen through a FUSE view and where it lies", path("view/in.img"),
                    path("real/in.img"), real_input});
    rows.push_back({"a file where it lies and seen through a FUSE view", path("real/in.img"),
                    path("view/in.img"), real_input});
    if (!real_device.empty()) {
      const auto disk = [this] { return read_file(path("real/disk.img")); };
      rows.push_back({"a loop device and the file behind it seen through a FUSE view", real_device,
                      path("view/disk.img"), disk});
      rows.push_back({"the file behind a loop device seen through a FUSE view, and the device",
                      path("view/disk.img"), real_device, disk});
    }
  } else {
    not_here.push_back("no FUSE view (needs root and bindfs)");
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

// A run that failed leaves OUTPUT as it was: absent, or the previous image, and nothing beside it.
// A build must not find a broken image and take it for done.
TEST_F(Imgstamp, ReportsAnInputThatCannotBeReadAndLeavesTheOutputAsItWas) {
  // Offset 0 of the tool's own memory is never mapped: its first read fails with EIO. Under Wine a
  // Windows program reaches it by the same path.
  if (!fs::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem here";
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing output" : "a new output");
    if (existing) write_file(path("out.img"), std::string(5000, 'o'));
    expect_refused(stamp("/proc/self/mem", path("out.img")), unreadable_input_text);
    if (existing) {
      EXPECT_EQ(read_file(path("out.img")), std::string(5000, 'o'));
    } else {
      EXPECT_FALSE(fs::exists(path("out.img"))) << "a broken image was left behind";
    }
    EXPECT_EQ(entries_of(dir_), std::vector<std::string>(existing, "out.img"));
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
  ASSERT_TRUE(wait_until_writing(pid)) << "the copy did not start";
  kill(pid, SIGHUP);
  close_feed(feed);
  const Outcome r = finish(pid);

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(path("out.img")), stamped_layout(image, stack_field, heap_field));
}

#endif

}  // namespace
