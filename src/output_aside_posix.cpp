// Writing aside on POSIX systems: the new file, with no name where the filesystem can make one and
// under a hidden name otherwise, given what the replaced image carries, and at the end its name.
//
//   create_unnamed, create_hidden      the file aside
//   open_aside                         made, given what the image carries, or in place instead
//   name_unnamed, rename_own           the name, only for this run's own file
//   commit_aside, drop_aside           the end of a run that wrote aside
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output_posix.hpp"
#include "output_room_posix.hpp"
#include "output_steps.hpp"
#include "run_guard.hpp"
#include "same_file.hpp"

namespace {

// The hidden name of the file aside, where it has one.
char hidden_name[NAME_MAX + 1];

// procfs's name for the open file fd, into link.
void name_in_procfs(int fd, char (&link)[32]) {
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
}

// Links the open file fd under name in folder. Linking by the descriptor itself needs a privilege
// that root alone has; procfs's link to the descriptor does the same for anyone.
int link_descriptor(int fd, int folder, const char* name) {
#if IMGSTAMP_HAVE_LINK_BY_DESCRIPTOR
  if (linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
#endif
  char link[32];
  name_in_procfs(fd, link);
  return linkat(AT_FDCWD, link, folder, name, AT_SYMLINK_FOLLOW);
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

// What a hidden file is made with, and the descriptor it gives.
struct hidden_file {
  mode_t mode;
  int fd;
};

// Made exclusively, never through a link, locked and guarded from its first moment, and marked as a
// file aside once it is locked.
int place_new_file(int folder, const char* hidden, void* context) {
  auto* file = static_cast<hidden_file*>(context);
  hold_signals();
  file->fd =
      openat(folder, hidden, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file->mode);
  if (file->fd < 0) {
    const int error = errno;
    release_signals();
    errno = error;
    return -1;
  }
  flock(file->fd, LOCK_EX);
  mark_as_aside(file->fd);
  guard_file(folder, hidden, file->fd);
  release_signals();
  return 0;
}

// A new file under a hidden name; -1 with errno when none can be made.
int create_hidden(const plan& p, mode_t mode) {
  hidden_file file = {mode, -1};
  if (!claim_name_aside(p.folder, p.name, p.input, place_new_file, &file, hidden_name)) return -1;
  return file.fd;
}

// Where a file cannot be made aside, or not given what the image carried: in place only when this
// user may not make one in that folder, or the system may not give it the image's owner or
// attributes. Any other failure (no room, no inode, no quota, an I/O error) would fail in place
// too, after the previous image had been cut to nothing: the run is refused instead.
bool calls_for_in_place(int error) {
  return error == EACCES || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP ||
         error == EINVAL || error == ENOTTY || error == ERANGE || error == ENODATA ||
         error == ENOSYS;
}

// The mode that the file aside is made with: private when it replaces an image, as a new file is
// otherwise (the umask and the folder's default ACL then decide).
mode_t creation_mode(const plan& p) { return p.replaces ? mode_of(p.existing) & 0600 : 0666; }

// Whether what fails to make an unnamed file says that this filesystem or system cannot: FUSE,
// NFS, vfat and others, or an older kernel.
bool cannot_make_unnamed(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// The file aside, made and given what the replaced image carried, in *fd; the error that stopped
// it otherwise, read where it happened.
aside create_aside(plan* p, int* fd) {
  const mode_t mode = creation_mode(*p);
  *fd = create_unnamed(p->folder, mode);
  int error = *fd < 0 ? errno : 0;
  if (*fd >= 0) {
    p->how = way::aside_unnamed;
  } else if (!p->adds_only && cannot_make_unnamed(error)) {
    *fd = create_hidden(*p, mode);
    error = *fd < 0 ? errno : 0;
    p->how = way::aside_hidden;
  }
  if (*fd >= 0 && p->existing_fd >= 0 &&
      !give_what_it_carries(p->existing_fd, p->existing, *fd, &p->restore)) {
    error = errno;
    if (p->how == way::aside_hidden) remove_guarded_file();
    close(*fd);
    *fd = -1;
  }
  close_existing(p);
  if (*fd >= 0) return aside::made;
  return calls_for_in_place(error) ? aside::in_place : aside::refused;
}

// Renames the hidden name over OUTPUT's name, only while it still holds the file that fd holds: a
// run that sees the folder through another view (FUSE over the same folder) does not see this
// run's lock, and may have taken the slot for a file of its own.
bool rename_own(int fd, const plan& p, const char* hidden) {
  struct stat own;
  struct stat named;
  if (fstat(fd, &own) != 0 || fstatat(p.folder, hidden, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file_identity(own, named)) {
    return false;
  }
  return renameat(p.folder, hidden, p.folder, p.name) == 0;
}

// Links fd under name in folder with the interruptions held: from the instant the file has a name
// to the end of its naming, nothing may end the run. Released again where the link failed.
int link_held(int fd, int folder, const char* name) {
  hold_signals_and_faults();
  if (link_descriptor(fd, folder, name) == 0) return 0;
  const int error = errno;
  release_signals();
  errno = error;
  return -1;
}

// Links the unnamed file, whose descriptor context holds, under the hidden name.
int place_link(int folder, const char* hidden, void* context) {
  return link_held(*static_cast<int*>(context), folder, hidden);
}

// Gives the unnamed file OUTPUT's name. Where no image stands there, it is linked in directly;
// otherwise it is marked, linked under a hidden name and renamed over the image, since no call
// links over an existing name. A SIGKILL or a power cut between the two leaves that hidden name,
// with the mark by which a later run removes it.
bool name_unnamed(int fd, const plan& p) {
  if (!p.replaces) {
    if (link_held(fd, p.folder, p.name) == 0) return true;
    // An image made meanwhile under that name cannot be renamed over in an append-only folder.
    if (errno != EEXIST || p.adds_only) return false;
  }
  char hidden[NAME_MAX + 1];
  int linked = fd;
  mark_as_aside(fd);
  if (!claim_name_aside(p.folder, p.name, p.input, place_link, &linked, hidden)) return false;
  if (rename_own(fd, p, hidden)) {
    unmark(fd);
    return true;
  }
  unlinkat(p.folder, hidden, 0);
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

// Before the name: what the image carries now, then what writing cleared, then its mode.
bool give_final_attributes_to(std::FILE* output, plan* p) {
  return !p->replaces ||
         give_final_attributes(fileno(output), p->folder, p->name, &p->existing, &p->restore);
}

}  // namespace

aside open_aside(std::FILE* input, std::FILE** output) {
  plan& p = the_plan;
  switch (room_for_new_image(p, input)) {
    case room::beside:
      break;
    case room::in_place_only:
      close_existing(&p);
      p.how = way::in_place;
      return aside::in_place;
    case room::none:
      close_existing(&p);
      return aside::refused;
  }
  int fd = -1;
  const aside made = create_aside(&p, &fd);
  if (made != aside::made) {
    p.how = way::in_place;
    return made;
  }
  if ((*output = fdopen(fd, "wb"))) return aside::made;
  if (p.how == way::aside_hidden) remove_guarded_file();
  close(fd);
  return aside::refused;
}

bool writes_aside() { return the_plan.how != way::in_place; }

// The written file takes OUTPUT's name through kept, a descriptor of it that outlives the stream's
// close, which is where a filesystem such as NFS reports a failed write.
bool commit_aside(std::FILE* output) {
  plan& p = the_plan;
  const int kept = fcntl(fileno(output), F_DUPFD_CLOEXEC, 0);
  if (kept < 0) {
    std::fclose(output);
    drop_aside();
    return false;
  }
  bool named = close_complete(output, give_final_attributes_to, &p);
  // From the link to the rename the file has a hidden name: nothing may end the run there. The
  // unnamed file's naming holds the interruptions from its link on; a hidden file holds them
  // here, for its rename.
  if (p.how == way::aside_unnamed) {
    named = named && name_unnamed(kept, p);
  } else {
    hold_signals_and_faults();
    // The mark goes just before the rename: a setting of the file's times after it would, through
    // a FUSE view, refresh the view's cached look at the new image.
    if (named) unmark(kept);
    named = named && rename_own(kept, p, hidden_name);
    if (named) {
      stop_guarding();
    } else {
      remove_guarded_file();
    }
  }
  // Once the new image has its name, the run has done what it was for, and a signal that comes
  // after it must not end the run as an interruption, which tells make and shells that OUTPUT is as
  // it was: the signals stay held until the process exits, which drops them. The run has nothing
  // left to do but the folder's sync and its exit. Where the naming failed, OUTPUT is as it was,
  // and a signal that came meanwhile ends the run now.
  if (!named) release_signals();
  bool synced = true;
  if (named && p.durable == durability::synced) synced = sync_folder(p.folder, kept);
  close(kept);
  return named && synced;
}

// An unnamed file is gone with its last descriptor; a hidden one goes by its name.
void drop_aside() {
  if (the_plan.how == way::aside_hidden) remove_guarded_file();
}
