#include "image_patch.hpp"

#include <cstddef>

#include "field_value.hpp"
#include "kernel_copy.hpp"

namespace {

// Large blocks let the C library move data straight between this buffer and the files instead of
// a byte per call; a fixed buffer keeps memory constant whatever the size of the image. The tool
// runs on one thread, so one buffer serves every copy.
constexpr std::size_t buffer_size = 256 * 1024;
unsigned char buffer[buffer_size];

// Moves up to count bytes through the buffer, to output unless output is null (skipping). The end
// of the input is told by its end-of-file indicator, never by the bytes read, so 0xFF and NUL bytes
// pass like any other.
patch_result transfer(std::FILE* input, std::FILE* output, std::uint64_t count) {
  while (count > 0 && !std::feof(input)) {
    const std::size_t wanted = count < buffer_size ? static_cast<std::size_t>(count) : buffer_size;
    const std::size_t got = std::fread(buffer, 1, wanted, input);
    if (got < wanted && std::ferror(input)) return patch_result::read_error;
    if (output && std::fwrite(buffer, 1, got, output) != got) return patch_result::write_error;
    count -= got;
  }
  return patch_result::ok;
}

}  // namespace

patch_result patch_image(std::FILE* input, std::FILE* output, std::uint32_t stack_address,
                         std::uint32_t heap_size) {
  constexpr std::uint64_t between_fields = heap_size_offset - stack_address_offset - field_width;

  patch_result result = copy_bytes(input, output, stack_address_offset);
  if (result == patch_result::ok) result = put_field(output, stack_address);
  if (result == patch_result::ok) result = skip_bytes(input, field_width);
  if (result == patch_result::ok) result = copy_bytes(input, output, between_fields);
  if (result == patch_result::ok) result = put_field(output, heap_size);
  if (result == patch_result::ok) result = skip_bytes(input, field_width);
  if (result == patch_result::ok) result = copy_rest(input, output);
  return result;
}

patch_result copy_bytes(std::FILE* input, std::FILE* output, std::uint64_t count) {
  return transfer(input, output, count);
}

patch_result put_field(std::FILE* output, std::uint32_t value) {
  const auto bytes = to_big_endian(value);
  return std::fwrite(bytes.data(), 1, bytes.size(), output) == bytes.size()
             ? patch_result::ok
             : patch_result::write_error;
}

patch_result skip_bytes(std::FILE* input, std::uint64_t count) {
  return transfer(input, nullptr, count);
}

patch_result copy_rest(std::FILE* input, std::FILE* output) {
  // The kernel copies what it will; the loop takes over where it stops and confirms the end.
  const patch_result result = copy_in_kernel(input, output);
  if (result != patch_result::ok) return result;
  return transfer(input, output, UINT64_MAX);
}
