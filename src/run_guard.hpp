// The run's guard: what an interruption or a failure must not leave behind. It holds back the
// signals (on Windows, the console events) that would end the run wherever one would find a file
// half made or half named, and it knows the one file that the run made under a name and must remove
// if the run fails or is interrupted: the file written aside under a hidden name, or the output
// written in place. The handlers go in when there is first such a file, and not before: a run that
// never has one (a file with no name, --version) pays nothing for them.
#pragma once

// Call first: makes the writes that would otherwise kill the tool fail instead, so that they end
// the run as write errors, with the exit status that says so (a pipe whose reader has gone:
// SIGPIPE; the file-size limit: SIGXFSZ).
void prepare_signals();

// Before a read or a write that may wait (a pipe, a FIFO, a terminal): the signals that were
// ignored when the tool started (nohup, a background job) are set to be ignored again, explicitly.
// An emulator such as qemu-user may otherwise let them interrupt that wait. Done once; a read of a
// regular file never waits for a signal to end it, and needs none of this.
void keep_ignored_signals_ignored();

#ifdef _WIN32

#include <windows.h>

// Held wherever an interruption would find a file half made or half named; the console handler
// takes it first, so it waits those moments out. Installs the console handler on first use.
void hold_signals();
void hold_signals_and_faults();
void release_signals();

// The file written aside, open in h and marked for deletion from its creation: a console event
// marks it again before the run ends. Called while the signals are held.
void guard_aside(HANDLE h);
// The file aside has taken OUTPUT's name: an interruption now lets the run end as the success it
// is. Called while the signals are held.
void aside_named();
// The file aside was dropped: nothing of it is at stake any more.
void stop_guarding_aside();

// The output written in place, open in h (a handle of the guard's own is made from it): a failure
// or a console event marks that very file for deletion.
void guard_in_place(HANDLE h);
// Marks the guarded file for deletion and lets it go.
void remove_guarded_file();
// The file is complete: nothing is at stake any more.
void stop_guarding();

#else

// Holds back the signals that end the process from here to release_signals; a second hold before
// the release changes nothing, and a release without a hold neither.
void hold_signals();
// The faults too, where no code of the tool's runs but calls to the system: one that another
// process sends (kill -SEGV) is held back like any other signal, and one that the tool raised
// itself would still end it, as the kernel ends a process whose fault is blocked.
void hold_signals_and_faults();
void release_signals();

// Guards the file that fd holds, as name in folder (a descriptor that the guard keeps from now
// on): a failure, or a signal that can be caught, removes it, as long as that name still leads to
// it; the handlers go in now, if they are not in yet. Anything but a regular file is not guarded.
void guard_file(int folder, const char* name, int fd);
// Removes the guarded file. Still guarding while it removes: an interruption now removes the file
// itself, and a second removal finds nothing.
void remove_guarded_file();
// The guarded file has its final name, or is complete: nothing is at stake any more.
void stop_guarding();

#endif
