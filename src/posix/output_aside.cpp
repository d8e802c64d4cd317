// Writing aside on POSIX systems: the new file, with no name where the filesystem can make one and
// under a name aside otherwise, given what the replaced image carries, and at the end its name.
//
//   link_descriptor, create_unnamed    an unnamed file, and its link
//   create_aside, open_aside           made, given what the image carries, or written over instead
//   rename_own, name_unnamed           the name, only for this run's own file
//   name_file_aside, drop_file_aside   the end of a run that wrote aside
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "names_aside.hpp"
#include "output_room.hpp"
#include "output_shared.hpp"
#include "output_steps.hpp"
#include "guarded_file.hpp"
#include "run_guard.hpp"

namespace {

// procfs's name for the open file fd, into link.
void name_in_procfs(int fd, char (&link)[32]) {
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
}

#if IMGSTAMP_HAVE_UNNAMED_FILES
// Whether procfs can name fd, as link_descriptor will need it to for a user who is not root.
bool procfs_names(int fd) {
  char link[32];
  name_in_procfs(fd, link);
  struct stat named;
  struct stat opened;
  return stat(link, &named) == 0 && fstat(fd, &opened) == 0 && same_file_identity(named, opened);
}
#endif

// A file with no name, which vanishes with the process whatever ends it; -1 with EOPNOTSUPP where
// the filesystem or the system cannot make one, or could not name it at the end.
int create_unnamed(int folder, mode_t mode) {
#if IMGSTAMP_HAVE_UNNAMED_FILES
  const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (this_user() != 0 && !procfs_names(fd)) {
    close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  // Locked before it has any name: the slot it is linked under at the end is never free to take.
  flock(fd, LOCK_EX);
  return fd;
#else
  (void)folder, (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// A new file under a name aside; -1 with errno when none can be had.
int create_named(output_place* place, const file_identity& input, mode_t mode) {
  placement what;
  what.mode = mode;
  if (claim_name_aside(*place, input, &what) != placed::made) {
    errno = what.error != 0 ? what.error : EEXIST;
    return -1;
  }
  std::memcpy(place->hidden, what.name, sizeof place->hidden);
  return what.made;
}

// Where a file cannot be made aside, or not given what the image carried: written over only when
// this user may not make one in that folder, or the system may not give it the image's owner or
// attributes. Any other failure (no room, no inode, no quota, an I/O error) would strike written
// over too, after the previous image had been cut to nothing: the run is refused instead.
bool calls_for_writing_over(int error) {
  return error == EACCES || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP ||
         error == EINVAL || error == ENOTTY || error == ERANGE || error == ENODATA ||
         error == ENOSYS;
}

// The mode that the file aside is made with: private when it replaces an image, as a new file is
// otherwise (the umask and the folder's default ACL then decide).
mode_t creation_mode(const output_file& output) {
  return output.kind == output_kind::replaced_aside ? mode_of(output.place.existing) & 0600 : 0666;
}

// Whether what fails to make an unnamed file says that this filesystem or system cannot: FUSE,
// NFS, vfat and others, or an older kernel.
bool cannot_make_unnamed(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// The file aside, made and given what the replaced image carried, in *fd; the error that stopped
// it otherwise, read where it happened.
aside_result create_aside(output_file* output, const input_facts& input, int* fd) {
  output_place* place = &output->place;
  const mode_t mode = creation_mode(*output);
  *fd = create_unnamed(place->folder, mode);
  int error = *fd < 0 ? errno : 0;
  if (*fd >= 0) {
    place->unnamed = true;
  } else if (!place->adds_only && cannot_make_unnamed(error)) {
    *fd = create_named(place, input.identity, mode);
    error = *fd < 0 ? errno : 0;
  }
  if (*fd >= 0 && place->existing_fd >= 0 &&
      !carry_what_it_holds(place->existing_fd, place->existing, *fd, &place->restore)) {
    error = errno;
    if (!place->unnamed) remove_guarded_file();
    close(*fd);
    *fd = -1;
  }
  close_existing(place);
  if (*fd >= 0) return aside_result::made;
  return calls_for_writing_over(error) ? aside_result::write_over : aside_result::refused;
}

// Renames the name aside over OUTPUT's name, only while it still holds the file that fd holds: a
// run that sees the folder through another view (FUSE over the same folder) does not see this
// run's lock, and may have taken the slot for a file of its own.
bool rename_own(int fd, const output_place& place, const char* hidden) {
  struct stat own;
  struct stat named;
  if (fstat(fd, &own) != 0 || fstatat(place.folder, hidden, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file_identity(own, named)) {
    return false;
  }
  return renameat(place.folder, hidden, place.folder, place.name) == 0;
}

// Gives the unnamed file OUTPUT's name. Where no image stands there, it is linked in directly;
// otherwise it is marked, linked under a name aside and renamed over the image, since no call
// links over an existing name. A SIGKILL or a power cut between the two leaves that name aside,
// with the mark by which a later run removes it. From the link on, interruptions are held.
bool name_unnamed(output_file* output, const file_identity& input) {
  const output_place& place = output->place;
  const int fd = place.kept;
  if (output->kind == output_kind::new_aside) {
    hold_signals_and_faults();
    if (link_descriptor(fd, place.folder, place.name) == 0) return true;
    const int error = errno;
    release_signals();
    // An image made meanwhile under that name cannot be renamed over in an append-only folder.
    if (error != EEXIST || place.adds_only) return false;
  }
  placement what;
  what.linked = fd;
  mark_as_aside(fd);
  if (claim_name_aside(place, input, &what) != placed::made) return false;
  if (rename_own(fd, place, what.name)) {
    unmark(fd);
    return true;
  }
  unlinkat(place.folder, what.name, 0);
  return false;
}

// After the rename, the folder holds the new name: syncing it makes the name last a power cut.
// A folder that this user may not read cannot be synced alone; its whole filesystem is, through
// the new file, where the system can sync a filesystem by one of its files, and the file alone,
// which is synced already, where not.
bool sync_folder(int folder, int file) {
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if IMGSTAMP_HAVE_SYNCFS
  if (fd < 0) return syncfs(file) == 0;
#else
  if (fd < 0) return fsync(file) == 0;
#endif
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

}  // namespace

int link_descriptor(int fd, int folder, const char* name) {
#if IMGSTAMP_HAVE_LINK_BY_DESCRIPTOR
  if (linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
#endif
  char link[32];
  name_in_procfs(fd, link);
  return linkat(AT_FDCWD, link, folder, name, AT_SYMLINK_FOLLOW);
}

aside_result open_aside(const input_facts& input, output_file* output) {
  output_place* place = &output->place;
  switch (room_for_new_image(*output, input)) {
    case room::beside:
      break;
    case room::in_place_only:
      close_existing(place);
      output->kind = output_kind::over;
      return aside_result::write_over;
    case room::none:
      close_existing(place);
      return aside_result::refused;
  }
  int fd = -1;
  const aside_result made = create_aside(output, input, &fd);
  if (made != aside_result::made) {
    if (made == aside_result::write_over) output->kind = output_kind::over;
    return made;
  }
  if ((output->stream = fdopen(fd, "wb"))) return aside_result::made;
  if (!place->unnamed) remove_guarded_file();
  close(fd);
  return aside_result::refused;
}

// A descriptor of it that outlives the stream's close, which is where a filesystem such as NFS
// reports a failed write.
bool keep_file_aside(output_file* output) {
  output->place.kept = fcntl(fileno(output->stream), F_DUPFD_CLOEXEC, 0);
  return output->place.kept >= 0;
}

// Once the new image has its name, the run has done what it was for, and a signal that comes
// after it must not end the run as an interruption, which tells make and shells that OUTPUT is as
// it was: the signals stay held until the process exits, which drops them. The run has nothing
// left to do but the folder's sync and its exit. Where the naming failed, OUTPUT is as it was,
// and a signal that came meanwhile ends the run now.
bool name_file_aside(output_file* output, bool* named) {
  output_place* place = &output->place;
  if (place->unnamed) {
    *named = name_unnamed(output, output->input->identity);
  } else {
    // From the link to the rename the file has a name aside: nothing may end the run there. The
    // mark goes only once the file is OUTPUT: a SIGKILL before then leaves a marked file, for the
    // next run to remove.
    hold_signals_and_faults();
    *named = rename_own(place->kept, *place, place->hidden);
    if (*named) {
      stop_guarding();
      unmark(place->kept);
    }
  }
  if (!*named) {
    release_signals();
    return false;
  }
  const bool synced =
      output->durable != durability::synced || sync_folder(place->folder, place->kept);
  close(place->kept);
  place->kept = -1;
  return synced;
}

// An unnamed file is gone with its last descriptor; one under a name aside goes by its name.
void drop_file_aside(output_file* output) {
  output_place* place = &output->place;
  if (!place->unnamed) remove_guarded_file();
  if (place->kept >= 0) close(place->kept);
  place->kept = -1;
}
