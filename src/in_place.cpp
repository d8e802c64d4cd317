// Stamping an image where it stands (--in-place), the same on every platform: one read of the
// fields' span, one write of it with the fields set, and what it held put back where the write
// failed part-way. Each platform gives the calls at the end of in_place.hpp.
#include "in_place.hpp"

#include <cstring>

namespace {

// The whole span at the span's offset, a short count tried again for the rest: 0, or the system's
// code of the call that failed or took nothing.
int write_span(image_file* image, const unsigned char* span) {
  for (std::size_t done = 0; done < fields_span_length;) {
    int error = 0;
    const std::int64_t n = write_image_at(image, span + done, fields_span_length - done,
                                          fields_span_offset + done, &error);
    if (n <= 0) return error;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The bytes of the span read, up to its end or the image's: their number, or -1 with *error.
std::int64_t read_span(image_file* image, unsigned char* span, int* error) {
  std::size_t done = 0;
  while (done < fields_span_length) {
    const std::int64_t n = read_image_at(image, span + done, fields_span_length - done,
                                         fields_span_offset + done, error);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

in_place_outcome stamp_span(image_file* image, header_fields fields) {
  unsigned char span[fields_span_length];
  int error = 0;
  const std::int64_t got = read_span(image, span, &error);
  if (got < 0) return {in_place_result::read_error, error};
  if (static_cast<std::size_t>(got) < sizeof span) return {in_place_result::too_short, 0};
  if (!may_write_up_to(header_length, &error)) return {in_place_result::write_error, error};

  unsigned char before[fields_span_length];
  std::memcpy(before, span, sizeof span);
  put_fields_in_span(span, fields);
  error = write_span(image, span);
  if (error != 0) {
    // Part of the span may have gone: what it held is put back, where the system lets it.
    write_span(image, before);
    return {in_place_result::write_error, error};
  }
  return {in_place_result::stamped, 0};
}

}  // namespace

in_place_outcome stamp_in_place(const char* path, header_fields fields) {
  image_file image;
  const in_place_outcome opened = open_image(path, &image);
  if (opened.result != in_place_result::stamped) return opened;
  in_place_outcome outcome = stamp_span(&image, fields);
  const int error = close_image(&image);
  if (error != 0 && outcome.result == in_place_result::stamped) {
    outcome = {in_place_result::write_error, error};
  }
  return outcome;
}
