// One run at a time on an image written where it stands: a run that writes OUTPUT over, and the
// stamp of --in-place, so that the image ends as one run's whole work.
#pragma once

#include <windows.h>

// Waits for this run's turn on the file on a disk that h holds: a lock on the whole file, held
// until its handle is closed, asked for again after a pause that grows to a twentieth of a
// second. False where the turn did not come within a minute: another program holds the file
// locked that long. A file that cannot be locked at all (a share that refuses) is written as it is.
bool take_turn(HANDLE h);
