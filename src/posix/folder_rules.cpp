// What a folder and a name in it let be done with a new file, on POSIX systems: asked of statx
// where the kernel answers, and otherwise of the mounts of the file and its folder and of the
// folder's inode flags, or at the last of the devices of the file and its folder.
//
// statx tells a mount point from Linux 5.8 on, and the immutable and append-only flags from 4.11
// on; where the kernel has no statx, the C library's stand-in answers from fstatat, with no
// attribute at all. Its answer counts only where it says that it knows (stx_attributes_mask).
#include "folder_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if IMGSTAMP_HAVE_INODE_FLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "identity.hpp"

namespace {

// Whether a file mounted over name in folder shows: the mount that name leads to is not the
// folder's own. Where neither mount can be read, a file of another filesystem is the only sign.
mounted mounted_over_by_mounts(int folder, const char* name, const struct stat& file) {
  std::uint64_t on_name = 0;
  std::uint64_t on_folder = 0;
  if (mount_of_name(folder, name, &on_name) && mount_of(folder, &on_folder)) {
    return on_name != on_folder ? mounted::yes : mounted::no;
  }
  struct stat folder_status;
  if (fstat(folder, &folder_status) != 0) return mounted::unknown;
  return folder_status.st_dev != file.st_dev ? mounted::yes : mounted::no;
}

// The folder's names by its inode flags, read through a descriptor that can be asked (folder is
// one only to name things in). A filesystem without inode flags has none to keep them; a folder
// that cannot be asked (this user may not read it) may have them, and adds names only: an
// existing image is then written in place, which any folder allows. A look that fails otherwise
// (no memory) tells nothing.
folder_names names_by_inode_flags(int folder) {
#if IMGSTAMP_HAVE_INODE_FLAGS
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return errno == EACCES || errno == EPERM ? folder_names::added_only : folder_names::unknown;
  }
  int flags = 0;
  const bool read = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  const int error = errno;
  close(fd);
  if (!read) {
    const bool no_flags = error == ENOTTY || error == EOPNOTSUPP || error == ENOSYS ||
                          error == EINVAL;
    if (no_flags) return folder_names::any;
    return error == EACCES || error == EPERM ? folder_names::added_only : folder_names::unknown;
  }
  if (flags & FS_IMMUTABLE_FL) return folder_names::none;
  if (flags & FS_APPEND_FL) return folder_names::added_only;
#else
  (void)folder;
#endif
  return folder_names::any;
}

}  // namespace

mounted mounted_over(int folder, [[maybe_unused]] const char* name, const struct stat& file) {
#if IMGSTAMP_HAVE_STATX_MOUNT_ROOT
  struct statx status;
  if (statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) == 0 &&
      (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) {
    return (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? mounted::yes : mounted::no;
  }
#endif
  return mounted_over_by_mounts(folder, name, file);
}

// A kernel whose statx tells mount points tells the flags too wherever the filesystem has them:
// a filesystem that shows neither has none.
folder_names names_allowed(int folder) {
#if IMGSTAMP_HAVE_STATX_MOUNT_ROOT
  constexpr std::uint64_t kept = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  struct statx status;
  if (statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) == 0 &&
      (status.stx_attributes_mask & (kept | STATX_ATTR_MOUNT_ROOT))) {
    const std::uint64_t set = status.stx_attributes & status.stx_attributes_mask & kept;
    if (set & STATX_ATTR_IMMUTABLE) return folder_names::none;
    if (set & STATX_ATTR_APPEND) return folder_names::added_only;
    return folder_names::any;
  }
#endif
  return names_by_inode_flags(folder);
}
