// Opening the input image.
#include "input_image.hpp"

#include <sys/stat.h>

#include "run_guard.hpp"

std::FILE* open_input_image(const char* path) {
  std::FILE* input = std::fopen(path, "rb");
  if (!input) return nullptr;
  struct stat status;
  if (fstat(fileno(input), &status) != 0 || S_ISDIR(status.st_mode)) {
    std::fclose(input);
    return nullptr;
  }
  // A pipe, a FIFO or a terminal makes the reads wait, where a signal could cut the wait.
  if (!S_ISREG(status.st_mode)) keep_ignored_signals_ignored();
  return input;
}
