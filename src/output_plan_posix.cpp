// The plan for OUTPUT on POSIX systems: written aside, with or without an image to replace, or in
// place, all decided before a byte is written.
//
//   can_replace                   whether a new file can take the existing image's place
//   look_along, plan_output       the walk along OUTPUT's links, and the looks again
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "folder_rules_posix.hpp"
#include "output_posix.hpp"
#include "output_room_posix.hpp"
#include "output_steps.hpp"
#include "same_file.hpp"

plan the_plan;

namespace {

// What a look at the existing image under OUTPUT's name decides.
enum class replacing {
  aside,          // a new file can take its place
  in_place,       // it must be written where it stands
  changed,        // the name was given another file while it was looked at: look again
  same_as_input,  // it is the input
  refused,        // a look failed without saying what stands there: nothing is written
};

// Whether a failed look's answer says what stands under OUTPUT's name (nothing, or nothing this
// user may open, write or replace), and so may decide that the image is written in place, where
// the system's own refusal then meets the run before anything is written. Any other failure (no
// descriptor left, no memory, an I/O error) says nothing of OUTPUT, and the run is refused.
bool answers_what_it_is(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG ||
         error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY ||
         error == EWOULDBLOCK;
}

// Whether a new file can take the place of the existing image name in folder, keeping what callers
// rely on. Opens the image for reading, for its attributes; the descriptor goes into p. Another run
// may rename its own image over the name at any instant: a file that is not the one looked at is
// no reason to write in place, only to look again.
replacing can_replace(int folder, const char* name, const struct stat& image, std::FILE* input,
                      plan* p) {
  // Other names would go on holding the previous image, and a file mounted over its name cannot
  // be renamed over.
  if (!can_carry_what_images_hold() || image.st_nlink > 1) return replacing::in_place;
  switch (mounted_over(folder, name, image)) {
    case mounted::no:
      break;
    case mounted::yes:
      return replacing::in_place;
    case mounted::unknown:
      return replacing::refused;
  }
  // The new file would be this user's own: only root can give it another's.
  if (this_user() != 0 && image.st_uid != this_user()) return replacing::in_place;
  // A write-protected image stays protected: written in place, it is refused as it always was.
  if (faccessat(folder, name, W_OK, AT_EACCESS) != 0) {
    if (errno == ENOENT) return replacing::changed;
    return answers_what_it_is(errno) ? replacing::in_place : replacing::refused;
  }
  // An image that this user may not read cannot give its attributes: it is written in place.
  const int fd = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return replacing::changed;
    return answers_what_it_is(errno) ? replacing::in_place : replacing::refused;
  }
  struct stat opened;
  replacing verdict = replacing::aside;
  if (fstat(fd, &opened) != 0) {
    verdict = replacing::refused;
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
  const folder_names allowed = names_allowed(folder);
  if (allowed == folder_names::unknown) l->verdict = replacing::refused;
  if (allowed == folder_names::none || allowed == folder_names::unknown) return at_stop::stop;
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
// a link that changes between two looks never leads to the input. Something planted on the way to
// OUTPUT's folder, or in a link's target, is refused like something planted in the last name. The
// folder is kept wherever the image is written there, aside or in place: the file written is the
// one that this walk found, never one that the path leads to later. A walk that ends before a stop
// writes in place only where what ended it says what OUTPUT is: then the system's own open of the
// path meets the same answer, and refuses the run.
replacing look_along(const char* path, std::FILE* input, plan* p, bool* planted) {
  look l{path, input, p};
  const int folder = walk_links(path, p->name, look_at_stop, &l, planted);
  if (folder < 0) {
    if (*planted || !answers_what_it_is(errno)) return replacing::refused;
    return replacing::in_place;
  }
  const bool kept = !p->callers_descriptor &&
                    (l.verdict == replacing::aside || l.verdict == replacing::changed ||
                     l.verdict == replacing::in_place);
  if (kept) {
    p->folder = folder;
  } else {
    close(folder);
  }
  return l.verdict;
}

}  // namespace

void close_existing(plan* p) {
  if (p->existing_fd >= 0) close(p->existing_fd);
  p->existing_fd = -1;
}

// Where other runs keep renaming their images over the name, a few looks cannot settle it: the
// image is then written aside all the same, and replaces whatever stands there at the rename, with
// what that carries.
planned plan_output(const char* path, std::FILE* input, durability durable) {
  plan* p = &the_plan;
  p->durable = durable;
  // The input as the names aside compare with it: never one of them to remove.
  if (!look_at_input(input, &p->input)) return planned::refused;
  constexpr int most_looks = 8;
  for (int look = 1;; ++look) {
    bool planted = false;
    const replacing verdict = look_along(path, input, p, &planted);
    switch (verdict) {
      case replacing::aside:
        p->how = way::aside_unnamed;
        return planned::aside;
      case replacing::in_place:
        return planned::in_place;
      case replacing::same_as_input:
        return planned::same_as_input;
      case replacing::refused:
        return planned::refused;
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
