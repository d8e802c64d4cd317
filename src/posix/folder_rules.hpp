// What a folder and a name in it let be done with a new file on POSIX systems: whether a file is
// mounted over the name, and whether the folder lets names be added, replaced or removed.
#pragma once

#include <sys/stat.h>

// Whether file, looked at as name in folder, has another file mounted over its name (a bind
// mount), where no file can be renamed over it; unknown where a look failed without telling.
enum class mounted { no, yes, unknown };

mounted mounted_over(int folder, const char* name, const struct stat& file);

// What a folder lets be done with the names in it: anything, only new names added (chattr +a:
// none removed or replaced), or nothing (chattr +i); unknown where a look failed without telling
// (no descriptor left, no memory).
enum class folder_names { any, added_only, none, unknown };

folder_names names_allowed(int folder);
