// Copying an image's bytes from one stream to another: a plain loop over one fixed buffer, which
// works on every kind of file and system; the clone of all but a file's first block, which shares
// their blocks; and the copy of everything that remains, which asks the files what they hold and
// lets the kernel move, or share, what it can.
//
// What the copy needs to know of its two files (their kind, length and position) is learned once,
// by start_copy, and kept up to date by every call below, so that none of them asks the system
// again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum class copy_result {
  ok,           // everything asked for was copied, or the input ended first
  read_error,   // a read failed without reaching the end of the input; the copy stopped there
  write_error,  // a write failed; the copy stopped there
};

// One of the copy's two streams, and what the copy knows of it. Only the calls below change it.
struct copy_stream {
  std::FILE* file;
  bool regular;           // a regular file, whose length, position and block size follow; told
                          // only where the system can share or skip blocks, never needed elsewhere
  bool may_have_holes;    // it has fewer blocks than its length needs: a hole lies somewhere
  std::int64_t length;    // its length when the copy started
  std::int64_t position;  // where the stream stands
  std::int64_t block_size;  // the size of the blocks that its filesystem shares
};

struct copy_streams {
  copy_stream input;
  copy_stream output;
  // Where the output already holds the rest of the input, sharing its blocks; -1 where it does not.
  std::int64_t shared_from;
};

// Starts a copy between two streams that nothing has read from or written to yet, since it gives
// them their buffers: the C library would otherwise ask each file again for its block size. The
// buffers belong to the copy, so the caller closes both streams before it starts another copy.
copy_streams start_copy(std::FILE* input, std::FILE* output);

// Copies up to count bytes from the input stream's position to the output stream's, through one
// fixed buffer. Stops early, with ok, at the end of the input, told by its end-of-file indicator
// and never by the bytes read (0xFF and NUL pass like any other byte); an input that has ended
// stays ended, so a later call copies nothing.
copy_result copy_bytes(copy_streams* streams, std::uint64_t count);

// The same, but the bytes read are dropped.
copy_result skip_bytes(copy_streams* streams, std::uint64_t count);

// Writes count bytes where the output stands.
copy_result put_bytes(copy_streams* streams, const unsigned char* bytes, std::size_t count);

// Where both are regular files on a filesystem that shares blocks between files (XFS, btrfs), the
// input at offset 0 and the output empty at offset 0, makes the output share every block of the
// input that lies past the block holding its first `kept` bytes, at the same offsets: by one clone
// of the whole where the input has no holes, and where it may have some, by one clone of each of
// its ranges of data, the holes left out (a clone over a hole costs the kernel a walk of the
// hole's pages, and a sparse image would cost far more than its data). Where the input ends in a
// hole, the output is given its length. The copy then writes that first block alone, into a block
// of the output's own, and copy_to_end skips what the output already holds. Anywhere else, and
// where the filesystem or the kernel refuses, does nothing. Gives write_error only where a clone
// that failed part-way could not be taken back; ok otherwise, whether the blocks are shared or
// not. Leaves both streams where they stand.
copy_result share_blocks_past(copy_streams* streams, std::uint64_t kept);

// Copies everything from the input stream's position to its end, the fastest way the files and
// the system allow. After share_blocks_past, the loop copies up to the shared blocks and both
// streams are then put at the input's end. Otherwise, when both are regular files standing at the
// same offset, and either the output holds nothing past it or the input may have holes, the
// input's holes stay holes in the output (its length is set when the input ends in one, and never
// cut), and from the first 64 KiB boundary on the kernel copies each data extent at the same
// offset on both sides, sharing the blocks where the filesystem can. Where the output already
// holds bytes in one of the input's holes (an image written over in place), a hole is punched
// there; where the filesystem cannot punch, those bytes are written over with zeros, in the
// blocks that they already take, and the output's own holes are left as they are. Wherever that
// is not possible (a pipe or a device, another filesystem, a kernel that refuses, a file that holds
// more than its size claims), copy_bytes finishes from the exact position where the faster copy
// stopped. Every read or write error of the kernel's or of the loop's ends the copy with read_error
// or write_error, never with ok. Afterwards both streams stand where the copy ended, the output's
// buffer holds nothing that was meant to be written before what the kernel wrote, and the caller
// may flush and close the output as usual (and cut it to its position, where it was longer).
copy_result copy_to_end(copy_streams* streams);

// One range of a file's data, from start up to end.
struct data_range {
  std::int64_t start;
  std::int64_t end;
};

// Gives each range of the data that the regular file fd holds between offsets from and to, in
// offset order and cut at to, to each, leaving out the holes between them, until each returns
// false. Where the build or the filesystem cannot tell holes from data (no SEEK_DATA), all of it
// is one range. fd's offset is put back where it stood. Gives false where each ended the walk,
// true otherwise.
bool walk_data(int fd, std::int64_t from, std::int64_t to,
               bool (*each)(data_range range, void* context), void* context);
