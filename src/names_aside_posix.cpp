// Names aside for the file written aside, on POSIX systems: a few slots known from OUTPUT's name
// and this machine, what dead runs left in them, and names that nobody can guess.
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

#include "output_posix.hpp"
#include "same_file.hpp"

namespace {

// Names aside. A file aside that has a name (on a filesystem that cannot make unnamed files, or
// for the instant between the link and the rename) is left there by a run that is killed. So that
// the next run finds it without reading the folder, whose size must not set a run's cost, the
// first names tried are a few slots known from OUTPUT's name and this machine:
// ".NAME.imgstamp-MACHINE-K". A run holds an flock on its file from the moment it is made, so that
// a slot whose file nobody holds locked is a dead run's; one of this user's own, of this machine,
// is removed. Neither the PID (used again by later processes) nor a folder that other machines
// share (NFS, where each machine's names differ) is trusted. A slot that another user holds, or
// that a live run holds, is passed over; when all are, the name is ".NAME.imgstamp-PID-RANDOM",
// which nobody can guess. Either way the file is made exclusively, never through a link, and
// private.
constexpr int slot_count = 8;

// The machine's part of the slot names: its host name, hashed (FNV-1a) to eight hex digits.
std::uint32_t machine_tag() {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::uint32_t hash = 2166136261u;
  for (const char* c = host; *c; ++c) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
  }
  return hash;
}

// ".NAME" and the suffix, NAME cut short where the whole would be too long.
void make_hidden_name(const char* name, const char* suffix, char* hidden) {
  const int room = static_cast<int>(NAME_MAX - 1 - std::strlen(suffix));
  std::snprintf(hidden, NAME_MAX + 1, ".%.*s%s", room, name, suffix);
}

void make_slot_name(const char* name, std::uint32_t machine, int slot, char* hidden) {
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".imgstamp-%08x-%d", static_cast<unsigned>(machine), slot);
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

// A run between making its file and locking it holds an empty file for an instant: an empty slot
// is taken for a dead run's only once it has stood a while.
constexpr std::time_t settling_seconds = 60;

// Removes the file in the slot if a dead run of this user left it there: a regular file of one
// name, this user's own, that nobody holds locked. Gives whether the slot is free now.
bool clear_if_dead(int folder, const char* slot) {
  const int fd = openat(folder, slot, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat left;
  bool dead = fstat(fd, &left) == 0 && S_ISREG(left.st_mode) && left.st_nlink == 1 &&
              left.st_uid == this_user() && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (dead && left.st_size == 0) dead = std::time(nullptr) - left.st_ctime > settling_seconds;
  struct stat named;
  dead = dead && fstatat(folder, slot, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file_identity(named, left) && unlinkat(folder, slot, 0) == 0;
  close(fd);
  return dead;
}

}  // namespace

// Every slot is looked at, and what dead runs left in them is removed, also past the one taken.
bool claim_name_aside(int folder, const char* name, place_function place, void* context,
                      char* claimed) {
  const std::uint32_t machine = machine_tag();
  bool have = false;
  char hidden[NAME_MAX + 1];
  for (int slot = 0; slot < slot_count; ++slot) {
    make_slot_name(name, machine, slot, hidden);
    if (have) {
      clear_if_dead(folder, hidden);
      continue;
    }
    int placed = place(folder, hidden, context);
    int error = errno;
    if (placed != 0 && error == EEXIST && clear_if_dead(folder, hidden)) {
      placed = place(folder, hidden, context);
      error = errno;
    }
    if (placed == 0) {
      std::memcpy(claimed, hidden, sizeof hidden);
      have = true;
    } else if (error != EEXIST) {
      errno = error;
      return false;
    }
  }
  for (int attempt = 0; !have && attempt < 100; ++attempt) {
    if (!make_random_name(name, hidden)) return false;
    if (place(folder, hidden, context) == 0) {
      std::memcpy(claimed, hidden, sizeof hidden);
      have = true;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return have;
}

