// The steps of the output's life that each platform takes in its own way, below the one flow of
// output_file.cpp: one look at OUTPUT, the file aside or OUTPUT written over, and the end of each.
// Every step acts on the run's output_file and the platform's place in it.
#pragma once

#include "output_value.hpp"

// What one look at OUTPUT comes to.
enum class look_result {
  decided,        // output->kind and the place say how the image is written
  same_as_input,  // what OUTPUT leads to is the input
  refused,        // something planted stands on the way, or a look failed without telling
  changed,        // the name was given another file while it was looked at: look again
};

// One look along OUTPUT's links at what stands there, and the kind of output it calls for.
look_result look_at_output(const char* path, const input_facts& input, output_file* output);

// Lets go of what a look held, before the next look.
void forget_look(output_file* output);

// Where other runs keep renaming their images over the name, a few looks cannot settle it: the
// image is written aside all the same, and replaces whatever stands there at the rename, with what
// that carries.
void decide_after_looks(output_file* output);

// What the making of the file aside comes to.
enum class aside_result {
  made,        // output->stream is open on the new file, empty
  write_over,  // the new file cannot be made, or not given what the image carries: OUTPUT is
               // written over where it stands instead (output->kind is over)
  refused,     // no room, no inode, no quota, an I/O error: written over, it would fail too
};

// Makes the file aside that the plan calls for, given what the replaced image carries, and opens
// it for binary writing.
aside_result open_aside(const input_facts& input, output_file* output);

// Opens OUTPUT for writing where it stands, as a plain copy writes it, under the guard.
output_status open_over(const char* path, const input_facts& input, output_file* output);

// Before the stream's close: what the file lacks once the last byte is written (a file aside its
// final attributes, OUTPUT written over its length). False, the reason kept, where it fails.
bool finish_written_file(output_file* output);

// The stream's file, flushed, reaches the disk: false where it does not.
bool sync_written_file(output_file* output);

// Keeps a handle of the file aside that outlives its stream's close, where the rename needs one.
bool keep_file_aside(output_file* output);

// After the stream's close: the complete file aside takes OUTPUT's name. Whether it did; the
// interruptions stay held from then on, as nothing may end the run as interrupted once OUTPUT is
// the new image. With durability synced, the name is made to outlast a power cut too: false where
// that fails (OUTPUT is the new image all the same).
bool name_file_aside(output_file* output, bool* named);

// After a failure: takes away what the run made aside.
void drop_file_aside(output_file* output);
