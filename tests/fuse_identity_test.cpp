// A FUSE view that gives its files inode numbers of its own, as libfuse does unless told use_ino
// (loopback_without_inodes.py, beside this file): through it, a file's number tells nothing of
// which file it is. The input must still never be destroyed: the same file through the view and by
// its real name, either way round or by a hard link, is refused as the input itself. Two different
// files through the view are stamped as anywhere, but for two of the same size and the same
// modification time, which look like one file there and are refused too, with or without other
// links. A view that keeps no modes (chmod answers ENOSYS) still takes a new image over an existing
// one whose mode is what a new file there gets anyway, as cp writes one there. A view that keeps
// modes as kernel vfat does (one mode for every file; a chmod to another refused, or ignored)
// replaces an image aside under a hidden name, as any filesystem without unnamed files does.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tool_runner.hpp"

namespace fs = std::filesystem;

namespace {

constexpr long fuse_magic = 0x65735546;

// The views that a test mounts: view/ of real/; bare/ of plain/, which keeps no modes or owners;
// fat/ of plain/, which keeps them as kernel vfat does.
class FuseWithoutInodes : public Imgstamp {
 protected:
  void SetUp() override {
    Imgstamp::SetUp();
    if (geteuid() != 0) SKIP_FOR_MACHINE("mounting a FUSE view needs root");
    if (access("/dev/fuse", R_OK | W_OK) != 0) SKIP_FOR_MACHINE("no /dev/fuse here");
    python_ = python_with_fusepy();
    if (python_.empty()) SKIP_FOR_MACHINE("no python3 with fusepy (install python3-fusepy)");
    // Where the kernel allows it, the views are this process's alone, and no mount of theirs
    // outlives it, however it ends.
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  }

  static std::string python_with_fusepy() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
      const std::string probe = std::string(python) +
                                " -c 'try:\n import fusepy\nexcept ImportError:\n import fuse' "
                                ">/dev/null 2>&1";
      if (std::system(probe.c_str()) == 0) return python;
    }
    return "";
  }

  // The script returns once its view is mounted, and goes on serving it until it is unmounted,
  // which Imgstamp::TearDown does whatever the test's outcome, or until this process has gone.
  bool mount_view(const std::string& real, const std::string& view, const std::string& options) {
    fs::create_directory(path(real));
    fs::create_directory(path(view));
    const std::string command = python_ +
                                " '" IMGSTAMP_TEST_SOURCE_DIR "/loopback_without_inodes.py' " +
                                options + "--owner " + std::to_string(getpid()) + " '" +
                                path(real).string() + "' '" + path(view).string() +
                                "' >'" + path(view + ".log").string() + "' 2>&1";
    const bool started = std::system(command.c_str()) == 0;
    struct statfs filesystem {};
    if (statfs(path(view).c_str(), &filesystem) != 0 || filesystem.f_type != fuse_magic) {
      return false;
    }
    mounted_.push_back(path(view));
    fs::remove(path(view + ".log"));
    return started;
  }

  void unmount_all() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    mounted_.clear();
  }

  std::string python_;
};

ino_t inode_of(const fs::path& file) {
  struct stat status {};
  return lstat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST_F(FuseWithoutInodes, RefusesTheInputByEveryNameAndStampsOtherFiles) {
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_FILESYSTEM_TYPES, "way to tell a FUSE view from the files it shows");
  if (!mount_view("real", "view", "")) {
    SKIP_FOR_MACHINE("the FUSE view did not mount: " << read_file(path("view.log")));
  }
  const std::string input = byte_pattern(1000);
  // Another file just like the input: the same size and modification time, other bytes.
  const std::string twin = std::string(1000, 't');
  ino_t input_inode = 0;
  // The files made again for each row, so that a row that destroys one leaves the next its own.
  const auto make_files = [&] {
    for (const auto& entry : entries_of(path("real"))) fs::remove(path("real") / entry);
    write_file(path("real/in.img"), input);
    fs::create_hard_link(path("real/in.img"), path("real/hard.img"));
    input_inode = inode_of(path("real/in.img"));
    write_file(path("real/twin.img"), twin);
    fs::last_write_time(path("real/twin.img"), fs::last_write_time(path("real/in.img")));
    // And one more, so that two of them have no other link: nothing but a file's own number, which
    // this view does not show, tells two such files apart.
    write_file(path("real/triplet.img"), std::string(1000, 'u'));
    fs::last_write_time(path("real/triplet.img"), fs::last_write_time(path("real/in.img")));
    // A file that differs in size.
    write_file(path("real/other.img"), std::string(500, 's'));
  };
  const auto input_kept = [&] {
    return read_file(path("real/in.img")) == input && inode_of(path("real/in.img")) == input_inode;
  };
  struct Row {
    std::string what;
    fs::path input;
    fs::path output;
    std::function<bool()> kept;  // what a refusal leaves as it was
  };
  const auto twin_kept = [&] { return input_kept() && read_file(path("real/twin.img")) == twin; };
  const auto triplet_kept = [&] {
    return twin_kept() && read_file(path("real/triplet.img")) == std::string(1000, 'u');
  };
  const Row refused[] = {
      {"the input through the view, OUTPUT by its real name", path("view/in.img"),
       path("real/in.img"), input_kept},
      {"the input by its real name, OUTPUT through the view", path("real/in.img"),
       path("view/in.img"), input_kept},
      {"the input through the view, OUTPUT its hard link by its real name", path("view/in.img"),
       path("real/hard.img"), input_kept},
      {"the input by its real name, OUTPUT its hard link through the view", path("real/in.img"),
       path("view/hard.img"), input_kept},
      {"the input and its hard link, both through the view", path("view/in.img"),
       path("view/hard.img"), input_kept},
      {"another file of the same size and modification time, through the view", path("view/in.img"),
       path("view/twin.img"), twin_kept},
      {"another file of the same size and modification time, by its real name", path("view/in.img"),
       path("real/twin.img"), twin_kept},
      {"two files of the same size and modification time and one link each, through the view",
       path("view/twin.img"), path("view/triplet.img"), triplet_kept},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    make_files();
    expect_refused(stamp(row.input, row.output), same_file_text);
    EXPECT_TRUE(row.kept()) << "written over";
  }

  const Row stamped[] = {
      {"a file of another size through the view", path("view/in.img"), path("view/other.img"),
       nullptr},
      {"a new file through the view", path("view/in.img"), path("view/new.img"), nullptr},
  };
  for (const auto& row : stamped) {
    SCOPED_TRACE(row.what);
    make_files();
    const Outcome r = stamp(row.input, row.output);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(row.output) == stamped_layout(input, stack_field, heap_field));
    EXPECT_TRUE(input_kept());
  }
}

// Where the view keeps no modes, an image whose mode is the one a new file there gets anyway is
// stamped again, as cp writes it there; so is a new one.
TEST_F(FuseWithoutInodes, StampsAgainWhereTheViewKeepsNoModes) {
  if (!mount_view("plain", "bare", "--no-chmod ")) {
    SKIP_FOR_MACHINE("the FUSE view did not mount: " << read_file(path("bare.log")));
  }
  const std::string input = byte_pattern(100 * 1024);
  write_file(path("plain/in.img"), input);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "over an existing image of mode 0644, umask 022" : "a new image");
    fs::remove(path("plain/out.img"));
    if (existing) {
      write_file(path("plain/out.img"), std::string(5000, 'o'));
      ASSERT_EQ(chmod(path("plain/out.img").c_str(), 0644), 0);
    }
    Conditions conditions;
    conditions.file_mode_mask = 022;
    const Outcome r = run_with(
        {"801FFF00", "100000", arg(path("bare/in.img")), arg(path("bare/out.img"))}, conditions);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(path("plain/out.img")) == stamped);
    struct stat status {};
    ASSERT_EQ(stat(path("plain/out.img").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_TRUE(read_file(path("plain/in.img")) == input);
    EXPECT_EQ(entries_of(path("plain")), (std::vector<std::string>{"in.img", "out.img"}));
  }
}

// The names in folder once FUSE has let go of what was unlinked while open (it keeps such a name,
// as .fuse_hiddenN, until it hears of the last close, which comes just after the tool has ended: a
// few seconds at most, under load).
std::vector<std::string> entries_once_closed(const fs::path& folder,
                                             const std::vector<std::string>& expected) {
  for (int i = 0; i < 300 && entries_of(folder) != expected; ++i) usleep(10000);
  return entries_of(folder);
}

// Kernel vfat shows every file under one mode, from its mount options, and refuses a chmod to any
// other (EPERM), or ignores it where mounted quiet: the file aside cannot be made private, and has
// the image's own mode, which will do, since whoever may open it may open the image. The image is
// replaced as on any filesystem without unnamed files: under a hidden name, renamed over it once
// complete (a new file, of the one mode), and a run interrupted mid-copy leaves it as it was.
TEST_F(FuseWithoutInodes, ReplacesAsideWhereTheViewKeepsOneModeForEveryFile) {
  const std::string image = byte_pattern(300 * 1024);
  write_file(path("in.img"), image);
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);
  const std::string stamped = stamped_layout(image, stack_field, heap_field);
  const std::string previous(5000, 'o');
  const std::vector<std::string> only_output = {"out.img"};
  for (const char* option : {"--vfat ", "--vfat-quiet "}) {
    SCOPED_TRACE(option);
    unmount_all();
    fs::remove_all(path("plain"));
    if (!mount_view("plain", "fat", option)) {
      SKIP_FOR_MACHINE("the FUSE view did not mount: " << read_file(path("fat.log")));
    }
    write_file(path("plain/out.img"), previous);
    const ino_t before = inode_of(path("plain/out.img"));

    const Outcome r = stamp(path("in.img"), path("fat/out.img"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(path("plain/out.img")) == stamped);
    EXPECT_NE(inode_of(path("plain/out.img")), before) << "written in place, not replaced";
    struct stat status {};
    ASSERT_EQ(stat(path("fat/out.img").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(entries_once_closed(path("plain"), only_output), only_output);

    write_file(path("plain/out.img"), previous);
    Feed feed;
    start_feed(feed, path("in.fifo"), image);
    const pid_t pid =
        start({"801FFF00", "100000", arg(path("in.fifo")), arg(path("fat/out.img"))}, {});
    ASSERT_TRUE(wait_until_writing(pid)) << "the copy did not start";
    kill(pid, SIGTERM);
    const Outcome interrupted = finish(pid);
    close_feed(feed);
    EXPECT_EQ(interrupted.signal, SIGTERM);
    EXPECT_TRUE(read_file(path("plain/out.img")) == previous) << "OUTPUT is not as it was";
    EXPECT_EQ(entries_once_closed(path("plain"), only_output), only_output);
  }
}

}  // namespace
