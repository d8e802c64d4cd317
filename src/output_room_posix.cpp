// The room that a new image needs on POSIX systems: its length, the room free beside the previous
// image, and the room reserved where it is written over the previous image.
//
//   known_length, free_room    what the new image needs, and what the filesystem has
//   room_for_new_image         beside the previous image, only in its place, or nowhere
//   room_in_place              the file-size limit and the room, before a byte is written over
#include "output_room_posix.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include "header_fields.hpp"

namespace {

// The length of the image that an input of the given length gives: its own, or, for one shorter
// than the header, what it holds and both fields.
off_t new_image_length(off_t input_length) {
  const auto header = static_cast<off_t>(header_length);
  return input_length >= header ? input_length : input_length + static_cast<off_t>(fields_length);
}

// XFS and btrfs share the input's blocks with a copy on the same filesystem, which then needs
// next to no room: free room says nothing there.
bool shares_blocks_with(int folder, std::FILE* input) {
#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
  struct statfs filesystem;
  struct stat in;
  struct stat here;
  if (fstatfs(folder, &filesystem) != 0) return false;
  // f_type is a signed int on some 32-bit hosts, and btrfs's number does not fit one.
  const auto type = static_cast<std::uint32_t>(filesystem.f_type);
  return (type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC) && fstat(fileno(input), &in) == 0 &&
         fstat(folder, &here) == 0 && in.st_dev == here.st_dev;
#else
  (void)folder, (void)input;
  return false;
#endif
}

}  // namespace

bool known_length(std::FILE* input, off_t* length) {
  struct stat status;
  if (fstat(fileno(input), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  *length = new_image_length(status.st_size);
  return true;
}

// Root may use the blocks kept for it.
bool free_room(int fd, off_t* room) {
  struct statvfs filesystem;
  if (fstatvfs(fd, &filesystem) != 0 || filesystem.f_blocks == 0) return false;
  const auto blocks = this_user() == 0 ? filesystem.f_bfree : filesystem.f_bavail;
  const auto bytes = static_cast<std::uint64_t>(blocks) * filesystem.f_frsize;
  const auto most = static_cast<std::uint64_t>(INT64_MAX);
  *room = static_cast<off_t>(bytes < most ? bytes : most);
  return true;
}

// Where the new image does not fit beside the previous one but fits in the previous one's room, it
// is written there, as cp would write it; where neither, the run is refused.
room room_for_new_image(const plan& p, std::FILE* input) {
  off_t length = 0;
  off_t free = 0;
  if (!known_length(input, &length) || !free_room(p.folder, &free) || free >= length ||
      shares_blocks_with(p.folder, input)) {
    return room::beside;
  }
  const off_t previous = p.existing_fd >= 0 ? p.existing.st_blocks * 512 : 0;
  return p.replaces && free + previous >= length ? room::in_place_only : room::none;
}

// Makes sure that the image can be written over the file fd holds: in place, the previous image
// is lost from the first byte written, so what can be known to fail is refused before it. The
// file-size limit must let the whole image be written, and the room that it needs beyond the
// previous image's blocks is reserved, without changing the file's length (KEEP_SIZE). Where the
// filesystem cannot reserve, its free room must hold it. A copy that shares blocks (XFS, btrfs)
// is given the same reservation: rewriting the image in place unshares every block it writes.
bool room_in_place(int fd, const struct stat& out, std::FILE* input) {
  off_t length = 0;
  if (!known_length(input, &length) || !S_ISREG(out.st_mode)) return true;
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(limit.rlim_cur)) {
    errno = EFBIG;
    return false;
  }
  // The previous image's holes need room as much as what lies past its end.
  const off_t allocated = out.st_blocks * 512;
  if (length <= allocated) return true;
#if IMGSTAMP_HAVE_FALLOCATE
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return true;
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return false;
#endif
  off_t free = 0;
  if (!free_room(fd, &free) || free >= length - allocated) return true;
  errno = ENOSPC;
  return false;
}

