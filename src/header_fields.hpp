// The two header fields of an image as they stand, read and set without copying the image: for
// --show, which prints them, and for --in-place, which sets them in the image itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "image_patch.hpp"

struct header_fields {
  std::uint32_t stack_address;
  std::uint32_t heap_size;
};

// Bytes 176 to 271: both fields and the 88 bytes between them. Setting the fields by one read and
// one write of the whole span means that no reader ever sees one field new and the other old.
constexpr std::uint64_t fields_span_offset = stack_address_offset;
constexpr std::size_t fields_span_length = header_length - stack_address_offset;

enum class header_read {
  ok,           // *fields holds the image's two fields
  short_image,  // the image ended before its 272nd byte
  read_error,   // a read failed before that; errno says why
};

// Reads the image's first 272 bytes, and not one byte more, from its stream's position (a pipe
// shared with another reader loses no more than that): give it an unbuffered stream.
header_read read_header_fields(std::FILE* image, header_fields* fields);

// The fields that a span read from bytes 176 to 271 holds.
header_fields fields_in_span(const unsigned char* span);

// Puts the fields into a span of bytes 176 to 271, most significant byte first; the 88 bytes
// between them stay as they are.
void put_fields_in_span(unsigned char* span, header_fields fields);
