// The output image's life: where it is written, when it takes OUTPUT's name, and what a run that
// fails or is killed leaves behind.
//
// At every instant OUTPUT is the previous image or the complete new one. The image is written to a
// new file in OUTPUT's folder, found by following OUTPUT's symbolic links one at a time, and that
// file takes OUTPUT's name only once it is complete and closed without error. On Linux the new file
// has no name at all until then (O_TMPFILE), so whatever ends the process leaves nothing behind,
// but for a SIGKILL or a power cut in the instant between its link under a hidden name and the
// rename of that name over an existing image. Where the filesystem cannot make such a file, it is
// made under a hidden name in the same folder, which a failure or any signal that can be caught
// removes (SIGKILL leaves it). A replaced image keeps its permission and set-id bits, its owner and
// group, its extended attributes, ACLs and capability, its inode flags and its project; readers
// that have it open or mapped go on seeing it whole.
//
// Where a new file cannot stand in for OUTPUT without losing what callers rely on, the image is
// written in place, as a plain copy writes it, and a run that fails or is interrupted removes what
// it wrote, if it can:
//   - OUTPUT is not a regular file (a device, a FIFO, a terminal, /dev/null);
//   - OUTPUT is reached through a descriptor that the caller opened (/dev/stdout, /dev/fd/N,
//     /proc/PID/fd/N);
//   - OUTPUT's folder does not let this user make a file in it, or lets no name in it be replaced
//     (append-only, immutable);
//   - OUTPUT is a link or a file that another user left in a shared sticky folder (/tmp): the
//     kernel's own protections then decide, as for any program that opens it;
//   - the existing file has other hard links, has a file mounted over its name, is not this user's
//     own (unless run as root), is write-protected, immutable or append-only, cannot be read, or
//     carries an owner, a group, a mode bit, an extended attribute or an inode flag that the new
//     file cannot be given.
// Each case is decided before a byte is written, so a run never changes course after the copy.
// Where the new file cannot be made at all for want of room, inodes or quota, the run is refused:
// in place, it would cut the previous image to nothing before failing too.
#pragma once

#include <cstdio>

enum class output_status {
  opened,         // *output is open for binary writing, empty
  same_as_input,  // OUTPUT names the very file that input reads; nothing was touched
  cannot_create,  // OUTPUT cannot be made or opened for writing; nothing is left of the attempt
};

enum class durability {
  filesystem,  // as the filesystem keeps it, as with cp: a power cut may lose the new image
  synced,      // the image reaches the disk before it takes the name, and the name after it
};

// Decides where the output is written, by the rules above, refuses OUTPUT if it is the input, and
// opens the output. Interruptions are held back wherever one would leave something behind.
output_status open_output(const char* path, std::FILE* input, durability durable,
                          std::FILE** output);

// The whole image was written: flushes, syncs if asked, and closes the output, each step tested,
// and gives it OUTPUT's name. Returns whether OUTPUT is now the complete new image. When it is not,
// the output is abandoned as abandon_output does it.
bool commit_output(std::FILE* output);

// The run failed: closes the output and takes away what the run made. Written aside, OUTPUT is as
// it was before the run; written in place, the regular file that the run wrote is removed, as long
// as its name still leads to it.
void abandon_output(std::FILE* output);
