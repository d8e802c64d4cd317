// Opening the input image.
#pragma once

#include <cstdio>

// Opens the input image for binary reading. Returns null when the path cannot be opened, and also
// when it names a directory: a directory opens as a stream on some systems, but its every read
// fails without reaching an end.
std::FILE* open_input_image(const char* path);
