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

// Holds back the console events that end the run (Ctrl-C, Ctrl-Break, closing the console) from
// here to release_signals: the console handler waits until then. It goes in with the first hold,
// just before the first file to guard is made, or with the first output guarded (guard_file). A
// second hold before the release changes nothing, and a release without a hold neither. The main
// thread's alone.
void hold_signals();
// The same on Windows: no fault comes as a console event.
void hold_signals_and_faults();
void release_signals();

// The console handler goes in now, with nothing held: an event from here on ends the run with the
// status of an interruption, as the system's own handler does not under Wine (status 0 there). For
// a wait before anything is at stake. Once in, it stays in.
void handle_interruptions();

// Marks the file that h holds for deletion, or takes the mark back. The system deletes a marked
// file once its last handle is closed, at the latest when the process ends, however it ends.
bool mark_for_deletion(HANDLE h, bool doomed);

// Guards the file that h holds, through a handle of the guard's own made from it: a failure, or a
// console event, marks that very file for deletion, whatever became of its name. Anything but a
// file on a disk is not guarded, but the console handler goes in all the same: an interruption of
// the copy then ends the run with the status that says so.
void guard_file(HANDLE h);
// The same for a file that the tool made on a disk (the file aside), without the look at what h
// holds: Wine counts that look (GetFileType) as an access, and would change its last-access time.
void guard_disk_file(HANDLE h);
// Marks the guarded file for deletion and lets it go. Still guarding while it marks: a console
// event now marks the file itself, and marking twice changes nothing.
void remove_guarded_file();
// The guarded file has its final name, or is complete: nothing is at stake any more.
void stop_guarding();

// OUTPUT is the complete new image: the run has done what it was for, and a console event from now
// on lets it end by itself, as the success that it is. Ending it with the status of an
// interruption would say that OUTPUT is as it was.
void let_signals_go();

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
// on, or AT_FDCWD with a path that fits PATH_MAX): a failure, or a signal that can be caught, removes it, as long as that name still leads to
// it; the handlers go in now, if they are not in yet. Anything but a regular file is not guarded.
void guard_file(int folder, const char* name, int fd);
// Removes the guarded file. Still guarding while it removes: an interruption now removes the file
// itself, and a second removal finds nothing.
void remove_guarded_file();
// The guarded file has its final name, or is complete: nothing is at stake any more.
void stop_guarding();

#endif
