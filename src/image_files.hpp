// Opening the two image files, with the checks that keep a run from hanging or from destroying a
// file before it has been read.
#pragma once

#include <cstdio>

// Opens the input image for binary reading. Returns null when the path cannot be opened, and also
// when it names a directory: a directory opens as a stream on some systems, but its every read
// fails without reaching an end.
std::FILE* open_input_image(const char* path);

enum class output_status {
  created,        // *output is open for binary writing, at length zero
  same_as_input,  // path names the very file that input reads; it is left exactly as it was
  cannot_create,  // path cannot be created or opened for writing; nothing was written to it
};

// Creates the output image for binary writing, or truncates it if it exists, unless it is the same
// regular file as input (by any path, hard link or symbolic link): truncating that would destroy
// the input before a byte of it was copied. The file is opened first and compared by identity, and
// only then truncated, so no other name for the input can slip in between the two.
output_status create_output_image(const char* path, std::FILE* input, std::FILE** output);
