// The walk along a path's symbolic links on POSIX systems, one link at a time, with every folder on
// the way opened name by name, to the folder and the name that the path leads to: where OUTPUT is
// written, the file that --in-place stamps, the file that a run writing in place guards.
//
// What another user planted on the way is never followed or taken: a link, a file or a FIFO that
// another user owns in a shared folder (one that others may write: sticky and writable by its
// group or by all, writable by all, writable by a group that the run is not in, or writable by
// another user or such a group through its ACL), unless that user owns the folder too; anything
// of another user's inside a folder that was planted so; and, in either, a file of more than one
// name, whoever owns it, since anyone who may write there may have made that name. The rule is the
// tool's own, whatever the kernel's protections (fs.protected_symlinks, protected_regular,
// protected_fifos, protected_hardlinks) say, so that root is safe on every machine, and it holds in
// group-writable folders, which those protections do not cover.
//
// A link in a folder whose links are not names (procfs: /proc/PID/root, /proc/PID/cwd, whose text
// is a path in another process's view) is followed as the kernel follows it, so that the walk
// reaches the file named, never the file that the link's text names in this process's view.
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

// How many symbolic links a walk follows, as the kernel allows.
constexpr int most_links = 40;

// What a look at one stop of the walk decides: follow the symbolic link that name is, or stop.
enum class at_stop { follow, stop };

// Looks at name in folder, on the walk: named is what stands there, or null where nothing does.
using stop_look = at_stop (*)(int folder, const char* name, const struct stat* named, void* context);

// Walks along path's symbolic links, each relative to the folder it stands in, and at each stop has
// look decide. Gives the folder of the stop where look said stop, with the name there in name; or
// -1, with errno, where the walk ended first: a folder or a name that cannot be opened or looked at,
// too many links (ELOOP), a name too long (ENAMETOOLONG), or something planted on the way, which
// sets *planted (EPERM). Unlike realpath this needs no path of the whole, so neither a path past
// PATH_MAX nor a folder above that may not be searched stands in its way.
int walk_links(const char* path, char* name, stop_look look, void* context, bool* planted);

// The effective user of the run, asked of the system once.
uid_t this_user();

// Whether folder is in procfs, whose links (/proc/self/fd/N, which /dev/stdout and /dev/fd/N lead
// to) stand for descriptors that the caller opened, not for names. Where the build cannot tell a
// filesystem's type, only the folder of this process's own descriptors (/dev/fd, /proc/self/fd)
// is known so; any other link whose text leads elsewhere for the kernel ends the walk (EAGAIN).
bool on_procfs(int folder);
