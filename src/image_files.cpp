#include "image_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // No O_TRUNC yet: the file may turn out to be the input.
  const int fd = open(path, O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return output_status::cannot_create;

  struct stat in_status;
  struct stat out_status;
  if (fstat(fileno(input), &in_status) != 0 || fstat(fd, &out_status) != 0) {
    close(fd);
    return output_status::cannot_create;
  }
  if (S_ISREG(out_status.st_mode)) {
    if (in_status.st_dev == out_status.st_dev && in_status.st_ino == out_status.st_ino) {
      close(fd);
      return output_status::same_as_input;
    }
    if (ftruncate(fd, 0) != 0) {
      close(fd);
      return output_status::cannot_create;
    }
  }
  // Devices and pipes (/dev/null, a FIFO) cannot be truncated and need not be.

  *output = fdopen(fd, "wb");
  if (!*output) {
    close(fd);
    return output_status::cannot_create;
  }
  return output_status::created;
}
