#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#ifdef __linux__
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include "same_file.hpp"

namespace {

// What tells two files apart. A loop device also carries the file behind it, since writing the one
// destroys the other.
struct identity {
  struct stat status;
  bool backed = false;
  std::uint64_t backing_device = 0;
  std::uint64_t backing_inode = 0;
  bool shows_another_filesystem = false;
};

#ifdef __linux__
// overlayfs shows a file of a layer below it, and FUSE (bindfs, say) a file of the filesystem it
// mirrors, under a device of its own but that file's inode number: the same file, seen through
// the view and where it lies, differs in its device alone.
bool is_view(const struct statfs& filesystem) {
  return filesystem.f_type == OVERLAYFS_SUPER_MAGIC || filesystem.f_type == FUSE_SUPER_MAGIC;
}
#endif

bool descriptor_on_view(int fd) {
#ifdef __linux__
  struct statfs filesystem;
  return fstatfs(fd, &filesystem) == 0 && is_view(filesystem);
#else
  (void)fd;
  return false;
#endif
}

bool name_on_view(const char* path) {
#ifdef __linux__
  struct statfs filesystem;
  return statfs(path, &filesystem) == 0 && is_view(filesystem);
#else
  (void)path;
  return false;
#endif
}

void find_backing_file(int fd, identity* id) {
#ifdef __linux__
  struct loop_info64 info;
  if (S_ISBLK(id->status.st_mode) && ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
    id->backed = true;
    id->backing_device = info.lo_device;
    id->backing_inode = info.lo_inode;
  }
#else
  (void)fd, (void)id;
#endif
}

bool identify_descriptor(int fd, identity* id) {
  if (fstat(fd, &id->status) != 0) return false;
  find_backing_file(fd, id);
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
      find_backing_file(fd, id);
      close(fd);
    }
  }
  return true;
}

// A loop device stands for the file behind it; seen through a view, that file has another device,
// and its inode decides alone.
bool backs(const identity& loop, const identity& file) {
  return loop.backed && S_ISREG(file.status.st_mode) &&
         (file.shows_another_filesystem ||
          loop.backing_device == static_cast<std::uint64_t>(file.status.st_dev)) &&
         loop.backing_inode == static_cast<std::uint64_t>(file.status.st_ino);
}

// Where either of two regular files is seen through overlayfs or FUSE, the inode alone decides: a
// file of another filesystem that happens to share the number is refused too, which is safe,
// where writing the file under the view would destroy the input.
bool same_file(const identity& a, const identity& b) {
  if (backs(a, b) || backs(b, a)) return true;
  if ((a.shows_another_filesystem || b.shows_another_filesystem) && S_ISREG(a.status.st_mode) &&
      S_ISREG(b.status.st_mode) && a.status.st_ino == b.status.st_ino) {
    return true;
  }
  if (a.backed && b.backed && a.backing_device == b.backing_device &&
      a.backing_inode == b.backing_inode) {
    return true;
  }
  const mode_t type = a.status.st_mode & S_IFMT;
  if (type != (b.status.st_mode & S_IFMT) || S_ISCHR(a.status.st_mode)) return false;
  if (S_ISBLK(a.status.st_mode)) return a.status.st_rdev == b.status.st_rdev;
  return a.status.st_dev == b.status.st_dev && a.status.st_ino == b.status.st_ino;
}

// An input whose identity cannot be read counts as the file named: refusing is safe.
bool matches_input(const identity& file, std::FILE* input) {
  identity in;
  return !identify_descriptor(fileno(input), &in) || same_file(in, file);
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
