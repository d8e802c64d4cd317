// Opening the input image, and what the output's plan knows of it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform.hpp"

// Opens the input image for binary reading. Returns null when the path cannot be opened, and also
// when it names a directory: a directory opens as a stream on some systems, but its every read
// fails without reaching an end.
std::FILE* open_input_image(const char* path);

// Before an image is opened for reading: a FIFO's open waits for its writer, and the reads of a
// pipe, a FIFO or a terminal wait for their bytes, which a signal ignored since the start could cut
// short under an emulator (see keep_ignored_signals_ignored). A regular file needs nothing.
void prepare_to_read(const char* path);

// What the output's plan asks of the input, read once: which file it is, against which every name
// of OUTPUT is checked, and its length, where it is a regular file. The descriptor is there only
// to ask where the input's data lies, never to read it.
struct input_facts {
  file_identity identity;  // where it cannot be read, it counts as every file
  std::int64_t length = -1;  // -1: not a regular file
  int descriptor = -1;
};

// Looks at the open input once, for the output's plan.
void look_at_input(std::FILE* input, input_facts* facts);
