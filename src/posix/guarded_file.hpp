// How a file comes under the run's guard on POSIX systems (run_guard.hpp): by its folder and its
// name there.
#pragma once

// Guards the file that fd holds, as name in folder (a descriptor that the guard keeps from now
// on, or AT_FDCWD with a path that fits PATH_MAX): a failure, or a signal that can be caught,
// removes it, as long as that name still leads to it; the handlers go in now, if they are not in
// yet. Anything but a regular file is not guarded.
void guard_file(int folder, const char* name, int fd);
