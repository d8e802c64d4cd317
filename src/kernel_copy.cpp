#include "kernel_copy.hpp"

#if IMGSTAMP_HAVE_COPY_FILE_RANGE

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace {

// Some C libraries mishandle larger ranges in one call.
constexpr std::size_t max_chunk = std::size_t{1} << 30;

bool is_regular_file(std::FILE* stream) {
  struct stat status;
  return fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

patch_result copy_in_kernel(std::FILE* input, std::FILE* output) {
  if (std::feof(input) || !is_regular_file(input) || !is_regular_file(output)) {
    return patch_result::ok;
  }
  // The header went through the output's buffer: it must reach the file first.
  if (std::fflush(output) != 0) return patch_result::write_error;

  // The input stream has read ahead of what it gave us: start from its logical position, not its
  // descriptor's.
  off_t in_offset = ftello(input);
  off_t out_offset = ftello(output);
  if (in_offset < 0 || out_offset < 0) return patch_result::ok;

  // Stops at the end, and at any refusal: no support, another filesystem, a file that claims to be
  // empty but is not (procfs). A real read or write error shows again in the caller's loop, which
  // can tell the two apart.
  for (;;) {
    const ssize_t copied =
        copy_file_range(fileno(input), &in_offset, fileno(output), &out_offset, max_chunk, 0);
    if (copied <= 0) break;
  }

  // Offsets passed by pointer leave both descriptors where they were; move the streams to where
  // the copy ended.
  if (fseeko(input, in_offset, SEEK_SET) != 0) return patch_result::read_error;
  if (fseeko(output, out_offset, SEEK_SET) != 0) return patch_result::write_error;
  return patch_result::ok;
}

#else

patch_result copy_in_kernel(std::FILE*, std::FILE*) { return patch_result::ok; }

#endif
