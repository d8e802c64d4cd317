// Names aside on POSIX systems: the slots' names from OUTPUT's name and this machine's host name,
// a file made or linked under one, the look at what a slot holds (its status, its lock), and the
// mark, a last access set with futimens. The rules are names_aside.hpp's.
//
//   machine_tag, make_slot_name, make_random_name   the names
//   place_in_slot, place_at_random                  a new file made there, or the unnamed one linked
//   open_slot ... close_slot                        what a slot holds, and who holds it
//   mark_as_aside, unmark                           the mark
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#if IMGSTAMP_HAVE_GETRANDOM
#include <sys/random.h>
#endif

#include "file_times.hpp"
#include "names_aside.hpp"
#include "output_shared.hpp"
#include "guarded_file.hpp"
#include "run_guard.hpp"
#include "same_file.hpp"

namespace {

// The machine's part of the slot names: its host name, hashed (FNV-1a) to eight hex digits.
std::uint32_t machine_tag() {
  static std::uint32_t hash = 0;
  static bool known = false;
  if (known) return hash;
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  hash = 2166136261u;
  for (const char* c = host; *c; ++c) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
  }
  known = true;
  return hash;
}

// ".NAME" and the suffix, NAME cut short where the whole would be too long.
void make_hidden_name(const char* name, const char* suffix, char* hidden) {
  const int room = static_cast<int>(NAME_MAX - 1 - std::strlen(suffix));
  std::snprintf(hidden, NAME_MAX + 1, ".%.*s%s", room, name, suffix);
}

void make_slot_name(const char* name, int k, char* hidden) {
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".imgstamp-%08x-%d", static_cast<unsigned>(machine_tag()),
                k);
  make_hidden_name(name, suffix, hidden);
}

bool random_bits(std::uint64_t* bits) {
#if IMGSTAMP_HAVE_GETRANDOM
  if (getrandom(bits, sizeof *bits, 0) == static_cast<ssize_t>(sizeof *bits)) return true;
#endif
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool got = read(fd, bits, sizeof *bits) == static_cast<ssize_t>(sizeof *bits);
  close(fd);
  return got;
}

bool make_random_name(const char* name, char* hidden) {
  std::uint64_t bits = 0;
  if (!random_bits(&bits)) return false;
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".imgstamp-%ld-%016llx", static_cast<long>(getpid()),
                static_cast<unsigned long long>(bits));
  make_hidden_name(name, suffix, hidden);
  return true;
}

// Links fd under name in folder with the interruptions held: from the instant the file has a name
// to the end of its naming, nothing may end the run. Released again where the link failed.
// Linking by the descriptor itself needs a privilege that root alone has; procfs's link to the
// descriptor does the same for anyone.
int link_held(int fd, int folder, const char* name) {
  hold_signals_and_faults();
  if (link_descriptor(fd, folder, name) == 0) return 0;
  const int error = errno;
  release_signals();
  errno = error;
  return -1;
}

// A new file, made exclusively, never through a link, locked and guarded from its first moment,
// and marked once it is locked.
int make_new_file(int folder, const char* name, placement* what) {
  hold_signals();
  what->made = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, what->mode);
  if (what->made < 0) {
    const int error = errno;
    release_signals();
    errno = error;
    return -1;
  }
  flock(what->made, LOCK_EX);
  mark_as_aside(what->made);
  guard_file(folder, name, what->made);
  release_signals();
  return 0;
}

placed place_under(const output_place& place, const char* name, placement* what) {
  const int done = what->linked >= 0 ? link_held(what->linked, place.folder, name)
                                     : make_new_file(place.folder, name, what);
  if (done == 0) {
    std::memcpy(what->name, name, NAME_MAX + 1);
    return placed::made;
  }
  if (errno == EEXIST) return placed::taken;
  what->error = errno;
  return placed::refused;
}

}  // namespace

placed place_in_slot(const output_place& place, int k, placement* what) {
  char name[NAME_MAX + 1];
  make_slot_name(place.name, k, name);
  return place_under(place, name, what);
}

placed place_at_random(const output_place& place, placement* what) {
  char name[NAME_MAX + 1];
  if (!make_random_name(place.name, name)) {
    what->error = errno;
    return placed::refused;
  }
  return place_under(place, name, what);
}

slot_open open_slot(const output_place& place, int k, slot_file* file) {
  file->folder = place.folder;
  make_slot_name(place.name, k, file->name);
  file->fd = openat(place.folder, file->name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY |
                                                  O_CLOEXEC);
  if (file->fd < 0) return errno == ENOENT ? slot_open::absent : slot_open::unopenable;
  if (fstat(file->fd, &file->status) != 0) {
    close_slot(file);
    return slot_open::unopenable;
  }
  return slot_open::opened;
}

bool look_at_slot_file(const slot_file& file, const file_identity& input, slot_facts* facts) {
  facts->one_plain_file = S_ISREG(file.status.st_mode) && file.status.st_nlink == 1;
  facts->this_users = file.status.st_uid == this_user();
  facts->last_access = accessed_at(file.status).tv_sec;
  facts->size = file.status.st_size;
  facts->age = std::time(nullptr) - changed_at(file.status).tv_sec;
  facts->is_input = descriptor_is_input(file.fd, input);
  return true;
}

// A lock that cannot be asked for at all (EBADF on NFS, which takes flock for a lock on a file
// open for writing) says nothing of the file's holder.
slot_hold try_to_hold(slot_file* file) {
  if (flock(file->fd, LOCK_EX | LOCK_NB) == 0) return slot_hold::free;
  return errno == EWOULDBLOCK ? slot_hold::held : slot_hold::unknown;
}

bool remove_slot_file(slot_file* file) {
  struct stat named;
  return fstatat(file->folder, file->name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file_identity(named, file->status) && unlinkat(file->folder, file->name, 0) == 0;
}

void close_slot(slot_file* file) {
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
}

void pause_before_next_pass(int milliseconds) {
  const struct timespec pause = {0, static_cast<long>(milliseconds) * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

// The modification time is set with the access time, to now: a FUSE view (bindfs) drops a change
// of the access time alone without a word.
void mark_as_aside(int fd) {
  const struct timespec times[2] = {{static_cast<std::time_t>(mark_instant), 0}, {0, UTIME_NOW}};
  futimens(fd, times);
}

void unmark(int fd) {
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  futimens(fd, times);
}
