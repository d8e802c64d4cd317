// Whether a name or an open file is the input image, by any path, hard link or symbolic link:
// writing over the input would destroy it before a byte of it was copied.
//
// Regular files, FIFOs and sockets are the same when their device and inode (volume and file id on
// Windows) are; block devices when they stand for the same device, whatever the node; a loop
// device is the same as every file and block device down its chain of loop devices (a loop device
// over a loop device over a file writes that file), and as another loop device whose chain meets
// its own; a chain that cannot be followed to its end counts as the same. A file on
// overlayfs or FUSE is the same as any regular file with its inode number, since both can show
// another filesystem's file under a device of their own and that file's number. Character devices
// (/dev/null, terminals) never are, since writing one cannot destroy what is read from it. When an
// identity cannot be read, the file counts as the same: refusing is safe, guessing is not.
#pragma once

#include <cstdio>

#ifndef _WIN32
#include <sys/stat.h>

// Whether two looks at files saw the same file: the same device and inode. Every such comparison
// of the tool's is this one.
inline bool same_file_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
#endif

// Looks at the file that path names, following links, without opening it for writing: a FIFO is
// not opened against itself, which would wait forever, and overlayfs copies nothing up. Only a
// block device is opened, for reading, to ask for the file behind it, and the loop devices below
// it likewise. A missing file is not the
// input.
bool name_is_input(const char* path, std::FILE* input);

// The same for a file already open, by its descriptor: a name swapped between a look at it and its
// opening is caught here.
bool descriptor_is_input(int fd, std::FILE* input);
