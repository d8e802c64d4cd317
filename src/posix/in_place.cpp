// Stamping an image where it stands (--in-place), on POSIX systems: the image found along its
// links as OUTPUT is, opened by the name that the walk found, and read and written at offsets.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "in_place.hpp"
#include "link_walk.hpp"
#include "turns.hpp"

namespace {

bool is_stampable(const struct stat& status) { return S_ISREG(status.st_mode); }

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

// The name may have been given another file since it was looked at: a file that is not regular
// is refused for what it is, and another regular file is the image that the name holds now, which
// its own read finds long enough or not.
in_place_outcome check_once_open(int fd) {
  struct stat opened;
  if (fstat(fd, &opened) != 0) return {in_place_result::read_error, errno};
  if (!is_stampable(opened)) return {in_place_result::not_regular, 0};
  return {in_place_result::stamped, 0};
}

}  // namespace

// Found as the four-argument form finds OUTPUT: along its links one at a time, never through
// something that another user planted on the way, and opened by the name that the walk found, so
// that the file stamped is the one looked at.
in_place_outcome open_image(const char* path, image_file* image) {
  image_look look;
  char name[NAME_MAX + 1];
  bool planted = false;
  const int folder = walk_links(path, name, look_at_image, &look, &planted);
  if (folder < 0) {
    if (planted) return {in_place_result::planted, 0};
    // A path that names a folder ("dir/", "/") is refused for what it is, as "dir" is.
    if (errno == EISDIR) return {in_place_result::not_regular, 0};
    return {in_place_result::cannot_open, errno};
  }
  in_place_outcome outcome{in_place_result::stamped, 0};
  struct stat named = look.status;
  if (look.callers_descriptor && stat(path, &named) != 0) {
    outcome = {in_place_result::cannot_open, errno};
  } else if (!look.callers_descriptor && !look.found) {
    outcome = {in_place_result::cannot_open, ENOENT};
  } else if ((outcome = check_before_opening(named)).result == in_place_result::stamped) {
    image->fd = look.callers_descriptor ? open(path, open_flags)
                                        : openat(folder, name, open_flags | O_NOFOLLOW);
    if (image->fd < 0) {
      outcome = {in_place_result::cannot_open, errno};
    } else if ((outcome = check_once_open(image->fd)).result != in_place_result::stamped) {
      close(image->fd);
      image->fd = -1;
    } else if (!take_turn(image->fd)) {
      outcome = {in_place_result::cannot_open, EWOULDBLOCK};
      close(image->fd);
      image->fd = -1;
    }
  }
  close(folder);
  return outcome;
}

std::int64_t read_image_at(image_file* image, unsigned char* bytes, std::size_t length,
                           std::uint64_t offset, int* error) {
  for (;;) {
    const ssize_t n = pread(image->fd, bytes, length, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) {
      *error = errno;
      return -1;
    }
  }
}

std::int64_t write_image_at(image_file* image, const unsigned char* bytes, std::size_t length,
                            std::uint64_t offset, int* error) {
  for (;;) {
    const ssize_t n = pwrite(image->fd, bytes, length, static_cast<off_t>(offset));
    if (n > 0) return n;
    if (n == 0) {
      *error = EIO;
      return 0;
    }
    if (errno != EINTR) {
      *error = errno;
      return -1;
    }
  }
}

bool may_write_up_to(std::uint64_t end, int* error) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= end) {
    return true;
  }
  *error = EFBIG;
  return false;
}

int close_image(image_file* image) {
  const int closed = close(image->fd);
  image->fd = -1;
  return closed == 0 ? 0 : errno;
}

const char* system_error_text(int error) { return std::strerror(error); }
