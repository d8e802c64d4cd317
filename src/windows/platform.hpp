// What the Windows files of the output's life share: the plan that the steps follow, the path that
// the system reached through a handle, and the close of a complete output. The handle helpers at
// the top serve the same-file refusal and the stamp in place as well.
#pragma once

#include <io.h>
#include <windows.h>

#include <cstddef>
#include <cstdio>

#include "carried_attributes.hpp"
#include "output_file.hpp"

// ---------------------------------------------------------------------------------------------
// Handles.

// The system's handle behind a descriptor of the C runtime.
inline HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Whether h holds a file on a disk: NUL, the console and a pipe are none, and no file of a folder.
inline bool is_disk_file(HANDLE h) { return GetFileType(h) == FILE_TYPE_DISK; }

// Whether the file on a disk that h holds (opened by its path in a folder) is the very file that
// input reads, by volume and file id (same_file_windows.cpp); where the identity of either cannot
// be read, it counts as the input. It asks nothing else of h: Wine counts even a look at what kind
// of file a handle holds (GetFileType) as an access, which would change its last-access time.
bool disk_file_is_input(HANDLE h, std::FILE* input);

// ---------------------------------------------------------------------------------------------
// The plan (output_plan_windows.cpp).

enum class way {
  in_place,  // as a plain copy writes it, with the guard
  aside,     // a new file in OUTPUT's folder, renamed over OUTPUT at the end
};

// The longest path that the system takes, in UTF-16 units, and the longest name in a folder.
constexpr DWORD longest_path = 32768;
constexpr std::size_t longest_name = 255;

struct plan {
  way how = way::in_place;
  wchar_t folder[longest_path] = L"";    // OUTPUT's folder, links followed, as \\?\C:\...
  wchar_t name[longest_name + 1] = L"";  // OUTPUT's name there
  bool replaces = false;                 // an image stands under that name
  carried image;                         // and this is what it carries
  bool shut = false;                     // the file aside is this user's alone until written
  durability durable = durability::filesystem;
};

extern plan the_plan;

// The path that the system finally reached through h, links, junctions and mapped drives followed:
// \\?\C:\... or \\?\UNC\server\share\..., whose native form (for the rename) starts \??\ instead.
bool final_path_of(HANDLE h, wchar_t* path);

// ---------------------------------------------------------------------------------------------
// Closing a complete output (output_in_place_windows.cpp).

// Flushes the output, syncs it if asked and it is on a disk, and closes it, each step tested:
// whether every byte was accepted, kept on disk if asked, and closed without error.
bool close_complete(std::FILE* output, const plan& p);
