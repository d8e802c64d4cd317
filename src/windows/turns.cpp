// One run at a time on an image written where it stands, on Windows: a lock on the whole file.
#include "turns.hpp"

#include "guarded_file.hpp"

namespace {

constexpr DWORD longest_wait_ms = 60 * 1000;

}  // namespace

bool take_turn(HANDLE h) {
  DWORD waited = 0;
  DWORD pause = 2;
  for (;;) {
    OVERLAPPED whole{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole)) {
      return true;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) return true;
    if (waited >= longest_wait_ms) return false;
    // An interruption of the wait ends the run with the status that says so.
    handle_interruptions();
    Sleep(pause);
    waited += pause;
    pause = pause * 2 < 50 ? pause * 2 : 50;
  }
}
