// Stamping an image where it stands (--in-place): both fields are written into the file itself, by
// one read and one write of the bytes that hold them, so its cost does not grow with the image and
// nothing else of it changes: not another byte, nor its length, its identity, its mode, its owner,
// its other names or its extended attributes. On a filesystem that shares blocks between files,
// only the block that holds the header stops being shared.
#pragma once

#include "header_fields.hpp"

enum class in_place_result {
  stamped,      // both fields are written, and the file was closed without error
  not_regular,  // a directory, a FIFO, a device: refused before it was opened
  planted,      // another user's, in a shared folder on the way: refused before it was opened
  too_short,    // shorter than the 272-byte header, where the fields would not fit: refused
  cannot_open,  // missing, unreadable, read-only, or otherwise refused by the system
  read_error,   // the read of the header failed; nothing was written
  write_error,  // the write, or the close after it, failed
};

struct in_place_outcome {
  in_place_result result;
  int error;  // the system's code for cannot_open, read_error and write_error, else 0
};

// Writes both fields into the image at path, following symbolic links, but never one that another
// user planted in a shared folder on the way, nor another user's file there. Every refusal is decided
// before anything is written, and none of them waits: a FIFO is never opened, and a file is opened
// without waiting on its locks or leases. A write that fails leaves the file as it was wherever the
// system writes the 96 bytes all or not at all.
in_place_outcome stamp_in_place(const char* path, header_fields fields);

// The system's own text for an error code of an in_place_outcome.
const char* system_error_text(int error);
