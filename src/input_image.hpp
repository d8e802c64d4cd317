// Opening the input image.
#pragma once

#include <cstdio>

// Opens the input image for binary reading. Returns null when the path cannot be opened, and also
// when it names a directory: a directory opens as a stream on some systems, but its every read
// fails without reaching an end.
std::FILE* open_input_image(const char* path);

// Before an image is opened for reading: a FIFO's open waits for its writer, and the reads of a
// pipe, a FIFO or a terminal wait for their bytes, which a signal ignored since the start could cut
// short under an emulator (see keep_ignored_signals_ignored). A regular file needs nothing.
void prepare_to_read(const char* path);
