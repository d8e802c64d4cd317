// Carrying what a replaced image holds over to the new file, on POSIX systems.
//
//   carry_owner, carry_mode, make_private               POSIX: owner, group and mode
//   carry_extended_attributes, carry_capability_again   extended attributes, ACLs, the capability
//   carry_flags_and_project                             inode flags and the project
//   carry_what_it_holds, carry_final_attributes         the two moments they are carried
// Where the build has no extended attributes or no inode flags, no file has any, and carrying them
// does nothing; a capability without the build's knowledge of capabilities fails with ENOTSUP.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if IMGSTAMP_HAVE_XATTRS
#include <linux/limits.h>
#include <sys/xattr.h>
#endif
#if IMGSTAMP_HAVE_INODE_FLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "carried_attributes.hpp"
#include "file_times.hpp"
#include "identity.hpp"

namespace {

// A bit that the system dropped without a word counts as refused.
bool refused_quietly() {
  errno = EPERM;
  return false;
}

// What giving fails with where the build has no way to read or give what is asked.
[[maybe_unused]] bool not_supported() {
  errno = ENOTSUP;
  return false;
}

bool carry_owner(int fd, const struct stat& image) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if (now.st_uid == image.st_uid && now.st_gid == image.st_gid) return true;
  return fchown(fd, now.st_uid == image.st_uid ? static_cast<uid_t>(-1) : image.st_uid,
                now.st_gid == image.st_gid ? static_cast<gid_t>(-1) : image.st_gid) == 0;
}

// A mode that the file already has is not given again: a filesystem that cannot set modes at all
// then stands in the way only of a mode that it lacks.
bool carry_mode(int fd, mode_t mode) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if ((now.st_mode & 07777) == mode) return true;
  if (fchmod(fd, mode) != 0 || fstat(fd, &now) != 0) return false;
  return (now.st_mode & 07777) == mode || refused_quietly();
}

// What fchmod answers on a filesystem that has no modes to set (FAT through FUSE: ENOSYS), or
// keeps one for every file and refuses any other (kernel vfat, for a mode it cannot store: EPERM).
bool cannot_set_modes(int error) {
  return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
}

// Whether the mode that a filesystem gave a file, which no chmod changes, will do for a file
// aside: no more open than the image's, whose own mode it is on such a filesystem (vfat gives
// every file one mode from its mount options), and with its set-id bits. Whoever may open the file
// aside could then open the image it replaces, and will open the new one.
bool as_private_as_the_image(mode_t mode, mode_t image_mode) {
  return (mode & 0777 & ~image_mode) == 0 && (mode & 07000) == (image_mode & 07000);
}

// While it is written, the file aside gives no access to the group and others, nor any that the
// replaced image does not give: whoever opens a file keeps what its mode gave at the open. Its
// set-id bits are given now, to learn before a byte is written whether the system keeps them (a
// set-group-ID bit for a group the user is not in is dropped). Where the filesystem keeps no modes
// of its own (a chmod refused, or ignored as vfat mounted quiet ignores it: the mode unchanged),
// the mode that it gives every file will do, as long as it is no more open than the image's and
// has its set-id bits.
bool make_private(int fd, mode_t image_mode) {
  const mode_t private_mode = image_mode & 07600;
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  const mode_t mode = now.st_mode & 07777;
  if (mode == private_mode) return true;
  if (fchmod(fd, private_mode) != 0) {
    const int error = errno;
    if (cannot_set_modes(error) && as_private_as_the_image(mode, image_mode)) return true;
    errno = error;
    return false;
  }
  if (fstat(fd, &now) != 0) return false;
  const mode_t given = now.st_mode & 07777;
  if (given == private_mode) return true;
  if (given == mode && as_private_as_the_image(mode, image_mode)) return true;
  return refused_quietly();
}

// ---------------------------------------------------------------------------------------------
// Extended attributes and the file capability.

#if IMGSTAMP_HAVE_XATTRS

// The largest list of names and the largest value that Linux gives a file.
char attribute_names[XATTR_LIST_MAX];
char other_names[XATTR_LIST_MAX];
char attribute_value[XATTR_SIZE_MAX];

constexpr char capability_name[] = "security.capability";

// The file's attribute names, each ended by a NUL, into names; gives their length, or -1. A
// filesystem without extended attributes has none.
ssize_t list_attributes(int fd, char* names) {
  const ssize_t n = flistxattr(fd, names, XATTR_LIST_MAX);
  if (n < 0 && (errno == ENOTSUP || errno == ENOSYS)) return 0;
  return n;
}

bool is_listed(const char* name, const char* names, ssize_t length) {
  for (const char* p = names; p < names + length; p += std::strlen(p) + 1) {
    if (std::strcmp(p, name) == 0) return true;
  }
  return false;
}

// A file capability is cleared by every write: it is kept aside, to be given again after the last
// one. Where the build knows nothing of capabilities, one cannot be carried.
bool set_capability_aside(const char* name, ssize_t size, cleared_by_writes* restore) {
  if (std::strcmp(name, capability_name) != 0) return true;
#if IMGSTAMP_HAVE_FILE_CAPABILITIES
  if (static_cast<std::size_t>(size) > sizeof restore->capability) {
    errno = ERANGE;
    return false;
  }
  std::memcpy(restore->capability, attribute_value, static_cast<std::size_t>(size));
  restore->capability_size = size;
  return true;
#else
  (void)size, (void)restore;
  return not_supported();
#endif
}

// The new file gets exactly the image's attributes: each of them, and none besides (the folder's
// default ACL, say, which the new file took from its folder).
bool carry_extended_attributes(int from, int to, cleared_by_writes* restore) {
  const ssize_t length = list_attributes(from, attribute_names);
  if (length < 0) return false;
  for (const char* name = attribute_names; name < attribute_names + length;
       name += std::strlen(name) + 1) {
    const ssize_t size = fgetxattr(from, name, attribute_value, sizeof attribute_value);
    if (size < 0 || fsetxattr(to, name, attribute_value, static_cast<std::size_t>(size), 0) != 0 ||
        !set_capability_aside(name, size, restore)) {
      return false;
    }
  }
  const ssize_t other_length = list_attributes(to, other_names);
  if (other_length < 0) return false;
  for (const char* name = other_names; name < other_names + other_length;
       name += std::strlen(name) + 1) {
    if (!is_listed(name, attribute_names, length) && fremovexattr(to, name) != 0) return false;
  }
  return true;
}

bool carry_capability_again(int fd, const cleared_by_writes& restore) {
  return restore.capability_size < 0 ||
         fsetxattr(fd, capability_name, restore.capability,
                   static_cast<std::size_t>(restore.capability_size), 0) == 0;
}

#else

// Without extended attributes, no file has any to carry, nor a capability, which is one.
bool carry_extended_attributes(int, int, cleared_by_writes*) { return true; }
bool carry_capability_again(int, const cleared_by_writes&) { return true; }

#endif

// ---------------------------------------------------------------------------------------------
// Inode flags and the project.

#if IMGSTAMP_HAVE_INODE_FLAGS

// The inode flags that a user may set on a file (chattr: no dump, no atime, synchronous writes,
// no copy on write, compression, DAX...): immutable and append-only never come here.
constexpr int kept_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                           FS_NOATIME_FL | FS_NOCOMP_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_DAX_FL;

bool flags_unsupported(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// The flags and the project (XFS, ext4 with quotas) of the new file made the image's. No copy on
// write and DAX can only be set while the file is empty, which it is here.
bool carry_flags_and_project(int from, int to) {
  int wanted = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &wanted) != 0) {
    if (!flags_unsupported(errno)) return false;
    wanted = 0;
  }
  int now = 0;
  if (ioctl(to, FS_IOC_GETFLAGS, &now) != 0 &&
      !(flags_unsupported(errno) && !(wanted & kept_flags))) {
    return false;
  }
  if ((now & kept_flags) != (wanted & kept_flags)) {
    int flags = (now & ~kept_flags) | (wanted & kept_flags);
    if (ioctl(to, FS_IOC_SETFLAGS, &flags) != 0 || ioctl(to, FS_IOC_GETFLAGS, &flags) != 0) {
      return false;
    }
    if ((flags & kept_flags) != (wanted & kept_flags)) return refused_quietly();
  }
  struct fsxattr image_project;
  if (ioctl(from, FS_IOC_FSGETXATTR, &image_project) != 0) return flags_unsupported(errno);
  struct fsxattr project;
  if (ioctl(to, FS_IOC_FSGETXATTR, &project) != 0) return image_project.fsx_projid == 0;
  if (project.fsx_projid == image_project.fsx_projid) return true;
  project.fsx_projid = image_project.fsx_projid;
  if (ioctl(to, FS_IOC_FSSETXATTR, &project) != 0 || ioctl(to, FS_IOC_FSGETXATTR, &project) != 0) {
    return false;
  }
  return project.fsx_projid == image_project.fsx_projid || refused_quietly();
}

#else

// Without inode flags, no file has any to carry.
bool carry_flags_and_project(int, int) { return true; }

#endif

}  // namespace

bool immutable_or_append_only(int fd) {
#if IMGSTAMP_HAVE_INODE_FLAGS
  int flags = 0;
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
#else
  (void)fd;
  return false;
#endif
}

bool carry_what_it_holds(int image_fd, const struct stat& image, int fd,
                          cleared_by_writes* restore) {
  return carry_owner(fd, image) && carry_extended_attributes(image_fd, fd, restore) &&
         carry_flags_and_project(image_fd, fd) && make_private(fd, mode_of(image));
}

namespace {

// The image under the name as it stands now, after the copy: the one that was looked at, still
// as it was (nothing to do), or changed or replaced meanwhile, whose owner and attributes the new
// file is then given. Inode flags are not read again.
bool carry_what_it_holds_now(int fd, int folder, const char* name, struct stat* image,
                              cleared_by_writes* restore) {
  struct stat now;
  if (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode)) return true;
  const struct timespec changed = changed_at(now);
  const struct timespec image_changed = changed_at(*image);
  if (same_file_identity(now, *image) && changed.tv_sec == image_changed.tv_sec &&
      changed.tv_nsec == image_changed.tv_nsec) {
    return true;
  }
  const int image_fd =
      openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (image_fd < 0) return errno == ENOENT || errno == ELOOP;
  bool kept = fstat(image_fd, &now) == 0;
  if (kept && S_ISREG(now.st_mode)) {
    *restore = cleared_by_writes{};
    kept = carry_owner(fd, now) && carry_extended_attributes(image_fd, fd, restore);
    *image = now;
  }
  const int error = errno;
  close(image_fd);
  errno = error;
  return kept;
}

}  // namespace

// What writing cleared: the set-user-ID bit, the set-group-ID one too for some, and a file
// capability.
bool carry_final_attributes(int fd, int folder, const char* name, struct stat* image,
                           cleared_by_writes* restore) {
  return carry_what_it_holds_now(fd, folder, name, image, restore) &&
         carry_capability_again(fd, *restore) && carry_mode(fd, mode_of(*image));
}
