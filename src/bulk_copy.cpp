#include "bulk_copy.hpp"

#include <cstddef>

#if IMGSTAMP_HAVE_SEEK_DATA
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

// Large blocks let the C library move data straight between this buffer and the files instead of
// a byte per call; a fixed buffer keeps memory constant whatever the size of the image. The tool
// runs on one thread, so one buffer serves every copy.
constexpr std::size_t buffer_size = 256 * 1024;
unsigned char buffer[buffer_size];

}  // namespace

copy_result copy_blocks(std::FILE* input, std::FILE* output, std::uint64_t count) {
  while (count > 0 && !std::feof(input)) {
    const std::size_t wanted = count < buffer_size ? static_cast<std::size_t>(count) : buffer_size;
    const std::size_t got = std::fread(buffer, 1, wanted, input);
    if (got < wanted && std::ferror(input)) return copy_result::read_error;
    if (output && std::fwrite(buffer, 1, got, output) != got) return copy_result::write_error;
    count -= got;
  }
  return copy_result::ok;
}

#if IMGSTAMP_HAVE_SEEK_DATA

namespace {

// A filesystem shares blocks between two files only for ranges that start on a block boundary;
// 64 KiB is a multiple of every common block size. Past the header every output byte sits at the
// offset of its input byte, so the kernel copy starts at the first such boundary.
constexpr off_t kernel_alignment = 64 * 1024;

// The one range of data found by find_data.
struct extent {
  off_t start;
  off_t end;
};

bool is_regular_file(int fd, struct stat* status) {
  return fstat(fd, status) == 0 && S_ISREG(status->st_mode);
}

// Finds the first data of fd at or after from, cut at size. Returns false when nothing but a hole
// remains before size. A filesystem that cannot tell holes (no SEEK_DATA) holds data throughout.
// The probes move the descriptor's offset, which the stream over it counts on: it is put back.
bool find_data(int fd, off_t from, off_t size, extent* found) {
  const off_t saved = lseek(fd, 0, SEEK_CUR);
  const off_t data = lseek(fd, from, SEEK_DATA);
  const bool only_hole = data < 0 && errno == ENXIO;
  const off_t hole = data < 0 ? size : lseek(fd, data, SEEK_HOLE);
  if (saved >= 0) lseek(fd, saved, SEEK_SET);

  if (only_hole) return false;
  found->start = data < 0 ? from : data;
  found->end = hole < 0 || hole > size ? size : hole;
  return found->start < found->end;
}

// Puts both streams at offset, where the block loop goes on. Repositioning the output first
// flushes whatever its buffer holds, to the offsets that it was meant for.
copy_result move_streams(std::FILE* input, std::FILE* output, off_t offset) {
  if (ftello(output) != offset && fseeko(output, offset, SEEK_SET) != 0) {
    return copy_result::write_error;
  }
  if (ftello(input) != offset && fseeko(input, offset, SEEK_SET) != 0) {
    return copy_result::read_error;
  }
  return copy_result::ok;
}

// Copies [from, to) through the block loop, both streams first put at from.
copy_result copy_range_in_loop(std::FILE* input, std::FILE* output, off_t from, off_t to) {
  const copy_result result = move_streams(input, output, from);
  if (result != copy_result::ok) return result;
  return copy_blocks(input, output, static_cast<std::uint64_t>(to - from));
}

// What the kernel did with a range.
enum class kernel_outcome {
  copied,       // the whole range
  stopped,      // a refusal, or an end or an error that the block loop must meet and name itself
  write_error,  // the output cannot take more: no space, no quota, past the file-size limit
};

// Copies [*offset, end) of input to the same offsets of output in the kernel, and moves *offset
// past what it copied. The descriptors' own offsets are left alone.
kernel_outcome copy_in_kernel(int input, int output, off_t* offset, off_t end) {
#if IMGSTAMP_HAVE_COPY_FILE_RANGE
  // Some C libraries mishandle larger ranges in one call.
  constexpr off_t max_kernel_chunk = off_t{1} << 30;
  while (*offset < end) {
    off_t out_offset = *offset;
    const off_t left = end - *offset;
    const auto length = static_cast<std::size_t>(left < max_kernel_chunk ? left : max_kernel_chunk);
    const ssize_t copied = copy_file_range(input, offset, output, &out_offset, length, 0);
    if (copied > 0) continue;
    // EXDEV, EINVAL, ENOSYS, EOPNOTSUPP and a 0 before the end (procfs) are refusals; EIO may
    // belong to either file, and the loop's own read or write tells which.
    if (copied < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
      return kernel_outcome::write_error;
    }
    return kernel_outcome::stopped;
  }
  return kernel_outcome::copied;
#else
  (void)input, (void)output, (void)offset, (void)end;
  return kernel_outcome::stopped;
#endif
}

// Copies the data of [from, size) extent by extent and leaves the holes between them unwritten;
// gives the output the input's length if the input ends in a hole. Both streams end at size, or
// where the input ended if it ended early.
copy_result copy_extents(std::FILE* input, std::FILE* output, off_t from, off_t size) {
  const int in = fileno(input);
  const int out = fileno(output);
  const off_t kernel_start = (from + kernel_alignment - 1) / kernel_alignment * kernel_alignment;
  bool kernel_copies = true;
  off_t position = from;
  extent data;
  while (position < size && find_data(in, position, size, &data)) {
    position = data.start;
    if (kernel_copies && data.end > kernel_start) {
      if (position < kernel_start) {
        const copy_result result = copy_range_in_loop(input, output, position, kernel_start);
        if (result != copy_result::ok || std::feof(input)) return result;
        position = kernel_start;
      }
      // What the loop wrote must reach the file before the kernel writes past it.
      if (std::fflush(output) != 0) return copy_result::write_error;
      switch (copy_in_kernel(in, out, &position, data.end)) {
        case kernel_outcome::copied:
          continue;
        case kernel_outcome::stopped:
          kernel_copies = false;
          break;
        case kernel_outcome::write_error:
          return copy_result::write_error;
      }
    }
    // Where the kernel does not copy, the loop goes on from the exact byte where it stopped.
    const copy_result result = copy_range_in_loop(input, output, position, data.end);
    if (result != copy_result::ok || std::feof(input)) return result;
    position = data.end;
  }
  if (position < size) {
    // A trailing hole: the output is given its length, never written with zeros.
    if (std::fflush(output) != 0 || ftruncate(out, size) != 0) return copy_result::write_error;
    position = size;
  }
  return move_streams(input, output, position);
}

}  // namespace

copy_result copy_to_end(std::FILE* input, std::FILE* output) {
  if (std::feof(input)) return copy_result::ok;
  struct stat in_status;
  struct stat out_status;
  if (is_regular_file(fileno(input), &in_status) && is_regular_file(fileno(output), &out_status)) {
    // The input stream has read ahead of what it gave: its logical position is what counts.
    const off_t position = ftello(input);
    // Skipping a hole leaves whatever the output held there, which must be nothing.
    if (position >= 0 && ftello(output) == position && out_status.st_size <= position) {
      const copy_result result = copy_extents(input, output, position, in_status.st_size);
      if (result != copy_result::ok) return result;
    }
  }
  // All of it for a pipe or a device; the rest of a file that holds more than its size claims
  // (procfs); and, after the extents, the confirmation that the input has ended.
  return copy_blocks(input, output, UINT64_MAX);
}

#else

copy_result copy_to_end(std::FILE* input, std::FILE* output) {
  return copy_blocks(input, output, UINT64_MAX);
}

#endif
