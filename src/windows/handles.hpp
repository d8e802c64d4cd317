// What the Windows files share of handles and paths: the system's handle behind a descriptor,
// whether a handle holds a file on a disk, the path that the system reached, and the input's
// check that asks nothing else of a handle.
#pragma once

#include <io.h>
#include <windows.h>

#include "platform.hpp"

// The system's handle behind a descriptor of the C runtime.
inline HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Whether h holds a file on a disk: NUL, the console and a pipe are none, and no file of a folder.
inline bool is_disk_file(HANDLE h) { return GetFileType(h) == FILE_TYPE_DISK; }

// Whether the file on a disk that h holds (opened by its path in a folder) is the very file that
// is the input, by volume and file id; where the identity of either cannot be read, it counts as
// the input. It asks nothing else of h: Wine counts even a look at what kind of file a handle
// holds (GetFileType) as an access, which would change its last-access time.
bool disk_handle_is_input(HANDLE h, const file_identity& input);

// The path that the system finally reached through h, links, junctions and mapped drives followed:
// \\?\C:\... or \\?\UNC\server\share\..., whose native form (for the rename) starts \??\ instead.
bool final_path_of(HANDLE h, wchar_t* path);
