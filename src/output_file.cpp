// The output's one flow, the same on every platform, behind output_file.hpp: the refusal of the
// input, the looks at OUTPUT and the looks again, the way the output is written, and its end,
// named or dropped. The steps themselves are each platform's (output_steps.hpp).
#include "output_file.hpp"

#include "output_steps.hpp"
#include "run_guard.hpp"
#include "same_file.hpp"

namespace {

// How many times OUTPUT is looked at while what stands under its name keeps changing: another run
// may rename its own image over the name at any instant.
constexpr int most_looks = 8;

look_result look_until_settled(const char* path, const input_facts& input, output_file* output) {
  for (int look = 1;; ++look) {
    const look_result result = look_at_output(path, input, output);
    if (result != look_result::changed) return result;
    if (look == most_looks) {
      decide_after_looks(output);
      return look_result::decided;
    }
    forget_look(output);
  }
}

// Flushes the output, has the platform give the file what it lacks (its final attributes, its
// length), syncs it if asked, and closes it, each step tested: whether every byte was accepted,
// finished, kept on disk if asked, and closed without error.
bool close_complete(output_file* output) {
  bool done = std::fflush(output->stream) == 0 && !std::ferror(output->stream) &&
              finish_written_file(output);
  if (done && output->durable == durability::synced) done = sync_written_file(output);
  const bool closed = std::fclose(output->stream) == 0;
  output->stream = nullptr;
  return done && closed;
}

}  // namespace

output_status open_output(const char* path, const input_facts& input, durability durable,
                          output_file* output) {
  output->durable = durable;
  output->input = &input;
  if (name_is_input(path, input.identity)) return output_status::same_as_input;
  switch (look_until_settled(path, input, output)) {
    case look_result::decided:
      break;
    case look_result::same_as_input:
      return output_status::same_as_input;
    case look_result::refused:
    case look_result::changed:
      return output_status::cannot_create;
  }
  if (!writes_aside(output->kind)) return open_over(path, input, output);
  switch (open_aside(input, output)) {
    case aside_result::made:
      return output_status::opened;
    case aside_result::refused:
      return output_status::cannot_create;
    case aside_result::write_over:
      break;
  }
  return open_over(path, input, output);
}

bool commit_output(output_file* output) {
  if (!writes_aside(output->kind)) {
    // Written over, the file is the run's to remove until it is complete.
    const bool complete = close_complete(output);
    if (complete) {
      stop_guarding();
    } else {
      remove_guarded_file();
    }
    return complete;
  }
  if (!keep_file_aside(output)) {
    abandon_output(output);
    return false;
  }
  bool named = false;
  const bool lasting = close_complete(output) && name_file_aside(output, &named);
  if (!named) drop_file_aside(output);
  return named && lasting;
}

void abandon_output(output_file* output) {
  std::fclose(output->stream);
  output->stream = nullptr;
  if (writes_aside(output->kind)) {
    drop_file_aside(output);
  } else {
    remove_guarded_file();
  }
}
