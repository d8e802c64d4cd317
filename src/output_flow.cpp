// The output's one flow, the same on every platform, behind output_file.hpp: the refusal of the
// input, the plan, and the way the output is written and named or dropped. The steps themselves
// are each platform's (output_steps.hpp).
#include "output_file.hpp"

#include "output_steps.hpp"
#include "run_guard.hpp"
#include "same_file.hpp"

output_status open_output(const char* path, std::FILE* input, durability durable,
                          std::FILE** output) {
  if (name_is_input(path, input)) return output_status::same_as_input;
  switch (plan_output(path, input, durable)) {
    case planned::aside:
      break;
    case planned::in_place:
      return open_in_place(path, input, output);
    case planned::same_as_input:
      return output_status::same_as_input;
    case planned::refused:
      return output_status::cannot_create;
  }
  switch (open_aside(input, output)) {
    case aside::made:
      return output_status::opened;
    case aside::refused:
      return output_status::cannot_create;
    case aside::in_place:
      break;
  }
  return open_in_place(path, input, output);
}

bool commit_output(std::FILE* output) {
  if (writes_aside()) return commit_aside(output);
  // Written in place, the file is the run's to remove until it is complete.
  const bool complete = close_in_place(output);
  if (complete) {
    stop_guarding();
  } else {
    remove_guarded_file();
  }
  return complete;
}

void abandon_output(std::FILE* output) {
  std::fclose(output);
  if (writes_aside()) {
    drop_aside();
  } else {
    remove_guarded_file();
  }
}
