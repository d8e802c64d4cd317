// Telling the input from OUTPUT on POSIX systems: identities of files, loop devices and views.
//
//   mount_of, mount_of_name            the mount a file was reached through
//   view_of, look_through_view         overlayfs and FUSE, which show another filesystem's files
//   follow_loop_chain                  the files and devices down a chain of loop devices
//   identify_descriptor, identify_name what tells a file apart
//   one_trusted_view, same_file        whether two identities are one file, by any way of writing it
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

#include "file_times.hpp"
#include "identity.hpp"
#include "same_file.hpp"

namespace {

#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
// overlayfs shows a file of a layer below it, and FUSE (bindfs, say) a file of the filesystem it
// mirrors, under a device of their own but often that file's inode number.
view_kind view_of(const struct statfs& filesystem) {
  if (filesystem.f_type == OVERLAYFS_SUPER_MAGIC) return view_kind::overlayfs;
  if (filesystem.f_type == FUSE_SUPER_MAGIC) return view_kind::fuse;
  return view_kind::none;
}

// The kernel's handle for a FUSE file: its node id, in two 32-bit halves, and a generation.
constexpr int fuse_handle_type = 0x81;  // FILEID_INO64_GEN
constexpr unsigned int fuse_handle_bytes = 12;

// Whether the FUSE view shows the open file fd, of number inode, under a number of its own: the
// kernel's node id for it, by which libfuse numbers files unless told use_ino, and which says
// nothing of which file it is. A handle that cannot be had says nothing either. The halves are
// taken in either byte order: an emulator for a target of the other order (qemu-user) passes the
// handle's bytes on as the host's kernel wrote them, and a number taken for the view's own only
// makes the comparison stricter.
bool shows_numbers_of_its_own(int fd, std::uint64_t inode) {
  alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + 16];
  auto* handle = reinterpret_cast<struct file_handle*>(storage);
  handle->handle_bytes = 16;
  int mount = 0;
  if (name_to_handle_at(fd, "", handle, &mount, AT_EMPTY_PATH) != 0 ||
      handle->handle_type != fuse_handle_type || handle->handle_bytes != fuse_handle_bytes) {
    return true;
  }
  std::uint32_t halves[2];
  std::memcpy(halves, handle->f_handle, sizeof halves);
  const std::uint64_t node = static_cast<std::uint64_t>(halves[0]) << 32 | halves[1];
  const std::uint64_t swapped = static_cast<std::uint64_t>(__builtin_bswap32(halves[0])) << 32 |
                                __builtin_bswap32(halves[1]);
  return node == inode || swapped == inode;
}

// How a regular file on a view is told apart from the others there (see same_file.hpp). Its
// mount matters only on overlayfs, where one mount can show files under several devices.
void look_through_view(int fd, file_identity* id) {
  if (id->view == view_kind::none || !S_ISREG(id->status.st_mode)) return;
  if (id->view == view_kind::overlayfs) {
    id->trusted_numbers = true;
    id->mount_known = mount_of(fd, &id->mount);
  } else {
    id->trusted_numbers =
        !shows_numbers_of_its_own(fd, static_cast<std::uint64_t>(id->status.st_ino));
  }
}
#endif

view_kind descriptor_view(int fd) {
#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
  struct statfs filesystem;
  return fstatfs(fd, &filesystem) == 0 ? view_of(filesystem) : view_kind::none;
#else
  (void)fd;
  return view_kind::none;
#endif
}

view_kind name_view(const char* path) {
#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
  struct statfs filesystem;
  return statfs(path, &filesystem) == 0 ? view_of(filesystem) : view_kind::none;
#else
  (void)path;
  return view_kind::none;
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
void follow_loop_chain(int fd, file_identity* id) {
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

// Whether a step down a chain is the file: a regular file by its device and inode, by its inode
// alone when seen through a view, which shows it under another device; a block device by the device
// it stands for, whatever its node.
bool lands_on(const backing& step, const file_identity& file) {
  if (S_ISBLK(file.status.st_mode)) {
    return step.block_device != 0 &&
           step.block_device == static_cast<std::uint64_t>(file.status.st_rdev);
  }
  return S_ISREG(file.status.st_mode) &&
         (file.view != view_kind::none ||
          step.device == static_cast<std::uint64_t>(file.status.st_dev)) &&
         step.inode == static_cast<std::uint64_t>(file.status.st_ino);
}

// A loop device stands for every file down its chain.
bool backs(const file_identity& loop, const file_identity& file) {
  for (int i = 0; i < loop.chain_length; ++i) {
    if (lands_on(loop.chain[i], file)) return true;
  }
  return false;
}

// Two loop devices are the same where their chains meet: on one file, or on one block device
// under two nodes.
bool chains_meet(const file_identity& a, const file_identity& b) {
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
  const struct timespec a_time = modified_at(a);
  const struct timespec b_time = modified_at(b);
  const std::int64_t a_ns = static_cast<std::int64_t>(a_time.tv_sec) * 1000000000 + a_time.tv_nsec;
  const std::int64_t b_ns = static_cast<std::int64_t>(b_time.tv_sec) * 1000000000 + b_time.tv_nsec;
  const std::int64_t apart = a_ns > b_ns ? a_ns - b_ns : b_ns - a_ns;
  const bool to_the_second = a_time.tv_nsec == 0 || b_time.tv_nsec == 0;
  return apart < (to_the_second ? 1000000000 : 1000000);
}

// Whether two regular files are seen through one view whose numbers tell its files apart: the
// same device, or on overlayfs the same mount, whose layers on other filesystems show under
// devices of their own.
bool one_trusted_view(const file_identity& a, const file_identity& b) {
  if (a.view == view_kind::none || a.view != b.view || !a.trusted_numbers || !b.trusted_numbers) {
    return false;
  }
  return a.status.st_dev == b.status.st_dev ||
         (a.view == view_kind::overlayfs && a.mount_known && b.mount_known && a.mount == b.mount);
}

// Where either of two regular files is seen through overlayfs or FUSE, and the two are not on one
// view that can be trusted, the inode number or the size and time decide: a file of another
// filesystem that happens to share them is refused too, which is safe, where writing the file
// under the view would destroy the input. On one FUSE view that can be trusted, a file of other
// links is compared by size and time too.
bool same_through_views(const file_identity& a, const file_identity& b) {
  if (one_trusted_view(a, b)) {
    const bool linked = a.status.st_nlink > 1 || b.status.st_nlink > 1;
    return same_file_identity(a.status, b.status) ||
           (a.view == view_kind::fuse && linked && same_size_and_time(a.status, b.status));
  }
  return a.status.st_ino == b.status.st_ino || same_size_and_time(a.status, b.status);
}

}  // namespace

bool identify_descriptor(int fd, file_identity* id) {
  *id = file_identity{};
  if (fstat(fd, &id->status) != 0) return false;
  follow_loop_chain(fd, id);
  id->view = descriptor_view(fd);
#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
  look_through_view(fd, id);
#endif
  id->known = true;
  return true;
}

// stat opens nothing: it follows the links to the file and reads its identity alone. A regular
// file on a view is opened all the same, without the right to read it where the system allows,
// so that what tells it apart there is read of the file that the status is of; where it cannot be
// opened, its status alone is compared as on a view that cannot be trusted.
bool identify_name(const char* path, file_identity* id) {
  *id = file_identity{};
  if (stat(path, &id->status) != 0) return false;
  id->known = true;
  id->view = name_view(path);
  if (id->view != view_kind::none && S_ISREG(id->status.st_mode)) {
#if IMGSTAMP_HAVE_PATH_DESCRIPTORS
    const int fd = open(path, O_PATH | O_CLOEXEC);
#else
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
    if (fd < 0) return true;
    file_identity opened;
    if (identify_descriptor(fd, &opened)) *id = opened;
    close(fd);
    return true;
  }
  if (S_ISBLK(id->status.st_mode)) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      follow_loop_chain(fd, id);
      close(fd);
    }
  }
  return true;
}

bool same_file(const file_identity& a, const file_identity& b) {
  if (backs(a, b) || backs(b, a) || chains_meet(a, b)) return true;
  // Below a step that could not be read may lie the other file: refusing is safe, guessing is not.
  if ((a.chain_cut || b.chain_cut) && !S_ISCHR(a.status.st_mode) && !S_ISCHR(b.status.st_mode)) {
    return true;
  }
  if ((a.view != view_kind::none || b.view != view_kind::none) && S_ISREG(a.status.st_mode) &&
      S_ISREG(b.status.st_mode)) {
    return same_through_views(a, b);
  }
  const mode_t type = a.status.st_mode & S_IFMT;
  if (type != (b.status.st_mode & S_IFMT) || S_ISCHR(a.status.st_mode)) return false;
  if (S_ISBLK(a.status.st_mode)) return a.status.st_rdev == b.status.st_rdev;
  return same_file_identity(a.status, b.status);
}

std::int64_t length_of_regular_file(const file_identity& id) {
  return id.known && S_ISREG(id.status.st_mode) ? static_cast<std::int64_t>(id.status.st_size) : -1;
}

// ---------------------------------------------------------------------------------------------
// Mounts. statx gives a file's mount from Linux 5.8 on; a file handle gives it from 2.6.39 on,
// on a filesystem that makes handles (not overlayfs without nfs_export), even where the handle
// itself finds no room; /proc/self/fdinfo gives it from 3.15 on, for any descriptor.

#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
namespace {

// The mount that a handle's look at name in folder went through, with flags for the look.
bool mount_by_handle(int folder, const char* name, int flags, std::uint64_t* id) {
  alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle)];
  auto* handle = reinterpret_cast<struct file_handle*>(storage);
  handle->handle_bytes = 0;
  int mount = -1;
  if (name_to_handle_at(folder, name, handle, &mount, flags) != 0 && errno != EOVERFLOW) {
    return false;
  }
  if (mount < 0) return false;
  *id = static_cast<std::uint64_t>(mount);
  return true;
}

// The mnt_id line of /proc/self/fdinfo/fd. One read takes it whole: the kernel gives the lines
// of a descriptor in one piece.
bool mount_by_fdinfo(int fd, std::uint64_t* id) {
  char name[48];
  std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
  const int info = open(name, O_RDONLY | O_CLOEXEC);
  if (info < 0) return false;
  char text[1024];
  const ssize_t got = read(info, text, sizeof text - 1);
  close(info);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* line = std::strstr(text, "\nmnt_id:");
  if (!line) return false;
  unsigned long long mount = 0;
  if (std::sscanf(line + std::strlen("\nmnt_id:"), "%llu", &mount) != 1) return false;
  *id = mount;
  return true;
}

}  // namespace
#endif

// statx's answer counts only where it names a mount other than 0: qemu-user (7.2) passes on the
// mask that says the id is there, but not the id, which reads 0 for every file. A 0 is asked again
// the other ways, which give the kernel's own id, whatever it is.
bool mount_of(int fd, std::uint64_t* id) {
#if IMGSTAMP_HAVE_STATX_MOUNT_ROOT
  struct statx status;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) == 0 &&
      (status.stx_mask & STATX_MNT_ID) && status.stx_mnt_id != 0) {
    *id = status.stx_mnt_id;
    return true;
  }
#endif
#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
  return mount_by_handle(fd, "", AT_EMPTY_PATH, id) || mount_by_fdinfo(fd, id);
#else
  (void)fd, (void)id;
  return false;
#endif
}

bool mount_of_name(int folder, const char* name, std::uint64_t* id) {
#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
  if (mount_by_handle(folder, name, 0, id)) return true;
#if IMGSTAMP_HAVE_PATH_DESCRIPTORS
  const int fd = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool known = mount_of(fd, id);
  close(fd);
  return known;
#else
  return false;
#endif
#else
  (void)folder, (void)name, (void)id;
  return false;
#endif
}

// A terminal or /dev/null: a character device.
bool keeps_what_is_written(const file_identity& id) { return !S_ISCHR(id.status.st_mode); }
