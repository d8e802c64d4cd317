// The image copy, driven by the header's layout: the input's bytes up to each field, the field's
// value in place of the input's own bytes, and after the last field the rest of the input.
#include "image_patch.hpp"

#include "field_value.hpp"

namespace {

// Writes the value as one 4-byte block.
patch_result put_field(std::FILE* output, std::uint32_t value) {
  const auto bytes = to_big_endian(value);
  return std::fwrite(bytes.data(), 1, bytes.size(), output) == bytes.size()
             ? patch_result::ok
             : patch_result::write_error;
}

}  // namespace

patch_result patch_image(std::FILE* input, std::FILE* output, header_fields fields) {
  // Each step stops early, with ok, once the input has ended; an input that has ended stays
  // ended, so the later steps copy nothing and only the fields are written.
  std::uint64_t copied_to = 0;
  for (const header_field& field : header_layout) {
    patch_result result = copy_blocks(input, output, field.offset - copied_to);
    if (result == patch_result::ok) result = put_field(output, fields.*field.value);
    // The input's own bytes of the field are read and dropped.
    if (result == patch_result::ok) result = copy_blocks(input, nullptr, field_width);
    if (result != patch_result::ok) return result;
    copied_to = field.offset + field_width;
  }
  return copy_to_end(input, output);
}
