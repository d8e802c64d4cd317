// The steps of the output's life that each platform takes in its own way, below the one flow of
// output_flow.cpp: plan, write aside or in place, commit or drop. Each platform's files keep the
// plan that the steps share; a run has one output.
#pragma once

#include <cstdio>

#include "output_file.hpp"

// What the plan for OUTPUT comes to, decided before a byte is written.
enum class planned {
  aside,          // a new file can take OUTPUT's place
  in_place,       // OUTPUT must be written where it stands
  same_as_input,  // what OUTPUT leads to is the input
  refused,        // OUTPUT cannot be written (something planted), or a look at it failed
};

// Follows OUTPUT to the folder and name where the image goes, and decides how it is written there.
planned plan_output(const char* path, std::FILE* input, durability durable);

enum class aside {
  made,      // *output is open on the new file, empty
  in_place,  // the new file cannot be made, or not given what the image carries: write in place
  refused,   // no room, no inode, no quota, an I/O error: in place would fail too, after the harm
};

// Makes the file aside that the plan calls for, given what the replaced image carries, and opens
// it for binary writing.
aside open_aside(std::FILE* input, std::FILE** output);

// Opens OUTPUT for writing where it stands, as a plain copy writes it, under the guard.
output_status open_in_place(const char* path, std::FILE* input, std::FILE** output);

// Whether the output is written aside.
bool writes_aside();

// The whole image was written aside: flush, final attributes, sync if asked, close, then the name.
// Whether OUTPUT is now the complete new image; when not, what the run made is gone.
bool commit_aside(std::FILE* output);

// The whole image was written in place: flush, its length, sync if asked, close. Whether each of
// them held; the guard still holds the file either way.
bool close_in_place(std::FILE* output);

// After the stream of the output written aside was closed on a failure: takes away what the run
// made. (Written in place, the guard removes the file.)
void drop_aside();
