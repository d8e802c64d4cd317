// Names aside for the file written aside, the same on every platform: which slot, when a slot's
// file is a killed run's, the wait while live runs hold them all, and the random name after them.
// Each platform gives the calls at the end of names_aside.hpp.
#include "names_aside.hpp"

namespace {

enum class slot_state {
  free,     // nothing stands there, or what a killed run left, now removed
  live,     // a live run of this user's holds it
  foreign,  // anything else: not this run's to touch
};

// Looks at slot k, and removes what a killed run left in it.
slot_state look_at_slot(const output_place& place, int k, const file_identity& input) {
  slot_file file;
  switch (open_slot(place, k, &file)) {
    case slot_open::absent:
      return slot_state::free;
    case slot_open::held:
      return slot_state::live;
    case slot_open::unopenable:
      return slot_state::foreign;
    case slot_open::opened:
      break;
  }
  slot_facts facts{};
  const slot_kind kind =
      look_at_slot_file(file, input, &facts) ? kind_of_slot_file(facts) : slot_kind::not_a_runs;
  slot_state state = slot_state::foreign;
  if (kind != slot_kind::not_a_runs) {
    switch (try_to_hold(&file)) {
      case slot_hold::free:
        // A settling file is waited for: it is marked, or removable, within seconds.
        if (kind == slot_kind::settling) {
          state = slot_state::live;
        } else if (remove_slot_file(&file)) {
          state = slot_state::free;
        }
        break;
      case slot_hold::held:
        state = slot_state::live;
        break;
      case slot_hold::unknown:
        break;
    }
  }
  close_slot(&file);
  return state;
}

// Puts the file in slot k, where what stands there lets it: a killed run's leftover is removed
// first. A placement that the system refuses while something stands in the slot (Windows answers
// so for a live run's file, marked for deletion) is a slot taken, like any other.
placed place_at_slot(const output_place& place, int k, const file_identity& input,
                     placement* what, bool* live) {
  placed result = place_in_slot(place, k, what);
  if (result == placed::made) return result;
  const slot_state state = look_at_slot(place, k, input);
  if (state == slot_state::free) {
    if (result == placed::refused) return result;
    result = place_in_slot(place, k, what);
  } else {
    *live = *live || state == slot_state::live;
    result = placed::taken;
  }
  return result;
}

// One pass over the slots: the first free one taken, what killed runs left removed in every one,
// also past the one taken. *live tells whether a live run of this user's holds one of them.
placed claim_slot(const output_place& place, const file_identity& input, placement* what,
                  bool* live) {
  placed result = placed::taken;
  for (int k = 0; k < slot_count; ++k) {
    if (result == placed::made) {
      look_at_slot(place, k, input);
      continue;
    }
    result = place_at_slot(place, k, input, what, live);
    if (result == placed::refused) return result;
  }
  return result;
}

}  // namespace

slot_kind kind_of_slot_file(const slot_facts& facts) {
  if (!facts.one_plain_file || !facts.this_users || facts.is_input) return slot_kind::not_a_runs;
  const bool marked = facts.last_access > mark_instant - mark_slack &&
                      facts.last_access < mark_instant + mark_slack;
  if (marked) return slot_kind::a_runs;
  if (facts.size != 0) return slot_kind::not_a_runs;
  return facts.age < settling_seconds ? slot_kind::settling : slot_kind::a_runs;
}

// The passes go on while live runs of this user's hold slots, a pause between them that grows to
// a twentieth of a second; a run that holds one for good (its input a FIFO that nobody feeds)
// holds up no more than the runs that come while all eight are held.
placed claim_name_aside(const output_place& place, const file_identity& input, placement* what) {
  int pause = 2;
  for (;;) {
    bool live = false;
    const placed result = claim_slot(place, input, what, &live);
    if (result != placed::taken) return result;
    if (!live) break;
    pause_before_next_pass(pause);
    pause = pause * 2 < 50 ? pause * 2 : 50;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const placed result = place_at_random(place, what);
    if (result != placed::taken) return result;
  }
  return placed::taken;
}
