// The plan for OUTPUT on POSIX systems: written aside, with or without an image to replace, or in
// place, and whether the new image has room, all decided before a byte is written.
//
//   mounted_over, names_allowed   what the folder and the name let be done
//   can_replace                   whether a new file can take the existing image's place
//   look_along, plan_output       the walk along OUTPUT's links, and the looks again
//   room_for_new_image            room beside the previous image, or only in its place
#include <fcntl.h>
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
#include "output_posix.hpp"
#include "output_steps.hpp"
#include "same_file.hpp"

plan the_plan;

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

// What a folder lets be done with the names in it: anything, only new names added (chattr +a:
// none removed or replaced), or nothing (chattr +i).
enum class folder_names { any, added_only, none };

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

// What a look at the existing image under OUTPUT's name decides.
enum class replacing {
  aside,          // a new file can take its place
  in_place,       // it must be written where it stands
  changed,        // the name was given another file while it was looked at: look again
  same_as_input,  // it is the input
};

// Whether a new file can take the place of the existing image name in folder, keeping what callers
// rely on. Opens the image for reading, for its attributes; the descriptor goes into p. Another run
// may rename its own image over the name at any instant: a file that is not the one looked at is
// no reason to write in place, only to look again.
replacing can_replace(int folder, const char* name, const struct stat& image, std::FILE* input,
                      plan* p) {
  // Other names would go on holding the previous image, and a file mounted over its name cannot
  // be renamed over.
  if (!can_carry_what_images_hold() || image.st_nlink > 1 || mounted_over(folder, name, image)) {
    return replacing::in_place;
  }
  // The new file would be this user's own: only root can give it another's.
  if (this_user() != 0 && image.st_uid != this_user()) return replacing::in_place;
  // A write-protected image stays protected: written in place, it is refused as it always was.
  if (faccessat(folder, name, W_OK, AT_EACCESS) != 0) {
    return errno == ENOENT ? replacing::changed : replacing::in_place;
  }
  const int fd = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT || errno == ELOOP ? replacing::changed : replacing::in_place;
  }
  struct stat opened;
  replacing verdict = replacing::aside;
  if (fstat(fd, &opened) != 0) {
    verdict = replacing::in_place;
  } else if (!same_file_identity(opened, image)) {
    verdict = replacing::changed;
  } else if (descriptor_is_input(fd, input)) {
    // The very file that the new one would replace: a name that led elsewhere when it was first
    // looked at may lead to the input now.
    verdict = replacing::same_as_input;
  } else if (immutable_or_append_only(fd)) {
    verdict = replacing::in_place;
  }
  if (verdict != replacing::aside) {
    close(fd);
    return verdict;
  }
  p->existing = image;
  p->existing_fd = fd;
  return replacing::aside;
}

// One look along OUTPUT's links, and what it found at the stop.
struct look {
  const char* path;
  std::FILE* input;
  plan* p;
  replacing verdict = replacing::in_place;
  bool planted = false;
  bool followed = false;  // a symbolic link was followed on the way
};

// Whether path leads, for the kernel, to a file that no name reaches, where the walk found nothing
// under name in folder: a descriptor's link in procfs (/dev/stdout to a pipe) on a system whose
// filesystem types the build cannot tell. A file that another run made under the name meanwhile
// is found by the second look, and is no such thing.
bool leads_where_no_name_does(const char* path, int folder, const char* name) {
  struct stat status;
  return stat(path, &status) == 0 && fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT;
}

// At each stop of the walk: a link is followed, unless what holds it says otherwise; anything else
// is the place where the image goes, and decides how.
at_stop look_at_stop(int folder, const char* name, const struct stat* named, void* context) {
  auto* l = static_cast<look*>(context);
  plan* p = l->p;
  if (on_procfs(folder)) {
    p->callers_descriptor = true;
    return at_stop::stop;
  }
  if (named && planted_by_another(folder, *named)) {
    l->planted = true;
    return at_stop::stop;
  }
  const folder_names allowed = names_allowed(folder);
  if (allowed == folder_names::none) return at_stop::stop;
  if (named && S_ISLNK(named->st_mode)) {
    l->followed = true;
    return at_stop::follow;
  }
  if (!named && l->followed && leads_where_no_name_does(l->path, folder, name)) {
    // The caller's descriptor is written as it is given, in place.
    p->callers_descriptor = true;
    return at_stop::stop;
  }
  // In an append-only folder, a file written under any name there would stay for good, a broken
  // image after a failure: only a new image, linked in from a file with no name once complete,
  // can be written aside. An existing one is written in place, as a plain copy writes it.
  const bool adds_only = allowed == folder_names::added_only;
  l->verdict = replacing::aside;
  if (named) {
    l->verdict = adds_only || !S_ISREG(named->st_mode)
                     ? replacing::in_place
                     : can_replace(folder, name, *named, l->input, p);
  }
  p->replaces = named != nullptr;
  p->adds_only = adds_only;
  return at_stop::stop;
}

// One walk along OUTPUT's links to the folder and name where the image goes, and what can be done
// there. The file that the run would replace is checked against the input here, in the same walk:
// a link that changes between two looks never leads to the input. A link planted on the way to
// OUTPUT's folder, or in a link's target, is refused like one in the last name.
replacing look_along(const char* path, std::FILE* input, plan* p, bool* planted) {
  look l{path, input, p};
  const int folder = walk_output_links(path, p->name, look_at_stop, &l, planted);
  if (l.planted) *planted = true;
  if (folder < 0) return replacing::in_place;
  if (!*planted && (l.verdict == replacing::aside || l.verdict == replacing::changed)) {
    p->folder = folder;
    return l.verdict;
  }
  close(folder);
  return l.verdict;
}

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

void close_existing(plan* p) {
  if (p->existing_fd >= 0) close(p->existing_fd);
  p->existing_fd = -1;
}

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

// Where other runs keep renaming their images over the name, a few looks cannot settle it: the
// image is then written aside all the same, and replaces whatever stands there at the rename, with
// what that carries.
planned plan_output(const char* path, std::FILE* input, durability durable) {
  plan* p = &the_plan;
  p->durable = durable;
  constexpr int most_looks = 8;
  for (int look = 1;; ++look) {
    bool planted = false;
    const replacing verdict = look_along(path, input, p, &planted);
    if (planted) return planned::refused;
    switch (verdict) {
      case replacing::aside:
        p->how = way::aside_unnamed;
        return planned::aside;
      case replacing::in_place:
        return planned::in_place;
      case replacing::same_as_input:
        return planned::same_as_input;
      case replacing::changed:
        break;
    }
    if (look == most_looks) {
      p->how = way::aside_unnamed;
      p->existing = {};
      p->existing.st_mode = S_IFREG | 0600;
      return planned::aside;
    }
    close(p->folder);
    p->folder = -1;
  }
}
