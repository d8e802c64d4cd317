// What tells one file from another on POSIX systems: device and inode, the files down a chain of
// loop devices, and what a view (overlayfs, FUSE) lets be known; and the mount a file was reached
// through. The rules that compare them are same_file.hpp's.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// Whether two looks at files saw the same file: the same device and inode. Every such comparison
// of the tool's is this one.
inline bool same_file_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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

// The views that show another filesystem's files.
enum class view_kind { none, overlayfs, fuse };

// What tells two files apart. A loop device also carries every file down its chain, nearest first,
// since writing the device destroys each of them.
struct file_identity {
  struct stat status;
  backing chain[longest_chain];
  int chain_length = 0;
  bool chain_cut = false;  // a step down could not be read: what lies below it is unknown
  view_kind view = view_kind::none;
  // Of a regular file on a view: whether the view's device and inode tell its files apart, and
  // the mount it was seen through.
  bool trusted_numbers = false;
  bool mount_known = false;
  std::uint64_t mount = 0;
  bool known = false;  // false where the file could not be looked at: then it counts as every file
};

// The id of the mount through which the open file fd was reached, into *id: asked of statx, of a
// file handle, or of /proc/self/fdinfo, whichever the kernel answers first. False where none
// does, or where the build cannot ask.
bool mount_of(int fd, std::uint64_t* id);

// The same for name in folder, a symbolic link not followed: the mount on the name, where a file
// is mounted over it.
bool mount_of_name(int folder, const char* name, std::uint64_t* id);
