// The copy on real filesystems, each made small on a sparse backing file in the test's own folder
// and loop-mounted: on XFS and btrfs the kernel copy must share the output's blocks with the input
// past the first 64 KiB, and keep holes; from another filesystem the block loop must keep them; on
// a full filesystem the kernel copy's failure must end as a write error. Mounting needs root, a
// loop device and each filesystem's mkfs; without them the tests skip and say why (and fail under
// IMGSTAMP_NO_SKIP). Labelled "filesystems".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "image_patch.hpp"
#include "in_place.hpp"
#include "test_support.hpp"

namespace {

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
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

patch_result stamp(const std::filesystem::path& in_path, const std::filesystem::path& out_path) {
  std::FILE* in = std::fopen(in_path.c_str(), "rb");
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  EXPECT_TRUE(in && out);
  if (!in || !out) return patch_result::ok;
  patch_result result = patch_image(in, out, {0x801FFF00, 0x00100000});
  std::fclose(in);
  // As the driver does: the final close is the last word on write errors.
  if (std::fclose(out) != 0 && result == patch_result::ok) result = patch_result::write_error;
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

// A filesystem of the parameter's type, made and mounted for one test and always unmounted and
// removed after it, whatever the test's outcome.
class MountedFilesystem : public TempDirTest, public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const std::string& type = GetParam();
    const auto log = path("setup.log");
    if (geteuid() != 0) SKIP_FOR_MACHINE("mounting a filesystem needs root");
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
    mounted_ =
        run("mount -o " + options_ + " " + quoted(backing_) + " " + quoted(mount_point_), log);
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
  ASSERT_EQ(stamp(on_mount("in.img"), on_mount("out.img")), patch_result::ok);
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
  ASSERT_EQ(stamp(on_mount("in.img"), on_mount("out.img")), patch_result::ok);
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
  ASSERT_EQ(stamp(path("in.img"), on_mount("out.img")), patch_result::ok);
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
  SKIP_WITHOUT_FEATURE(CAN_CARRY_A_REPLACED_IMAGE,
                       "way to carry what a replaced image holds, and writes it in place");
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
    ASSERT_EQ(patch_image(in, out, stamped_fields), patch_result::ok);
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
  EXPECT_EQ(stamp(in_path, mount_point_ / "out.img"), patch_result::write_error);
}

// Where no new file can be made beside OUTPUT (no inode, no room), writing in place instead would
// cut the previous image to nothing before failing too: the run is refused, and the previous image
// stays.
TEST_F(FullTmpfs, RefusesARunThatCannotMakeItsFileAndKeepsThePreviousImage) {
  SKIP_WITHOUT_FEATURE(CAN_CARRY_A_REPLACED_IMAGE,
                       "way to carry what a replaced image holds, and writes it in place");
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
