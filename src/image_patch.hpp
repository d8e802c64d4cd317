// The image copy: the input image goes to the output byte for byte, except for the header fields
// (header_fields.hpp gives where each lies), whose input bytes are dropped and replaced by the
// field values, most significant byte first.
//
// Every field is written on every run. An input that ends early simply stops the copying, so the
// fields of a short image follow whatever was copied, one after the other: an empty input gives
// the fields' bytes alone, 4 for each field in offset order.
#pragma once

#include <cstdio>

#include "bulk_copy.hpp"
#include "header_fields.hpp"

// Writes the whole output image from the input image, with the fields' values given. The caller
// opens both streams in binary mode, reads and writes nothing through them first (the copy gives
// them their buffers, see start_copy), and owns them: it closes them, both before another copy
// starts, and its closing of the output is the last word on write errors.
//
// Where the input is a regular file read from its start and longer than one block, and the
// output a new, empty file on the same filesystem, one that shares blocks between files (XFS,
// btrfs), the output shares every block of the input but the first, which holds the header and is
// written as a plain copy writes it. Everywhere else the copy goes in offset order from where the
// streams stand, and keeps the input's holes where it can (see copy_to_end).
//
// ok: the whole input was copied and every write was accepted; read_error: a read failed without
// reaching the end of the input, and the copy stopped there; write_error: a write failed, and the
// copy stopped there.
copy_result patch_image(std::FILE* input, std::FILE* output, header_fields fields);
