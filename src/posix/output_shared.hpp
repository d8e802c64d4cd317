// What the POSIX files of the output's life share, beside the place in platform.hpp and the walk
// along OUTPUT's links in link_walk.hpp.
#pragma once

#include "link_walk.hpp"
#include "output_value.hpp"

// Lets go of the replaced image's descriptor, once what it carries is carried or no longer wanted.
void close_existing(output_place* place);

// Links the open file fd under name in folder: 0, or -1 with errno (EEXIST where the name is
// taken).
int link_descriptor(int fd, int folder, const char* name);

// Marks the file that fd holds as a file aside that this tool made (names_aside.hpp), or takes the
// mark away again, once the file has OUTPUT's name. Where the filesystem cannot keep the mark, the
// file stays unmarked, and such a leftover is never removed.
void mark_as_aside(int fd);
void unmark(int fd);
