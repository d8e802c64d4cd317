// The image copy: the input image goes to the output byte for byte, except for the two header
// fields, whose input bytes are dropped and replaced by the field values.
//
//   offset  length  output
//   0       176     input bytes 0 to 175
//   176     4       the stack address field, most significant byte first
//   180     88      input bytes 180 to 267
//   268     4       the heap size field, most significant byte first
//   272     rest    input bytes from 272 on
//
// Both fields are written on every run. An input that ends early simply stops the copying, so the
// fields of a short image follow whatever was copied (an empty input gives the 8 field bytes
// alone).
#pragma once

#include <cstdint>
#include <cstdio>

#include "bulk_copy.hpp"

constexpr std::uint64_t stack_address_offset = 0xB0;
constexpr std::uint64_t heap_size_offset = 0x10C;
constexpr std::uint64_t field_width = 4;
// The header ends with the heap size field: the layout holds in full from here on.
constexpr std::uint64_t header_length = heap_size_offset + field_width;

// ok: the whole input was copied and every write was accepted; read_error: a read failed without
// reaching the end of the input, and the copy stopped there; write_error: a write failed, and the
// copy stopped there.
using patch_result = copy_result;

// Writes the whole output image from the input image. The caller opens both streams in binary mode
// and owns them: it closes them, and its closing of the output is the last word on write errors.
patch_result patch_image(std::FILE* input, std::FILE* output, std::uint32_t stack_address,
                         std::uint32_t heap_size);

// The steps that patch_image is made of. Each stops early, with ok, once the input has ended; an
// input that has ended stays ended, so later steps copy nothing.

// Copies up to count bytes.
patch_result copy_bytes(std::FILE* input, std::FILE* output, std::uint64_t count);
// Writes to_big_endian(value) as one 4-byte block.
patch_result put_field(std::FILE* output, std::uint32_t value);
// Reads up to count bytes and drops them.
patch_result skip_bytes(std::FILE* input, std::uint64_t count);
// Copies everything up to the end of the input, keeping its holes and sharing its blocks where
// the files allow (see copy_to_end).
patch_result copy_rest(std::FILE* input, std::FILE* output);
