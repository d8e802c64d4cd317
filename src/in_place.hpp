// Stamping an image where it stands (--in-place): both fields are written into the file itself, by
// one read and one write of the bytes that hold them, so its cost does not grow with the image and
// nothing else of it changes: not another byte, nor its length, its identity, its mode, its owner,
// its other names or its extended attributes. On a filesystem that shares blocks between files,
// only the block that holds the header stops being shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "header_fields.hpp"
#include "platform.hpp"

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
// user planted in a shared folder on the way, nor another user's file there. Every refusal is
// decided before anything is written, and none of them waits: a FIFO is never opened, and a file is
// opened without waiting on its locks or leases. The stamp waits its turn (a minute at most)
// behind a run that writes the image over. A write that fails part-way puts back what the span
// held, where the system lets it.
in_place_outcome stamp_in_place(const char* path, header_fields fields);

// ---------------------------------------------------------------------------------------------
// What each platform gives the stamp in place.

// Finds the image as the platform finds a file by its name, looks at it before it is opened (a
// device, a FIFO, another user's planted file, a file shorter than the header are refused so),
// and opens it for reading and writing: stamped where it is open.
in_place_outcome open_image(const char* path, image_file* image);

// Reads, or writes, up to length bytes of the image at offset: the number of bytes; 0 at the end
// of the image (a read), or where nothing was taken (a write, with the system's code for it in
// *error); or -1 with the system's code in *error. An interrupted call is made again.
std::int64_t read_image_at(image_file* image, unsigned char* bytes, std::size_t length,
                           std::uint64_t offset, int* error);
std::int64_t write_image_at(image_file* image, const unsigned char* bytes, std::size_t length,
                            std::uint64_t offset, int* error);

// Whether the process may write the image up to end: a file-size limit below it lets a write reach
// only the bytes below the limit, which would leave one field new and the other old. False with
// the system's code in *error.
bool may_write_up_to(std::uint64_t end, int* error);

// Closes the image: 0, or the system's code where the close reports a failed write (NFS).
int close_image(image_file* image);

// The system's own text for an error code of an in_place_outcome.
const char* system_error_text(int error);
