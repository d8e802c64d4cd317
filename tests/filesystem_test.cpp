// The copy on real filesystems, each made small on a sparse backing file in the test's own folder
// and loop-mounted, and on a tmpfs of 100 MiB: on XFS and btrfs the kernel copy must share the
// output's blocks with the input past the first 64 KiB, and keep holes; from another filesystem
// the block loop must keep them; on a full filesystem the kernel copy's failure must end as a
// write error; a sparse image must fit where its data fits, and keep its holes written in place.
// Mounting needs root, a loop device and each filesystem's mkfs; without them the tests skip and
// say why (and fail under IMGSTAMP_NO_SKIP). Labelled "filesystems".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image_patch.hpp"
#include "in_place.hpp"
#include "test_support.hpp"

namespace {

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
constexpr std::uint64_t gib = 1024 * mib;
// Up to here the header's loop writes the output itself; past it the kernel copies.
constexpr std::uint64_t loop_written = 64 * kib;

const std::string stack_field("\x80\x1F\xFF\x00", 4);
const std::string heap_field("\x00\x10\x00\x00", 4);

// Runs a shell command with the system tools on the path; its output goes to log.
bool run(const std::string& command, const std::filesystem::path& log) {
  const std::string line =
      "PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " >'" + log.string() + "' 2>&1";
  return std::system(line.c_str()) == 0;
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// A file of length bytes holding byte_pattern's bytes in the given ranges and holes elsewhere;
// gives what a read of it returns.
std::string make_sparse(const std::filesystem::path& path, std::uint64_t length,
                        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& data) {
  const std::string pattern = byte_pattern(static_cast<std::size_t>(length));
  std::string contents(static_cast<std::size_t>(length), '\0');
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
  for (const auto& [start, end] : data) {
    const auto at = static_cast<std::size_t>(start);
    const auto n = static_cast<std::size_t>(end - start);
    contents.replace(at, n, pattern, at, n);
    EXPECT_EQ(pwrite(fd, contents.data() + at, n, static_cast<off_t>(start)),
              static_cast<ssize_t>(n));
  }
  close(fd);
  return contents;
}

// Runs the built tool with the arguments given, as a shell would (through the emulator of a cross
// build); true when it gives status 0.
bool run_tool(const std::string& arguments, const std::filesystem::path& log) {
  return run(shell_command(tool_command(IMGSTAMP_PATH)) + " " + arguments, log);
}

copy_result stamp(const std::filesystem::path& in_path, const std::filesystem::path& out_path) {
  std::FILE* in = std::fopen(in_path.c_str(), "rb");
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  EXPECT_TRUE(in && out);
  if (!in || !out) return copy_result::ok;
  copy_result result = patch_image(in, out, {0x801FFF00, 0x00100000});
  std::fclose(in);
  // As the driver does: the final close is the last word on write errors.
  if (std::fclose(out) != 0 && result == copy_result::ok) result = copy_result::write_error;
  return result;
}

std::uint64_t allocated_bytes(const std::filesystem::path& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_blocks) * 512
                                          : UINT64_MAX;
}

struct Extent {
  std::uint64_t logical;
  std::uint64_t length;
  bool shared;
};

// The file's extents as FIEMAP gives them, after its data has reached the disk.
std::vector<Extent> extents_of(const std::filesystem::path& path) {
  constexpr unsigned per_call = 128;
  std::vector<Extent> extents;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return extents;
  // As 64-bit words, so that the structure is aligned.
  std::vector<std::uint64_t> words((sizeof(fiemap) + per_call * sizeof(fiemap_extent)) / 8 + 1);
  for (std::uint64_t start = 0;;) {
    auto* map = reinterpret_cast<fiemap*>(words.data());
    *map = fiemap{};
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = per_call;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) break;
    bool last = false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      extents.push_back({e.fe_logical, e.fe_length, (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0});
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last) break;
    start = extents.back().logical + extents.back().length;
  }
  close(fd);
  return extents;
}

// Bytes past an offset that lie in extents not shared with another file, and bytes past it that
// lie in any extent.
struct Sharing {
  std::uint64_t unshared = 0;
  std::uint64_t mapped = 0;
};

Sharing sharing_past(const std::filesystem::path& path, std::uint64_t offset) {
  Sharing sharing;
  for (const Extent& e : extents_of(path)) {
    const std::uint64_t end = e.logical + e.length;
    if (end <= offset) continue;
    const std::uint64_t past = end - (e.logical > offset ? e.logical : offset);
    sharing.mapped += past;
    if (!e.shared) sharing.unshared += past;
  }
  return sharing;
}

Sharing sharing_past_the_loop(const std::filesystem::path& path) {
  return sharing_past(path, loop_written);
}

constexpr header_fields stamped_fields = {0x801FFF00, 0x00100000};

// The Shift_JIS message: the output file cannot be created.
const std::string cannot_create_text =
    "\x8F\x6F\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x8D\xEC\x90\xAC\x82\xC5"
    "\x82\xAB\x82\xDC\x82\xB9\x82\xF1\n";

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A file of length bytes with data in the given ranges and holes elsewhere, written without ever
// holding the whole of it: each range holds byte_pattern's bytes from its own start.
void write_sparse(const std::filesystem::path& path, std::uint64_t length, const Ranges& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
  for (const auto& [start, end] : data) {
    const std::string bytes = byte_pattern(static_cast<std::size_t>(end - start));
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(start)),
              static_cast<ssize_t>(bytes.size()));
  }
  close(fd);
}

// The ranges of fd's data, as the kernel tells them (SEEK_DATA, SEEK_HOLE): all of it where the
// filesystem cannot tell.
Ranges data_of(int fd, std::uint64_t length) {
  Ranges ranges;
  for (auto at = static_cast<off_t>(0); at < static_cast<off_t>(length);) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;
    const off_t start = data < 0 ? at : data;
    const off_t hole = data < 0 ? -1 : lseek(fd, data, SEEK_HOLE);
    const std::uint64_t end = hole < 0 ? length : static_cast<std::uint64_t>(hole);
    ranges.push_back({static_cast<std::uint64_t>(start), end});
    at = static_cast<off_t>(end);
  }
  return ranges;
}

// Whether out is in stamped: as long, the header as the layout gives it, and every byte past the
// header the input's. Only where either file holds data is anything read: everywhere else both
// are holes, which read as zeros.
testing::AssertionResult is_stamped_copy(const std::filesystem::path& in,
                                         const std::filesystem::path& out) {
  const int in_fd = open(in.c_str(), O_RDONLY);
  const int out_fd = open(out.c_str(), O_RDONLY);
  struct stat in_status;
  struct stat out_status;
  testing::AssertionResult result = testing::AssertionSuccess();
  if (in_fd < 0 || out_fd < 0 || fstat(in_fd, &in_status) != 0 || fstat(out_fd, &out_status) != 0) {
    result = testing::AssertionFailure() << "cannot look at " << in << " and " << out;
  } else if (out_status.st_size != in_status.st_size) {
    result = testing::AssertionFailure()
             << "output of " << out_status.st_size << " bytes, input of " << in_status.st_size;
  }
  const auto length = static_cast<std::uint64_t>(in_status.st_size);
  std::string header(272, '\0');
  std::string got(272, '\0');
  if (result &&
      (pread(in_fd, header.data(), 272, 0) != 272 || pread(out_fd, got.data(), 272, 0) != 272 ||
       got != stamped_layout(header, stack_field, heap_field))) {
    result = testing::AssertionFailure() << "not the stamped header";
  }
  Ranges ranges = data_of(in_fd, length);
  const Ranges out_ranges = data_of(out_fd, length);
  ranges.insert(ranges.end(), out_ranges.begin(), out_ranges.end());
  std::sort(ranges.begin(), ranges.end());
  std::string want(mib, '\0');
  got.resize(mib);
  std::uint64_t compared_to = 272;
  for (const auto& [start, end] : ranges) {
    for (std::uint64_t at = std::max(start, compared_to); result && at < end;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(mib, end - at));
      if (pread(in_fd, want.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
          pread(out_fd, got.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
          std::memcmp(want.data(), got.data(), n) != 0) {
        result = testing::AssertionFailure() << "bytes differ in the MiB from offset " << at;
      }
      at += n;
    }
    compared_to = std::max(compared_to, end);
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  return result;
}

// Writes out what the filesystem that holds folder has pending, and no other's: the counts of free
// room then hold still.
void sync_filesystem(const std::filesystem::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) syncfs(fd);
  if (fd >= 0) close(fd);
}

// The room free on the filesystem that holds path, for root.
std::uint64_t free_bytes(const std::filesystem::path& path) {
  struct statvfs filesystem;
  if (statvfs(path.c_str(), &filesystem) != 0) return 0;
  return static_cast<std::uint64_t>(filesystem.f_bfree) * filesystem.f_frsize;
}

// Fills the filesystem of folder with a file of reserved blocks (never written), a few MiB at a
// time, until `left` bytes are free, give or take one MiB: what a filesystem says is free (btrfs's
// most of all) is not all that one file can take in one go.
void leave_free(const std::filesystem::path& folder, std::uint64_t left) {
  sync_filesystem(folder);
  ASSERT_GT(free_bytes(folder), left) << "the filesystem is too small";
  const int fd = open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  std::uint64_t filled = 0;
  for (std::uint64_t free; (free = free_bytes(folder)) > left + mib;) {
    const std::uint64_t more = std::min(free - left, 8 * mib);
    if (posix_fallocate(fd, static_cast<off_t>(filled), static_cast<off_t>(more)) != 0) break;
    filled += more;
    sync_filesystem(folder);
  }
  close(fd);
  const std::uint64_t free = free_bytes(folder);
  ASSERT_LE(free, left + 2 * mib) << "could not fill the filesystem";
  ASSERT_GE(free + 2 * mib, left) << "filled too far";
}

std::string strace_program() {
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

// strace in front of the tool, as a shell command that ends with a space: it writes what it sees
// to log. LeakSanitizer cannot run in a traced process: a sanitized tool is traced without it.
std::string traced(const std::string& options, const std::filesystem::path& log) {
  return "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " + strace_program() +
         " -f -qq -o " + quoted(log) + " " + options + " ";
}

// Runs the built tool on in and out, after prefix (a tracer); gives its exit status, and what it
// wrote to standard output in said.
int stamp_with_tool(const std::filesystem::path& in, const std::filesystem::path& out,
                    const std::filesystem::path& said, const std::string& prefix = "") {
  const std::string command = prefix + shell_command(tool_command(IMGSTAMP_PATH)) +
                              " 801FFF00 100000 " + quoted(in) + " " + quoted(out) + " >" +
                              quoted(said) + " 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A filesystem of the parameter's type, made and mounted for one test and always unmounted and
// removed after it, whatever the test's outcome.
class MountedFilesystem : public TempDirTest, public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const std::string& type = GetParam();
    const auto log = path("setup.log");
    if (geteuid() != 0) SKIP_FOR_MACHINE("mounting a filesystem needs root");
    if (type == "tmpfs") {
      // In memory, with no backing file, and as small as a build machine's /tmp may be.
      mount_point_ = path("mnt");
      std::filesystem::create_directory(mount_point_);
      options_ = "size=100m,mode=0755";
      if (!mount(log)) SKIP_FOR_MACHINE("mount -t tmpfs refused: " + read_file(log));
      return;
    }
    if (access("/dev/loop-control", F_OK) != 0) SKIP_FOR_MACHINE("no loop devices here");
    if (!run("command -v mkfs." + type, log)) {
      SKIP_FOR_MACHINE("no mkfs." + type + " (install " +
                       (type == "ext4" ? std::string("e2fsprogs") : type + "progs") + ")");
    }
    // The smallest sizes that each mkfs accepts, with room to spare; sparse, so cheap.
    const std::uint64_t size = type == "xfs" ? 320 * mib : 256 * mib;
    backing_ = path(type + ".img");
    std::filesystem::resize_file(make_empty(backing_), size);
    const std::string force = type == "ext4" ? " -F " : " -f ";
    if (!run("mkfs." + type + " -q" + force + quoted(backing_), log)) {
      SKIP_FOR_MACHINE("mkfs." + type + " failed: " + read_file(log));
    }
    mount_point_ = path("mnt");
    std::filesystem::create_directory(mount_point_);
    // XFS preallocates past the end of a file that grows by writes, and a later write far beyond
    // keeps that in the file as unwritten blocks: held down to 64 KiB, so that the allocated
    // blocks tell what the copy wrote.
    options_ = type == "xfs" ? "loop,allocsize=64k" : "loop";
    if (!mount(log)) SKIP_FOR_MACHINE("mount -o loop refused: " + read_file(log));
  }

  bool mount(const std::filesystem::path& log) {
    const std::string what = GetParam() == "tmpfs" ? "-t tmpfs tmpfs" : quoted(backing_);
    mounted_ = run("mount -o " + options_ + " " + what + " " + quoted(mount_point_), log);
    return mounted_;
  }

  // Another process may hold the mount for a moment (udev, a scan); a lazy unmount is the last
  // resort, and it still frees the loop device once the mount is let go.
  void unmount() {
    for (int attempt = 0; mounted_ && attempt < 20; ++attempt) {
      if (run("umount " + quoted(mount_point_), path("teardown.log"))) mounted_ = false;
      if (mounted_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (mounted_) run("umount -l " + quoted(mount_point_), path("teardown.log"));
    mounted_ = false;
  }

  void TearDown() override {
    unmount();
    TempDirTest::TearDown();
  }

  std::filesystem::path on_mount(const std::string& name) const { return mount_point_ / name; }

  static std::filesystem::path make_empty(const std::filesystem::path& file) {
    write_file(file, "");
    return file;
  }

  std::filesystem::path backing_;
  std::string options_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

TEST_P(MountedFilesystem, SharesEveryBlockOfAStampedImagePastTheFirst64KiB) {
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_COPY_FILE_RANGE, "kernel copy, which shares blocks");
  // Ends off a block boundary, as images do.
  const std::string image = byte_pattern(8 * mib + 13);
  write_file(on_mount("in.img"), image);
  ASSERT_EQ(stamp(on_mount("in.img"), on_mount("out.img")), copy_result::ok);
  EXPECT_TRUE(read_file(on_mount("out.img")) == stamped_layout(image, stack_field, heap_field));
  const Sharing sharing = sharing_past_the_loop(on_mount("out.img"));
  EXPECT_GE(sharing.mapped, image.size() - loop_written) << "extents missing";
  EXPECT_EQ(sharing.unshared, 0u) << "of " << sharing.mapped << " bytes past 64 KiB";
}

TEST_P(MountedFilesystem, KeepsHolesAndSharesTheData) {
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_SEEK_DATA, "search for data and holes");
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_COPY_FILE_RANGE, "kernel copy, which shares blocks");
  // Data across the 64 KiB boundary, an island, and a trailing hole.
  const std::string image =
      make_sparse(on_mount("in.img"), 64 * mib, {{0, 100 * kib}, {8 * mib, 12 * mib}});
  ASSERT_EQ(stamp(on_mount("in.img"), on_mount("out.img")), copy_result::ok);
  EXPECT_TRUE(read_file(on_mount("out.img")) == stamped_layout(image, stack_field, heap_field));
  EXPECT_LE(allocated_bytes(on_mount("out.img")), allocated_bytes(on_mount("in.img")) + 64 * kib);
  const Sharing sharing = sharing_past_the_loop(on_mount("out.img"));
  EXPECT_GE(sharing.mapped, 4 * mib + 36 * kib) << "extents missing";
  EXPECT_EQ(sharing.unshared, 0u) << "of " << sharing.mapped << " bytes past 64 KiB";
}

TEST_P(MountedFilesystem, KeepsHolesFromAnotherFilesystemWhereTheKernelRefuses) {
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_SEEK_DATA, "search for data and holes");
  // The test's folder is on another filesystem than the mount: the kernel refuses (EXDEV), and
  // the block loop copies from the exact byte where it stopped.
  const std::string image = make_sparse(
      path("in.img"), 32 * mib + 7, {{0, 100 * kib}, {8 * mib, 9 * mib}, {32 * mib, 32 * mib + 7}});
  ASSERT_EQ(stamp(path("in.img"), on_mount("out.img")), copy_result::ok);
  EXPECT_TRUE(read_file(on_mount("out.img")) == stamped_layout(image, stack_field, heap_field));
  const std::uint64_t input_allocates = allocated_bytes(path("in.img"));
  if (input_allocates >= image.size()) return;  // the test's folder keeps no holes
  EXPECT_LE(allocated_bytes(on_mount("out.img")), input_allocates + 64 * kib)
      << "input allocates " << input_allocates << " bytes";
}

// Stamped where it stands, a clone of an image gives up sharing for the block that holds the header
// alone.
TEST_P(MountedFilesystem, StampsInPlaceUnsharingOnlyTheHeaderBlock) {
  const std::string image = byte_pattern(8 * mib + 13);
  write_file(on_mount("in.img"), image);
  const int from = open(on_mount("in.img").c_str(), O_RDONLY);
  const int to = open(on_mount("clone.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(from >= 0 && to >= 0);
  ASSERT_EQ(ioctl(to, FICLONE, from), 0) << "the filesystem does not clone";
  close(from);
  close(to);

  const in_place_outcome outcome = stamp_in_place(on_mount("clone.img").c_str(), stamped_fields);
  ASSERT_EQ(outcome.result, in_place_result::stamped) << system_error_text(outcome.error);
  EXPECT_TRUE(read_file(on_mount("clone.img")) == stamped_layout(image, stack_field, heap_field));
  EXPECT_TRUE(read_file(on_mount("in.img")) == image);
  struct stat status;
  ASSERT_EQ(stat(on_mount("clone.img").c_str(), &status), 0);
  const auto block = static_cast<std::uint64_t>(status.st_blksize);
  const Sharing sharing = sharing_past(on_mount("clone.img"), block);
  EXPECT_GE(sharing.mapped, image.size() - block) << "extents missing";
  EXPECT_EQ(sharing.unshared, 0u) << "of " << sharing.mapped << " bytes past the first block";
  EXPECT_LE(sharing_past(on_mount("clone.img"), 0).unshared, block) << "more than one block copied";
}

// The built tool writes the image aside and renames it over the previous one: the new file shares
// the input's blocks just the same.
TEST_P(MountedFilesystem, SharesBlocksOfAnImageThatTheToolWritesAside) {
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_COPY_FILE_RANGE, "kernel copy, which shares blocks");
  const std::string image = byte_pattern(8 * mib + 13);
  write_file(on_mount("in.img"), image);
  write_file(on_mount("out.img"), "the previous image");
  struct stat before;
  ASSERT_EQ(stat(on_mount("out.img").c_str(), &before), 0);
  ASSERT_TRUE(
      run_tool("801FFF00 100000 " + quoted(on_mount("in.img")) + " " + quoted(on_mount("out.img")),
               path("tool.log")))
      << read_file(path("tool.log"));
  EXPECT_TRUE(read_file(on_mount("out.img")) == stamped_layout(image, stack_field, heap_field));
  struct stat after;
  ASSERT_EQ(stat(on_mount("out.img").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not aside";
  const Sharing sharing = sharing_past_the_loop(on_mount("out.img"));
  EXPECT_GE(sharing.mapped, image.size() - loop_written) << "extents missing";
  EXPECT_EQ(sharing.unshared, 0u) << "of " << sharing.mapped << " bytes past 64 KiB";
}

// A sparse image shares its blocks range of data by range of data: a clone over a hole costs the
// kernel a walk of the hole's pages (15 to 27 times a copy of the data, for 4 GiB of 10 MiB on
// btrfs), so no clone may take in a hole, and together they take in every block of data past the
// header's. strace shows each clone (FICLONERANGE) the built tool makes, and the input's data is
// what the kernel says it is (SEEK_DATA), in whole blocks.
TEST_P(MountedFilesystem, ClonesASparseImageRangeOfDataByRange) {
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_FICLONE, "FICLONE");
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_SEEK_DATA, "search for data and holes");
  if (strace_program().empty()) SKIP_FOR_MACHINE("strace is needed to see the clones");
  struct Row {
    const char* what;
    std::uint64_t length;
    Ranges data;
  };
  const Row rows[] = {
      {"two islands and a trailing hole", 4 * gib, {{0, 256 * kib}, {2 * gib, 2 * gib + 5 * mib}}},
      {"data up to its end, off a block boundary",
       gib + 13,
       {{0, 4 * kib}, {512 * mib, 512 * mib + 64 * kib}, {gib - 64 * kib, gib + 13}}},
      {"nothing but a hole past the first block", 64 * mib, {{0, 4 * kib}}},
  };
  const auto in_path = on_mount("in.img");
  const auto out_path = on_mount("out.img");
  const std::regex clone_call(
      "FICLONERANGE, \\{src_fd=[0-9]+, src_offset=([0-9]+), src_length=([0-9]+), "
      "dest_offset=([0-9]+)\\}\\) = 0");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(out_path);
    write_sparse(in_path, row.length, row.data);
    const int status = stamp_with_tool(in_path, out_path, path("tool.log"),
                                       traced("-e trace=ioctl", path("trace.log")));
    EXPECT_EQ(status, 0) << read_file(path("tool.log"));
    if (status != 0) continue;
    EXPECT_TRUE(is_stamped_copy(in_path, out_path));

    struct stat input_status;
    ASSERT_EQ(stat(in_path.c_str(), &input_status), 0);
    const auto block = static_cast<std::uint64_t>(input_status.st_blksize);
    const int fd = open(in_path.c_str(), O_RDONLY);
    Ranges data = data_of(fd, row.length);
    close(fd);
    for (auto& [start, end] : data) {
      start = std::max(start / block * block, block);
      end = std::min((end + block - 1) / block * block, row.length);
    }
    // Each clone lies within one range of data; what they leave of the data past the first
    // block is nothing.
    Ranges left = data;
    const std::string trace = read_file(path("trace.log"));
    for (std::sregex_iterator call(trace.begin(), trace.end(), clone_call), end; call != end;
         ++call) {
      const std::uint64_t from = std::stoull((*call)[1]);
      const std::uint64_t length = std::stoull((*call)[2]);
      const std::uint64_t to = length == 0 ? row.length : from + length;
      EXPECT_EQ(std::stoull((*call)[3]), from) << "cloned to another offset";
      const bool within = std::any_of(data.begin(), data.end(), [&](const auto& range) {
        return range.first <= from && to <= range.second;
      });
      EXPECT_TRUE(within) << "the clone of " << from << " to " << to << " takes in a hole";
      for (auto& range : left) {
        if (from <= range.first && range.first < to) range.first = std::min(to, range.second);
      }
    }
    bool data_past_the_first_block = false;
    for (const auto& [start, end] : left) {
      EXPECT_GE(start, end) << "data from " << start << " to " << end << " not cloned";
    }
    for (const auto& [start, end] : data) data_past_the_first_block |= start < end;
    // With nothing to share, XFS may keep its preallocation past the header's block.
    if (data_past_the_first_block) {
      EXPECT_EQ(sharing_past(out_path, block).unshared, 0u);
    }
  }
}

std::string type_name(const testing::TestParamInfo<std::string>& param) { return param.param; }

INSTANTIATE_TEST_SUITE_P(Real, MountedFilesystem, testing::Values("xfs", "btrfs"), type_name);

// XFS and btrfs share blocks between files, ext4 does not. On the first two, the stamped copy of
// an image longer than a block (4 KiB on these), read from its start into a new empty file,
// shares every block of the input but the first, which holds the header, and keeps the holes;
// for any other start the copy is the one from offset 0, whose kernel copy shares the blocks past
// the first 64 KiB at most. The bytes follow from the layout, and both streams end where a full
// copy leaves them.
class CloningFilesystem : public MountedFilesystem {};

TEST_P(CloningFilesystem, SharesEveryBlockButTheHeadersOfAnImageCopiedFromItsStart) {
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_FICLONE, "FICLONE");
  enum class Shares { all_but_the_first_block, past_64_kib, nothing };
  struct Case {
    const char* what;
    std::uint64_t length;
    bool holes;           // holes inside and at the end, else data throughout
    off_t input_at;       // where the input's descriptor stands
    const char* old;      // what the output holds already
    Shares where_clones;  // on a filesystem that shares blocks
  };
  const Case cases[] = {
      {"shorter than the header", 200, false, 0, "", Shares::nothing},
      {"the header alone", 272, false, 0, "", Shares::nothing},
      {"one block", 4 * kib, false, 0, "", Shares::nothing},
      {"one byte more", 4 * kib + 1, false, 0, "", Shares::all_but_the_first_block},
      {"8 MiB and 13 bytes", 8 * mib + 13, false, 0, "", Shares::all_but_the_first_block},
      {"holes inside and at the end", 4 * mib, true, 0, "", Shares::all_but_the_first_block},
      {"read from offset 100", 8 * mib + 13, false, 100, "", Shares::nothing},
      {"over 10 bytes", 8 * mib + 13, false, 0, "oooooooooo", Shares::past_64_kib},
  };
  const bool clones = GetParam() != "ext4";
  const auto in_path = on_mount("in.img");
  const auto out_path = on_mount("out.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> data =
        c.holes ? std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 256 * kib},
                                                                        {mib, mib + 4 * kib}}
                : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, c.length}};
    const std::string contents = make_sparse(in_path, c.length, data);
    write_file(out_path, c.old);
    const std::string input = contents.substr(static_cast<std::size_t>(c.input_at));
    const int in_fd = open(in_path.c_str(), O_RDONLY);
    ASSERT_EQ(lseek(in_fd, c.input_at, SEEK_SET), c.input_at);
    std::FILE* in = fdopen(in_fd, "rb");
    std::FILE* out = std::fopen(out_path.c_str(), *c.old ? "r+b" : "wb");
    ASSERT_TRUE(in && out);
    ASSERT_EQ(patch_image(in, out, stamped_fields), copy_result::ok);
    const std::string expected = stamped_layout(input, stack_field, heap_field);
    EXPECT_EQ(ftello(in), static_cast<off_t>(c.length));
    EXPECT_TRUE(std::feof(in));
    EXPECT_EQ(ftello(out), static_cast<off_t>(expected.size()));
    std::fclose(in);
    ASSERT_EQ(std::fclose(out), 0);
    EXPECT_TRUE(read_file(out_path) == expected);

    const Sharing sharing = sharing_past(out_path, 0);
    const std::uint64_t unshared = sharing.unshared;
    struct stat status;
    ASSERT_EQ(stat(out_path.c_str(), &status), 0);
    const auto block = static_cast<std::uint64_t>(status.st_blksize);
    switch (clones ? c.where_clones : Shares::nothing) {
      case Shares::all_but_the_first_block:
        EXPECT_EQ(unshared, block) << "of " << sharing.mapped << " bytes in extents";
        EXPECT_LE(allocated_bytes(out_path), allocated_bytes(in_path) + block);
        break;
      case Shares::past_64_kib:
        EXPECT_EQ(unshared, 64 * kib) << "of " << sharing.mapped << " bytes in extents";
        break;
      case Shares::nothing:
        EXPECT_EQ(sharing.mapped - sharing.unshared, 0u);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Real, CloningFilesystem, testing::Values("xfs", "btrfs", "ext4"),
                         type_name);

// Sparse images, run through the built tool with the input outside the mount (so that no block
// can be shared with it and the room is counted on every filesystem): the copy allocates the
// header's block and the input's data, never its holes, so an image fits wherever its data fits,
// written aside or in place, and written in place it keeps its holes over the previous image's
// bytes. Where the data does not fit, the run is refused before a byte is written, and leaves the
// filesystem with the room it had. Room that the tool cannot count (no SEEK_DATA) is the
// length's, as before, so these rows need the search for data.
class SparseImage : public MountedFilesystem {};

// Bytes beyond its data that a stamped image may take: the header's 64 KiB, which the copy's loop
// writes whole, and XFS's preallocation past the end of a file that grows (64 KiB here).
constexpr std::uint64_t allocation_slack = 256 * kib;

TEST_P(SparseImage, FitsWhereItsDataFits) {
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_SEEK_DATA, "search for data, which tells the room it needs");
  enum class Previous { none, image, hard_linked };
  struct Row {
    const char* what;
    Ranges data;  // of a 5 GiB input
    Previous previous;
    std::uint64_t previous_size;  // a dense image
    std::uint64_t left_free;      // room left beside the previous image; 0: all the filesystem's
    bool stamped;                 // else refused
    bool in_place;                // stamped in the previous image's file
  };
  const Ranges kib_24 = {{0, 8 * kib}, {3 * gib, 3 * gib + 16 * kib}};
  const Ranges mib_40 = {{0, 40 * mib}};
  const Row rows[] = {
      {"24 KiB of data, a new OUTPUT", kib_24, Previous::none, 0, 0, true, false},
      {"24 KiB of data, over an image", kib_24, Previous::image, mib, 0, true, false},
      {"24 KiB of data, over a hard-linked image", kib_24, Previous::hard_linked, mib, 0, true,
       true},
      {"40 MiB of data, 20 MiB free beside a hard-linked 30 MiB image", mib_40,
       Previous::hard_linked, 30 * mib, 20 * mib, true, true},
      {"40 MiB of data, 20 MiB free beside a 30 MiB image: written in its place", mib_40,
       Previous::image, 30 * mib, 20 * mib, true, true},
      {"40 MiB of data, 8 MiB free beside a hard-linked 16 MiB image: refused", mib_40,
       Previous::hard_linked, 16 * mib, 8 * mib, false, false},
      {"40 MiB of data, 8 MiB free, a new OUTPUT: refused", mib_40, Previous::none, 0, 8 * mib,
       false, false},
  };
  const auto in_path = path("in.img");
  const auto out_path = on_mount("out.img");
  const auto link_path = on_mount("link.img");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // What btrfs counts as free takes in what its own records keep (tens of MiB of a small one):
    // no file can be given all of it, so the rows that fill the filesystem to a given room are the
    // other filesystems'.
    if (row.left_free && GetParam() == "btrfs") continue;
    for (const char* name : {"out.img", "link.img", "filler"})
      std::filesystem::remove(on_mount(name));
    write_sparse(in_path, 5 * gib, row.data);
    const std::uint64_t data_allocates = allocated_bytes(in_path);
    if (data_allocates >= gib) SKIP_FOR_MACHINE("the test's folder keeps no holes");
    const std::string previous(static_cast<std::size_t>(row.previous_size), 'o');
    if (row.previous != Previous::none) write_file(out_path, previous);
    if (row.previous == Previous::hard_linked)
      std::filesystem::create_hard_link(out_path, link_path);
    ino_t inode = 0;
    if (row.previous != Previous::none) {
      struct stat status;
      ASSERT_EQ(stat(out_path.c_str(), &status), 0);
      inode = status.st_ino;
    }
    if (row.left_free) leave_free(mount_point_, row.left_free);
    sync_filesystem(mount_point_);
    const std::uint64_t free_before = free_bytes(mount_point_);

    const int status = stamp_with_tool(in_path, out_path, path("tool.log"));
    struct stat after {};
    const bool exists = stat(out_path.c_str(), &after) == 0;
    if (row.stamped) {
      EXPECT_EQ(status, 0) << read_file(path("tool.log"));
      if (status != 0) continue;
      EXPECT_TRUE(is_stamped_copy(in_path, out_path));
      EXPECT_LE(allocated_bytes(out_path), data_allocates + allocation_slack);
      if (row.in_place) {
        EXPECT_EQ(after.st_ino, inode) << "not written in place";
      }
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(read_file(path("tool.log")), cannot_create_text);
      EXPECT_EQ(exists, row.previous != Previous::none);
      EXPECT_EQ(static_cast<std::uint64_t>(after.st_size), row.previous_size);
      if (exists && static_cast<std::uint64_t>(after.st_size) == row.previous_size) {
        EXPECT_TRUE(read_file(out_path) == previous) << "the previous image changed";
      }
      sync_filesystem(mount_point_);
      const std::uint64_t free_after = free_bytes(mount_point_);
      EXPECT_LE(free_before, free_after + mib)
          << "a refused run kept " << free_before - free_after << " bytes of the filesystem's room";
    }
    if (row.previous == Previous::hard_linked) {
      struct stat link;
      ASSERT_EQ(stat(link_path.c_str(), &link), 0);
      EXPECT_EQ(link.st_ino, after.st_ino);
    }
    // Nothing else is left beside the image.
    for (const auto& entry : std::filesystem::directory_iterator(mount_point_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "out.img" || name == "link.img" || name == "filler" ||
                  name == "lost+found")
          << name;
    }
  }
}

// Written in place (OUTPUT has a second hard link), the new image's holes are holes over the
// previous image's bytes, its data takes the blocks it needs and no more, and the file is cut to
// its length at the end, whether the previous image was longer, shorter, dense or sparse. Where
// the filesystem refuses to punch a hole (strace makes every fallocate fail with EOPNOTSUPP), the
// previous bytes there are written over with zeros, in their own blocks, and the previous image's
// holes stay holes. The bytes follow from the input, read where either file holds data.
TEST_P(SparseImage, KeepsItsHolesWrittenInPlace) {
  SKIP_WITHOUT_FEATURE(IMGSTAMP_HAVE_SEEK_DATA, "search for data and holes");
  struct Row {
    const char* what;
    std::uint64_t length;  // the new image, and its data
    Ranges data;
    std::uint64_t previous_length;  // the previous image, and its data
    Ranges previous_data;
    bool punch_refused;
    std::uint64_t kept;  // bytes of the previous image's data that stay allocated, as zeros
  };
  const Row rows[] = {
      {"1 GiB of 20 KiB over a dense 16 MiB image",
       gib,
       {{0, 8 * kib}, {512 * mib, 512 * mib + 12 * kib}},
       16 * mib,
       {{0, 16 * mib}},
       false,
       0},
      {"8 MiB of 100 KiB over a longer dense 32 MiB image",
       8 * mib,
       {{0, 64 * kib}, {4 * mib, 4 * mib + 36 * kib}},
       32 * mib,
       {{0, 32 * mib}},
       false,
       0},
      {"32 MiB ending in a hole over a shorter dense 1 MiB image",
       32 * mib,
       {{0, 64 * kib}, {16 * mib, 16 * mib + 64 * kib}},
       mib,
       {{0, mib}},
       false,
       0},
      {"64 MiB over a sparse image whose data lies in its holes",
       64 * mib,
       {{0, mib}},
       64 * mib,
       {{32 * mib, 34 * mib}},
       false,
       0},
      {"where no hole can be punched: zeros over the previous data, its holes kept",
       16 * mib,
       {{0, 64 * kib}, {12 * mib, 12 * mib + 64 * kib}},
       16 * mib,
       {{0, 64 * kib}, {8 * mib, 9 * mib}},
       true,
       mib},
  };
  if (strace_program().empty()) SKIP_FOR_MACHINE("strace is needed to refuse the punch of a hole");
  const auto in_path = path("in.img");
  const auto out_path = on_mount("out.img");
  const auto link_path = on_mount("link.img");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& file : {out_path, link_path}) std::filesystem::remove(file);
    write_sparse(in_path, row.length, row.data);
    write_sparse(out_path, row.previous_length, row.previous_data);
    std::filesystem::create_hard_link(out_path, link_path);
    struct stat before;
    ASSERT_EQ(stat(out_path.c_str(), &before), 0);
    const std::uint64_t data_allocates = allocated_bytes(in_path);
    if (data_allocates >= row.length / 2) SKIP_FOR_MACHINE("the test's folder keeps no holes");

    const std::string prefix =
        row.punch_refused
            ? traced("-e trace=fallocate -e inject=fallocate:error=EOPNOTSUPP", path("trace.log"))
            : "";
    const int status = stamp_with_tool(in_path, out_path, path("tool.log"), prefix);
    EXPECT_EQ(status, 0) << read_file(path("tool.log"));
    if (status != 0) continue;
    EXPECT_TRUE(is_stamped_copy(in_path, out_path));
    struct stat after;
    ASSERT_EQ(stat(out_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
    EXPECT_LE(allocated_bytes(out_path), data_allocates + row.kept + allocation_slack)
        << "the input allocates " << data_allocates;
    EXPECT_TRUE(is_stamped_copy(in_path, link_path));
  }
}

INSTANTIATE_TEST_SUITE_P(Real, SparseImage, testing::Values("ext4", "xfs", "btrfs", "tmpfs"),
                         type_name);

// A power cut right after a run with --sync: the filesystem is shut down without writing its log
// (as a cut would leave it), then mounted again. OUTPUT must be the complete new image, over a
// previous image and as a new file alike.
class PowerCut : public MountedFilesystem {};

TEST_P(PowerCut, LeavesTheCompleteImageAfterASyncedRun) {
  // The shutdown ioctl that ext4 and XFS share, and its flag for "do not flush the log".
  constexpr unsigned long shutdown_request = _IOR('X', 125, std::uint32_t);
  constexpr std::uint32_t without_log_flush = 2;
  const std::string image = byte_pattern(4 * mib + 5);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over a previous image" : "a new output");
    if (!mounted_) {
      ASSERT_TRUE(mount(path("remount.log"))) << read_file(path("remount.log"));
    }
    write_file(on_mount("in.img"), image);
    std::filesystem::remove(on_mount("out.img"));
    if (existing) write_file(on_mount("out.img"), std::string(mib, 'o'));
    sync();

    ASSERT_TRUE(run_tool(
        "--sync 801FFF00 100000 " + quoted(on_mount("in.img")) + " " + quoted(on_mount("out.img")),
        path("tool.log")))
        << read_file(path("tool.log"));
    const int fd = open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::uint32_t flags = without_log_flush;
    bool shut = ioctl(fd, shutdown_request, &flags) == 0;
    // qemu-user does not pass this request on (ENOSYS, a request it does not know): there, xfs_io
    // makes it from the host, with the same flag.
    if (!shut && errno == ENOSYS) {
      shut = run("xfs_io -x -c shutdown " + quoted(mount_point_), path("shutdown.log"));
    }
    ASSERT_TRUE(shut) << "no shutdown on " << GetParam() << ": " << read_file(path("shutdown.log"));
    close(fd);
    unmount();
    ASSERT_TRUE(mount(path("remount.log"))) << read_file(path("remount.log"));
    EXPECT_TRUE(read_file(on_mount("out.img")) == stamped_layout(image, stack_field, heap_field));
    unmount();
  }
}

INSTANTIATE_TEST_SUITE_P(Real, PowerCut, testing::Values("ext4", "xfs"), type_name);

// A tmpfs of 1 MiB, too small for a copy of a 768 KiB image beside it: the kernel copy fails with
// ENOSPC, which must end as a write error, never as a finished copy.
class FullTmpfs : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (geteuid() != 0) SKIP_FOR_MACHINE("mounting a filesystem needs root");
    mount_point_ = path("mnt");
    std::filesystem::create_directory(mount_point_);
    if (!run("mount -t tmpfs -o size=1m tmpfs " + quoted(mount_point_), path("setup.log"))) {
      SKIP_FOR_MACHINE("mount -t tmpfs refused: " + read_file(path("setup.log")));
    }
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_ && !run("umount " + quoted(mount_point_), path("teardown.log"))) {
      run("umount -l " + quoted(mount_point_), path("teardown.log"));
    }
    TempDirTest::TearDown();
  }

  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

TEST_F(FullTmpfs, ReportsNoSpaceInTheKernelCopyAsAWriteError) {
  const auto in_path = mount_point_ / "in.img";
  write_file(in_path, byte_pattern(768 * kib));
  EXPECT_EQ(stamp(in_path, mount_point_ / "out.img"), copy_result::write_error);
}

// Where no new file can be made beside OUTPUT (no inode, no room), writing in place instead would
// cut the previous image to nothing before failing too: the run is refused, and the previous image
// stays.
TEST_F(FullTmpfs, RefusesARunThatCannotMakeItsFileAndKeepsThePreviousImage) {
  write_file(mount_point_ / "in.img", byte_pattern(100 * kib));
  write_file(mount_point_ / "out.img", "the previous image");
  const auto log = path("remount.log");
  ASSERT_TRUE(run("mount -o remount,nr_inodes=8 " + quoted(mount_point_), log)) << read_file(log);
  for (int i = 0; i < 16; ++i) {
    const auto filler = mount_point_ / ("filler" + std::to_string(i));
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) break;
    close(fd);
  }
  const std::string command = shell_command(tool_command(IMGSTAMP_PATH)) + " 801FFF00 100000 " +
                              quoted(mount_point_ / "in.img") + " " +
                              quoted(mount_point_ / "out.img") + " >" + quoted(path("tool.log"));
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  // The Shift_JIS message: the output file cannot be created.
  EXPECT_EQ(read_file(path("tool.log")),
            "\x8F\x6F\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x8D\xEC\x90\xAC\x82\xC5"
            "\x82\xAB\x82\xDC\x82\xB9\x82\xF1\n");
  EXPECT_TRUE(read_file(mount_point_ / "out.img") == "the previous image");
}

// An image whose header lies in a hole needs a new block to be stamped in place: on a full
// filesystem the write fails, and the image stays as it was.
TEST_F(FullTmpfs, ReportsNoSpaceInPlaceAsAWriteErrorAndLeavesTheImage) {
  const auto image = mount_point_ / "sparse.img";
  write_file(image, "");
  std::filesystem::resize_file(image, 64 * kib);
  const int filler = open((mount_point_ / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(filler, 0);
  const std::string block(4 * kib, 'f');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  close(filler);

  const in_place_outcome outcome = stamp_in_place(image.c_str(), stamped_fields);
  EXPECT_EQ(outcome.result, in_place_result::write_error);
  EXPECT_EQ(outcome.error, ENOSPC) << system_error_text(outcome.error);
  EXPECT_TRUE(read_file(image) == std::string(64 * kib, '\0'));
}

}  // namespace
