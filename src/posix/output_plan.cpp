// The plan for OUTPUT on POSIX systems: one look along OUTPUT's links, and the kind of output that
// what stands there calls for, decided before a byte is written. The looks again are the one
// flow's (output_file.cpp).
//
//   answers_what_it_is      which failures of a look may decide anything
//   can_replace             whether a new file can take the existing image's place
//   look_at_stop            what the stop of the walk holds
//   look_at_output          one walk, and the kind it decides
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "folder_rules.hpp"
#include "output_shared.hpp"
#include "output_steps.hpp"
#include "same_file.hpp"

namespace {

// What a look at the existing image under OUTPUT's name decides.
enum class replacing {
  aside,          // a new file can take its place
  over,           // it must be written over where it stands
  changed,        // the name was given another file while it was looked at: look again
  same_as_input,  // it is the input
  refused,        // a look failed without saying what stands there: nothing is written
};

// Whether a failed look's answer says what stands under OUTPUT's name (nothing, or nothing this
// user may open, write or replace), and so may decide that the image is written over it, where
// the system's own refusal then meets the run before anything is written. Any other failure (no
// descriptor left, no memory, an I/O error) says nothing of OUTPUT, and the run is refused.
bool answers_what_it_is(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG ||
         error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY ||
         error == EWOULDBLOCK;
}

replacing replacing_after(int error) {
  return answers_what_it_is(error) ? replacing::over : replacing::refused;
}

// Whether a new file can take the place of the existing image name in folder, keeping what callers
// rely on. Opens the image for reading, for what it carries; the descriptor goes into place.
// Another run may rename its own image over the name at any instant: a file that is not the one
// looked at is no reason to write over it, only to look again.
replacing can_replace(int folder, const char* name, const struct stat& image,
                      const file_identity& input, output_place* place) {
  // Other names would go on holding the previous image, and a file mounted over its name cannot
  // be renamed over.
  if (image.st_nlink > 1) return replacing::over;
  switch (mounted_over(folder, name, image)) {
    case mounted::no:
      break;
    case mounted::yes:
      return replacing::over;
    case mounted::unknown:
      return replacing::refused;
  }
  // The new file would be this user's own: only root can give it another's.
  if (this_user() != 0 && image.st_uid != this_user()) return replacing::over;
  // A write-protected image stays protected: written over, it is refused as it always was.
  if (faccessat(folder, name, W_OK, AT_EACCESS) != 0) {
    return errno == ENOENT ? replacing::changed : replacing_after(errno);
  }
  // An image that this user may not read cannot give what it carries: it is written over.
  const int fd = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT || errno == ELOOP ? replacing::changed : replacing_after(errno);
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
    verdict = replacing::over;
  }
  if (verdict != replacing::aside) {
    close(fd);
    return verdict;
  }
  place->existing = image;
  place->existing_fd = fd;
  return replacing::aside;
}

// One look along OUTPUT's links, and what it found at the stop.
struct look {
  const char* path;
  const input_facts& input;
  output_file* output;
  replacing verdict = replacing::over;
  bool callers = false;   // the stop is a descriptor that the caller opened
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
  output_place* place = &l->output->place;
  if (on_procfs(folder)) {
    l->callers = true;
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
    l->callers = true;
    return at_stop::stop;
  }
  // In an append-only folder, a file written under any name there would stay for good, a broken
  // image after a failure: only a new image, linked in from a file with no name once complete,
  // can be written aside. An existing one is written over, as a plain copy writes it.
  const bool adds_only = allowed == folder_names::added_only;
  l->verdict = replacing::aside;
  if (named) {
    l->verdict = adds_only || !S_ISREG(named->st_mode)
                     ? replacing::over
                     : can_replace(folder, name, *named, l->input.identity, place);
  }
  place->adds_only = adds_only;
  l->output->kind = named ? output_kind::replaced_aside : output_kind::new_aside;
  return at_stop::stop;
}

look_result result_of(replacing verdict, output_file* output) {
  switch (verdict) {
    case replacing::aside:
      return look_result::decided;
    case replacing::over:
      output->kind = output_kind::over;
      return look_result::decided;
    case replacing::changed:
      return look_result::changed;
    case replacing::same_as_input:
      return look_result::same_as_input;
    case replacing::refused:
      return look_result::refused;
  }
  return look_result::refused;
}

}  // namespace

void close_existing(output_place* place) {
  if (place->existing_fd >= 0) close(place->existing_fd);
  place->existing_fd = -1;
}

// One walk along OUTPUT's links to the folder and name where the image goes, and what can be done
// there. The file that the run would replace is checked against the input here, in the same walk:
// a link that changes between two looks never leads to the input. Something planted on the way to
// OUTPUT's folder, or in a link's target, is refused like something planted in the last name. The
// folder is kept wherever the image is written there, aside or over: the file written is the one
// that this walk found, never one that the path leads to later. A walk that ends before a stop
// writes over OUTPUT only where what ended it says what OUTPUT is: then the system's own open of
// the path meets the same answer, and refuses the run.
look_result look_at_output(const char* path, const input_facts& input, output_file* output) {
  output_place* place = &output->place;
  look l{path, input, output};
  bool planted = false;
  const int folder = walk_links(path, place->name, look_at_stop, &l, &planted);
  if (folder < 0) {
    if (planted || !answers_what_it_is(errno)) return look_result::refused;
    output->kind = output_kind::over;
    return look_result::decided;
  }
  if (l.callers) {
    close(folder);
    output->kind = output_kind::callers;
    return look_result::decided;
  }
  if (l.verdict == replacing::same_as_input || l.verdict == replacing::refused) {
    close(folder);
  } else {
    place->folder = folder;
  }
  return result_of(l.verdict, output);
}

void forget_look(output_file* output) {
  output_place* place = &output->place;
  if (place->folder >= 0) close(place->folder);
  place->folder = -1;
  close_existing(place);
}

// The image replaces whatever stands there at the rename, carrying what that holds then; until
// then, the file aside is as private as a file can be.
void decide_after_looks(output_file* output) {
  output->kind = output_kind::replaced_aside;
  output->place.existing = {};
  output->place.existing.st_mode = S_IFREG | 0600;
}
