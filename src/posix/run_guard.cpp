// The run's guard on POSIX systems: the signals held back and handled, and the file they remove.
//
//   ends_the_process, is_fault   which signals end the run, and which the tool raises itself
//   hold_signals...              the mask over the moments that must not be cut short
//   guard_file                   the file at stake, and the handlers, installed on first use
//   on_ending_signal             removes that file, then dies of the signal
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "guarded_file.hpp"
#include "identity.hpp"
#include "run_guard.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Signals

// Whether a signal's default action ends the process: every signal but SIGKILL and SIGSTOP, which
// no process can catch, and those that stop, continue or are ignored by default. The faults that a
// program raises itself are among them, so that a crash leaves no file behind either.
bool ends_the_process(int signal_number) {
  switch (signal_number) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGUSR1:
    case SIGSEGV:
    case SIGUSR2:
    case SIGALRM:
    case SIGTERM:
    case SIGXCPU:
    case SIGVTALRM:
    case SIGPROF:
    case SIGSYS:
#ifdef SIGSTKFLT
    case SIGSTKFLT:
#endif
#ifdef SIGPOLL
    case SIGPOLL:
#endif
#ifdef SIGPWR
    case SIGPWR:
#endif
      return true;
    default:
#ifdef SIGRTMIN
      return signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
#else
      return false;
#endif
  }
}

// A fault raised while it is blocked kills the process outright: those are never held back.
bool is_fault(int signal_number) {
  return signal_number == SIGILL || signal_number == SIGTRAP || signal_number == SIGBUS ||
         signal_number == SIGFPE || signal_number == SIGSEGV || signal_number == SIGSYS;
}

// The signals that are handled and held back: all that end the process but SIGPIPE and SIGXFSZ,
// which the tool ignores so that they fail writes instead. NSIG is one past the highest signal
// number (65 on most Linux hosts, 128 on MIPS).
int ending_signals[NSIG];
int ending_count = 0;

// No system call: the list follows from the numbers alone.
void find_ending_signals() {
  if (ending_count > 0) return;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (ends_the_process(signal_number)) ending_signals[ending_count++] = signal_number;
  }
}

bool holding = false;
sigset_t held_signals;

sigset_t ending_set(bool faults) {
  find_ending_signals();
  sigset_t set;
  sigemptyset(&set);
  for (int i = 0; i < ending_count; ++i) {
    if (faults || !is_fault(ending_signals[i])) sigaddset(&set, ending_signals[i]);
  }
  return set;
}

void hold(bool faults) {
  if (holding) return;
  const sigset_t set = ending_set(faults);
  holding = sigprocmask(SIG_BLOCK, &set, &held_signals) == 0;
}

// ---------------------------------------------------------------------------------------------
// The guarded file: known by its folder and its name there, since removing by the folder's
// descriptor reaches it however deep its path, and whatever happens to the names of the folders
// above it. All of it is set before the handlers can see it and never changed after, so the
// handler reads it safely.

int guarded_folder = -1;
// A name in the folder, or, relative to the working folder, a path (where no folder on the way
// could be opened to hold the file by).
char guarded_name[PATH_MAX];
struct stat guarded_status;
volatile std::sig_atomic_t guarding = 0;

// No link standing where the file was is ever removed. Only async-signal-safe calls, for the
// handler.
void remove_if_still_guarded() {
  struct stat named;
  if (fstatat(guarded_folder, guarded_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(named.st_mode) && same_file_identity(named, guarded_status)) {
    unlinkat(guarded_folder, guarded_name, 0);
  }
}

// Removes the file, then dies of the same signal with its default action, so that make and shells
// see an interruption and not an exit status. The signal stays blocked while this runs; raised
// again, it strikes as soon as the handler returns.
extern "C" void on_ending_signal(int signal_number) {
  if (guarding) {
    guarding = 0;
    remove_if_still_guarded();
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

bool handlers_in = false;
bool ignored_ones_kept = false;

// The signals that were ignored when the tool started (nohup, a background job) stay ignored: the
// call that puts the handler in tells what was there, and an ignored signal is set to be ignored
// again at once, which also tells an emulator so.
void install_handlers() {
  if (handlers_in) return;
  handlers_in = true;
  ignored_ones_kept = true;
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  action.sa_mask = ending_set(false);
  for (int i = 0; i < ending_count; ++i) {
    struct sigaction before;
    if (sigaction(ending_signals[i], &action, &before) == 0 && before.sa_handler == SIG_IGN) {
      sigaction(ending_signals[i], &before, nullptr);
    }
  }
}

}  // namespace

void prepare_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void keep_ignored_signals_ignored() {
  if (ignored_ones_kept) return;
  ignored_ones_kept = true;
  find_ending_signals();
  for (int i = 0; i < ending_count; ++i) {
    struct sigaction now;
    if (sigaction(ending_signals[i], nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
      std::signal(ending_signals[i], SIG_IGN);
    }
  }
}

void hold_signals() { hold(false); }

void hold_signals_and_faults() { hold(true); }

void release_signals() {
  if (!holding) return;
  holding = false;
  sigprocmask(SIG_SETMASK, &held_signals, nullptr);
}

// The handlers go in while the signals are held, and before the file is known to them: a signal
// that comes meanwhile waits, and then finds the file.
void guard_file(int folder, const char* name, int fd) {
  struct stat written;
  if (fstat(fd, &written) != 0 || !S_ISREG(written.st_mode)) return;
  const bool held = holding;
  hold_signals();
  guarded_status = written;
  guarded_folder = folder;
  std::snprintf(guarded_name, sizeof guarded_name, "%s", name);
  guarding = 1;
  install_handlers();
  if (!held) release_signals();
}

void remove_guarded_file() {
  if (!guarding) return;
  remove_if_still_guarded();
  guarding = 0;
}

void stop_guarding() { guarding = 0; }
