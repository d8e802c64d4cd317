// The output of one run as a value: what it is, where it lies and how it ends, which the output's
// flow (output_file.hpp) and each platform's steps of it (output_steps.hpp) pass between them.
#pragma once

#include <cstdio>

#include "input_image.hpp"
#include "platform.hpp"

enum class output_status {
  opened,         // output->stream is open for binary writing, empty
  same_as_input,  // OUTPUT names the very file that the input is; nothing was touched
  cannot_create,  // OUTPUT cannot be made or opened for writing; nothing is left of the attempt
};

enum class durability {
  filesystem,  // as the filesystem keeps it, as with cp: a power cut may lose the new image
  synced,      // the image reaches the disk before it takes the name, and the name after it
};

// The kinds of output that a plan decides: one set for every platform.
enum class output_kind {
  new_aside,       // a new file aside takes OUTPUT's name once complete; nothing stood there
  replaced_aside,  // a new file aside is renamed over the image that stands under the name
  over,            // OUTPUT is written over where it stands, under the run's guard
  callers,         // OUTPUT is a descriptor that the caller opened: written as it is given
};

// The output of one run: its stream, its kind, and where it lies, in the platform's terms.
struct output_file {
  std::FILE* stream = nullptr;
  output_kind kind = output_kind::over;
  durability durable = durability::filesystem;
  const input_facts* input = nullptr;  // the run's input, which outlives the output
  output_place place;
};

// Whether the image of this kind goes to a new file that takes OUTPUT's name at the end.
inline bool writes_aside(output_kind kind) {
  return kind == output_kind::new_aside || kind == output_kind::replaced_aside;
}
