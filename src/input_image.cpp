// Opening the input image, and what the output's plan knows of it.
#include "input_image.hpp"

#include <sys/stat.h>

#include "run_guard.hpp"
#include "same_file.hpp"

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

void look_at_input(std::FILE* input, input_facts* facts) {
  *facts = input_facts{};
  facts->descriptor = fileno(input);
  identify_descriptor(facts->descriptor, &facts->identity);
  facts->length = length_of_regular_file(facts->identity);
}
