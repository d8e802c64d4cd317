// The run's guard: what an interruption or a failure must not leave behind. It holds back the
// signals (on Windows, the console events) that would end the run wherever one would find a file
// half made or half named, and it knows the one file that the run made under a name and must remove
// if the run fails or is interrupted: the file written aside under a name aside, or OUTPUT written
// over. The handlers go in when there is first such a file, and not before: a run that never has
// one (a file with no name, --version) pays nothing for them. How a file comes under the guard is
// each platform's (guarded_file.hpp).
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

// Holds back what ends the run (the signals that end a process; on Windows, Ctrl-C, Ctrl-Break and
// the console's close) from here to release_signals. A second hold before the release changes
// nothing, and a release without a hold neither. The main thread's alone.
void hold_signals();
// The faults too, where no code of the tool's runs but calls to the system: one that another
// process sends (kill -SEGV) is held back like any other signal, and one that the tool raised
// itself would still end it, as the kernel ends a process whose fault is blocked. On Windows, no
// fault comes as a console event, and this is hold_signals.
void hold_signals_and_faults();
void release_signals();

// Removes the guarded file. Still guarding while it removes: an interruption now removes the file
// itself, and a second removal finds nothing.
void remove_guarded_file();
// The guarded file has its final name, or is complete: nothing is at stake any more.
void stop_guarding();
