// The POSIX types that the portable code carries by value: what tells a file apart, where OUTPUT
// and the file aside lie, a slot's file and what is put in a slot for the names aside, and the
// image that --in-place stamps. Only the POSIX files fill and read what is in them.
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "carried_attributes.hpp"
#include "identity.hpp"

// Where OUTPUT lies, what stands there, and what the run makes for it.
struct output_place {
  int folder = -1;               // OUTPUT's folder, links followed
  char name[NAME_MAX + 1] = "";  // OUTPUT's name there
  bool adds_only = false;        // the folder takes new names but lets none go (chattr +a)
  struct stat existing {};       // the image that stands under the name, where one does
  int existing_fd = -1;          // open for reading, for what it carries
  cleared_by_writes restore;     // what the writes clear, carried again after the last
  bool unnamed = false;          // the file aside has no name until it is complete (O_TMPFILE)
  char hidden[NAME_MAX + 1] = "";  // the file aside's name aside, where it has one from the first
  int kept = -1;                 // a descriptor of the file aside that outlives its stream
};

// A slot's file, open to be looked at.
struct slot_file {
  int folder = -1;
  char name[NAME_MAX + 1] = "";
  int fd = -1;
  struct stat status {};
};

// What is put under a name aside: a new file made there, or the unnamed file aside linked there.
struct placement {
  int linked = -1;              // the unnamed file to link; -1: a new file is made
  mode_t mode = 0600;           // a new file's mode
  int made = -1;                // the new file's descriptor, once made
  char name[NAME_MAX + 1] = "";  // the name aside that it took
  int error = 0;                // errno of the placement that was refused
};

// The image that --in-place stamps, open for reading and writing.
struct image_file {
  int fd = -1;
};
