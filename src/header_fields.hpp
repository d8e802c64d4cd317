// The image header's layout, in one place: where each field lies, and what the copy makes of an
// image (image_patch.hpp); and the fields of an image as they stand, read and set without copying
// it, for --show, which prints them, and for --in-place, which sets them in the image itself.
//
//   offset  length  in the stamped image
//   0       176     the input's bytes 0 to 175
//   176     4       the stack address field
//   180     88      the input's bytes 180 to 267
//   268     4       the heap size field
//   272     rest    the input's bytes from 272 on
//
// Each field is a 32-bit value, most significant byte first, on every host. An input that ends
// early gets every field all the same, each after whatever of the input came before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>

// The value of each field, by its name.
struct header_fields {
  std::uint32_t stack_address;
  std::uint32_t heap_size;
};

constexpr std::uint64_t field_width = 4;

// One field: where it lies in the image, and the member of header_fields that holds its value.
struct header_field {
  std::uint64_t offset;
  std::uint32_t header_fields::*value;
};

// Every field, in the order of their offsets, which is the order in which the copy comes to them.
constexpr header_field header_layout[] = {
    {0xB0, &header_fields::stack_address},  // 176
    {0x10C, &header_fields::heap_size},     // 268
};

constexpr bool fields_follow_each_other() {
  for (std::size_t i = 1; i < std::size(header_layout); ++i) {
    if (header_layout[i].offset < header_layout[i - 1].offset + field_width) return false;
  }
  return true;
}
static_assert(fields_follow_each_other(),
              "the fields must be in offset order and must not overlap");

// The header ends with its last field (272 bytes): the layout holds in full from here on.
constexpr std::uint64_t header_length =
    header_layout[std::size(header_layout) - 1].offset + field_width;

// The bytes of every field together: all that the image of an empty input holds.
constexpr std::uint64_t fields_length = std::size(header_layout) * field_width;

// Bytes 176 to 271: every field and the bytes between them. Setting the fields by one read and
// one write of the whole span means that no reader ever sees one field new and another old.
constexpr std::uint64_t fields_span_offset = header_layout[0].offset;
constexpr std::size_t fields_span_length = header_length - fields_span_offset;

enum class header_read {
  ok,           // *fields holds the image's fields
  short_image,  // the image ended before its 272nd byte
  read_error,   // a read failed before that; errno says why
};

// Reads the image's first 272 bytes, and not one byte more, from its stream's position (a pipe
// shared with another reader loses no more than that): give it an unbuffered stream.
header_read read_header_fields(std::FILE* image, header_fields* fields);

// The fields that a span read from bytes 176 to 271 holds.
header_fields fields_in_span(const unsigned char* span);

// Puts the fields into a span of bytes 176 to 271, most significant byte first; the bytes between
// them stay as they are.
void put_fields_in_span(unsigned char* span, header_fields fields);
