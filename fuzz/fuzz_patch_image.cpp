// Feeds random images and values through patch_image and checks the output against the image
// layout, worked out here from the layout table alone. The first byte chooses where the image is
// read from: a regular file (the bulk then goes through the in-kernel copy where the platform has
// one) or a pipe (the tool's own loop); the next eight are the two values.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image_patch.hpp"

namespace {

// A folder of this process's own for the two image files, removed when the fuzzer exits.
char dir_name[] = "/tmp/fuzz_patch_image.XXXXXX";

std::string in_path() { return std::string(dir_name) + "/in.img"; }
std::string out_path() { return std::string(dir_name) + "/out.img"; }

void make_temp_dir() {
  if (!mkdtemp(dir_name)) std::abort();
  std::atexit([] {
    std::remove(in_path().c_str());
    std::remove(out_path().c_str());
    std::remove(dir_name);
  });
}

std::string field_bytes(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
          static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// Bytes 0-175, the stack field, bytes 180-267, the heap field, bytes from 272: each range cut where
// the input ends.
std::string expected_output(const std::string& image, std::uint32_t stack, std::uint32_t heap) {
  std::string out = image.substr(0, 176) + field_bytes(stack);
  if (image.size() > 180) out += image.substr(180, 88);
  out += field_bytes(heap);
  if (image.size() > 272) out += image.substr(272);
  return out;
}

std::uint32_t word_at(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A stream that reads image, from a pipe or from a regular file.
std::FILE* open_image(const std::string& image, bool through_pipe) {
  if (through_pipe) {
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    // A pipe holds at least 64 KiB: the whole image fits before anyone reads it.
    if (write(ends[1], image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
      std::abort();
    }
    close(ends[1]);
    return fdopen(ends[0], "rb");
  }
  std::FILE* file = std::fopen(in_path().c_str(), "w+b");
  if (!file || std::fwrite(image.data(), 1, image.size(), file) != image.size()) std::abort();
  std::rewind(file);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_temp_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const std::string image(reinterpret_cast<const char*>(data) + 9, size - 9);
  const bool through_pipe = (data[0] & 1) != 0 && image.size() <= 65536;
  const std::uint32_t stack = word_at(data + 1);
  const std::uint32_t heap = word_at(data + 5);

  std::FILE* input = open_image(image, through_pipe);
  std::FILE* output = std::fopen(out_path().c_str(), "w+b");
  if (!input || !output) std::abort();

  if (patch_image(input, output, stack, heap) != patch_result::ok) std::abort();
  std::fclose(input);
  if (std::fflush(output) != 0) std::abort();
  std::rewind(output);
  std::string got;
  char block[65536];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, output)) > 0;) got.append(block, n);
  std::fclose(output);

  if (got != expected_output(image, stack, heap)) {
    std::fprintf(stderr, "patch_image: wrong output for a %zu-byte image from a %s\n", image.size(),
                 through_pipe ? "pipe" : "file");
    std::abort();
  }
  return 0;
}
