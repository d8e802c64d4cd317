// What the POSIX files of the output's life share: the plan that the steps follow, the names aside,
// and the close of a complete output. The walk along OUTPUT's links is link_walk_posix.hpp's.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include <cstdio>

#include "carried_attributes.hpp"
#include "link_walk_posix.hpp"
#include "output_file.hpp"

// ---------------------------------------------------------------------------------------------
// The plan (output_plan_posix.cpp).

enum class way {
  in_place,       // as a plain copy writes it, with the guard
  aside_unnamed,  // a file with no name (O_TMPFILE), linked in at the end
  aside_hidden,   // a file under a hidden name in OUTPUT's folder, renamed at the end
};

struct plan {
  way how = way::in_place;
  int folder = -1;                  // OUTPUT's folder, with links followed
  char name[NAME_MAX + 1] = "";     // OUTPUT's name there
  bool replaces = false;            // an existing image stands under that name
  bool adds_only = false;           // the folder takes new names but lets none go (chattr +a)
  bool callers_descriptor = false;  // OUTPUT leads to a descriptor that the caller opened
  struct stat existing {};          // and this is it
  int existing_fd = -1;             // open for reading, for its attributes
  struct stat input {};             // the input, as looked at once
  cleared_by_writes restore;
  durability durable = durability::filesystem;
};

extern plan the_plan;

// Lets go of the replaced image's descriptor, once what it carries is given or no longer wanted.
void close_existing(plan* p);

// ---------------------------------------------------------------------------------------------
// Names aside (names_aside_posix.cpp).

// Puts a file aside under the name hidden in folder: 0, or -1 with errno (EEXIST when the name is
// taken).
using place_function = int (*)(int folder, const char* hidden, void* context);

// Finds a name aside for OUTPUT's name in folder and has place put the file there; the name goes
// into claimed. Every slot is looked at, and what killed runs left in them is removed: only a file
// that carries the mark of a file aside, is this user's and not the input (looked at as input), and
// that no live run holds. Where live runs of this user's hold every slot, waits for one to be let
// go. Gives false, with errno, when no name could be had.
bool claim_name_aside(int folder, const char* name, const struct stat& input,
                      place_function place, void* context, char* claimed);

// Marks the file that fd holds as a file aside, made by this tool: a run that finds it under a
// slot's name once nobody holds it takes it for a killed run's, and removes it. Where the
// filesystem cannot keep the mark, the file stays unmarked, and such a leftover is never removed.
void mark_as_aside(int fd);

// Takes the mark away again, once the file has OUTPUT's name.
void unmark(int fd);

// ---------------------------------------------------------------------------------------------
// Closing a complete output (output_in_place_posix.cpp).

// Flushes the output, has finish give the file what it lacks (its final attributes, its length),
// syncs it if asked, and closes it, each step tested: whether every byte was accepted, finished,
// kept on disk if asked, and closed without error.
bool close_complete(std::FILE* output, bool (*finish)(std::FILE* output, plan* p), plan* p);
