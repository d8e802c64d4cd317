// The walk along OUTPUT's symbolic links, one at a time, to the folder and the name where the image
// goes, with every folder on the way opened name by name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include "output_posix.hpp"

namespace {

// Opens a folder only to name things in it: where the system can, no right to read it is needed,
// only to pass through.
int open_folder(int at, const char* folder, int flags = 0) {
#if IMGSTAMP_HAVE_PATH_DESCRIPTORS
  return openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
#else
  return openat(at, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
#endif
}

// Takes the next name of a path from *part, past any slashes before it, into name. False when it
// is longer than a name can be.
bool take_name(const char** part, char* name) {
  while (**part == '/') ++*part;
  const std::size_t length = std::strcspn(*part, "/");
  if (length > NAME_MAX) return false;
  std::memcpy(name, *part, length);
  name[length] = '\0';
  *part += length;
  return true;
}

// Opens the folder path relative to at one name at a time, so that every symbolic link on the way
// is looked at before it is followed: one that another user planted in a shared sticky folder is
// not followed at all, whatever fs.protected_symlinks says, and sets *planted. links counts those
// followed. Gives the folder's descriptor, or -1.
int open_folder_path(int at, const char* folder, int* links, bool* planted) {
  const char* part = folder;
  char name[NAME_MAX + 1];
  int current = -1;
  if (*folder == '/') {
    // The first folder below the root is opened by its absolute name: the root is no shared
    // folder, and an emulator that maps absolute names into a system root of its own (qemu-user's
    // -L) maps "/tmp" as the kernel would see it, where it would map "/" to that root.
    char first[NAME_MAX + 2] = "/";
    if (!take_name(&part, first + 1)) return -1;
    current = open_folder(AT_FDCWD, first);
  } else {
    current = open_folder(at, ".");
  }
  while (current >= 0 && *part) {
    int next = -1;
    struct stat named;
    if (!take_name(&part, name)) {
      // Past the kernel's limit for a name: nothing can be opened under it.
    } else if (!*name) {
      continue;  // trailing slashes
    } else if (fstatat(current, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
               !S_ISLNK(named.st_mode)) {
      next = open_folder(current, name, O_NOFOLLOW);
    } else if (planted_by_another(current, named)) {
      *planted = true;
    } else if (++*links <= most_links) {
      char target[PATH_MAX];
      const ssize_t got = readlinkat(current, name, target, sizeof target);
      if (got > 0 && static_cast<std::size_t>(got) < sizeof target) {
        target[got] = '\0';
        next = open_folder_path(current, target, links, planted);
      }
    }
    close(current);
    current = next;
  }
  return current;
}

// Splits path into its folder, opened relative to at, and its last name, put in name. Gives the
// folder's descriptor, or -1.
int open_folder_of(int at, const char* path, char* name, bool* planted) {
  const char* slash = std::strrchr(path, '/');
  const char* last = slash ? slash + 1 : path;
  const std::size_t name_length = std::strlen(last);
  if (name_length == 0 || name_length > NAME_MAX) return -1;
  std::memcpy(name, last, name_length + 1);
  if (!slash) return open_folder(at, ".");
  if (slash == path) return open_folder(at, "/");
  // A plain buffer, not a std::string: the tool stays free of the C++ library, which would cost
  // every run the time to load it.
  char folder[PATH_MAX];
  const auto folder_length = static_cast<std::size_t>(slash - path);
  if (folder_length >= sizeof folder) return -1;
  std::memcpy(folder, path, folder_length);
  folder[folder_length] = '\0';
  int links = 0;
  return open_folder_path(at, folder, &links, planted);
}

// Follows name in folder to the next folder and name when it is a symbolic link, each target
// relative to the folder its link stands in. Gives the next folder's descriptor, or -1.
int follow_link(int folder, char* name, bool* planted) {
  char target[PATH_MAX];
  const ssize_t length = readlinkat(folder, name, target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return -1;
  target[length] = '\0';
  return open_folder_of(folder, target, name, planted);
}

uid_t effective_user = 0;
bool user_known = false;

}  // namespace

uid_t this_user() {
  if (!user_known) {
    effective_user = geteuid();
    user_known = true;
  }
  return effective_user;
}

// In a sticky folder that others may write (/tmp), a link, a file or a FIFO that another user
// planted there may lead anywhere or be read by its planter: the kernel refuses to follow or to
// open such a thing where fs.protected_symlinks, protected_regular and protected_fifos say so, but
// their default is to allow it. The tool refuses it whatever they say, so that root is safe on
// every machine.
bool planted_by_another(int folder, const struct stat& named) {
  struct stat status;
  if (fstat(folder, &status) != 0) return true;
  const bool shared_sticky = (status.st_mode & S_ISVTX) && (status.st_mode & (S_IWOTH | S_IWGRP));
  return shared_sticky && named.st_uid != this_user() && named.st_uid != status.st_uid;
}

bool on_procfs(int folder) {
#if IMGSTAMP_HAVE_FILESYSTEM_TYPES
  struct statfs filesystem;
  return fstatfs(folder, &filesystem) == 0 && filesystem.f_type == PROC_SUPER_MAGIC;
#else
  (void)folder;
  return false;
#endif
}

int walk_output_links(const char* path, char* name, stop_look look, void* context, bool* planted) {
  int folder = open_folder_of(AT_FDCWD, path, name, planted);
  for (int links = 0; folder >= 0 && links <= most_links; ++links) {
    struct stat named;
    const bool exists = fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) break;
    if (look(folder, name, exists ? &named : nullptr, context) == at_stop::stop) return folder;
    if (!exists || !S_ISLNK(named.st_mode)) break;
    const int next = follow_link(folder, name, planted);
    close(folder);
    folder = next;
  }
  if (folder >= 0) close(folder);
  return -1;
}
