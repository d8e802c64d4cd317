// What a replaced image carries, given to the new file that takes its name: its mode with the
// set-id bits, its owner and group, its extended attributes and ACLs, its file capability, its
// inode flags and its project (on Windows: its attributes, owner, group and DACL). What cannot be
// given fails, with the system's reason, before a byte is written, and the image is then written in
// place instead: nothing that it carried is dropped without a word. Where the platform offers no
// way to read or give one of them, giving it fails with ENOTSUP.
#pragma once

#ifdef _WIN32

#include <windows.h>

// What a replaced image carries that its new file is given: its attributes, and its owner, group
// and DACL, which point into security until it is released.
struct carried {
  DWORD attributes = 0;
  PSECURITY_DESCRIPTOR security = nullptr;
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
};

// Whether the image open in h carries what no call here gives a new file: named streams or
// extended attributes, or a volume that cannot say.
bool carries_what_a_new_file_cannot(HANDLE h);

// Reads into *image the owner, group and DACL of the image open in h, beside its attributes. False
// where they cannot be read.
bool read_what_it_carries(HANDLE h, DWORD attributes, carried* image);

// Lets go of what read_what_it_carries read; a second release changes nothing.
void release_what_it_carries(carried* image);

// Gives the new file that to holds the image's attributes, or fails with ERROR_NOT_SUPPORTED
// where it comes out otherwise. False with the reason as the last error.
bool keep_attributes(HANDLE to, DWORD replaced);

// Gives the new file that to holds the image's owner, group and DACL, where it lacks them, then
// checks them: ERROR_NOT_SUPPORTED where the DACL comes out otherwise. False with the reason as the
// last error.
bool keep_security(HANDLE to, const carried& image);

// The security of a new file of this user's alone, to create it with: a protected DACL that gives
// full access to this user, SYSTEM and the Administrators, and to no one else. Null, with the
// reason as the last error, where it cannot be made.
SECURITY_ATTRIBUTES* private_security();

// Whether the file that h holds keeps the private DACL as it was given.
bool holds_private_dacl(HANDLE h);

// Shuts the file that h holds to all but this user until the last write: the private DACL, or the
// image's own where that is stricter. False with the reason as the last error.
bool shut_out(HANDLE h, const carried& image);

// Whether the file that h holds is this user's own, or has the owner that this user's new files
// get.
bool owned_by_this_user(HANDLE h);

#else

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

// Gives the empty new file fd what the image open in image_fd (and looked at as image) carries,
// and keeps aside in *restore what the writes will clear. Owner and group first (giving a file away
// clears its set-id bits and its capabilities), then the extended attributes and ACLs, the inode
// flags and the project, then a private mode (see make_private). Each is read back: a system that
// quietly drops one (the set-group-ID bit for a group the user is not in) fails it with EPERM.
// False with errno set.
bool give_what_it_carries(int image_fd, const struct stat& image, int fd,
                          cleared_by_writes* restore);

// After the last write and before the name: what the image under name in folder carries now (a
// chmod, a chown, a new xattr meanwhile, or another run's image that took the name), then what
// writing cleared, then the image's mode. *image is the image as first looked at, and becomes the
// one found now. A name that holds no image now is simply taken. False with errno set.
bool give_final_attributes(int fd, int folder, const char* name, struct stat* image,
                           cleared_by_writes* restore);

// Whether this build can give a new file all that an image may carry. Where it cannot (no
// extended attributes, no inode flags), nothing says what a replaced image holds, and it is
// written in place before any file is made aside.
constexpr bool can_carry_what_images_hold() {
  return IMGSTAMP_HAVE_XATTRS && IMGSTAMP_HAVE_INODE_FLAGS;
}

// Whether the open file can be neither replaced nor removed (chattr +i, +a). False where the
// platform has no such flags.
bool immutable_or_append_only(int fd);

#endif
