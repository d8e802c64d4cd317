// File-to-file copying inside the kernel, where the platform offers it: the bytes never enter the
// process, which is what makes the copy of a large image as fast as the system's own cp.
#pragma once

#include <cstdio>

#include "image_patch.hpp"

// Copies as much of the rest of input to output as the kernel will, from the streams' current
// positions, when both are regular files. Afterwards both streams stand just after what was
// copied, and the caller's own loop goes on from there: it finishes the copy wherever the kernel
// stopped or refused, confirms the end of the input, and reports a read or write error as its own.
// Returns write_error when the output's buffered bytes cannot be flushed, read_error or
// write_error when a stream cannot be repositioned, and ok otherwise, including when the platform
// has no such copy or the files do not qualify (nothing is copied then).
patch_result copy_in_kernel(std::FILE* input, std::FILE* output);
