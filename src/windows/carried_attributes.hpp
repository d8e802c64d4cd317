// What a replaced image carries on Windows, carried over to the new file that takes its name: its
// attributes, and its owner, group and DACL. What cannot be carried fails, with the system's
// reason as the last error, before a byte is written, and the image is then written over where it
// stands instead: nothing that it carried is dropped without a word.
#pragma once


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

// Carries the image's DOS attributes over to the new file that to holds, or fails with
// ERROR_NOT_SUPPORTED where it comes out otherwise. False with the reason as the last error.
bool carry_dos_attributes(HANDLE to, DWORD replaced);

// Carries the image's owner, group and DACL over to the new file that to holds, where it lacks
// them, then checks them: ERROR_NOT_SUPPORTED where the DACL comes out otherwise. False with the
// reason as the last error.
bool carry_security(HANDLE to, const carried& image);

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
