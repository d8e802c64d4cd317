#include "header_fields.hpp"

#include <cstring>

#include "field_value.hpp"

namespace {

constexpr std::size_t heap_in_span = heap_size_offset - fields_span_offset;

}  // namespace

header_read read_header_fields(std::FILE* image, header_fields* fields) {
  unsigned char header[header_length];
  if (std::fread(header, 1, sizeof header, image) != sizeof header) {
    return std::ferror(image) ? header_read::read_error : header_read::short_image;
  }
  *fields = fields_in_span(header + fields_span_offset);
  return header_read::ok;
}

header_fields fields_in_span(const unsigned char* span) {
  return {from_big_endian(span), from_big_endian(span + heap_in_span)};
}

void put_fields_in_span(unsigned char* span, header_fields fields) {
  const auto stack = to_big_endian(fields.stack_address);
  const auto heap = to_big_endian(fields.heap_size);
  std::memcpy(span, stack.data(), stack.size());
  std::memcpy(span + heap_in_span, heap.data(), heap.size());
}
