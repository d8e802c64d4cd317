// Opening the input image.
#include "input_image.hpp"

#include <sys/stat.h>

#include "run_guard.hpp"

void prepare_to_read(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) keep_ignored_signals_ignored();
}

std::FILE* open_input_image(const char* path) {
  prepare_to_read(path);
  std::FILE* input = std::fopen(path, "rb");
  if (!input) return nullptr;
  struct stat status;
  if (fstat(fileno(input), &status) != 0 || S_ISDIR(status.st_mode)) {
    std::fclose(input);
    return nullptr;
  }
  // A name given a FIFO since the look above.
  if (!S_ISREG(status.st_mode)) keep_ignored_signals_ignored();
  return input;
}
