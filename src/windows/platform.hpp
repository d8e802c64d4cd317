// The Windows types that the portable code carries by value: what tells a file apart, where OUTPUT
// and the file aside lie, a slot's file and what is put in a slot for the names aside, and the
// image that --in-place stamps. Only the Windows files fill and read what is in them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "carried_attributes.hpp"

// The longest path that the system takes, in UTF-16 units, and the longest name in a folder.
constexpr DWORD longest_path = 32768;
constexpr std::size_t longest_name = 255;

// What tells one file from another: its volume and file id, as FileIdInfo gives them (a 64-bit
// volume serial and a 128-bit id, unique on ReFS too), or where a file system refuses that, the
// older 32-bit serial and 64-bit index.
struct file_identity {
  bool known = false;  // false where the file could not be looked at: it counts as every file
  bool disk = false;   // a file on a disk: NUL, the console and a pipe are none, and no file's
  bool by_id = false;
  FILE_ID_INFO id{};
  bool by_index = false;
  BY_HANDLE_FILE_INFORMATION index{};
};

// Where OUTPUT lies, what stands there, and the file aside that the run makes for it.
struct output_place {
  wchar_t folder[longest_path] = L"";    // OUTPUT's folder, links followed, as \\?\C:\...
  wchar_t name[longest_name + 1] = L"";  // OUTPUT's name there
  carried image;                         // what the image under that name carries
  bool shut = false;                     // the file aside is this user's alone until written
  HANDLE aside = INVALID_HANDLE_VALUE;   // the file aside, the tool's own handle
  wchar_t aside_path[longest_path] = L"";  // its name aside
};

// A slot's file, open to be looked at; held where it could not be opened with the right to delete
// it, which a live run refuses.
struct slot_file {
  HANDLE h = INVALID_HANDLE_VALUE;
  bool held = false;
  const wchar_t* path = nullptr;
};

// What is put under a name aside: a new file, made with the security given, its handle and path
// kept where the run's place says.
struct placement {
  SECURITY_ATTRIBUTES* security = nullptr;
  bool replaces = false;  // it replaces an image: its security is asked for too
  HANDLE made = INVALID_HANDLE_VALUE;
  wchar_t* path = nullptr;  // where the name aside that it took goes (longest_path units)
  DWORD error = ERROR_SUCCESS;  // the last error of the placement that was refused
};

// The image that --in-place stamps, open for reading and writing.
struct image_file {
  HANDLE h = INVALID_HANDLE_VALUE;
};
