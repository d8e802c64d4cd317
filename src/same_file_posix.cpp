// Telling the input from OUTPUT on POSIX systems: identities of files, loop devices and views.
//
//   descriptor_on_view, name_on_view   overlayfs and FUSE, which show another filesystem's files
//   follow_loop_chain                  the files and devices down a chain of loop devices
//   identify_descriptor, identify_name what tells a file apart
//   same_file                          whether two identities are one file, by any way of writing it
//   identify_input                     the input's identity, read once a run
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#if IMGSTAMP_HAVE_LOOP_DEVICES
#include <linux/loop.h>
#include <sys/sysmacros.h>
#endif
#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include "same_file.hpp"

namespace {

// How far down a chain of loop devices is followed. The kernel refuses a loop device that would end
// up behind itself, so every chain ends, but nothing else bounds its length.
constexpr int longest_chain = 8;

// One step down from a loop device: the file behind it and, when that file is a block device (a
// loop device over a loop device, say), the device it stands for. The kernel gives device numbers
// in the encoding of dev_t, so they compare with what stat gives.
struct backing {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t block_device = 0;  // 0 for a regular file, where the chain ends
};

// What tells two files apart. A loop device also carries every file down its chain, nearest first,
// since writing the device destroys each of them.
struct identity {
  struct stat status;
  backing chain[longest_chain];
  int chain_length = 0;
  bool chain_cut = false;  // a step down could not be read: what lies below it is unknown
  bool shows_another_filesystem = false;
};

#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
// overlayfs shows a file of a layer below it, and FUSE (bindfs, say) a file of the filesystem it
// mirrors, under a device of its own but that file's inode number: the same file, seen through
// the view and where it lies, differs in its device alone.
bool is_view(const struct statfs& filesystem) {
  return filesystem.f_type == OVERLAYFS_SUPER_MAGIC || filesystem.f_type == FUSE_SUPER_MAGIC;
}
#endif

bool descriptor_on_view(int fd) {
#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
  struct statfs filesystem;
  return fstatfs(fd, &filesystem) == 0 && is_view(filesystem);
#else
  (void)fd;
  return false;
#endif
}

bool name_on_view(const char* path) {
#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
  struct statfs filesystem;
  return statfs(path, &filesystem) == 0 && is_view(filesystem);
#else
  (void)path;
  return false;
#endif
}

#if IMGSTAMP_HAVE_LOOP_DEVICES
// The text of a sysfs file, or false. One read takes it whole: sysfs gives an attribute in one
// piece.
bool read_sysfs(const char* name, char* text, std::size_t size) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = read(fd, text, size - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

// name, opened for reading, when it is the block device wanted; -1 otherwise. A name read from
// sysfs may since have been removed or given to another file, and only what is open is sure; a
// name that is no longer that device is not opened at all.
int open_if_device(const char* name, std::uint64_t device) {
  struct stat status;
  if (stat(name, &status) != 0 || !S_ISBLK(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_rdev) != device) {
    return -1;
  }
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &status) == 0 && S_ISBLK(status.st_mode) &&
      static_cast<std::uint64_t>(status.st_rdev) == device) {
    return fd;
  }
  close(fd);
  return -1;
}

// The block device device behind the loop device upper, opened for reading, or -1. First by the
// name the loop device was set up with, which sysfs gives; then by the device's own name in /dev,
// for a node removed since.
int open_backing_device(dev_t upper, std::uint64_t device) {
  char name[64];
  char text[4096 + 1];
  std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/loop/backing_file", major(upper),
                minor(upper));
  if (read_sysfs(name, text, sizeof text)) {
    text[std::strcspn(text, "\n")] = '\0';
    const int fd = open_if_device(text, device);
    if (fd >= 0) return fd;
  }
  const dev_t lower = static_cast<dev_t>(device);
  std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/uevent", major(lower), minor(lower));
  if (!read_sysfs(name, text, sizeof text)) return -1;
  const char* devname = std::strstr(text, "DEVNAME=");
  if (!devname) return -1;
  devname += std::strlen("DEVNAME=");
  char path[128];
  std::snprintf(path, sizeof path, "/dev/%.*s", static_cast<int>(std::strcspn(devname, "\n")),
                devname);
  return open_if_device(path, device);
}
#endif

// Follows a loop device down its chain to the file at the end, recording each step: a loop device
// over a loop device over a file writes that file too. fd is the device named, already open; the
// devices below it are opened here, for reading, and closed.
void follow_loop_chain(int fd, identity* id) {
#if IMGSTAMP_HAVE_LOOP_DEVICES
  if (!S_ISBLK(id->status.st_mode)) return;
  dev_t upper = id->status.st_rdev;
  int step = fd;
  while (step >= 0) {
    struct loop_info64 info;
    const bool is_loop = ioctl(step, LOOP_GET_STATUS64, &info) == 0;
    if (step != fd) close(step);
    if (!is_loop) return;  // any other block device is where the chain ends
    if (id->chain_length == longest_chain) {
      id->chain_cut = true;
      return;
    }
    id->chain[id->chain_length++] = {info.lo_device, info.lo_inode, info.lo_rdevice};
    if (info.lo_rdevice == 0) return;  // a regular file
    step = open_backing_device(upper, info.lo_rdevice);
    if (step < 0) id->chain_cut = true;
    upper = static_cast<dev_t>(info.lo_rdevice);
  }
#else
  (void)fd, (void)id;
#endif
}

bool identify_descriptor(int fd, identity* id) {
  if (fstat(fd, &id->status) != 0) return false;
  follow_loop_chain(fd, id);
  id->shows_another_filesystem = descriptor_on_view(fd);
  return true;
}

// stat opens nothing: it follows the links to the file and reads its identity alone.
bool identify_name(const char* path, identity* id) {
  if (stat(path, &id->status) != 0) return false;
  id->shows_another_filesystem = name_on_view(path);
  if (S_ISBLK(id->status.st_mode)) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      follow_loop_chain(fd, id);
      close(fd);
    }
  }
  return true;
}

// Whether a step down a chain is the file: a regular file by its device and inode, by its inode
// alone when seen through a view, which shows it under another device; a block device by the device
// it stands for, whatever its node.
bool lands_on(const backing& step, const identity& file) {
  if (S_ISBLK(file.status.st_mode)) {
    return step.block_device != 0 &&
           step.block_device == static_cast<std::uint64_t>(file.status.st_rdev);
  }
  return S_ISREG(file.status.st_mode) &&
         (file.shows_another_filesystem ||
          step.device == static_cast<std::uint64_t>(file.status.st_dev)) &&
         step.inode == static_cast<std::uint64_t>(file.status.st_ino);
}

// A loop device stands for every file down its chain.
bool backs(const identity& loop, const identity& file) {
  for (int i = 0; i < loop.chain_length; ++i) {
    if (lands_on(loop.chain[i], file)) return true;
  }
  return false;
}

// Two loop devices are the same where their chains meet: on one file, or on one block device
// under two nodes.
bool chains_meet(const identity& a, const identity& b) {
  for (int i = 0; i < a.chain_length; ++i) {
    for (int j = 0; j < b.chain_length; ++j) {
      const backing& x = a.chain[i];
      const backing& y = b.chain[j];
      if (x.device == y.device && x.inode == y.inode) return true;
      if (x.block_device != 0 && x.block_device == y.block_device) return true;
    }
  }
  return false;
}

// A view may give inode numbers of its own (libfuse without use_ino, as sshfs-like filesystems do),
// so that nothing of a file's identity shows through it. Its size and its modification time do:
// two files that agree on both are taken for one. The times are compared to the coarser side's
// precision: a view may round them to the second (SFTP) or carry them through a double, a few
// hundred nanoseconds off.
bool same_size_and_time(const struct stat& a, const struct stat& b) {
  if (a.st_size != b.st_size) return false;
  const std::int64_t a_ns =
      static_cast<std::int64_t>(a.st_mtim.tv_sec) * 1000000000 + a.st_mtim.tv_nsec;
  const std::int64_t b_ns =
      static_cast<std::int64_t>(b.st_mtim.tv_sec) * 1000000000 + b.st_mtim.tv_nsec;
  const std::int64_t apart = a_ns > b_ns ? a_ns - b_ns : b_ns - a_ns;
  const bool to_the_second = a.st_mtim.tv_nsec == 0 || b.st_mtim.tv_nsec == 0;
  return apart < (to_the_second ? 1000000000 : 1000000);
}

// Where either of two regular files is seen through overlayfs or FUSE, the inode number or the
// size and time decide: a file of another filesystem that happens to share them is refused too,
// which is safe, where writing the file under the view would destroy the input.
bool same_file(const identity& a, const identity& b) {
  if (backs(a, b) || backs(b, a) || chains_meet(a, b)) return true;
  // Below a step that could not be read may lie the other file: refusing is safe, guessing is not.
  if ((a.chain_cut || b.chain_cut) && !S_ISCHR(a.status.st_mode) && !S_ISCHR(b.status.st_mode)) {
    return true;
  }
  if ((a.shows_another_filesystem || b.shows_another_filesystem) && S_ISREG(a.status.st_mode) &&
      S_ISREG(b.status.st_mode) &&
      (a.status.st_ino == b.status.st_ino || same_size_and_time(a.status, b.status))) {
    return true;
  }
  const mode_t type = a.status.st_mode & S_IFMT;
  if (type != (b.status.st_mode & S_IFMT) || S_ISCHR(a.status.st_mode)) return false;
  if (S_ISBLK(a.status.st_mode)) return a.status.st_rdev == b.status.st_rdev;
  return same_file_identity(a.status, b.status);
}

// An input whose identity cannot be read counts as the file named: refusing is safe.
// The input's identity, read once a run: its stream stays open, on the same file, from the first
// look to the last, and each look at OUTPUT compares with it.
std::FILE* identified_input = nullptr;
int identified_descriptor = -1;
identity input_identity;

bool identify_input(std::FILE* input) {
  if (input == identified_input && fileno(input) == identified_descriptor) return true;
  identified_input = nullptr;
  input_identity = identity{};
  if (!identify_descriptor(fileno(input), &input_identity)) return false;
  identified_input = input;
  identified_descriptor = fileno(input);
  return true;
}

bool matches_input(const identity& file, std::FILE* input) {
  return !identify_input(input) || same_file(input_identity, file);
}

}  // namespace

bool name_is_input(const char* path, std::FILE* input) {
  identity file;
  return identify_name(path, &file) && matches_input(file, input);
}

bool descriptor_is_input(int fd, std::FILE* input) {
  identity file;
  return !identify_descriptor(fd, &file) || matches_input(file, input);
}
