// What a replaced image carries on POSIX systems, carried over to the new file that takes its name:
// its mode with the set-id bits, its owner and group, its extended attributes and ACLs, its file
// capability, its inode flags and its project. What cannot be carried fails, with the system's
// reason, before a byte is written, and the image is then written over where it stands instead:
// nothing that it carried is dropped without a word. Where the build has no way to read
// extended attributes or inode flags (posix-generic), a file can carry none, and none is looked
// for: only the mode, owner and group are carried there.
#pragma once


#include <sys/stat.h>
#include <sys/types.h>

// What the replaced image carried that a write to the new file clears again: the set-id bits, in
// its mode, and a file capability. They are given to the new file once more after the last write.
struct cleared_by_writes {
  char capability[256];
  ssize_t capability_size = -1;  // none
};

// The mode bits that a file carries: permissions, set-id and sticky.
inline mode_t mode_of(const struct stat& image) { return image.st_mode & 07777; }

// Carries over to the empty new file fd what the image open in image_fd (and looked at as image)
// carries, and keeps aside in *restore what the writes will clear. Owner and group first (giving a file away
// clears its set-id bits and its capabilities), then the extended attributes and ACLs, the inode
// flags and the project, then a private mode (see make_private). Each is read back: a system that
// quietly drops one (the set-group-ID bit for a group the user is not in) fails it with EPERM.
// False with errno set.
bool carry_what_it_holds(int image_fd, const struct stat& image, int fd,
                         cleared_by_writes* restore);

// After the last write and before the name: carries over what the image under name in folder
// carries now (a chmod, a chown, a new xattr meanwhile, or another run's image that took the
// name), then what writing cleared, then the image's mode. *image is the image as first looked at, and becomes the
// one found now. A name that holds no image now is simply taken. False with errno set.
bool carry_final_attributes(int fd, int folder, const char* name, struct stat* image,
                            cleared_by_writes* restore);

// Whether the open file can be neither replaced nor removed (chattr +i, +a). False where the
// platform has no such flags.
bool immutable_or_append_only(int fd);
