// The room that a new image needs on POSIX systems, decided before a byte is written: beside the
// previous image when it is written aside, in the previous image's place when written over it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

#include "output_posix.hpp"

// Whether the new image fits beside the previous one, decided before a byte is written.
enum class room {
  beside,         // it fits, or the filesystem cannot tell
  in_place_only,  // it fits only in the previous image's room: it is written there, as cp would
  none,           // it fits nowhere: the run is refused
};

room room_for_new_image(const plan& p, std::FILE* input);

// The new image's length, where the input is a regular file and so its length is known.
bool known_length(std::FILE* input, off_t* length);

// The room free on fd's filesystem for this user, or false where the filesystem does not say.
bool free_room(int fd, off_t* room);

// Makes sure that the image can be written over the file fd holds (looked at as out): refused,
// with errno, where the file-size limit or the room would stop the copy part-way.
bool room_in_place(int fd, const struct stat& out, std::FILE* input);
