// One run at a time on an image written where it stands, on POSIX systems: an flock.
#include "turns.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr long longest_wait_ms = 60 * 1000;

void pause_for(long milliseconds) {
  const struct timespec pause = {milliseconds / 1000, milliseconds % 1000 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

}  // namespace

bool take_turn(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return true;
  long waited = 0;
  long pause = 2;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    if (waited >= longest_wait_ms) return false;
    pause_for(pause);
    waited += pause;
    pause = pause * 2 < 50 ? pause * 2 : 50;
  }
}
