// Writing OUTPUT over on POSIX systems, as a plain copy writes it: OUTPUT opened where it stands,
// room made sure of before a byte changes, guarded from its creation or its first byte, and cut to
// the new image's length only once all of it is written. The finish of a written file of either
// kind, and its sync, are here too.
//
//   open_name, take_turn              the file that the plan found, and the turn of one run at a time
//   open_for_writing                  the open, exclusive where it makes the file
//   guard_over                        the written file under its name, guarded or refused
//   finish_written_file               final attributes of a file aside, the length of one over
//   sync_written_file                 the written file on the disk, where it is a disk's
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output_room.hpp"
#include "output_shared.hpp"
#include "output_steps.hpp"
#include "guarded_file.hpp"
#include "run_guard.hpp"
#include "same_file.hpp"
#include "turns.hpp"

namespace {

// Where the output is opened: the folder and the name that the plan's walk found, never through a
// link, so that the file written is the one that the plan was made for; or, for a descriptor that
// the caller opened (/dev/stdout) and a path whose walk ended before a stop, the path as the system
// follows it, as a plain copy opens it.
struct opening {
  int folder;  // -1: by the path
  const char* name;
  const char* path;
};

int open_name(const opening& at, int flags) {
  if (at.folder >= 0) return openat(at.folder, at.name, flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  return open(at.path, flags | O_CLOEXEC, 0666);
}

// Not truncated yet: the file may still turn out to be the input. A new file is made exclusively,
// so that this run knows it made it, and it is at stake from its first moment: interruptions wait
// until it is guarded. An existing one is then opened with interruptions let through: opening a
// FIFO waits for its reader, as long as it takes, another run's turn on the file may too, and
// nothing of an existing file is at stake until its first byte is written.
int open_for_writing(const opening& at, bool* created) {
  for (int tries = 0; tries < 8; ++tries) {
    hold_signals();
    int fd = open_name(at, O_WRONLY | O_CREAT | O_EXCL);
    *created = fd >= 0;
    if (fd >= 0 || errno != EEXIST) return fd;
    release_signals();
    // By the path, a dangling link is followed and its file made, as a plain copy makes it.
    fd = open_name(at, at.folder >= 0 ? O_WRONLY : O_WRONLY | O_CREAT);
    // Runs that write one OUTPUT over take turns, so that it ends as one run's whole image; one
    // that gets no turn is refused before a byte is written.
    if (fd >= 0 && !take_turn(fd)) {
      close(fd);
      errno = EWOULDBLOCK;
      fd = -1;
    }
    hold_signals();
    // A name that another run took away meanwhile is made again.
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return -1;
}

// Removes the file made only while its name still holds the file that fd holds, and never a link.
void remove_created(const opening& at, int fd) {
  const int folder = at.folder >= 0 ? at.folder : AT_FDCWD;
  const char* const name = at.folder >= 0 ? at.name : at.path;
  struct stat open_file;
  struct stat named;
  if (fstat(fd, &open_file) == 0 && fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(named.st_mode) && same_file_identity(named, open_file)) {
    unlinkat(folder, name, 0);
  }
}

output_status give_up(const opening& at, int fd, bool created, output_status status) {
  if (created) remove_created(at, fd);
  close(fd);
  return status;
}

// The written file as the walk along OUTPUT's links finds it.
struct written_file {
  const struct stat* status;
  int fd;
  bool guarded = false;
  bool through_descriptor = false;  // the walk followed a descriptor's link (/dev/fd/N)
};

// Guards the written file where the walk finds it, following /dev/stdout, /dev/fd/N and every
// symbolic link on the way.
at_stop guard_where_found(int folder, const char* name, const struct stat* named, void* context) {
  auto* file = static_cast<written_file*>(context);
  if (on_procfs(folder)) file->through_descriptor = true;
  if (!named) return at_stop::stop;
  if (S_ISREG(named->st_mode) && same_file_identity(*named, *file->status)) {
    guard_file(folder, name, file->fd);
    file->guarded = true;
    return at_stop::stop;
  }
  return S_ISLNK(named->st_mode) ? at_stop::follow : at_stop::stop;
}

// Guards the written file: under the name that the plan found, or where the walk along the path
// finds it, which then keeps the folder's descriptor. Whether a regular file that a name holds is
// guarded: a file that nothing can guard would be left cut short by a failure, and is refused
// before a byte of it is written.
bool guard_over(const opening& at, int fd, const struct stat& written) {
  if (!S_ISREG(written.st_mode)) return true;
  if (at.folder >= 0) {
    guard_file(at.folder, at.name, fd);
    return true;
  }
  // A file that no name holds any more (a caller's redirection, removed since) has nothing to
  // remove.
  if (written.st_nlink == 0) return true;
  written_file file{&written, fd};
  char name[NAME_MAX + 1];
  bool planted = false;
  const int folder = walk_links(at.path, name, guard_where_found, &file, &planted);
  if (folder >= 0 && !file.guarded) close(folder);
  if (file.guarded) return true;
  // A descriptor's file that its link's text does not lead to (its name removed or given another
  // file while another name keeps it, a file of another mount view) has no name here to remove,
  // as a file that no name holds: the caller's descriptor is written as a plain copy writes it.
  if (file.through_descriptor && !planted) return true;
  // A folder on the way that this user may pass through but not open (no O_PATH, and no right to
  // read it): the file is guarded by its path, which the system followed to open it.
  if (folder < 0 && !planted && (errno == EACCES || errno == EPERM) &&
      std::strlen(at.path) < PATH_MAX) {
    guard_file(AT_FDCWD, at.path, fd);
    return true;
  }
  return false;
}

// Written over a longer image, the file is cut to the new image's length once every byte of it is
// written, never to nothing first.
bool cut_to_length(std::FILE* stream) {
  const int fd = fileno(stream);
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) return true;
  const off_t length = ftello(stream);
  return length >= 0 && (status.st_size == length || ftruncate(fd, length) == 0);
}

}  // namespace

// From its creation, or from its first byte written, the output is this run's to remove. The
// name may have been pointed at the input since it was checked. A descriptor that the caller
// opened is the caller's: it is written as it is given, as a plain copy writes it.
output_status open_over(const char* path, const input_facts& input, output_file* output) {
  output_place* place = &output->place;
  const bool callers = output->kind == output_kind::callers;
  const opening at = {callers ? -1 : place->folder, place->name, path};
  // A FIFO, a terminal or a device may make the open or a write wait, where a signal could cut the
  // wait.
  keep_ignored_signals_ignored();
  bool created = false;
  const int fd = open_for_writing(at, &created);
  if (fd < 0) {
    release_signals();
    return output_status::cannot_create;
  }
  output_status status = output_status::opened;
  struct stat written {};
  if (fstat(fd, &written) != 0) {
    status = give_up(at, fd, created, output_status::cannot_create);
  } else if (created && !take_turn(fd)) {
    // A file that this run made takes its turn too, at once: a run that opens it meanwhile waits
    // for this one instead of writing over it at the same time.
    status = give_up(at, fd, created, output_status::cannot_create);
  } else if (descriptor_is_input(fd, input.identity)) {
    status = give_up(at, fd, created, output_status::same_as_input);
  } else if (!callers && !room_in_place(fd, written, input)) {
    status = give_up(at, fd, created, output_status::cannot_create);
  } else if (!guard_over(at, fd, written)) {
    status = give_up(at, fd, created, output_status::cannot_create);
  } else if (!(output->stream = fdopen(fd, "wb"))) {
    // Nothing was written: the file stays as it was, or goes if this run made it.
    stop_guarding();
    status = give_up(at, fd, created, output_status::cannot_create);
  }
  release_signals();
  return status;
}

// Before the name: what the image carries now, then what writing cleared, then its mode.
bool finish_written_file(output_file* output) {
  output_place* place = &output->place;
  if (!writes_aside(output->kind)) return cut_to_length(output->stream);
  return output->kind != output_kind::replaced_aside ||
         carry_final_attributes(fileno(output->stream), place->folder, place->name,
                                &place->existing, &place->restore);
}

// Only what is kept on a disk can be synced; a pipe or a terminal has nothing to sync.
bool sync_written_file(output_file* output) {
  const int fd = fileno(output->stream);
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) return true;
  return fsync(fd) == 0;
}
