// The image copy, driven by the header's layout: the input's bytes up to each field, the field's
// value in place of the input's own bytes, and after the last field the rest of the input.
#include "image_patch.hpp"

#include "field_value.hpp"

copy_result patch_image(std::FILE* input, std::FILE* output, header_fields fields) {
  copy_streams streams = start_copy(input, output);
  // Where the filesystem can, the output first shares every block of the input past the header's
  // block; the steps below then write that block alone.
  copy_result result = share_blocks_past(&streams, header_length);
  if (result != copy_result::ok) return result;

  // Each step stops early, with ok, once the input has ended; an input that has ended stays
  // ended, so the later steps copy nothing and only write the fields.
  std::uint64_t copied_to = 0;
  for (const header_field& field : header_layout) {
    const auto value = to_big_endian(fields.*field.value);
    result = copy_bytes(&streams, field.offset - copied_to);
    if (result == copy_result::ok) result = put_bytes(&streams, value.data(), value.size());
    // The input's own bytes of the field are read and dropped.
    if (result == copy_result::ok) result = skip_bytes(&streams, field_width);
    if (result != copy_result::ok) return result;
    copied_to = field.offset + field_width;
  }
  return copy_to_end(&streams);
}
