// Views and kernels that a container build meets: two files seen through one overlayfs mount or
// one FUSE view are told apart as on a plain disk, where the view's numbers can be trusted, and
// the input seen through a view and where it lies is still refused; and without statx (a kernel
// before 5.8, made here by strace's injection of ENOSYS), a file mounted over OUTPUT's name and an
// append-only folder are still seen as such. Every mount is made in a mount namespace of the test's
// own, so that none outlives the test's process, however it ends, and undone after each row.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tool_runner.hpp"

namespace fs = std::filesystem;

namespace {

class Views : public Imgstamp {
 protected:
  void SetUp() override {
    Imgstamp::SetUp();
    if (geteuid() != 0) SKIP_FOR_MACHINE("mounting needs root");
    // Where the kernel allows it, the mounts below are this process's alone, and go with it.
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    fs::create_directories(path("log"));
  }

  bool mount_tmpfs(const fs::path& at) {
    fs::create_directories(at);
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m") != 0) return false;
    mounted_.push_back(at);
    return true;
  }

  // An overlayfs mount at merged; xino off where the kernel knows the option, so that layers on
  // two filesystems show under two devices whatever the kernel's default.
  bool mount_overlay(const fs::path& lower, const fs::path& upper, const fs::path& work,
                     const fs::path& merged) {
    fs::create_directories(upper);
    fs::create_directories(work);
    fs::create_directories(merged);
    const std::string layers = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() +
                               ",workdir=" + work.string();
    if (mount("overlay", merged.c_str(), "overlay", 0, ("xino=off," + layers).c_str()) != 0 &&
        mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()) != 0) {
      return false;
    }
    mounted_.push_back(merged);
    return true;
  }

  void unmount_all() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    mounted_.clear();
  }

  // A tracer under which every call named in calls fails with ENOSYS, as on a kernel without
  // them. LeakSanitizer cannot run in a traced process.
  static std::vector<std::string> without_calls(const std::string& calls,
                                                const fs::path& trace) {
    const char* const sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string sanitizer_options =
        (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "") + "detect_leaks=0";
    return {strace_path(), "-D", "-qq", "-o", trace.string(), "-E",
            "ASAN_OPTIONS=" + sanitizer_options, "-e", "inject=" + calls + ":error=ENOSYS"};
  }

  Outcome stamp_with(const fs::path& input, const fs::path& output, const std::string& no_calls) {
    Conditions conditions;
    if (!no_calls.empty()) conditions.tracer = without_calls(no_calls, path("log/trace"));
    Outcome r = run_with({"801FFF00", "100000", arg(input), arg(output)}, conditions);
    r.err = without_tracer_lines(r.err);
    return r;
  }
};

ino_t inode_of(const fs::path& file) {
  struct stat status {};
  return stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The time that an archive made with tar --mtime gives every file, as reproducible builds make it.
void give_archive_time(const fs::path& file) {
  const struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Every file below is 4 KiB of bytes of its own, with the archive's time: the same size and time
// for all, which is all that tells files apart through a view that numbers them itself.
std::string image_of(char c) { return std::string(4096, c); }

// How the overlayfs of a row is laid out: its layers on the filesystem of the test's folder; its
// upper layer on a tmpfs of its own, the lower one on that filesystem, so that its files show
// under one device per layer; or two overlayfs mounts over one lower layer.
enum class Layers { one_filesystem, two_filesystems, two_overlays };

// Pairs of files through overlayfs and bindfs, and what becomes of each: stamped, as on a plain
// disk, or refused as the input itself. Before each row, the lower layer holds a.img, b.img,
// hard.img (a hard link of a.img) and copied.img; then, through the overlay, new1.img and new2.img
// are written one after the other and copied.img is written over, which copies it up.
TEST_F(Views, TellsFilesApartThroughOneViewAndRefusesTheInputThroughAny) {
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_FILESYSTEM_TYPES, "way to tell a view from other filesystems");
  struct Row {
    std::string what;
    Layers layers;
    std::string input;  // relative to the row's folder
    std::string output;
    bool stamped;
    std::string no_calls = "";  // calls that fail with ENOSYS, as on an older kernel
  };
  const Row rows[] = {
      {"two files of the lower layer, of one size and time (an archive's files)",
       Layers::one_filesystem, "merged/a.img", "merged/b.img", true},
      {"two files written through the overlay one after the other", Layers::one_filesystem,
       "merged/new1.img", "merged/new2.img", true},
      {"a file of the lower layer and one written through the overlay", Layers::one_filesystem,
       "merged/a.img", "merged/new1.img", true},
      {"a copied-up file and a file of the lower layer", Layers::one_filesystem,
       "merged/copied.img", "merged/a.img", true},
      {"one file by two hard links, through the overlay", Layers::one_filesystem, "merged/a.img",
       "merged/hard.img", false},
      {"a file written through the overlay, and its upper layer's name", Layers::one_filesystem,
       "merged/new1.img", "upper/new1.img", false},
      {"a copied-up file (which shows its lower file's number), and its upper layer's name",
       Layers::one_filesystem, "merged/copied.img", "upper/copied.img", false},
      {"upper layer on tmpfs: a file of the lower layer and one written through the overlay, "
       "under two devices of one mount",
       Layers::two_filesystems, "merged/a.img", "merged/new1.img", true},
      {"upper layer on tmpfs: the same, without statx (the mount from /proc)",
       Layers::two_filesystems, "merged/new1.img", "merged/a.img", true, "statx"},
      {"upper layer on tmpfs: two files of the lower layer", Layers::two_filesystems,
       "merged/a.img", "merged/b.img", true},
      {"upper layer on tmpfs: a file written through the overlay, and its upper layer's name",
       Layers::two_filesystems, "merged/new1.img", "tmpfs/upper/new1.img", false},
      {"upper layer on tmpfs: the same without statx", Layers::two_filesystems, "merged/new1.img",
       "tmpfs/upper/new1.img", false, "statx"},
      {"upper layer on tmpfs: a file of the lower layer, and its lower layer's name",
       Layers::two_filesystems, "lower/a.img", "merged/a.img", false},
      {"upper layer on tmpfs: a copied-up file, and its upper layer's name",
       Layers::two_filesystems, "tmpfs/upper/copied.img", "merged/copied.img", false},
      {"upper layer on tmpfs: one file by two hard links, through the overlay",
       Layers::two_filesystems, "merged/hard.img", "merged/a.img", false},
      {"one file of a lower layer, through two overlayfs mounts", Layers::two_overlays,
       "merged/a.img", "merged2/a.img", false},
      {"the same without statx", Layers::two_overlays, "merged/a.img", "merged2/a.img", false,
       "statx"},
  };
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what + ": " + row.input + " to " + row.output);
    if (!row.no_calls.empty() && strace_path().empty()) {
      SKIP_FOR_MACHINE("strace is needed to run the tool as on a kernel without statx");
    }
    const fs::path folder = path("row" + std::to_string(++number));
    fs::create_directories(folder / "lower");
    write_file(folder / "lower/a.img", image_of('a'));
    write_file(folder / "lower/b.img", image_of('b'));
    write_file(folder / "lower/copied.img", image_of('c'));
    fs::create_hard_link(folder / "lower/a.img", folder / "lower/hard.img");
    for (const char* name : {"a.img", "b.img", "copied.img"}) {
      give_archive_time(folder / "lower" / name);
    }
    fs::path upper_folder = folder;
    if (row.layers == Layers::two_filesystems) {
      upper_folder = folder / "tmpfs";
      if (!mount_tmpfs(upper_folder)) SKIP_FOR_MACHINE("tmpfs did not mount");
    }
    if (!mount_overlay(folder / "lower", upper_folder / "upper", upper_folder / "work",
                       folder / "merged")) {
      SKIP_FOR_MACHINE("overlayfs did not mount (needs root and overlayfs)");
    }
    if (row.layers == Layers::two_overlays &&
        !mount_overlay(folder / "lower", folder / "upper2", folder / "work2", folder / "merged2")) {
      SKIP_FOR_MACHINE("a second overlayfs did not mount");
    }
    write_file(folder / "merged/new1.img", image_of('n'));
    write_file(folder / "merged/new2.img", image_of('m'));
    write_file(folder / "merged/copied.img", image_of('u'));
    for (const char* name : {"new1.img", "new2.img", "copied.img"}) {
      give_archive_time(folder / "merged" / name);
    }

    const std::string input = read_file(folder / row.input);
    const std::string output = read_file(folder / row.output);
    const Outcome r = stamp_with(folder / row.input, folder / row.output, row.no_calls);
    if (row.stamped) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(read_file(folder / row.output) ==
                  stamped_layout(input, stack_field, heap_field));
    } else {
      expect_refused(r, same_file_text);
      EXPECT_TRUE(read_file(folder / row.output) == output) << "written over";
    }
    EXPECT_TRUE(read_file(folder / row.input) == input) << "the input changed";
    EXPECT_TRUE(read_file(folder / "lower/a.img") == image_of('a')) << "a lower file changed";
    unmount_all();
  }
}

// Through bindfs, which shows each file under its own number: two files of one size and time are
// two, one file by two hard links is one; a file of two links is still compared by size and time
// too, as through any FUSE view.
TEST_F(Views, TellsFilesApartThroughAViewThatShowsTheirNumbers) {
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_FILESYSTEM_TYPES, "way to tell a view from other filesystems");
  if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
    SKIP_FOR_MACHINE("no bindfs (install bindfs)");
  }
  struct Row {
    std::string what;
    std::string input;
    std::string output;
    bool stamped;
  };
  const Row rows[] = {
      {"two files of one size and time", "view/b.img", "view/c.img", true},
      {"one file by two hard links", "view/a.img", "view/hard.img", false},
      {"a file of two links and another of one size and time", "view/hard.img", "view/b.img",
       false},
  };
  fs::create_directories(path("real"));
  if (!mount_bindfs(path("real"), path("view"), path("bindfs.log"))) {
    SKIP_FOR_MACHINE("bindfs did not mount: " << read_file(path("bindfs.log")));
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what + ": " + row.input + " to " + row.output);
    for (const auto& entry : entries_of(path("real"))) fs::remove(path("real") / entry);
    write_file(path("real/a.img"), image_of('a'));
    write_file(path("real/b.img"), image_of('b'));
    write_file(path("real/c.img"), image_of('c'));
    fs::create_hard_link(path("real/a.img"), path("real/hard.img"));
    for (const char* name : {"a.img", "b.img", "c.img"}) give_archive_time(path("real") / name);
    const std::string input = read_file(path(row.input));
    const std::string output = read_file(path(row.output));
    const Outcome r = stamp(path(row.input), path(row.output));
    if (row.stamped) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(read_file(path(row.output)) == stamped_layout(input, stack_field, heap_field));
    } else {
      expect_refused(r, same_file_text);
      EXPECT_TRUE(read_file(path(row.output)) == output) << "written over";
    }
    EXPECT_TRUE(read_file(path(row.input)) == input) << "the input changed";
  }
}

// What a row leaves undone, undone however the row ends.
struct AtEnd {
  std::function<void()> undo;
  ~AtEnd() { undo(); }
};

// The inode flags of a folder, or -1.
int folder_flags(const fs::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = -1;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) close(fd);
  return flags;
}

bool set_folder_flags(const fs::path& folder, int flags) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  const bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return set;
}

// Where statx is missing (before Linux 5.8 it tells no mount point, before 4.11 it is missing, and
// the C library then answers from fstatat with no attribute), what it would tell is asked another
// way: a file mounted over OUTPUT's name, which no file can be renamed over, and an append-only
// folder, which lets no name be replaced, are written in place, as with statx; nothing is left
// beside them. The mount of a name is asked of a file handle, or of /proc where there is none.
TEST_F(Views, WritesInPlaceWhatStatxWouldHaveShownWithoutIt) {
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_FILESYSTEM_TYPES, "way to read a file's mount");
  if (strace_path().empty()) SKIP_FOR_MACHINE("strace is needed to make statx fail");
  const std::string input = byte_pattern(4096);
  write_file(path("in.img"), input);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  const std::string previous(5000, 'o');
  struct Row {
    std::string what;
    std::string no_calls;
    fs::path output;
    fs::path written;  // the file that must hold the image, in place
    std::function<bool()> set_up;
  };
  const auto bind_over = [&] {
    write_file(path("over.img"), previous);
    write_file(path("out.img"), previous);
    if (mount(path("over.img").c_str(), path("out.img").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
    mounted_.push_back(path("out.img"));
    return true;
  };
  const auto append_only = [&] {
    fs::create_directories(path("kept"));
    write_file(path("kept/out.img"), previous);
    const int flags = folder_flags(path("kept"));
    return IMGSTAMP_HAVE_INODE_FLAGS && flags >= 0 &&
           set_folder_flags(path("kept"), flags | FS_APPEND_FL);
  };
  const Row rows[] = {
      {"a file mounted over OUTPUT's name, without statx", "statx", path("out.img"),
       path("over.img"), bind_over},
      {"a file mounted over OUTPUT's name, without statx and file handles",
       "statx,name_to_handle_at", path("out.img"), path("over.img"), bind_over},
      {"an image in an append-only folder, without statx", "statx", path("kept/out.img"),
       path("kept/out.img"), append_only},
  };
  std::vector<std::string> left_out;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const bool set_up = row.set_up();
    const AtEnd undo{[this] {
      unmount_all();
      const int flags = folder_flags(path("kept"));
      if (flags >= 0) set_folder_flags(path("kept"), flags & ~FS_APPEND_FL);
      fs::remove_all(path("kept"));
    }};
    if (!set_up) {
      left_out.push_back(row.what);
      continue;
    }
    const ino_t before = inode_of(row.written);
    const std::vector<std::string> entries = entries_of(row.written.parent_path());
    const Outcome r = stamp_with(path("in.img"), row.output, row.no_calls);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(row.written) == stamped);
    EXPECT_EQ(inode_of(row.written), before) << "not written in place";
    EXPECT_EQ(entries_of(row.written.parent_path()), entries) << "something was left beside it";
  }
  if (!left_out.empty()) {
    std::string reasons;
    for (const auto& what : left_out) reasons += what + "; ";
    SKIP_FOR_MACHINE("rows left out (they need a bind mount or inode flags): " << reasons);
  }
}

}  // namespace
