// What the Windows files of the output's life share, beside the place in platform.hpp and the
// handles in handles.hpp.
#pragma once

#include <windows.h>

// Gives the file that h holds the mark of a file aside that this tool made (names_aside.hpp), or
// takes it away, its last access now.
bool set_mark(HANDLE h, bool marked);
