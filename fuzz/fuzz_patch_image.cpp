// Feeds random images and values through patch_image and checks the output against the image
// layout, worked out here from the layout table alone. The first byte chooses where the image is
// read from: a regular file (the bulk then goes through the clone, the extent walk and the
// in-kernel copy where the platform and the filesystem have them) or a pipe (the tool's own
// loop), and whether the file is made sparse; the next eight are the two values. A sparse file
// takes three more bytes that place its holes: how far past the image its length goes, where a
// second copy of the image lands, and which 32 KiB pieces of its first 256 KiB (across the 64 KiB
// boundary of the kernel copy) are punched out. A third bit of the first byte has the output
// hold a previous image first, as one written in place does, of as many 16 KiB as the byte's top
// five bits say and 100 bytes more: shorter or longer than the new one, its bytes must be gone
// wherever the new image has a hole, and it is cut to the new image's length after the copy, as
// the tool cuts it. The expected output follows from what a plain read of the file gives.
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

// A folder of this process's own for the two image files, removed when the fuzzer exits: in
// TMPDIR where it is set, so that a run on XFS or btrfs takes the clone too, else in /tmp.
std::string dir_name;

std::string in_path() { return dir_name + "/in.img"; }
std::string out_path() { return dir_name + "/out.img"; }

void make_temp_dir() {
  const char* const tmpdir = std::getenv("TMPDIR");
  std::string name = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/fuzz_patch_image.XXXXXX";
  if (!mkdtemp(name.data())) std::abort();
  dir_name = name;
  std::atexit([] {
    std::remove(in_path().c_str());
    std::remove(out_path().c_str());
    std::remove(dir_name.c_str());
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

// The three layout bytes of a sparse file.
struct Holes {
  std::uint8_t length_past_image;  // in 4 KiB units: a trailing hole
  std::uint8_t second_copy_at;     // in 2 KiB units, none at 0: data beyond a hole, maybe unaligned
  std::uint8_t punched;            // bit i: the 32 KiB at i * 32 KiB become a hole
};

// Writes image to the input file with the holes placed as asked, and gives what a read of the file
// returns (holes read as zeros). Where the filesystem cannot punch holes the bytes stay.
std::string make_sparse_file(const std::string& image, const Holes& holes) {
  const int fd = open(in_path().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  const off_t second = off_t{holes.second_copy_at} * 2048;
  const off_t length = static_cast<off_t>(image.size()) + off_t{holes.length_past_image} * 4096;
  if (ftruncate(fd, length) != 0) std::abort();
  const auto size = static_cast<ssize_t>(image.size());
  if (pwrite(fd, image.data(), image.size(), 0) != size) std::abort();
  if (second > 0 && pwrite(fd, image.data(), image.size(), second) != size) std::abort();
  for (int piece = 0; piece < 8; ++piece) {
    if ((holes.punched >> piece & 1) == 0) continue;
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t{piece} * 32768, 32768);
  }
  std::string contents;
  char block[65536];
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) {
    contents.append(block, static_cast<std::size_t>(n));
  }
  close(fd);
  return contents;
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
  // Written, closed and opened again: patch_image takes a stream that nothing has read yet.
  std::FILE* file = std::fopen(in_path().c_str(), "wb");
  if (!file || std::fwrite(image.data(), 1, image.size(), file) != image.size()) std::abort();
  if (std::fclose(file) != 0) std::abort();
  return std::fopen(in_path().c_str(), "rb");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_temp_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const bool sparse = (data[0] & 2) != 0 && size >= 12;
  const std::size_t image_start = sparse ? 12 : 9;
  std::string image(reinterpret_cast<const char*>(data) + image_start, size - image_start);
  const bool through_pipe = !sparse && (data[0] & 1) != 0 && image.size() <= 65536;
  const std::uint32_t stack = word_at(data + 1);
  const std::uint32_t heap = word_at(data + 5);

  std::FILE* input = nullptr;
  if (sparse) {
    image = make_sparse_file(image, {data[9], data[10], data[11]});
    input = std::fopen(in_path().c_str(), "rb");
  } else {
    input = open_image(image, through_pipe);
  }
  const bool over_previous = (data[0] & 4) != 0;
  if (over_previous) {
    const std::string previous(std::size_t{data[0]} / 8 * 16384 + 100, 'o');
    std::FILE* file = std::fopen(out_path().c_str(), "wb");
    if (!file || std::fwrite(previous.data(), 1, previous.size(), file) != previous.size()) {
      std::abort();
    }
    if (std::fclose(file) != 0) std::abort();
  }
  std::FILE* output = std::fopen(out_path().c_str(), over_previous ? "r+b" : "w+b");
  if (!input || !output) std::abort();

  if (patch_image(input, output, {stack, heap}) != copy_result::ok) std::abort();
  std::fclose(input);
  if (std::fflush(output) != 0) std::abort();
  if (over_previous && ftruncate(fileno(output), ftello(output)) != 0) std::abort();
  std::rewind(output);
  std::string got;
  char block[65536];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, output)) > 0;) got.append(block, n);
  std::fclose(output);

  if (got != expected_output(image, stack, heap)) {
    std::fprintf(stderr, "patch_image: wrong output for a %zu-byte image from a %s%s\n",
                 image.size(),
                 through_pipe ? "pipe"
                 : sparse     ? "sparse file"
                              : "file",
                 over_previous ? ", over a previous image" : "");
    std::abort();
  }
  return 0;
}
