// The walk along a path's symbolic links, one at a time, to the folder and the name that the path
// leads to, with every folder on the way opened name by name and looked at before anything in it
// is followed or taken.
//
//   folder_at, open_folder, enter      a folder as the walk stands in it, and the next one
//   lets_others_plant, planted_in      who may have put what stands in a folder there (its mode, its
//                                      ACL)
//   open_folder_path, open_folder_of   a path's folders, each link on the way looked at first
//   walk_links                         the stops along the last name's links
#include "link_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if IMGSTAMP_HAVE_XATTRS
#include <linux/limits.h>
#include <sys/xattr.h>
#endif

#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include "identity.hpp"

namespace {

uid_t effective_user = 0;
bool user_known = false;

// ---------------------------------------------------------------------------------------------
// Folders, and who may put things in them

// A folder as the walk stands in it: its descriptor, what it is, and whether it lies inside a
// folder that another user planted, where nothing of another user's is taken.
struct folder_at {
  int fd = -1;
  struct stat status {};
  bool shared = false;   // users other than its owner and this run may put names in it
  bool tainted = false;  // it lies inside a folder that another user planted
};

// What the walk has met on its way, over every path it walks: the links followed, and whether
// something planted ended it.
struct walk_state {
  int links = 0;
  bool planted = false;
  bool disagreed = false;  // a folder on the way was another for the kernel's own walk
};

// Closes what the walk let go, keeping the errno of the failure that ended it.
void let_go(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
}

// Opens a folder only to name things in it: where the system can, no right to read it is needed,
// only to pass through.
int open_folder(int at, const char* folder, int flags = 0) {
#if IMGSTAMP_HAVE_PATH_DESCRIPTORS
  return openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
#else
  return openat(at, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
#endif
}

// Whether the run is in group: its effective group or one of its others, asked once.
bool in_group(gid_t group) {
  static gid_t groups[NGROUPS_MAX];
  static int count = -1;
  if (group == getegid()) return true;
  if (count < 0) count = getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < count; ++i) {
    if (groups[i] == group) return true;
  }
  return false;
}

#if IMGSTAMP_HAVE_XATTRS
// Whether the folder's access ACL lets a user other than this run and the folder's owner, or a
// group that the run is not in, write it: its mode's group bits then show the ACL's mask alone.
// An ACL that cannot be read counts as letting them. The entries are those of the kernel's
// xattr form: a 4-byte version, then 8 bytes each, a 2-byte tag, 2-byte permissions, 4-byte id;
// the buffer takes the largest attribute that Linux gives.
bool acl_lets_others_write(int folder, const struct stat& status) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
  static unsigned char acl[XATTR_SIZE_MAX];
  const ssize_t n = getxattr(link, "system.posix_acl_access", acl, sizeof acl);
  if (n < 0) return errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP;
  constexpr unsigned user = 0x02, group = 0x08, mask_tag = 0x10, write = 0x02;
  unsigned mask = 07;
  const auto byte = [&](ssize_t at, int shift) { return std::uint32_t{acl[at]} << shift; };
  const auto entry = [&](ssize_t at, unsigned* tag, unsigned* perm, std::uint32_t* id) {
    *tag = byte(at, 0) | byte(at + 1, 8);
    *perm = byte(at + 2, 0) | byte(at + 3, 8);
    *id = byte(at + 4, 0) | byte(at + 5, 8) | byte(at + 6, 16) | byte(at + 7, 24);
  };
  unsigned tag = 0, perm = 0;
  std::uint32_t id = 0;
  for (ssize_t at = 4; at + 8 <= n; at += 8) {
    entry(at, &tag, &perm, &id);
    if (tag == mask_tag) mask = perm;
  }
  for (ssize_t at = 4; at + 8 <= n; at += 8) {
    entry(at, &tag, &perm, &id);
    if (!(perm & mask & write)) continue;
    if (tag == user && id != this_user() && id != status.st_uid) return true;
    if (tag == group && !in_group(static_cast<gid_t>(id))) return true;
  }
  return false;
}
#endif

// Whether users other than the folder's owner and this run may put names in the folder: one that
// all may write; one that its group may write, sticky (/tmp's rule, for a group's shared folder) or
// of a group that the run is not in; one whose ACL lets another user, or such a group, write it.
bool lets_others_plant(int folder, const struct stat& status) {
  const mode_t mode = status.st_mode;
  if (mode & S_IWOTH) return true;
  if (!(mode & S_IWGRP)) return false;
  if ((mode & S_ISVTX) || !in_group(status.st_gid)) return true;
#if IMGSTAMP_HAVE_XATTRS
  return acl_lets_others_write(folder, status);
#else
  (void)folder;
  return false;
#endif
}

// Whether the kernel lets a user make a hard link only to a file that they own or may read and
// write (Linux's fs.protected_hardlinks), asked once. Where it does not say so, as on a system
// without that setting, anyone may have linked any file.
bool kernel_guards_hard_links() {
  static int guarded = -1;
  if (guarded < 0) {
    guarded = 0;
    const int fd = open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC);
    char setting[4] = {};
    if (fd >= 0) {
      guarded = read(fd, setting, sizeof setting - 1) > 0 && setting[0] == '1';
      close(fd);
    }
  }
  return guarded == 1;
}

// Whether named, standing in the folder here, was planted by another user: not this user's, and
// in a folder that others may write, unless its owner is the folder's too; or anything not this
// user's inside a folder planted so. Where the kernel does not guard hard links, a file of more
// than one name there is planted too, whoever owns it: anyone who may write the folder may have
// made that name of another user's file.
bool planted_in(const folder_at& here, const struct stat& named) {
  if (S_ISREG(named.st_mode) && named.st_nlink > 1 && (here.shared || here.tainted) &&
      !kernel_guards_hard_links()) {
    return true;
  }
  if (named.st_uid == this_user()) return false;
  if (here.tainted) return true;
  return here.shared && named.st_uid != here.status.st_uid;
}

// Opens at's folder "name", where only through a link may a name lead elsewhere, and looks at it.
bool open_looked_at(int at, const char* name, int flags, bool tainted, folder_at* next) {
  next->fd = open_folder(at, name, flags);
  if (next->fd < 0) return false;
  if (fstat(next->fd, &next->status) != 0) {
    let_go(next->fd);
    next->fd = -1;
    return false;
  }
  next->shared = lets_others_plant(next->fd, next->status);
  next->tainted = tainted;
  return true;
}

// Enters the folder name of here, never through a link: a folder that another user planted in a
// shared folder is entered, but what stands inside it of that user's is never taken.
bool enter(const folder_at& here, const char* name, folder_at* next) {
  if (!open_looked_at(here.fd, name, O_NOFOLLOW, here.tainted, next)) return false;
  next->tainted = here.tainted || planted_in(here, next->status);
  return true;
}

// Takes the next name of a path from *part, past any slashes before it, into name. False, with
// ENAMETOOLONG, when it is longer than a name can be.
bool take_name(const char** part, char* name) {
  while (**part == '/') ++*part;
  const std::size_t length = std::strcspn(*part, "/");
  if (length > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(name, *part, length);
  name[length] = '\0';
  *part += length;
  return true;
}

// ---------------------------------------------------------------------------------------------
// A path's folders

bool open_folder_path(const folder_at* from, const char* path, walk_state* state, folder_at* out);

// Reads the text of the link name in here into target, counting it among the links that the walk
// follows: ELOOP past the kernel's limit, ENAMETOOLONG for a text that no path can be.
bool read_link(const folder_at& here, const char* name, walk_state* state,
               char (&target)[PATH_MAX]) {
  if (++state->links > most_links) {
    errno = ELOOP;
    return false;
  }
  const ssize_t length = readlinkat(here.fd, name, target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
    if (length >= 0) errno = ENAMETOOLONG;
    return false;
  }
  target[length] = '\0';
  return true;
}

// Copies the folder part of path, up to slash, its last one, into folder ("/" for a name in the
// root); false where it is longer than a path can be.
bool copy_folder_part(const char* path, const char* slash, char (&folder)[PATH_MAX]) {
  const auto length = slash == path ? std::size_t{1} : static_cast<std::size_t>(slash - path);
  if (length >= sizeof folder) return false;
  std::memcpy(folder, path, length);
  folder[length] = '\0';
  return true;
}

// Follows the link name of here to the folder it leads to, into next. A link of procfs is followed
// as the kernel follows it: its text is a path in another process's view (/proc/PID/root, cwd).
// Any other is followed by its text, looked at as the walk looks at every path, and must then lead
// where the kernel's own following leads: a link changed meanwhile, or one that leads elsewhere for
// the kernel, fails with EAGAIN rather than lead to another file than the one named.
bool follow_folder_link(const folder_at& here, const char* name, walk_state* state,
                        folder_at* next) {
  if (on_procfs(here.fd)) return open_looked_at(here.fd, name, 0, here.tainted, next);
  char target[PATH_MAX];
  if (!read_link(here, name, state, target) || !open_folder_path(&here, target, state, next)) {
    return false;
  }
  struct stat kernels;
  if (fstatat(here.fd, name, &kernels, 0) == 0 && same_file_identity(kernels, next->status)) {
    return true;
  }
  let_go(next->fd);
  next->fd = -1;
  state->disagreed = true;
  errno = EAGAIN;
  return false;
}

// Opens the folder path relative to from (this process's working folder where from is null) one
// name at a time, so that every symbolic link on the way is looked at before it is followed: one
// that another user planted is not followed at all, and sets state->planted.
bool open_folder_path(const folder_at* from, const char* path, walk_state* state, folder_at* out) {
  const char* part = path;
  char name[NAME_MAX + 1];
  folder_at current;
  if (*path == '/') {
    // The first folder below the root is opened by its absolute name: the root is no shared
    // folder, and an emulator that maps absolute names into a system root of its own (qemu-user's
    // -L) maps "/tmp" as the kernel would see it, where it would map "/" to that root.
    char first[NAME_MAX + 2] = "/";
    if (!take_name(&part, first + 1)) return false;
    if (!open_looked_at(AT_FDCWD, first, 0, false, &current)) return false;
  } else if (!open_looked_at(from ? from->fd : AT_FDCWD, ".", 0, from && from->tainted,
                             &current)) {
    return false;
  }
  while (*part) {
    folder_at next;
    struct stat named;
    bool entered = false;
    if (!take_name(&part, name)) {
      // Past the kernel's limit for a name: nothing can be opened under it.
    } else if (!*name) {
      continue;  // trailing slashes
    } else if (fstatat(current.fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing to enter.
    } else if (!S_ISLNK(named.st_mode)) {
      entered = enter(current, name, &next);
    } else if (planted_in(current, named)) {
      state->planted = true;
      errno = EPERM;
    } else {
      entered = follow_folder_link(current, name, state, &next);
    }
    let_go(current.fd);
    if (!entered) return false;
    current = next;
  }
  *out = current;
  return true;
}

// Splits path into its folder, opened relative to from, and its last name, put in name.
bool open_folder_of(const folder_at* from, const char* path, char* name, walk_state* state,
                    folder_at* out) {
  const char* slash = std::strrchr(path, '/');
  const char* last = slash ? slash + 1 : path;
  const std::size_t name_length = std::strlen(last);
  if (name_length == 0) {
    // "" names nothing; "dir/" names a folder, or nothing the kernel would open: its own answer says
    // which.
    struct stat named;
    if (*path == '\0') {
      errno = ENOENT;
    } else if (fstatat(from ? from->fd : AT_FDCWD, path, &named, 0) == 0) {
      errno = EISDIR;
    }
    return false;
  }
  if (name_length > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(name, last, name_length + 1);
  if (!slash) return open_looked_at(from ? from->fd : AT_FDCWD, ".", 0, from && from->tainted, out);
  // A plain buffer, not a std::string: the tool stays free of the C++ library, which would cost
  // every run the time to load it.
  char folder[PATH_MAX];
  if (!copy_folder_part(path, slash, folder)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return open_folder_path(from, folder, state, out);
}

// Where the walk followed links on the way to path's folder, whether it came to the folder that
// the kernel's own walk of that path comes to: a link whose text leads elsewhere for the kernel
// (procfs's, on a system whose filesystem types the build cannot tell) may have taken the walk
// to another file of the same path in another view, and fails with EAGAIN. A folder path that the
// kernel cannot take whole (past PATH_MAX) is the walk's alone.
bool leads_where_the_kernel_does(const char* path, const folder_at& here, walk_state* state) {
  const char* slash = std::strrchr(path, '/');
  char folder[PATH_MAX];
  if (!slash || !copy_folder_part(path, slash, folder)) return true;
  struct stat kernels;
  if (stat(folder, &kernels) == 0 && same_file_identity(kernels, here.status)) return true;
  let_go(here.fd);
  state->disagreed = true;
  errno = EAGAIN;
  return false;
}

// Whether the kernel's own walk of path comes to the file that the walk came to along its links,
// named, under name in folder: a link that leads elsewhere for the kernel (one of procfs's, on a
// system whose filesystem types the build cannot tell) would have the run take another file for
// the one named. Other runs rename their images over the name at any instant, so the kernel's
// file is compared with what the name held just before and just after it was asked, and where
// neither is it, asked again, a few times (then the whole walk is made again). Where they agree,
// named is what the name holds then. A path that the kernel cannot take whole (past PATH_MAX) is
// the walk's alone.
bool kernel_finds(const char* path, int folder, const char* name, struct stat* named) {
  for (int look = 0; look < 8; ++look) {
    struct stat kernels;
    // The kernel's own answer (ELOOP, say) is the walk's.
    if (stat(path, &kernels) != 0) return errno == ENAMETOOLONG;
    if (same_file_identity(kernels, *named)) return true;
    if (fstatat(folder, name, named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (same_file_identity(kernels, *named)) return true;
  }
  errno = EAGAIN;
  return false;
}

// Follows name in here to the next folder and name when it is a symbolic link, its target relative
// to the folder it stands in.
bool follow_link(const folder_at& here, char* name, walk_state* state, folder_at* next) {
  char target[PATH_MAX];
  return read_link(here, name, state, target) &&
         open_folder_of(&here, target, name, state, next);
}

}  // namespace

uid_t this_user() {
  if (!user_known) {
    effective_user = geteuid();
    user_known = true;
  }
  return effective_user;
}

bool on_procfs(int folder) {
#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
  struct statfs filesystem;
  return fstatfs(folder, &filesystem) == 0 && filesystem.f_type == PROC_SUPER_MAGIC;
#else
  // Without the filesystem's type, the folder of this process's own descriptors is known by what
  // it is: the link of a descriptor whose file was removed reads "PATH (deleted)", and its text
  // would lead to whatever stands under that name, never to the descriptor's file.
  static struct stat descriptors[2];
  static bool found[2];
  static bool asked = false;
  if (!asked) {
    found[0] = stat("/dev/fd", &descriptors[0]) == 0;
    found[1] = stat("/proc/self/fd", &descriptors[1]) == 0;
    asked = true;
  }
  struct stat status;
  if (fstat(folder, &status) != 0) return false;
  return (found[0] && same_file_identity(status, descriptors[0])) ||
         (found[1] && same_file_identity(status, descriptors[1]));
#endif
}

namespace {

// One walk of path, as walk_links() makes it, with what it met in state.
int walk_once(const char* path, char* name, stop_look look, void* context, walk_state* state) {
  folder_at here;
  bool walking = open_folder_of(nullptr, path, name, state, &here) &&
                 (state->links == 0 || leads_where_the_kernel_does(path, here, state));
  while (walking) {
    struct stat named;
    const bool exists = fstatat(here.fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) break;
    if (exists && state->links > 0 && !S_ISLNK(named.st_mode) &&
        !kernel_finds(path, here.fd, name, &named)) {
      // The folder itself may have been switched since the walk came to it.
      state->disagreed = errno == EAGAIN;
      break;
    }
    if (exists && planted_in(here, named)) {
      state->planted = true;
      errno = EPERM;
      break;
    }
    if (look(here.fd, name, exists ? &named : nullptr, context) == at_stop::stop) return here.fd;
    if (!exists || !S_ISLNK(named.st_mode)) {
      errno = ENOENT;
      break;
    }
    folder_at next;
    walking = follow_link(here, name, state, &next);
    let_go(here.fd);
    here = next;
  }
  if (walking) let_go(here.fd);
  return -1;
}

}  // namespace

// A link on the way may be given another target at any instant (a release's "current" link
// switched, a folder renamed over another): where a folder that the walk came to is another for
// the kernel's own walk, the whole walk is made again, many times; only a link that leads
// elsewhere for the kernel disagrees every time. Each look at a stop before that was only a
// decision to follow a link.
int walk_links(const char* path, char* name, stop_look look, void* context, bool* planted) {
  for (int walk = 1;; ++walk) {
    walk_state state;
    const int folder = walk_once(path, name, look, context, &state);
    if (folder >= 0 || !state.disagreed || state.planted || walk == 64) {
      if (state.planted) *planted = true;
      return folder;
    }
  }
}
