// How a file comes under the run's guard on Windows (run_guard.hpp): through a handle of the
// guard's own, and the mark for deletion that a failure or a console event sets on it.
#pragma once

#include <windows.h>

// The console handler goes in now, with nothing held: an event from here on ends the run with the
// status of an interruption, as the system's own handler does not under Wine (status 0 there). For
// a wait before anything is at stake. Once in, it stays in. (hold_signals puts it in as well, with
// the first hold, just before the first file to guard is made, or with the first output guarded.)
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

// OUTPUT is the complete new image: the run has done what it was for, and a console event from now
// on lets it end by itself, as the success that it is. Ending it with the status of an
// interruption would say that OUTPUT is as it was.
void let_signals_go();
