// Names aside for the file written aside, on POSIX systems: eight slots known from OUTPUT's name and
// this machine, the mark that tells a file of this tool's from any other, what killed runs left in
// the slots, and a name that nobody can guess where others hold every slot.
//
//   machine_tag, make_slot_name      the slots' names
//   mark_as_aside, unmark            the mark, on a file under a slot's name
//   look_at_slot                     free, held by a live run, or not this run's to touch
//   claim_name_aside                 the first free slot, every leftover removed on the way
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
#include "output_posix.hpp"
#include "same_file.hpp"

namespace {

// Names aside. A file aside that has a name (on a filesystem that cannot make unnamed files, or
// for the instant between the link and the rename) is left there by a run that is killed. So that
// the next run finds it without reading the folder, whose size must not set a run's cost, the
// names are eight slots known from OUTPUT's name and this machine: ".NAME.imgstamp-MACHINE-K". A
// run holds an flock on its file from before the file has a slot's name until the process ends,
// and marks it (below) once it holds it. A slot's file is a killed run's only when it carries the
// mark, is this user's, has one name, is not the input, and nobody holds it locked: that one is
// removed, and nothing else ever is. Neither the PID (used again by later processes) nor a folder
// that other machines share (NFS, where each machine's names differ) is trusted. A slot that a live
// run of this user holds is waited for when every slot is held so, so that no run of this user's
// ever takes a name that a later run cannot find; a slot that holds anything else (another user's
// file, a file that this tool did not make) is passed over, and where every slot is held by such
// files, the name is ".NAME.imgstamp-PID-RANDOM", which nobody can guess, and which no later run
// looks for. Either way the file is made exclusively, never through a link, and private.
constexpr int slot_count = 8;

// The mark: a last access at one fixed instant, 1987-06-05 12:00:00 UTC, which no write changes and
// which a copy of a file does not keep unless asked to. A filesystem that keeps the date alone (FAT)
// still keeps that day, so anything within two days of it counts.
constexpr std::time_t mark_instant = 549892800;
constexpr std::time_t mark_slack = 2 * 24 * 60 * 60;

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

bool carries_mark(const struct stat& file) {
  const std::time_t accessed = accessed_at(file).tv_sec;
  return accessed > mark_instant - mark_slack && accessed < mark_instant + mark_slack;
}

enum class slot_state {
  free,     // nothing stands there, or what a killed run left, now removed
  live,     // a live run of this user's holds it
  foreign,  // anything else: not this run's to touch
};

// Whether the slot's file, open in fd and looked at as left, is one that a run of this user's
// made: marked, regular, of one name, this user's, and not the input.
bool made_by_a_run(const struct stat& left, const struct stat& input) {
  return S_ISREG(left.st_mode) && left.st_nlink == 1 && left.st_uid == this_user() &&
         carries_mark(left) && !same_file_identity(left, input);
}

// Looks at the slot, and removes what a killed run left in it. A lock that cannot be asked for at
// all (EBADF on NFS, which takes flock for a lock on a file open for writing) says nothing of the
// file's holder: such a slot is not touched.
slot_state look_at_slot(int folder, const char* slot, const struct stat& input) {
  const int fd = openat(folder, slot, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? slot_state::free : slot_state::foreign;
  struct stat left;
  slot_state state = slot_state::foreign;
  if (fstat(fd, &left) == 0 && made_by_a_run(left, input)) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it: the run that made it is gone. Removed only while the name still holds
      // the very file looked at.
      struct stat named;
      if (fstatat(folder, slot, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          same_file_identity(named, left) && unlinkat(folder, slot, 0) == 0) {
        state = slot_state::free;
      }
    } else if (errno == EWOULDBLOCK) {
      state = slot_state::live;
    }
  }
  close(fd);
  return state;
}

// Waits a while before the next pass over the slots, longer each time, up to a twentieth of a
// second: any slot that a live run lets go (by renaming its file over OUTPUT, or by ending) may be
// the one taken then. Interruptions may end the wait: nothing of this run's is at stake in it.
void wait_before_next_pass(long* nanoseconds) {
  const struct timespec pause = {0, *nanoseconds};
  nanosleep(&pause, nullptr);
  constexpr long longest = 50 * 1000 * 1000;
  *nanoseconds = *nanoseconds * 2 < longest ? *nanoseconds * 2 : longest;
}

// One pass over the slots: the first free one taken, what killed runs left removed in every one.
// Gives 0 with a slot taken, or the errno that stopped it, with *live_held whether a live run of
// this user's holds one of the slots.
int claim_slot(int folder, const char* name, std::uint32_t machine, const struct stat& input,
               place_function place, void* context, char* claimed, bool* live_held) {
  bool have = false;
  char hidden[NAME_MAX + 1];
  *live_held = false;
  for (int slot = 0; slot < slot_count; ++slot) {
    make_slot_name(name, machine, slot, hidden);
    if (have) {
      look_at_slot(folder, hidden, input);
      continue;
    }
    int placed = place(folder, hidden, context);
    int error = errno;
    if (placed != 0 && error == EEXIST) {
      const slot_state state = look_at_slot(folder, hidden, input);
      if (state == slot_state::free) {
        placed = place(folder, hidden, context);
        error = errno;
      } else if (state == slot_state::live) {
        *live_held = true;
      }
    }
    if (placed == 0) {
      std::memcpy(claimed, hidden, sizeof hidden);
      have = true;
    } else if (error != EEXIST) {
      return error;
    }
  }
  return have ? 0 : EEXIST;
}

}  // namespace

// The modification time is set with the access time, to now: a FUSE view (bindfs) drops a change
// of the access time alone without a word.
void mark_as_aside(int fd) {
  const struct timespec times[2] = {{mark_instant, 0}, {0, UTIME_NOW}};
  futimens(fd, times);
}

void unmark(int fd) {
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  futimens(fd, times);
}

bool claim_name_aside(int folder, const char* name, const struct stat& input,
                      place_function place, void* context, char* claimed) {
  // The passes go on while live runs of this user's hold slots; a run that holds one for good (its
  // input a FIFO that nobody feeds) holds up no more than the runs that come while all eight are
  // held.
  const std::uint32_t machine = machine_tag();
  long pause = 2 * 1000 * 1000;
  for (;;) {
    bool live_held = false;
    const int error =
        claim_slot(folder, name, machine, input, place, context, claimed, &live_held);
    if (error == 0) return true;
    if (error != EEXIST) {
      errno = error;
      return false;
    }
    if (!live_held) break;
    wait_before_next_pass(&pause);
  }
  char hidden[NAME_MAX + 1];
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!make_random_name(name, hidden)) return false;
    if (place(folder, hidden, context) == 0) {
      std::memcpy(claimed, hidden, sizeof hidden);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}
