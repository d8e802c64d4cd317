// The copy of an image's bytes between two streams, by the fastest means that the files allow.
//
//   What the copy knows   start_copy: each file's kind, length and position, asked once;
//                         move_streams, which puts both streams elsewhere
//   Where the data lies   seek_data, find_data, walk_data: a file's ranges of data (SEEK_DATA)
//   The block loop        copy_bytes, skip_bytes, put_bytes: every system, every kind of file
//   The clone             share_blocks_past: every block but the first shared (FICLONERANGE),
//                         range of data by range of data where the input may have holes
//   The rest              copy_to_end: past the shared blocks; or the input's data extents,
//                         each copied by the kernel (copy_file_range) or by the block loop, its
//                         holes left unwritten, or punched where the output held bytes there
#include "bulk_copy.hpp"

#if IMGSTAMP_HAVE_SEEK_DATA || IMGSTAMP_HAVE_FICLONE
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#endif

#if IMGSTAMP_HAVE_SEEK_DATA && IMGSTAMP_HAVE_FALLOCATE
#include <fcntl.h>
#endif

#include <cstring>

#if IMGSTAMP_HAVE_FICLONE
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

// ---------------------------------------------------------------------------------------------
// What the copy knows

namespace {

#if IMGSTAMP_HAVE_SEEK_DATA || IMGSTAMP_HAVE_FICLONE

// The buffers of the two streams. The C library gives a stream, at its first read, write or seek,
// a buffer of the file's block size up to BUFSIZ, which it learns by asking for the file's status
// once more; given the same buffer here, from the status already asked, it asks nothing.
char input_buffer[BUFSIZ];
char output_buffer[BUFSIZ];

void learn(copy_stream* stream, char* buffer) {
  struct stat status;
  if (fstat(fileno(stream->file), &status) != 0) return;
  // A terminal keeps the library's own choice, which also makes it line-buffered.
  if (!S_ISCHR(status.st_mode)) {
    const bool small_blocks = status.st_blksize > 0 && status.st_blksize < BUFSIZ;
    const auto size = small_blocks ? static_cast<std::size_t>(status.st_blksize) : BUFSIZ;
    std::setvbuf(stream->file, buffer, _IOFBF, size);
  }
  if (!S_ISREG(status.st_mode)) return;
  const off_t position = ftello(stream->file);
  if (position < 0) return;
  stream->regular = true;
  stream->length = status.st_size;
  stream->position = position;
  stream->block_size = status.st_blksize;
  // A file with as many blocks as its length needs has no hole worth looking for: the walk over
  // its data is then one extent, found without asking (coreutils decides the same way).
  stream->may_have_holes = status.st_blocks < status.st_size / 512;
}

#endif

}  // namespace

copy_streams start_copy(std::FILE* input, std::FILE* output) {
  copy_streams streams = {{input, false, false, 0, 0, 0}, {output, false, false, 0, 0, 0}, -1};
#if IMGSTAMP_HAVE_SEEK_DATA || IMGSTAMP_HAVE_FICLONE
  learn(&streams.input, input_buffer);
  learn(&streams.output, output_buffer);
#endif
  return streams;
}

namespace {

#if IMGSTAMP_HAVE_SEEK_DATA || IMGSTAMP_HAVE_FICLONE

// Puts both streams at offset, where the block loop goes on. Repositioning the output first
// flushes whatever its buffer holds, to the offsets that it was meant for.
copy_result move_streams(copy_streams* streams, std::int64_t offset) {
  copy_stream& in = streams->input;
  copy_stream& out = streams->output;
  if (out.position != offset) {
    if (fseeko(out.file, static_cast<off_t>(offset), SEEK_SET) != 0) {
      return copy_result::write_error;
    }
    out.position = offset;
  }
  if (in.position != offset) {
    if (fseeko(in.file, static_cast<off_t>(offset), SEEK_SET) != 0) return copy_result::read_error;
    in.position = offset;
  }
  return copy_result::ok;
}

#endif

}  // namespace

// ---------------------------------------------------------------------------------------------
// Where the data lies

namespace {

#if IMGSTAMP_HAVE_SEEK_DATA

// The one range of data found by find_data.
struct extent {
  off_t start;
  off_t end;
};

// Finds the first data of fd at or after from, cut at size. Returns false when nothing but a hole
// remains before size. A filesystem that cannot tell holes (SEEK_DATA refused) holds data
// throughout. Moves fd's offset.
bool seek_data(int fd, off_t from, off_t size, extent* found) {
  const off_t data = lseek(fd, from, SEEK_DATA);
  if (data < 0 && errno == ENXIO) return false;
  const off_t hole = data < 0 ? size : lseek(fd, data, SEEK_HOLE);
  found->start = data < 0 ? from : data;
  found->end = hole < 0 || hole > size ? size : hole;
  return found->start < found->end;
}

// The same for the copy's input, without a probe where it has no hole. The probes move the
// descriptor's offset, which the stream over it counts on: it is put back.
bool find_data(const copy_stream& input, off_t from, off_t size, extent* found) {
  if (!input.may_have_holes) {
    *found = {from, size};
    return from < size;
  }
  const int fd = fileno(input.file);
  const off_t saved = lseek(fd, 0, SEEK_CUR);
  const bool some = seek_data(fd, from, size, found);
  if (saved >= 0) lseek(fd, saved, SEEK_SET);
  return some;
}

#endif

}  // namespace

bool walk_data(int fd, std::int64_t from, std::int64_t to,
               bool (*each)(data_range range, void* context), void* context) {
#if IMGSTAMP_HAVE_SEEK_DATA
  const off_t saved = lseek(fd, 0, SEEK_CUR);
  bool walked = true;
  extent data;
  for (off_t position = static_cast<off_t>(from);
       position < to && seek_data(fd, position, static_cast<off_t>(to), &data);
       position = data.end) {
    if (!each({data.start, data.end}, context)) {
      walked = false;
      break;
    }
  }
  // What each failed with outlasts the offset's return.
  const int error = errno;
  if (saved >= 0) lseek(fd, saved, SEEK_SET);
  errno = error;
  return walked;
#else
  (void)fd;
  return from >= to || each({from, to}, context);
#endif
}

// ---------------------------------------------------------------------------------------------
// The block loop

namespace {

// Large blocks let the C library move data straight between this buffer and the files instead of
// a byte per call; a fixed buffer keeps memory constant whatever the size of the image. The tool
// runs on one thread, so one buffer serves every copy.
constexpr std::size_t buffer_size = 256 * 1024;
unsigned char buffer[buffer_size];

// Copies up to count bytes to output, or with a null output reads and drops them.
copy_result move_blocks(copy_streams* streams, std::FILE* output, std::uint64_t count) {
  std::FILE* const input = streams->input.file;
  while (count > 0 && !std::feof(input)) {
    const std::size_t wanted = count < buffer_size ? static_cast<std::size_t>(count) : buffer_size;
    const std::size_t got = std::fread(buffer, 1, wanted, input);
    streams->input.position += static_cast<std::int64_t>(got);
    if (got < wanted && std::ferror(input)) return copy_result::read_error;
    if (output) {
      if (std::fwrite(buffer, 1, got, output) != got) return copy_result::write_error;
      streams->output.position += static_cast<std::int64_t>(got);
    }
    count -= got;
  }
  return copy_result::ok;
}

}  // namespace

copy_result copy_bytes(copy_streams* streams, std::uint64_t count) {
  return move_blocks(streams, streams->output.file, count);
}

copy_result skip_bytes(copy_streams* streams, std::uint64_t count) {
  return move_blocks(streams, nullptr, count);
}

copy_result put_bytes(copy_streams* streams, const unsigned char* bytes, std::size_t count) {
  if (std::fwrite(bytes, 1, count, streams->output.file) != count) return copy_result::write_error;
  streams->output.position += static_cast<std::int64_t>(count);
  return copy_result::ok;
}

// ---------------------------------------------------------------------------------------------
// The clone

namespace {

#if IMGSTAMP_HAVE_FICLONE

// After share_blocks_past: the loop up to the shared blocks, then both streams past them to the
// input's end.
copy_result copy_around_shared(copy_streams* streams) {
  const copy_stream& in = streams->input;
  if (in.position < streams->shared_from) {
    const copy_result result =
        copy_bytes(streams, static_cast<std::uint64_t>(streams->shared_from - in.position));
    if (result != copy_result::ok || std::feof(in.file)) return result;
  }
  return move_streams(streams, in.length);
}

// The answers of a kernel or a filesystem that does not clone these two files, given before it
// does anything: another filesystem, one that cannot share blocks (ext4, tmpfs), blocks of another
// size, an output opened for appending, an emulator that does not know the request.
bool is_refusal(int error) {
  return error == EOPNOTSUPP || error == EXDEV || error == EINVAL || error == EBADF ||
         error == ENOTTY || error == ENOSYS || error == EPERM || error == EACCES ||
         error == ETXTBSY || error == EISDIR;
}

// No room for the filesystem's own records part-way, say: what was cloned is cut away, and the
// copy goes on from an empty file as if nothing had been tried.
copy_result take_back_clones(copy_streams* streams) {
  streams->shared_from = -1;
  return ftruncate(fileno(streams->output.file), 0) == 0 ? copy_result::ok
                                                         : copy_result::write_error;
}

// The clone of one range of the input's data, and how far the clones have gone.
struct clone_walk {
  int input;
  int output;
  std::int64_t block_size;
  std::int64_t input_length;
  std::int64_t cloned_to;  // 0 until a range is cloned
  int error;
};

// Clones one range of data at its own offset, in whole blocks but for the input's last one: the
// filesystem shares no part of a block, and its search for data gives whole blocks anyway.
bool clone_range(data_range range, void* context) {
  auto* walk = static_cast<clone_walk*>(context);
  const std::int64_t block = walk->block_size;
  const std::int64_t start = range.start / block * block;
  std::int64_t end = (range.end + block - 1) / block * block;
  if (end > walk->input_length) end = walk->input_length;
  file_clone_range clone = {};
  clone.src_fd = walk->input;
  clone.src_offset = static_cast<std::uint64_t>(start);
  clone.src_length = static_cast<std::uint64_t>(end - start);
  clone.dest_offset = static_cast<std::uint64_t>(start);
  if (ioctl(walk->output, FICLONERANGE, &clone) != 0) {
    walk->error = errno;
    return false;
  }
  walk->cloned_to = end;
  return true;
}

// Shares the input's data past first_shared range by range, its holes left out, and gives the
// output the input's length where the input ends in a hole.
copy_result share_data_past(copy_streams* streams, std::int64_t first_shared) {
  const copy_stream& in = streams->input;
  const copy_stream& out = streams->output;
  clone_walk walk = {fileno(in.file), fileno(out.file), out.block_size, in.length, 0, 0};
  if (walk_data(walk.input, first_shared, in.length, clone_range, &walk)) {
    // Nothing but holes past the first block: the copy's own walk gives the output its length.
    if (walk.cloned_to == 0) return copy_result::ok;
    if (walk.cloned_to == in.length || ftruncate(walk.output, in.length) == 0) {
      streams->shared_from = first_shared;
      return copy_result::ok;
    }
  } else if (walk.cloned_to == 0 && is_refusal(walk.error)) {
    return copy_result::ok;
  }
  return take_back_clones(streams);
}

#endif

}  // namespace

copy_result share_blocks_past(copy_streams* streams, std::uint64_t kept) {
#if IMGSTAMP_HAVE_FICLONE
  const copy_stream& in = streams->input;
  const copy_stream& out = streams->output;
  if (!in.regular || !out.regular || in.position != 0 || out.position != 0 || out.length != 0 ||
      out.block_size <= 0) {
    return copy_result::ok;
  }
  // The first block is the copy's to write. A clone of the whole input followed by writes of the
  // fields there would unshare that block just the same, but XFS then keeps a further 31 blocks
  // reserved for later writes there (its copy-on-write extent size, 32 blocks unless set), for
  // many minutes after the run.
  const std::int64_t first_shared =
      (static_cast<std::int64_t>(kept) + out.block_size - 1) / out.block_size * out.block_size;
  if (in.length <= first_shared) return copy_result::ok;
  if (in.may_have_holes) return share_data_past(streams, first_shared);
  // A length of 0 clones up to the input's end, which need not end on a block boundary.
  file_clone_range range = {};
  range.src_fd = fileno(in.file);
  range.src_offset = static_cast<std::uint64_t>(first_shared);
  range.dest_offset = static_cast<std::uint64_t>(first_shared);
  if (ioctl(fileno(out.file), FICLONERANGE, &range) == 0) {
    streams->shared_from = first_shared;
    return copy_result::ok;
  }
  if (is_refusal(errno)) return copy_result::ok;
  return take_back_clones(streams);
#else
  (void)streams, (void)kept;
  return copy_result::ok;
#endif
}

// ---------------------------------------------------------------------------------------------
// The rest

#if IMGSTAMP_HAVE_SEEK_DATA

namespace {

// A filesystem shares blocks between two files only for ranges that start on a block boundary;
// 64 KiB is a multiple of every common block size. Past the header every output byte sits at the
// offset of its input byte, so the kernel copy starts at the first such boundary.
constexpr off_t kernel_alignment = 64 * 1024;

// Copies [from, to) through the block loop, both streams first put at from.
copy_result copy_range_in_loop(copy_streams* streams, off_t from, off_t to) {
  const copy_result result = move_streams(streams, from);
  if (result != copy_result::ok) return result;
  return copy_bytes(streams, static_cast<std::uint64_t>(to - from));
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

// Writes zeros over one range of a file's data, at its own offsets, without moving the file's
// offset.
bool write_zeros(data_range range, void* context) {
  const int fd = *static_cast<const int*>(context);
  std::memset(buffer, 0, buffer_size);
  for (std::int64_t at = range.start; at < range.end;) {
    const std::int64_t left = range.end - at;
    const auto size =
        left < std::int64_t{buffer_size} ? static_cast<std::size_t>(left) : buffer_size;
    const ssize_t written = pwrite(fd, buffer, size, static_cast<off_t>(at));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    at += written;
  }
  return true;
}

// How the holes of an image written over the bytes of another are made.
struct hole_maker {
  copy_streams* streams;
  bool punches;  // until the filesystem refuses a punch
};

// Makes [from, to) of the output read as zeros where it held bytes before the copy, without
// allocating anything: a hole is punched there; where the filesystem cannot punch one, the output's
// own data there is written over with zeros, in the blocks that it already takes, and its holes
// are left alone. Past the output's length when the copy started there is nothing to make. The
// stream's buffer holds only bytes before from.
copy_result make_hole(hole_maker* holes, off_t from, off_t to) {
  const copy_stream& out = holes->streams->output;
  if (to > out.length) to = static_cast<off_t>(out.length);
  if (from >= to) return copy_result::ok;
  int fd = fileno(out.file);
#if IMGSTAMP_HAVE_FALLOCATE
  if (holes->punches) {
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0) {
      return copy_result::ok;
    }
    holes->punches = false;
  }
#endif
  // The walk moves the descriptor's offset and puts it back: what the stream holds is written
  // first, so that the offset it puts back is the stream's own.
  if (std::fflush(out.file) != 0 || !walk_data(fd, from, to, write_zeros, &fd)) {
    return copy_result::write_error;
  }
  return copy_result::ok;
}

// Copies one extent of data, [*position, end): in the kernel from kernel_start on while it copies,
// by the block loop elsewhere. *position ends at end, or where the loop found the input's end.
copy_result copy_extent(copy_streams* streams, off_t kernel_start, bool* kernel_copies,
                        off_t* position, off_t end) {
  std::FILE* const input = streams->input.file;
  std::FILE* const output = streams->output.file;
  if (*kernel_copies && end > kernel_start) {
    if (*position < kernel_start) {
      const copy_result result = copy_range_in_loop(streams, *position, kernel_start);
      if (result != copy_result::ok || std::feof(input)) return result;
      *position = kernel_start;
    }
    // What the loop wrote must reach the file before the kernel writes past it.
    if (std::fflush(output) != 0) return copy_result::write_error;
    switch (copy_in_kernel(fileno(input), fileno(output), position, end)) {
      case kernel_outcome::copied:
        return copy_result::ok;
      case kernel_outcome::stopped:
        *kernel_copies = false;
        break;
      case kernel_outcome::write_error:
        return copy_result::write_error;
    }
  }
  // Where the kernel does not copy, the loop goes on from the exact byte where it stopped.
  const copy_result result = copy_range_in_loop(streams, *position, end);
  if (result == copy_result::ok && !std::feof(input)) *position = end;
  return result;
}

// Copies the data of [from, size) extent by extent and leaves the holes between them unwritten,
// or makes them where the output held bytes; gives the output the input's length if the input
// ends in a hole and the output is shorter. Both streams end at size, or where the input ended if
// it ended early.
copy_result copy_extents(copy_streams* streams, off_t from, off_t size) {
  std::FILE* const output = streams->output.file;
  const off_t kernel_start = (from + kernel_alignment - 1) / kernel_alignment * kernel_alignment;
  bool kernel_copies = true;
  hole_maker holes = {streams, true};
  off_t position = from;
  extent data;
  while (position < size && find_data(streams->input, position, size, &data)) {
    const copy_result made = make_hole(&holes, position, data.start);
    if (made != copy_result::ok) return made;
    position = data.start;
    const copy_result copied =
        copy_extent(streams, kernel_start, &kernel_copies, &position, data.end);
    if (copied != copy_result::ok || std::feof(streams->input.file)) return copied;
  }
  if (position < size) {
    // A trailing hole: the output is given its length, never written with zeros. A longer output
    // is cut by its caller, once the whole image is written.
    const copy_result made = make_hole(&holes, position, size);
    if (made != copy_result::ok) return made;
    if (std::fflush(output) != 0 ||
        (streams->output.length < size && ftruncate(fileno(output), size) != 0)) {
      return copy_result::write_error;
    }
    position = size;
  }
  return move_streams(streams, position);
}

}  // namespace

#endif

copy_result copy_to_end(copy_streams* streams) {
  if (std::feof(streams->input.file)) return copy_result::ok;
#if IMGSTAMP_HAVE_FICLONE
  if (streams->shared_from >= 0) {
    const copy_result result = copy_around_shared(streams);
    if (result != copy_result::ok) return result;
    return copy_bytes(streams, UINT64_MAX);
  }
#endif
#if IMGSTAMP_HAVE_SEEK_DATA
  const copy_stream& in = streams->input;
  const copy_stream& out = streams->output;
  // Skipping a hole leaves whatever the output held there: where it held something, the hole is
  // made in it. An input without holes over an image has none to make: the loop writes it in
  // offset order, as a plain copy does.
  if (in.regular && out.regular && out.position == in.position &&
      (out.length <= in.position || in.may_have_holes)) {
    const copy_result result =
        copy_extents(streams, static_cast<off_t>(in.position), static_cast<off_t>(in.length));
    if (result != copy_result::ok) return result;
  }
#endif
  // All of it for a pipe or a device; the rest of a file that holds more than its size claims
  // (procfs); and, after the extents or the shared blocks, the confirmation that the input has
  // ended.
  return copy_bytes(streams, UINT64_MAX);
}
