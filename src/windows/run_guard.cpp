// The run's guard on Windows: the console events held back and handled, and the file they remove.
//
//   hold_signals...     the stake lock over the moments that must not be cut short
//   on_console_event    marks the guarded file for deletion, then ends the run
//   guard_file          the file at stake, through a handle of the guard's own
//   let_signals_go      once OUTPUT is the new image, an event lets the run end by itself
//
// The flag that the system offers for a file that goes with the process, FILE_FLAG_DELETE_ON_CLOSE,
// cannot be taken back: only FileDispositionInfoEx can clear it (Windows 10 1709 and later, NTFS
// only; Wine has neither), and a file whose deletion cannot be taken back can never become OUTPUT.
// The disposition can, at the price of one moment between the file's creation and its mark: the
// console handler waits it out, and only a TerminateProcess that falls between those two calls
// leaves the file behind.
#include <windows.h>

#include "guarded_file.hpp"
#include "handles.hpp"
#include "run_guard.hpp"

namespace {

// Held wherever an interruption would find a file half made or half named: while the file written
// aside is created and marked, while it is unmarked and renamed, and while the output written in
// place comes under the guard or leaves it. The console handler takes it first, so it waits those
// moments out. Only the main thread holds it: holding says whether it does.
SRWLOCK stake_lock = SRWLOCK_INIT;
bool holding = false;

// A handle of the guard's own to the file at stake, with the rights of the handle it was made
// from: the right to delete it, wherever it was granted. Marking through it marks the very file
// that the run made or wrote, whatever happened to its name. None while nothing is at stake.
HANDLE guarded = INVALID_HANDLE_VALUE;
// Once OUTPUT is the new image, the run has done what it was for: an interruption then lets it end
// as the success it is.
bool done = false;

// Runs on a thread of its own while the main thread may still be writing. The process then ends
// at once, with the status of an interruption, which some runtimes (Wine's) do not give: nothing of
// the C runtime runs on the way out, since the main thread may hold its locks.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  AcquireSRWLockExclusive(&stake_lock);
  if (done) {
    ReleaseSRWLockExclusive(&stake_lock);
    return TRUE;
  }
  if (guarded != INVALID_HANDLE_VALUE) mark_for_deletion(guarded, true);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

// From here on, an interruption always ends the tool with the status that says so.
void install_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace

// Windows has neither SIGPIPE nor SIGXFSZ: a write that fails there fails as a write.
void prepare_signals() {}

// No console event is ignored the way a signal is: nothing to keep.
void keep_ignored_signals_ignored() {}

// The handler goes in before the lock is taken, so that an event that comes while it is held
// waits for its release rather than ending the process the system's way.
void hold_signals() {
  if (holding) return;
  install_handler();
  AcquireSRWLockExclusive(&stake_lock);
  holding = true;
}

void hold_signals_and_faults() { hold_signals(); }

void handle_interruptions() { install_handler(); }

void release_signals() {
  if (!holding) return;
  holding = false;
  ReleaseSRWLockExclusive(&stake_lock);
}

bool mark_for_deletion(HANDLE h, bool doomed) {
  FILE_DISPOSITION_INFO disposition{doomed};
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

// The handler goes in for any output, a file on a disk or not: it is also what ends an
// interrupted copy with the status that says so, where the system's own handler may not (Wine's
// ends the process with status 0).
void guard_file(HANDLE h) {
  install_handler();
  if (is_disk_file(h)) guard_disk_file(h);
}

void guard_disk_file(HANDLE h) {
  install_handler();
  const bool held = holding;
  hold_signals();
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, h, self, &guarded, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    guarded = INVALID_HANDLE_VALUE;
  }
  if (!held) release_signals();
}

// Where nothing was ever guarded, nothing is held either: the handler stays out.
void remove_guarded_file() {
  if (guarded == INVALID_HANDLE_VALUE) return;
  const bool held = holding;
  hold_signals();
  mark_for_deletion(guarded, true);
  stop_guarding();
  if (!held) release_signals();
}

void stop_guarding() {
  if (guarded == INVALID_HANDLE_VALUE) return;
  const bool held = holding;
  hold_signals();
  CloseHandle(guarded);
  guarded = INVALID_HANDLE_VALUE;
  if (!held) release_signals();
}

void let_signals_go() {
  const bool held = holding;
  hold_signals();
  done = true;
  if (!held) release_signals();
}
