// What a folder and a name in it let be done with a new file, on POSIX systems: asked of statx
// where the system has it, and of the devices of the file and its folder otherwise.
#include "folder_rules_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace {

#if IMGSTAMP_HAVE_STATX_MOUNT_ROOT
// The attributes that statx gives of name in folder, or of folder itself for an empty name; 0
// where it cannot tell.
std::uint64_t statx_attributes(int folder, const char* name, std::uint64_t wanted) {
  struct statx status;
  const int flags = *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
  if (statx(folder, name, flags, STATX_BASIC_STATS, &status) != 0) return 0;
  return status.stx_attributes & status.stx_attributes_mask & wanted;
}
#endif

}  // namespace

bool mounted_over(int folder, [[maybe_unused]] const char* name, const struct stat& file) {
#if IMGSTAMP_HAVE_STATX_MOUNT_ROOT
  struct statx status;
  if (statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) == 0 &&
      (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) {
    return (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  struct stat folder_status;
  return fstat(folder, &folder_status) != 0 || folder_status.st_dev != file.st_dev;
}

folder_names names_allowed(int folder) {
#if IMGSTAMP_HAVE_STATX_MOUNT_ROOT
  const std::uint64_t kept = statx_attributes(folder, "", STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND);
  if (kept & STATX_ATTR_IMMUTABLE) return folder_names::none;
  if (kept & STATX_ATTR_APPEND) return folder_names::added_only;
#else
  (void)folder;
#endif
  return folder_names::any;
}

