// Whether a name or an open file is the input, or the file that a descriptor writes: the platform's
// identities, compared by its rules, the same way everywhere.
#include "same_file.hpp"

// An identity that could not be read counts as every file: refusing is safe, guessing is not.
bool name_is_input(const char* path, const file_identity& input) {
  file_identity file;
  return identify_name(path, &file) && (!input.known || same_file(input, file));
}

bool descriptor_is_input(int fd, const file_identity& input) {
  file_identity file;
  return !identify_descriptor(fd, &file) || !input.known || same_file(input, file);
}

// By the same rules as the input's: through a view, what is written may show under another device.
bool descriptor_writes_file(int fd, const char* path, int written_fd) {
  file_identity written;
  if (!identify_descriptor(fd, &written) || !keeps_what_is_written(written)) return false;
  file_identity other;
  if (written_fd >= 0 && identify_descriptor(written_fd, &other) && same_file(other, written)) {
    return true;
  }
  return identify_name(path, &other) && same_file(other, written);
}
