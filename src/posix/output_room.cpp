// The room that a new image needs on POSIX systems: what the copy allocates for it, the room free
// beside the previous image, and the room reserved where it is written over the previous image.
//
//   each_written_range         where the copy allocates: the header, and the input's data
//   known_length, free_room    the new image's length, and what the filesystem has
//   room_for_new_image         beside the previous image, only in its place, or nowhere
//   room_in_place              the file-size limit and the room, before a byte is written over
#include "output_room.hpp"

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

#include "bulk_copy.hpp"
#include "header_fields.hpp"
#include "link_walk.hpp"

namespace {

// The length of the image that an input of the given length gives: its own, or, for one shorter
// than the header, what it holds and both fields.
off_t new_image_length(off_t input_length) {
  const auto header = static_cast<off_t>(header_length);
  return input_length >= header ? input_length : input_length + static_cast<off_t>(fields_length);
}

// XFS and btrfs share the input's blocks with a copy on the same filesystem, which then needs
// next to no room: free room says nothing there.
bool shares_blocks_with(int folder, const input_facts& input) {
#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
  struct statfs filesystem;
  struct stat here;
  if (fstatfs(folder, &filesystem) != 0) return false;
  // f_type is a signed int on some 32-bit hosts, and btrfs's number does not fit one.
  const auto type = static_cast<std::uint32_t>(filesystem.f_type);
  const struct stat& in = input.identity.status;
  return (type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC) && input.identity.known &&
         fstat(folder, &here) == 0 && in.st_dev == here.st_dev;
#else
  (void)folder, (void)input;
  return false;
#endif
}

// ---------------------------------------------------------------------------------------------
// Where the copy allocates

// A range of the new image that the copy writes, from start up to end.
using range_look = bool (*)(off_t start, off_t end, void* context);

// The ranges of the input's data gathered into whole blocks, those that meet joined, for look.
struct written_ranges {
  off_t block;
  off_t start;  // the range gathered so far
  off_t end;
  range_look look;
  void* context;
};

off_t block_start(off_t offset, off_t block) { return offset / block * block; }
off_t block_end(off_t offset, off_t block) { return (offset + block - 1) / block * block; }

bool gather(data_range range, void* context) {
  auto* ranges = static_cast<written_ranges*>(context);
  const off_t start = block_start(static_cast<off_t>(range.start), ranges->block);
  const off_t end = block_end(static_cast<off_t>(range.end), ranges->block);
  if (start <= ranges->end) {
    if (end > ranges->end) ranges->end = end;
    return true;
  }
  if (!ranges->look(ranges->start, ranges->end, ranges->context)) return false;
  ranges->start = start;
  ranges->end = end;
  return true;
}

// Gives look, in offset order, each range of the new image that the copy writes, in whole blocks
// of the given size: the header's, which is written whatever the input holds there, and past it
// the input's data, at the input's own offsets; its holes are never written. An input read from
// elsewhere than its start, or shorter than the header, is written whole. Gives false where look
// ended it.
bool each_written_range(const input_facts& input, const new_image& image, off_t block, range_look look,
                        void* context) {
  const int fd = input.descriptor;
  const auto header = static_cast<off_t>(header_length);
  if (image.length < header || lseek(fd, 0, SEEK_CUR) != 0) {
    return look(0, block_end(image.length, block), context);
  }
  written_ranges ranges = {block, 0, block_end(header, block), look, context};
  if (!walk_data(fd, header, image.length, gather, &ranges)) return false;
  return look(ranges.start, ranges.end, context);
}

bool count_range(off_t start, off_t end, void* context) {
  *static_cast<off_t*>(context) += end - start;
  return true;
}

// The bytes that the copy allocates for an image whose input may have holes.
off_t data_needs(const input_facts& input, const new_image& image, off_t block) {
  off_t needs = 0;
  if (!each_written_range(input, image, block > 0 ? block : 512, count_range, &needs)) {
    return image.length;
  }
  return needs;
}

}  // namespace

bool known_length(const input_facts& input, new_image* image) {
  const struct stat& status = input.identity.status;
  if (!input.identity.known || !S_ISREG(status.st_mode)) return false;
  image->length = new_image_length(status.st_size);
  // As the copy tells it (start_copy): fewer blocks than the length needs.
  image->may_have_holes = status.st_blocks < status.st_size / 512;
  return true;
}

// Root may use the blocks kept for it.
bool free_room(int fd, off_t* room, off_t* block) {
  struct statvfs filesystem;
  if (fstatvfs(fd, &filesystem) != 0 || filesystem.f_blocks == 0) return false;
  const auto blocks = this_user() == 0 ? filesystem.f_bfree : filesystem.f_bavail;
  const auto bytes = static_cast<std::uint64_t>(blocks) * filesystem.f_frsize;
  const auto most = static_cast<std::uint64_t>(INT64_MAX);
  *room = static_cast<off_t>(bytes < most ? bytes : most);
  *block = static_cast<off_t>(filesystem.f_frsize);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Beside the previous image

// Where the new image does not fit beside the previous one but fits in the previous one's room, it
// is written there, as cp would write it; where neither, the run is refused. An input with holes
// is looked at for its data only where its length would not fit: a dense one is never probed.
room room_for_new_image(const output_file& output, const input_facts& input) {
  const output_place& p = output.place;
  new_image image = {};
  off_t free = 0;
  off_t block = 0;
  if (!known_length(input, &image) || !free_room(p.folder, &free, &block) || free >= image.length ||
      shares_blocks_with(p.folder, input)) {
    return room::beside;
  }
  const off_t needs = image.may_have_holes ? data_needs(input, image, block) : image.length;
  if (free >= needs) return room::beside;
  const off_t previous = p.existing_fd >= 0 ? p.existing.st_blocks * 512 : 0;
  return output.kind == output_kind::replaced_aside && free + previous >= needs ? room::in_place_only : room::none;
}

// ---------------------------------------------------------------------------------------------
// In the previous image's place

namespace {

#if IMGSTAMP_HAVE_FALLOCATE
// The reservation of the ranges that the copy writes, over a previous image of length `held`.
struct reservation {
  int fd;
  off_t held;
  off_t reserved_to;  // in the range at hand, what is reserved or held already
  int error;
};

bool reserve(reservation* r, off_t start, off_t end) {
  if (start >= end || fallocate(r->fd, FALLOC_FL_KEEP_SIZE, start, end - start) == 0) return true;
  r->error = errno;
  return false;
}

// One range of the previous image's data, within the range at hand: the hole before it is
// reserved.
bool reserve_before(data_range held, void* context) {
  auto* r = static_cast<reservation*>(context);
  if (!reserve(r, r->reserved_to, static_cast<off_t>(held.start))) return false;
  r->reserved_to = static_cast<off_t>(held.end);
  return true;
}

// Reserves what the previous image does not hold of [start, end): its holes there, and what lies
// past its end. Blocks that it holds already need nothing, yet a filesystem may ask for room for
// the whole of a range before it looks at what the file holds (XFS does).
bool reserve_range(off_t start, off_t end, void* context) {
  auto* r = static_cast<reservation*>(context);
  r->reserved_to = start;
  const off_t inside = end < r->held ? end : r->held;
  if (start < inside && !walk_data(r->fd, start, inside, reserve_before, r)) return false;
  return reserve(r, r->reserved_to, end);
}
#endif

// The room of an image whose input may have holes, over the file fd holds: the blocks of the
// ranges that the copy writes are reserved at their offsets, where the previous image holds none
// yet, and none for the holes, which the copy makes, or leaves, without allocating. Where the free
// room could not hold those ranges even if every block of the previous image were taken again, the
// run is refused before anything is reserved: a refused run leaves the filesystem with the room it
// had. A reservation that fails part-way keeps what it reserved, as the previous image's unwritten
// blocks, read as zeros, until the file is written or removed.
bool room_for_data_in_place(int fd, const struct stat& out, const input_facts& input,
                            const new_image& image) {
  const off_t block = out.st_blksize > 0 ? static_cast<off_t>(out.st_blksize) : 512;
  off_t free = 0;
  off_t free_block = 0;
  if (free_room(fd, &free, &free_block) &&
      free < data_needs(input, image, block) - out.st_blocks * 512) {
    errno = ENOSPC;
    return false;
  }
#if IMGSTAMP_HAVE_FALLOCATE
  reservation reserved = {fd, out.st_size, 0, 0};
  if (!each_written_range(input, image, block, reserve_range, &reserved) &&
      (reserved.error == ENOSPC || reserved.error == EDQUOT || reserved.error == EFBIG)) {
    errno = reserved.error;
    return false;
  }
#endif
  return true;
}

}  // namespace

// Makes sure that the image can be written over the file fd holds: in place, the previous image
// is lost from the first byte written, so what can be known to fail is refused before it. The
// file-size limit must let the whole image be written, and the room that it needs beyond the
// previous image's blocks is reserved, without changing the file's length (KEEP_SIZE). Where the
// filesystem cannot reserve, its free room must hold it. A copy that shares blocks (XFS, btrfs)
// is given the same reservation: rewriting the image in place unshares every block it writes. An
// input with holes has its data's blocks reserved alone (room_for_data_in_place): the copy makes
// its holes over the previous image's bytes without allocating.
bool room_in_place(int fd, const struct stat& out, const input_facts& input) {
  new_image image = {};
  if (!known_length(input, &image) || !S_ISREG(out.st_mode)) return true;
  const off_t length = image.length;
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(limit.rlim_cur)) {
    errno = EFBIG;
    return false;
  }
  if (image.may_have_holes) return room_for_data_in_place(fd, out, input, image);
  // The previous image's holes need room as much as what lies past its end.
  const off_t allocated = out.st_blocks * 512;
  if (length <= allocated) return true;
#if IMGSTAMP_HAVE_FALLOCATE
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return true;
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return false;
#endif
  off_t free = 0;
  off_t block = 0;
  if (!free_room(fd, &free, &block) || free >= length - allocated) return true;
  errno = ENOSPC;
  return false;
}
