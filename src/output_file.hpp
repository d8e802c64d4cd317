// The output image's life, on every platform: where it is written, when it takes OUTPUT's name,
// and what a run that fails or is killed leaves behind. The output is a value: open_output makes
// it, commit_output or abandon_output ends it.
//
// At every instant OUTPUT is the previous image or the complete new one. The image is written to a
// new file in OUTPUT's folder, found by following OUTPUT's links one at a time, and that file takes
// OUTPUT's name only once it is complete and closed without error. Where the system can, the new
// file has no name at all until then (O_TMPFILE), so whatever ends the process leaves nothing
// behind, but for a SIGKILL or a power cut in the instant between its link under a name aside and
// the rename of that name over an existing image. Elsewhere it is made under a name aside in the
// same folder (names_aside.hpp), which a failure or any interruption that can be caught removes.
// A replaced image keeps what it carries (its mode, owner, group and, where the build can read
// them, its extended attributes, ACLs, capability, inode flags and project; on Windows its
// attributes, owner, group and DACL); readers that have it open or mapped go on seeing it whole.
//
// Where a new file cannot stand in for OUTPUT without losing what callers rely on, the image is
// written over OUTPUT where it stands, as a plain copy writes it, one run at a time, and a run that
// fails or is interrupted removes the regular file it wrote, if it can:
//   - OUTPUT is not a regular file (a device, a FIFO, a terminal, /dev/null);
//   - OUTPUT is reached through a descriptor that the caller opened (/dev/stdout, /dev/fd/N,
//     /proc/PID/fd/N), which is written as it is given;
//   - OUTPUT's folder does not let this user make a file in it, or lets no name in it be replaced
//     (append-only, immutable);
//   - the existing file has other hard links, has a file mounted over its name, is not this user's
//     own (unless run as root), is write-protected, cannot be read, or carries an owner, a group,
//     a mode bit, an extended attribute or an inode flag that the new file cannot be given; an
//     immutable or append-only image is sent there too, and refused when it cannot be opened.
// Each case is decided before a byte is written, so a run never changes course after the copy. A
// link, a file or a FIFO that another user planted in a folder that others may write, on the way
// to OUTPUT or as OUTPUT, is refused (link_walk.hpp). Where the new file cannot be made at all for
// want of room, inodes or quota, or where a look at OUTPUT fails without saying what it is, the run
// is refused: written over, the previous image would be cut short before the run failed too.
#pragma once

#include "output_value.hpp"

// Decides where the output is written, by the rules above, refuses OUTPUT if it is the input, and
// opens the output. Interruptions are held back wherever one would leave something behind.
output_status open_output(const char* path, const input_facts& input, durability durable,
                          output_file* output);

// The whole image was written: flushes, syncs if asked, and closes the output, each step tested,
// and gives it OUTPUT's name. Returns whether OUTPUT is now the complete new image. When it is not,
// the output is abandoned as abandon_output does it.
bool commit_output(output_file* output);

// The run failed: closes the output and takes away what the run made. Written aside, OUTPUT is as
// it was before the run; written over, the regular file that the run wrote is removed, as long as
// its name still leads to it.
void abandon_output(output_file* output);
