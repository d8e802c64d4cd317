// The room that a new image needs on POSIX systems, decided before a byte is written: beside the
// previous image when it is written aside, in the previous image's place when written over it.
// What it needs is what the copy allocates: the blocks of the header and of the input's data, never
// the input's holes, which stay holes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

#include "output_value.hpp"

// Whether the new image fits beside the previous one, decided before a byte is written.
enum class room {
  beside,         // it fits, or the filesystem cannot tell
  in_place_only,  // it fits only in the previous image's room: it is written there, as cp would
  none,           // it fits nowhere: the run is refused
};

room room_for_new_image(const output_file& output, const input_facts& input);

// The new image, where the input is a regular file and so its length is known: its length, and
// whether it may hold holes (fewer blocks than its length needs), told by one look at the input.
struct new_image {
  off_t length;
  bool may_have_holes;
};

bool known_length(const input_facts& input, new_image* image);

// The room free on fd's filesystem for this user, and the size of the blocks it is counted in, or
// false where the filesystem does not say.
bool free_room(int fd, off_t* room, off_t* block);

// Makes sure that the image can be written over the file fd holds (looked at as out): refused,
// with errno, where the file-size limit or the room would stop the copy part-way. The room of an
// input with holes is reserved for its data alone, at the offsets where the copy writes it.
bool room_in_place(int fd, const struct stat& out, const input_facts& input);
