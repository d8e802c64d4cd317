// Whether a name or an open file is the input image, by any path, hard link or symbolic link:
// writing over the input would destroy it before a byte of it was copied.
//
// Regular files, FIFOs and sockets are the same when their device and inode (volume and file id on
// Windows) are; block devices when they stand for the same device, whatever the node; a loop
// device is the same as every file and block device down its chain of loop devices (a loop device
// over a loop device over a file writes that file), and as another loop device whose chain meets
// its own; a chain that cannot be followed to its end counts as the same. Character devices
// (/dev/null, terminals) never are, since writing one cannot destroy what is read from it. When an
// identity cannot be read, the file counts as the same: refusing is safe, guessing is not.
//
// Views: overlayfs and FUSE show another filesystem's files under a device of their own and often
// that file's number, so that the same file, seen through a view and where it lies, differs in its
// device alone; and a FUSE view may number files itself, so that one file shows under two
// numbers. Between two regular files, either of them seen through a view:
// - Seen through one view whose numbers can be trusted, device and inode decide, as on any disk.
//   One view is the same device, or on overlayfs the same mount: layers on more than one
//   filesystem show their files under one device per filesystem, unless xino maps their numbers
//   into one range under the mount's device. overlayfs is trusted always: within one mount it
//   shows each file under its layer's device and number, or under the mount's device and a number
//   that the layers' sharing one filesystem or xino keeps unique (the kernel's overlayfs
//   documentation, "Inode properties"). Seen on this project's machine (Linux 7.3): layers on one
//   ext4 show one device, the upper layer's number for a new file and the lower file's number for
//   a copied-up one; an upper layer on tmpfs with xino off gives the lower layer's files one
//   device and the upper layer's another, in one mount. A FUSE view is trusted where the number
//   it shows a file under is not the kernel's node id for it (the file handle's): libfuse without
//   use_ino numbers files by node, so that two hard links of one file show under two numbers,
//   where bindfs shows the number of the file it mirrors. A file of more than one link is still
//   compared by size and time too on FUSE, where a view that numbers by path (mergerfs's
//   path-hash) shows its names under two numbers.
// - Anywhere else (two views, even two overlayfs mounts over one lower layer, whose copy-up and
//   xino give one file different numbers; a view and the filesystem that it shows; a view that
//   cannot be trusted), the same inode number, or the same size and modification time, count as
//   the same: a file that happens to share them is refused too, which is safe, where writing the
//   file under the view would destroy the input. A file that overlayfs copied up shows its lower
//   file's number with its upper file's size and time, which its upper layer's name shares.
#pragma once

#include <cstdint>

#include "platform.hpp"

// What tells the file that descriptor fd holds apart from others, into *id, links followed; false
// where it cannot be looked at (id then counts as every file).
bool identify_descriptor(int fd, file_identity* id);

// The same for the file that path names, looked at without opening it for writing: a FIFO is not
// opened against itself, which would wait forever, and overlayfs copies nothing up. Only a block
// device is opened, for reading, to ask for the file behind it, and the loop devices below it
// likewise. False where nothing is there, or where it cannot be looked at.
bool identify_name(const char* path, file_identity* id);

// The length of the file that id is of, where it is a regular file; -1 otherwise.
std::int64_t length_of_regular_file(const file_identity& id);

// Whether two identities are one file, by the rules above.
bool same_file(const file_identity& a, const file_identity& b);

// Whether the file that id is of keeps what is written to it: not a terminal, not /dev/null.
bool keeps_what_is_written(const file_identity& id);

// Whether the file that path names is the input, by any name or link. A missing file is not.
bool name_is_input(const char* path, const file_identity& input);

// The same for a file already open, by its descriptor: a name swapped between a look at it and its
// opening is caught here.
bool descriptor_is_input(int fd, const file_identity& input);

// Whether what descriptor fd writes is the file that path names (links followed) or, where
// written_fd is not -1, the file that written_fd writes: a refusal written to fd would then land
// in that file. Only files on a disk, FIFOs and pipes count, never a terminal or /dev/null, which
// keep nothing.
bool descriptor_writes_file(int fd, const char* path, int written_fd);
