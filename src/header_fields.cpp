// The header's fields read from, and put into, the bytes that hold them, by the layout table.
#include "header_fields.hpp"

#include <cstring>

#include "field_value.hpp"

namespace {

// Where the field lies in a span that starts at the first field.
std::size_t place_in_span(const header_field& field) {
  return static_cast<std::size_t>(field.offset - fields_span_offset);
}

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
  header_fields fields{};
  for (const header_field& field : header_layout) {
    fields.*field.value = from_big_endian(span + place_in_span(field));
  }
  return fields;
}

void put_fields_in_span(unsigned char* span, header_fields fields) {
  for (const header_field& field : header_layout) {
    const auto bytes = to_big_endian(fields.*field.value);
    std::memcpy(span + place_in_span(field), bytes.data(), bytes.size());
  }
}
