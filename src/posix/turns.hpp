// One run at a time on an image written where it stands: a run that writes OUTPUT over, and the
// stamp of --in-place, so that the image ends as one run's whole work.
#pragma once

// Waits for this run's turn on the regular file that fd holds: a lock (flock) held until the file
// is closed, asked for again after a pause that grows to a twentieth of a second, while
// interruptions may end the wait. False where the turn did not come within a minute: another
// program holds a lock on the file that long. A file that cannot be locked at all (a filesystem
// without locks) is written as it is.
bool take_turn(int fd);
