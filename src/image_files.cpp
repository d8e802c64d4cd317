#include "image_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// What the two platforms spell differently: opening without truncating, telling whether two open
// files are one, truncating, and closing a descriptor.
#ifdef _WIN32

// Binary mode: text mode would turn LF into CR LF on the way out.
int open_without_truncating(const char* path) {
  return _open(path, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

// Windows gives no inode numbers through stat; the volume and file index say the same.
bool same_file(int a, int b) {
  BY_HANDLE_FILE_INFORMATION x;
  BY_HANDLE_FILE_INFORMATION y;
  return GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(a)), &x) &&
         GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(b)), &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

bool truncate_to_empty(int fd) { return _chsize_s(fd, 0) == 0; }
void close_descriptor(int fd) { _close(fd); }

#else

int open_without_truncating(const char* path) { return open(path, O_WRONLY | O_CREAT, 0666); }

bool same_file(int a, int b) {
  struct stat x;
  struct stat y;
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool truncate_to_empty(int fd) { return ftruncate(fd, 0) == 0; }
void close_descriptor(int fd) { close(fd); }

#endif

bool is_regular_file(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

output_status close_and_report(int fd, output_status status) {
  close_descriptor(fd);
  return status;
}

}  // namespace

std::FILE* open_input_image(const char* path) {
  std::FILE* input = std::fopen(path, "rb");
  if (!input) return nullptr;
  struct stat status;
  if (fstat(fileno(input), &status) != 0 || S_ISDIR(status.st_mode)) {
    std::fclose(input);
    return nullptr;
  }
  return input;
}

output_status create_output_image(const char* path, std::FILE* input, std::FILE** output) {
  // Not truncated yet: the file may turn out to be the input.
  const int fd = open_without_truncating(path);
  if (fd < 0) return output_status::cannot_create;

  // Devices and pipes (/dev/null, a FIFO, NUL) cannot be truncated and need not be.
  if (is_regular_file(fd)) {
    if (same_file(fileno(input), fd)) return close_and_report(fd, output_status::same_as_input);
    if (!truncate_to_empty(fd)) return close_and_report(fd, output_status::cannot_create);
  }
  *output = fdopen(fd, "wb");
  if (!*output) return close_and_report(fd, output_status::cannot_create);
  return output_status::created;
}
