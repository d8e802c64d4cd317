// Names aside for the file written aside, on every platform: the eight slots of OUTPUT's name on
// this machine, ".NAME.imgstamp-MACHINE-K", the mark that tells a file of this tool's from any
// other, the sweep of what killed runs left there, the wait while live runs hold every slot, and a
// name that nobody can guess where the slots hold what no run of this user's made.
//
// A file that has a name aside (on a filesystem that cannot make unnamed files, or for the
// instant between the link and the rename) is left there by a run that is killed. So that the
// next run finds it without reading the folder, whose size must not set a run's cost, the names
// are eight slots known from OUTPUT's name and this machine. A run holds its file from before the
// file has a slot's name until the process ends (a lock on POSIX, a handle that lets nobody delete
// it on Windows), and marks it once it holds it: its last access at 1987-06-05 12:00:00 UTC,
// which no write changes. A slot's file is a killed run's only when it is this user's, has one
// name, is not the input, nobody holds it, and it carries the mark, or is empty and has stood a
// while without it (a run killed between the file's making and its mark): that one is removed,
// and nothing else ever is. Neither the process id (used again by later processes) nor a folder that other
// machines share (NFS, where each machine's names differ) is trusted. Where live runs of this
// user's hold every slot, the run passes over the slots again after a pause, until one is let go,
// so that no run of this user's ever takes a name that a later run does not look at; a slot that
// holds anything else is passed over, and where every slot is held so, the name is
// ".NAME.imgstamp-PID-RANDOM", which nobody can guess, and which no later run looks for.
#pragma once

#include <cstdint>

#include "platform.hpp"

constexpr int slot_count = 8;

// The mark: a last access at one fixed instant, in seconds since 1970, which no write changes and
// which a copy of a file does not keep unless asked to. A filesystem that keeps the date alone
// (FAT) still keeps that day, so anything within two days of it counts.
constexpr std::int64_t mark_instant = 549892800;
constexpr std::int64_t mark_slack = 2 * 24 * 60 * 60;

// A run makes its file under a slot's name empty, then holds it, then marks it: an empty file that
// nobody holds and that has no mark may be a live run's in that instant, and is taken for a killed
// run's only once it has stood this long.
constexpr std::int64_t settling_seconds = 10;

// What a look at a slot's file finds, as each platform tells it.
struct slot_facts {
  bool one_plain_file;       // a regular file of one name, reached under the slot's own name
  bool this_users;           // owned by the user that runs the tool
  std::int64_t last_access;  // seconds since 1970
  std::int64_t size;
  std::int64_t age;  // seconds since its status last changed
  bool is_input;
};

// What a slot's file is to this run.
enum class slot_kind {
  not_a_runs,  // another user's, another program's, the input: never touched
  settling,    // empty and unmarked, made an instant ago: a live run's, or soon a leftover
  a_runs,      // made by a run of this user's: a killed run's where nobody holds it
};

slot_kind kind_of_slot_file(const slot_facts& facts);

// What a placement of the file aside under a name came to.
enum class placed {
  made,     // the file has the name
  taken,    // something else has it
  refused,  // the folder or the system refused it: the platform's error is in the placement
};

// Finds a name aside for OUTPUT in place and puts the file there, as what says: the first free
// slot, what killed runs left removed in every slot on the way; a random name where the slots
// hold what no run of this user's made. Waits while live runs of this user's hold every slot.
placed claim_name_aside(const output_place& place, const file_identity& input, placement* what);

// ---------------------------------------------------------------------------------------------
// What each platform gives the names aside.

// Puts what says under slot k of OUTPUT's names aside, or under a random name.
placed place_in_slot(const output_place& place, int k, placement* what);
placed place_at_random(const output_place& place, placement* what);

// Opens slot k's file to be looked at: absent where nothing stands there, held where a live run
// is known to hold it, unopenable where what stands there cannot be looked at.
enum class slot_open { absent, held, opened, unopenable };
slot_open open_slot(const output_place& place, int k, slot_file* file);

// What the open slot's file is, measured against the input; false where it cannot be looked at.
bool look_at_slot_file(const slot_file& file, const file_identity& input, slot_facts* facts);

// Whether nobody holds the slot's file (free: this run may remove it), a live run holds it, or the
// system cannot tell.
enum class slot_hold { free, held, unknown };
slot_hold try_to_hold(slot_file* file);

// Removes the slot's file, only while its name still holds the very file that was looked at.
bool remove_slot_file(slot_file* file);

void close_slot(slot_file* file);

// Waits milliseconds before the next pass over the slots; interruptions may end the run meanwhile.
void pause_before_next_pass(int milliseconds);
