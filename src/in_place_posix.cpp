// Stamping an image where it stands, on POSIX systems: the image found along its links as OUTPUT
// is, then one read and one write of the fields' span.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "in_place.hpp"
#include "link_walk_posix.hpp"

namespace {

bool is_stampable(const struct stat& status) { return S_ISREG(status.st_mode); }

// Gives 0 when all of the span went, else the error; a short count is tried again for the rest,
// which then names its failure.
int write_span_at(int fd, const unsigned char* span, std::size_t length, off_t offset) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = pwrite(fd, span + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Gives the number of bytes read, or -1.
ssize_t read_span_at(int fd, unsigned char* span, std::size_t length, off_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, span + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// A file-size limit below the header's end lets a write reach only the bytes below the limit, which
// would leave one field new and the other old: such a write is refused before it starts.
bool limit_lets_the_header_be_written() {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         limit.rlim_cur >= header_length;
}

in_place_outcome stamp_descriptor(int fd, header_fields fields) {
  // The name may have been given another file since it was looked at: a file that is not regular
  // is refused for what it is, and another regular file is the image that the name holds now,
  // which its own read finds long enough or not.
  struct stat opened;
  if (fstat(fd, &opened) != 0) return {in_place_result::read_error, errno};
  if (!is_stampable(opened)) return {in_place_result::not_regular, 0};
  unsigned char span[fields_span_length];
  const auto offset = static_cast<off_t>(fields_span_offset);
  const ssize_t got = read_span_at(fd, span, sizeof span, offset);
  if (got < 0) return {in_place_result::read_error, errno};
  if (static_cast<std::size_t>(got) < sizeof span) return {in_place_result::too_short, 0};

  if (!limit_lets_the_header_be_written()) return {in_place_result::write_error, EFBIG};
  unsigned char before[fields_span_length];
  std::memcpy(before, span, sizeof span);
  put_fields_in_span(span, fields);
  const int error = write_span_at(fd, span, sizeof span, offset);
  if (error != 0) {
    // Part of the span may have gone: what it held is put back, where the system lets it.
    write_span_at(fd, before, sizeof before, offset);
    return {in_place_result::write_error, error};
  }
  return {in_place_result::stamped, 0};
}

// What the walk along the image's links found: the caller's descriptor (/dev/fd/N), which is
// opened as the system follows it, or the file that the last name holds.
struct image_look {
  bool callers_descriptor = false;
  bool found = false;
  struct stat status {};
};

at_stop look_at_image(int folder, const char*, const struct stat* named, void* context) {
  auto* look = static_cast<image_look*>(context);
  if (on_procfs(folder)) {
    look->callers_descriptor = true;
    return at_stop::stop;
  }
  if (named && S_ISLNK(named->st_mode)) return at_stop::follow;
  look->found = named != nullptr;
  if (named) look->status = *named;
  return at_stop::stop;
}

// Looked at before it is opened: opening a device may act on it, and a FIFO would wait.
in_place_outcome check_before_opening(const struct stat& named) {
  if (!is_stampable(named)) return {in_place_result::not_regular, 0};
  if (named.st_size < static_cast<off_t>(header_length)) return {in_place_result::too_short, 0};
  return {in_place_result::stamped, 0};
}

// O_NONBLOCK: a lease or a mandatory lock held by another process refuses the open instead of
// making it wait.
constexpr int open_flags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Opens the image as the four-argument form finds OUTPUT: along its links one at a time, never
// through something that another user planted on the way, and by the name that the walk found,
// so that the file stamped is the one looked at. Gives the descriptor, or -1 with *refusal said.
int open_image(const char* path, in_place_outcome* refusal) {
  image_look look;
  char name[NAME_MAX + 1];
  bool planted = false;
  const int folder = walk_links(path, name, look_at_image, &look, &planted);
  if (folder < 0) {
    *refusal = {planted ? in_place_result::planted : in_place_result::cannot_open,
                planted ? 0 : errno};
    return -1;
  }
  int fd = -1;
  struct stat named = look.status;
  if (look.callers_descriptor && stat(path, &named) != 0) {
    *refusal = {in_place_result::cannot_open, errno};
  } else if (!look.callers_descriptor && !look.found) {
    *refusal = {in_place_result::cannot_open, ENOENT};
  } else if ((*refusal = check_before_opening(named)).result == in_place_result::stamped) {
    fd = look.callers_descriptor ? open(path, open_flags)
                                 : openat(folder, name, open_flags | O_NOFOLLOW);
    if (fd < 0) *refusal = {in_place_result::cannot_open, errno};
  }
  close(folder);
  return fd;
}

}  // namespace

in_place_outcome stamp_in_place(const char* path, header_fields fields) {
  in_place_outcome refusal{in_place_result::stamped, 0};
  const int fd = open_image(path, &refusal);
  if (fd < 0) return refusal;
  in_place_outcome outcome = stamp_descriptor(fd, fields);
  // Some filesystems (NFS among them) report a failed write only at the close.
  if (close(fd) != 0 && outcome.result == in_place_result::stamped) {
    outcome = {in_place_result::write_error, errno};
  }
  return outcome;
}

const char* system_error_text(int error) { return std::strerror(error); }
