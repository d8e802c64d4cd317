#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#ifdef __linux__
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#endif

#include "image_patch.hpp"
#include "output_file.hpp"
#include "same_file.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Signals

// Whether a signal's default action ends the process: every signal but SIGKILL and SIGSTOP, which
// no process can catch, and those that stop, continue or are ignored by default. The faults that a
// program raises itself are among them, so that a crash leaves no file behind either.
bool ends_the_process(int signal_number) {
  switch (signal_number) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGUSR1:
    case SIGSEGV:
    case SIGUSR2:
    case SIGALRM:
    case SIGTERM:
    case SIGXCPU:
    case SIGVTALRM:
    case SIGPROF:
    case SIGSYS:
#ifdef SIGSTKFLT
    case SIGSTKFLT:
#endif
#ifdef SIGPOLL
    case SIGPOLL:
#endif
#ifdef SIGPWR
    case SIGPWR:
#endif
      return true;
    default:
#ifdef SIGRTMIN
      return signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
#else
      return false;
#endif
  }
}

// A fault raised while it is blocked kills the process outright: those are never held back.
bool is_fault(int signal_number) {
  return signal_number == SIGILL || signal_number == SIGTRAP || signal_number == SIGBUS ||
         signal_number == SIGFPE || signal_number == SIGSEGV || signal_number == SIGSYS;
}

// The signals that are handled and held back: all that end the process but SIGPIPE and SIGXFSZ,
// which the tool ignores so that they fail writes instead.
constexpr int most_signals = 65;
int ending_signals[most_signals];
int ending_count = 0;

void find_ending_signals() {
  if (ending_count > 0) return;
  for (int signal_number = 1; signal_number < most_signals; ++signal_number) {
    if (ends_the_process(signal_number)) ending_signals[ending_count++] = signal_number;
  }
}

bool holding = false;
sigset_t held_signals;

sigset_t ending_set(bool faults) {
  sigset_t set;
  sigemptyset(&set);
  for (int i = 0; i < ending_count; ++i) {
    if (faults || !is_fault(ending_signals[i])) sigaddset(&set, ending_signals[i]);
  }
  return set;
}

bool ignored_at_start(int signal_number) {
  struct sigaction now;
  return sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// Holds back the ending signals from here to release_signals, wherever one would leave something
// behind; a second hold before the release changes nothing, and a release without a hold neither.
void hold(bool faults) {
  if (holding) return;
  const sigset_t set = ending_set(faults);
  holding = sigprocmask(SIG_BLOCK, &set, &held_signals) == 0;
}

void hold_signals() { hold(false); }

// The faults too, where no code of the tool's runs but calls to the system: one that another
// process sends (kill -SEGV) is held back like any other signal, and one that the tool raised
// itself would still end it, as the kernel ends a process whose fault is blocked.
void hold_signals_and_faults() { hold(true); }

void release_signals() {
  if (!holding) return;
  holding = false;
  sigprocmask(SIG_SETMASK, &held_signals, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The guard: a file that this run made under a name (the hidden file written aside, or the output
// written in place) and that it must remove if the run fails or is interrupted.
//
// The file is known by its folder and its name there: removing by the folder's descriptor reaches
// it however deep its path, and whatever happens to the names of the folders above it. All of it is
// set before the handlers go in and never changed after, so the handler reads it safely.

int guarded_folder = -1;
char guarded_name[NAME_MAX + 1];
dev_t guarded_device = 0;
ino_t guarded_inode = 0;
volatile std::sig_atomic_t guarding = 0;

bool is_guarded_file(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_dev == guarded_device &&
         status.st_ino == guarded_inode;
}

// No link standing where the file was is ever removed. Only async-signal-safe calls, for the
// handler.
void remove_if_still_guarded() {
  struct stat named;
  if (fstatat(guarded_folder, guarded_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      is_guarded_file(named)) {
    unlinkat(guarded_folder, guarded_name, 0);
  }
}

// Removes the file, then dies of the same signal with its default action, so that make and shells
// see an interruption and not an exit status. The signal stays blocked while this runs; raised
// again, it strikes as soon as the handler returns.
extern "C" void on_ending_signal(int signal_number) {
  if (guarding) {
    guarding = 0;
    remove_if_still_guarded();
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// The signals that were ignored when the tool started (nohup, a background job) stay ignored.
void install_handlers() {
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  action.sa_mask = ending_set(false);
  for (int i = 0; i < ending_count; ++i) {
    if (!ignored_at_start(ending_signals[i])) sigaction(ending_signals[i], &action, nullptr);
  }
}

// Guards the file that fd holds, as name in folder (a descriptor that the guard keeps from now on).
void guard_file(int folder, const char* name, int fd) {
  struct stat written;
  if (fstat(fd, &written) != 0 || !S_ISREG(written.st_mode)) return;
  guarded_device = written.st_dev;
  guarded_inode = written.st_ino;
  guarded_folder = folder;
  std::snprintf(guarded_name, sizeof guarded_name, "%s", name);
  guarding = 1;
  install_handlers();
}

// Still guarding while it removes: an interruption now removes the file itself, and a second
// removal finds nothing.
void remove_guarded_file() {
  if (!guarding) return;
  remove_if_still_guarded();
  guarding = 0;
}

// ---------------------------------------------------------------------------------------------
// Where OUTPUT leads: a folder and a name in it, link by link.

// Opens a folder only to name things in it: no right to read it is needed, only to pass through.
int open_folder(int at, const char* folder, int flags = 0) {
#ifdef O_PATH
  return openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
#else
  return openat(at, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
#endif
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
  return shared_sticky && named.st_uid != geteuid() && named.st_uid != status.st_uid;
}

// Set when a walk along a path meets a link that another user planted in a shared sticky folder.
bool met_planted_link = false;

constexpr int most_links = 40;  // as the kernel allows

// Opens the folder path relative to at one name at a time, so that every symbolic link on the way
// is looked at before it is followed: one that another user planted in a shared sticky folder is
// not followed at all, whatever fs.protected_symlinks says. links counts those followed. Gives the
// folder's descriptor, or -1.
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

int open_folder_path(int at, const char* folder, int* links) {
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
      met_planted_link = true;
    } else if (++*links <= most_links) {
      char target[PATH_MAX];
      const ssize_t got = readlinkat(current, name, target, sizeof target);
      if (got > 0 && static_cast<std::size_t>(got) < sizeof target) {
        target[got] = '\0';
        next = open_folder_path(current, target, links);
      }
    }
    close(current);
    current = next;
  }
  return current;
}

// Splits path into its folder, opened relative to at, and its last name, put in name. Gives the
// folder's descriptor, or -1.
int open_folder_of(int at, const char* path, char* name) {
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
  return open_folder_path(at, folder, &links);
}

// The links in procfs (/proc/self/fd/N, which /dev/stdout and /dev/fd/N lead to) stand for
// descriptors that the caller opened, not for names.
bool on_procfs(int folder) {
#ifdef __linux__
  struct statfs filesystem;
  return fstatfs(folder, &filesystem) == 0 && filesystem.f_type == PROC_SUPER_MAGIC;
#else
  (void)folder;
  return false;
#endif
}

// Follows name in folder to the next folder and name when it is a symbolic link, each target
// relative to the folder its link stands in. Gives the next folder's descriptor, or -1.
int follow_link(int folder, char* name) {
  char target[PATH_MAX];
  const ssize_t length = readlinkat(folder, name, target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return -1;
  target[length] = '\0';
  return open_folder_of(folder, target, name);
}

// ---------------------------------------------------------------------------------------------
// The plan: written aside, with or without an image to replace, or in place.

enum class way {
  in_place,       // as a plain copy writes it, with the guard
  aside_unnamed,  // a file with no name (O_TMPFILE), linked in at the end
  aside_hidden,   // a file under a hidden name in OUTPUT's folder, renamed at the end
};

// What the replaced image carried that a write to the new file clears again: the set-id bits, in
// its mode, and a file capability. They are given to the new file once more after the last write.
struct cleared_by_writes {
  char capability[256];
  ssize_t capability_size = -1;  // none
};

struct plan {
  way how = way::in_place;
  int folder = -1;                  // OUTPUT's folder, with links followed
  char name[NAME_MAX + 1] = "";     // OUTPUT's name there
  bool replaces = false;            // an existing image stands under that name
  bool adds_only = false;           // the folder takes new names but lets none go (chattr +a)
  bool callers_descriptor = false;  // OUTPUT leads to a descriptor that the caller opened
  struct stat existing {};          // and this is it
  int existing_fd = -1;             // open for reading, for its attributes
  cleared_by_writes restore;
  durability durable = durability::filesystem;
};

plan the_plan;

#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
// The attributes that statx gives of name in folder, or of folder itself for an empty name; 0
// where it cannot tell.
std::uint64_t statx_attributes(int folder, const char* name, std::uint64_t wanted) {
  struct statx status;
  const int flags = *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
  if (statx(folder, name, flags, STATX_BASIC_STATS, &status) != 0) return 0;
  return status.stx_attributes & status.stx_attributes_mask & wanted;
}
#endif

bool mounted_over(int folder, const char* name, const struct stat& file) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
  struct statx status;
  if (statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) == 0 &&
      (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) {
    return (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  struct stat folder_status;
  return fstat(folder, &folder_status) != 0 || folder_status.st_dev != file.st_dev;
}

// What a folder lets be done with the names in it: anything, only new names added (chattr +a:
// none removed or replaced), or nothing (chattr +i).
enum class folder_names { any, added_only, none };

folder_names names_allowed(int folder) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
  const std::uint64_t kept = statx_attributes(folder, "", STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND);
  if (kept & STATX_ATTR_IMMUTABLE) return folder_names::none;
  if (kept & STATX_ATTR_APPEND) return folder_names::added_only;
#else
  (void)folder;
#endif
  return folder_names::any;
}

bool immutable_or_append_only(int fd) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
  int flags = 0;
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
#else
  (void)fd;
  return false;
#endif
}

bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What a look at the existing image under OUTPUT's name decides.
enum class replacing {
  aside,          // a new file can take its place
  in_place,       // it must be written where it stands
  changed,        // the name was given another file while it was looked at: look again
  same_as_input,  // it is the input
};

// Whether a new file can take the place of the existing image name in folder, keeping what callers
// rely on. Opens the image for reading, for its attributes; the descriptor goes into p. Another run
// may rename its own image over the name at any instant: a file that is not the one looked at is
// no reason to write in place, only to look again.
replacing can_replace(int folder, const char* name, const struct stat& image, std::FILE* input,
                      plan* p) {
  // Other names would go on holding the previous image, and a file mounted over its name cannot
  // be renamed over.
  if (image.st_nlink > 1 || mounted_over(folder, name, image)) return replacing::in_place;
  // The new file would be this user's own: only root can give it another's.
  if (geteuid() != 0 && image.st_uid != geteuid()) return replacing::in_place;
  // A write-protected image stays protected: written in place, it is refused as it always was.
  if (faccessat(folder, name, W_OK, AT_EACCESS) != 0) {
    return errno == ENOENT ? replacing::changed : replacing::in_place;
  }
  const int fd = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT || errno == ELOOP ? replacing::changed : replacing::in_place;
  }
  struct stat opened;
  replacing verdict = replacing::aside;
  if (fstat(fd, &opened) != 0) {
    verdict = replacing::in_place;
  } else if (!same_identity(opened, image)) {
    verdict = replacing::changed;
  } else if (descriptor_is_input(fd, input)) {
    // The very file that the new one would replace: a name that led elsewhere when it was first
    // looked at may lead to the input now.
    verdict = replacing::same_as_input;
  } else if (immutable_or_append_only(fd)) {
    verdict = replacing::in_place;
  }
  if (verdict != replacing::aside) {
    close(fd);
    return verdict;
  }
  p->existing = image;
  p->existing_fd = fd;
  return replacing::aside;
}

// What the plan for OUTPUT comes to.
enum class planned { aside, in_place, same_as_input, planted };

// One walk along OUTPUT's links, link by link, to the folder and name where the image goes, and
// what can be done there. The file that the run would replace is checked against the input here,
// in the same walk: a link that changes between two looks never leads to the input.
replacing look_along(const char* path, std::FILE* input, plan* p, bool* planted) {
  met_planted_link = false;
  int folder = open_folder_of(AT_FDCWD, path, p->name);
  for (int links = 0; folder >= 0 && links <= most_links; ++links) {
    struct stat named;
    const bool exists = fstatat(folder, p->name, &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) break;
    if (on_procfs(folder)) {
      p->callers_descriptor = true;
      break;
    }
    if (exists && planted_by_another(folder, named)) {
      *planted = true;
      break;
    }
    const folder_names allowed = names_allowed(folder);
    if (allowed == folder_names::none) break;
    if (exists && S_ISLNK(named.st_mode)) {
      const int next = follow_link(folder, p->name);
      close(folder);
      folder = next;
      continue;
    }
    // In an append-only folder, a file written under any name there would stay for good, a broken
    // image after a failure: only a new image, linked in from a file with no name once complete,
    // can be written aside. An existing one is written in place, as a plain copy writes it.
    const bool adds_only = allowed == folder_names::added_only;
    replacing verdict = replacing::aside;
    if (exists) {
      verdict = adds_only || !S_ISREG(named.st_mode)
                    ? replacing::in_place
                    : can_replace(folder, p->name, named, input, p);
    }
    if (verdict == replacing::aside || verdict == replacing::changed) {
      p->folder = folder;
      p->replaces = exists;
      p->adds_only = adds_only;
      return verdict;
    }
    close(folder);
    return verdict;
  }
  if (folder >= 0) close(folder);
  // A link planted on the way to OUTPUT's folder, or in a link's target, is refused like one in
  // the last name.
  if (met_planted_link) *planted = true;
  return replacing::in_place;
}

// Follows OUTPUT to the folder and name where the image goes, and decides whether it can be
// written aside there. Where other runs keep renaming their images over the name, a few looks
// cannot settle it: the image is then written aside all the same, and replaces whatever stands
// there at the rename, with what that carries.
planned plan_output(const char* path, std::FILE* input, plan* p) {
  constexpr int most_looks = 8;
  for (int look = 1;; ++look) {
    bool planted = false;
    const replacing verdict = look_along(path, input, p, &planted);
    if (planted) return planned::planted;
    switch (verdict) {
      case replacing::aside:
        p->how = way::aside_unnamed;
        return planned::aside;
      case replacing::in_place:
        return planned::in_place;
      case replacing::same_as_input:
        return planned::same_as_input;
      case replacing::changed:
        break;
    }
    if (look == most_looks) {
      p->how = way::aside_unnamed;
      p->existing = {};
      p->existing.st_mode = S_IFREG | 0600;
      return planned::aside;
    }
    close(p->folder);
    p->folder = -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Keeping what the replaced image carried: owner and group first (giving a file away clears its
// set-id bits and its capabilities), then the extended attributes and ACLs, the inode flags and
// the project, then the mode. Each is read back: a system that quietly drops one (the set-group-ID
// bit for a group the user is not in) sends the image in place instead.

bool keep_owner(int fd, const struct stat& image) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if (now.st_uid == image.st_uid && now.st_gid == image.st_gid) return true;
  return fchown(fd, now.st_uid == image.st_uid ? static_cast<uid_t>(-1) : image.st_uid,
                now.st_gid == image.st_gid ? static_cast<gid_t>(-1) : image.st_gid) == 0;
}

// A bit that the system dropped without a word counts as refused.
bool refused_quietly() {
  errno = EPERM;
  return false;
}

// A mode that the file already has is not given again: a filesystem that cannot set modes at all
// then stands in the way only of a mode that it lacks.
bool keep_mode(int fd, mode_t mode) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if ((now.st_mode & 07777) == mode) return true;
  if (fchmod(fd, mode) != 0 || fstat(fd, &now) != 0) return false;
  return (now.st_mode & 07777) == mode || refused_quietly();
}

// What fchmod answers on a filesystem that has no modes to set (FAT through FUSE: ENOSYS).
bool cannot_set_modes(int error) {
  return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// While it is written, the file aside gives no access to the group and others, nor any that the
// replaced image does not give: whoever opens a file keeps what its mode gave at the open. Its
// set-id bits are given now, to learn before a byte is written whether the system keeps them (a
// set-group-ID bit for a group the user is not in is dropped). Where the filesystem cannot set
// modes, the mode that it gives every file will do, as long as it is no more open than the image's
// and has its set-id bits.
bool make_private(int fd, mode_t image_mode) {
  const mode_t private_mode = image_mode & 07600;
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  const mode_t mode = now.st_mode & 07777;
  if (mode == private_mode) return true;
  if (fchmod(fd, private_mode) != 0) {
    return cannot_set_modes(errno) && (mode & 0777 & ~image_mode) == 0 &&
           (mode & 07000) == (image_mode & 07000);
  }
  if (fstat(fd, &now) != 0) return false;
  return (now.st_mode & 07777) == private_mode || refused_quietly();
}

#ifdef __linux__

// The largest list of names and the largest value that Linux gives a file.
char attribute_names[XATTR_LIST_MAX];
char other_names[XATTR_LIST_MAX];
char attribute_value[XATTR_SIZE_MAX];

constexpr char capability_name[] = "security.capability";

// The file's attribute names, each ended by a NUL, into names; gives their length, or -1. A
// filesystem without extended attributes has none.
ssize_t list_attributes(int fd, char* names) {
  const ssize_t n = flistxattr(fd, names, XATTR_LIST_MAX);
  if (n < 0 && (errno == ENOTSUP || errno == ENOSYS)) return 0;
  return n;
}

bool is_listed(const char* name, const char* names, ssize_t length) {
  for (const char* p = names; p < names + length; p += std::strlen(p) + 1) {
    if (std::strcmp(p, name) == 0) return true;
  }
  return false;
}

// The new file gets exactly the image's attributes: each of them, and none besides (the folder's
// default ACL, say, which the new file took from its folder). A capability is also kept aside, to
// be given again after the last write, which clears it.
bool keep_attributes(int from, int to, cleared_by_writes* restore) {
  const ssize_t length = list_attributes(from, attribute_names);
  if (length < 0) return false;
  for (const char* name = attribute_names; name < attribute_names + length;
       name += std::strlen(name) + 1) {
    const ssize_t size = fgetxattr(from, name, attribute_value, sizeof attribute_value);
    if (size < 0 || fsetxattr(to, name, attribute_value, static_cast<std::size_t>(size), 0) != 0) {
      return false;
    }
    if (std::strcmp(name, capability_name) == 0) {
      if (static_cast<std::size_t>(size) > sizeof restore->capability) return false;
      std::memcpy(restore->capability, attribute_value, static_cast<std::size_t>(size));
      restore->capability_size = size;
    }
  }
  const ssize_t other_length = list_attributes(to, other_names);
  if (other_length < 0) return false;
  for (const char* name = other_names; name < other_names + other_length;
       name += std::strlen(name) + 1) {
    if (!is_listed(name, attribute_names, length) && fremovexattr(to, name) != 0) return false;
  }
  return true;
}

// The inode flags that a user may set on a file (chattr: no dump, no atime, synchronous writes,
// no copy on write, compression, DAX...): immutable and append-only never come here.
constexpr int kept_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                           FS_NOATIME_FL | FS_NOCOMP_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_DAX_FL;

bool flags_unsupported(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// The flags and the project (XFS, ext4 with quotas) of the new file made the image's. No copy on
// write and DAX can only be set while the file is empty, which it is here.
bool keep_flags_and_project(int from, int to) {
  int wanted = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &wanted) != 0) {
    if (!flags_unsupported(errno)) return false;
    wanted = 0;
  }
  int now = 0;
  if (ioctl(to, FS_IOC_GETFLAGS, &now) != 0 &&
      !(flags_unsupported(errno) && !(wanted & kept_flags))) {
    return false;
  }
  if ((now & kept_flags) != (wanted & kept_flags)) {
    int flags = (now & ~kept_flags) | (wanted & kept_flags);
    if (ioctl(to, FS_IOC_SETFLAGS, &flags) != 0 || ioctl(to, FS_IOC_GETFLAGS, &flags) != 0) {
      return false;
    }
    if ((flags & kept_flags) != (wanted & kept_flags)) return refused_quietly();
  }
  struct fsxattr image_project;
  if (ioctl(from, FS_IOC_FSGETXATTR, &image_project) != 0) return flags_unsupported(errno);
  struct fsxattr project;
  if (ioctl(to, FS_IOC_FSGETXATTR, &project) != 0) return image_project.fsx_projid == 0;
  if (project.fsx_projid == image_project.fsx_projid) return true;
  project.fsx_projid = image_project.fsx_projid;
  if (ioctl(to, FS_IOC_FSSETXATTR, &project) != 0 || ioctl(to, FS_IOC_FSGETXATTR, &project) != 0) {
    return false;
  }
  return project.fsx_projid == image_project.fsx_projid || refused_quietly();
}

bool give_capability_again(int fd, const cleared_by_writes& restore) {
  return restore.capability_size < 0 ||
         fsetxattr(fd, capability_name, restore.capability,
                   static_cast<std::size_t>(restore.capability_size), 0) == 0;
}

#else

bool keep_attributes(int, int, cleared_by_writes*) { return true; }
bool keep_flags_and_project(int, int) { return true; }
bool give_capability_again(int, const cleared_by_writes&) { return true; }

#endif

mode_t mode_of(const struct stat& image) { return image.st_mode & 07777; }

// The mode that the file aside is made with: private when it replaces an image, as a new file is
// otherwise (the umask and the folder's default ACL then decide).
mode_t creation_mode(const plan& p) { return p.replaces ? mode_of(p.existing) & 0600 : 0666; }

// Whether the new file can be given what the image carried, tried on the empty file before a byte
// is written: whatever cannot be given sends the image in place. An image that could not be held
// still long enough to be looked at is taken as it stands at the commit.
bool keep_what_it_carried(int fd, plan* p) {
  if (p->existing_fd < 0) return true;
  return keep_owner(fd, p->existing) && keep_attributes(p->existing_fd, fd, &p->restore) &&
         keep_flags_and_project(p->existing_fd, fd) && make_private(fd, mode_of(p->existing));
}

// The image under OUTPUT's name as it stands now, after the copy: the one that was planned, still
// as it was (nothing to do), or changed or replaced meanwhile (a chmod, a chown, a new xattr, or
// another run's image), whose owner and attributes the new file is then given. Gives false only
// where they cannot be given; a name that holds no image now is simply taken.
bool take_what_it_carries_now(int fd, plan* p) {
  struct stat now;
  if (fstatat(p->folder, p->name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode)) {
    return true;
  }
  if (same_identity(now, p->existing) && now.st_ctim.tv_sec == p->existing.st_ctim.tv_sec &&
      now.st_ctim.tv_nsec == p->existing.st_ctim.tv_nsec) {
    return true;
  }
  const int image =
      openat(p->folder, p->name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (image < 0) return errno == ENOENT || errno == ELOOP;
  bool kept = fstat(image, &now) == 0;
  if (kept && S_ISREG(now.st_mode)) {
    p->restore = cleared_by_writes{};
    kept = keep_owner(fd, now) && keep_attributes(image, fd, &p->restore);
    p->existing = now;
  }
  close(image);
  return kept;
}

// After the last write and before the name: what the image carries now, then what writing cleared
// (the set-user-ID bit, the set-group-ID one too for some, and a file capability), then its mode.
bool give_final_attributes(int fd, plan* p) {
  return !p->replaces ||
         (take_what_it_carries_now(fd, p) && give_capability_again(fd, p->restore) &&
          keep_mode(fd, mode_of(p->existing)));
}

// ---------------------------------------------------------------------------------------------
// Writing aside.

// Names aside. A file aside that has a name (on a filesystem that cannot make unnamed files, or
// for the instant between the link and the rename) is left there by a run that is killed. So that
// the next run finds it without reading the folder, whose size must not set a run's cost, the
// first names tried are a few slots known from OUTPUT's name and this machine:
// ".NAME.imgstamp-MACHINE-K". A run holds an flock on its file from the moment it is made, so that
// a slot whose file nobody holds locked is a dead run's; one of this user's own, of this machine,
// is removed. Neither the PID (used again by later processes) nor a folder that other machines
// share (NFS, where each machine's names differ) is trusted. A slot that another user holds, or
// that a live run holds, is passed over; when all are, the name is ".NAME.imgstamp-PID-RANDOM",
// which nobody can guess. Either way the file is made exclusively, never through a link, and
// private.
constexpr int slot_count = 8;

// The machine's part of the slot names: its host name, hashed (FNV-1a) to eight hex digits.
std::uint32_t machine_tag() {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::uint32_t hash = 2166136261u;
  for (const char* c = host; *c; ++c) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
  }
  return hash;
}

// ".NAME" and the suffix, NAME cut short where the whole would be too long.
void make_hidden_name(const char* name, const char* suffix, char* hidden) {
  const int room = static_cast<int>(NAME_MAX - 1 - std::strlen(suffix));
  std::snprintf(hidden, NAME_MAX + 1, ".%.*s%s", room, name, suffix);
}

void make_slot_name(const char* name, std::uint32_t machine, int slot, char* hidden) {
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".imgstamp-%08x-%d", static_cast<unsigned>(machine), slot);
  make_hidden_name(name, suffix, hidden);
}

bool random_bits(std::uint64_t* bits) {
#ifdef __linux__
  if (getrandom(bits, sizeof *bits, 0) == static_cast<ssize_t>(sizeof *bits)) return true;
#endif
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool got = read(fd, bits, sizeof *bits) == static_cast<ssize_t>(sizeof *bits);
  close(fd);
  return got;
}

bool make_random_name(const char* name, char* hidden) {
  std::uint64_t bits = 0;
  if (!random_bits(&bits)) return false;
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".imgstamp-%ld-%016llx", static_cast<long>(getpid()),
                static_cast<unsigned long long>(bits));
  make_hidden_name(name, suffix, hidden);
  return true;
}

// A run between making its file and locking it holds an empty file for an instant: an empty slot
// is taken for a dead run's only once it has stood a while.
constexpr std::time_t settling_seconds = 60;

// Removes the file in the slot if a dead run of this user left it there: a regular file of one
// name, this user's own, that nobody holds locked. Gives whether the slot is free now.
bool clear_if_dead(int folder, const char* slot) {
  const int fd = openat(folder, slot, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat left;
  bool dead = fstat(fd, &left) == 0 && S_ISREG(left.st_mode) && left.st_nlink == 1 &&
              left.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (dead && left.st_size == 0) dead = std::time(nullptr) - left.st_ctime > settling_seconds;
  struct stat named;
  dead = dead && fstatat(folder, slot, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_identity(named, left) && unlinkat(folder, slot, 0) == 0;
  close(fd);
  return dead;
}

// Puts a file aside under the name hidden in folder: 0, or -1 with errno (EEXIST when the name is
// taken).
using place_function = int (*)(int folder, const char* hidden, void* context);

// Finds a name aside for OUTPUT's name in folder and has place put the file there; the name goes
// into claimed. Every slot is looked at, and what dead runs left in them is removed. Gives false,
// with errno, when no name could be had.
bool claim_name_aside(int folder, const char* name, place_function place, void* context,
                      char* claimed) {
  const std::uint32_t machine = machine_tag();
  bool have = false;
  char hidden[NAME_MAX + 1];
  for (int slot = 0; slot < slot_count; ++slot) {
    make_slot_name(name, machine, slot, hidden);
    if (have) {
      clear_if_dead(folder, hidden);
      continue;
    }
    int placed = place(folder, hidden, context);
    int error = errno;
    if (placed != 0 && error == EEXIST && clear_if_dead(folder, hidden)) {
      placed = place(folder, hidden, context);
      error = errno;
    }
    if (placed == 0) {
      std::memcpy(claimed, hidden, sizeof hidden);
      have = true;
    } else if (error != EEXIST) {
      errno = error;
      return false;
    }
  }
  for (int attempt = 0; !have && attempt < 100; ++attempt) {
    if (!make_random_name(name, hidden)) return false;
    if (place(folder, hidden, context) == 0) {
      std::memcpy(claimed, hidden, sizeof hidden);
      have = true;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return have;
}

// Links the open file fd under name in folder. Linking by the descriptor itself needs a privilege
// that root alone has; procfs's link to the descriptor does the same for anyone.
int link_descriptor(int fd, int folder, const char* name) {
#ifdef AT_EMPTY_PATH
  if (linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
#endif
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, link, folder, name, AT_SYMLINK_FOLLOW);
}

// Whether procfs can name fd, as link_descriptor will need it to for a user who is not root.
bool procfs_names(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  struct stat named;
  struct stat opened;
  return stat(link, &named) == 0 && fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

// A file with no name, which vanishes with the process whatever ends it; -1 where the filesystem
// or the system cannot make one, or could not name it at the end.
int create_unnamed(int folder, mode_t mode) {
#ifdef O_TMPFILE
  const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (geteuid() != 0 && !procfs_names(fd)) {
    close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  // Locked before it has any name: the slot it is linked under at the end is never free to take.
  flock(fd, LOCK_EX);
  return fd;
#else
  (void)folder, (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// What a hidden file is made with, and the descriptor it gives.
struct hidden_file {
  mode_t mode;
  int fd;
};

// Made exclusively, never through a link, locked and guarded from its first moment.
int place_new_file(int folder, const char* hidden, void* context) {
  auto* file = static_cast<hidden_file*>(context);
  hold_signals();
  file->fd =
      openat(folder, hidden, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file->mode);
  if (file->fd < 0) {
    const int error = errno;
    release_signals();
    errno = error;
    return -1;
  }
  flock(file->fd, LOCK_EX);
  guard_file(folder, hidden, file->fd);
  release_signals();
  return 0;
}

// A new file under a hidden name; -1 when none can be made.
int create_hidden(int folder, const char* name, mode_t mode) {
  hidden_file file = {mode, -1};
  char claimed[NAME_MAX + 1];
  if (!claim_name_aside(folder, name, place_new_file, &file, claimed)) return -1;
  return file.fd;
}

// Where a file cannot be made aside, or not given what the image carried: in place only when this
// user may not make one in that folder, or the system may not give it the image's owner or
// attributes. Any other failure (no room, no inode, no quota, an I/O error) would fail in place
// too, after the previous image had been cut to nothing: the run is refused instead.
bool calls_for_in_place(int error) {
  return error == EACCES || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP ||
         error == EINVAL || error == ENOTTY || error == ERANGE || error == ENODATA ||
         error == ENOSYS;
}

enum class aside { made, in_place, refused };

// The file written aside, made and given what the replaced image carried, in *fd.
aside create_aside(plan* p, int* fd) {
  const mode_t mode = creation_mode(*p);
  *fd = create_unnamed(p->folder, mode);
  if (*fd >= 0) {
    p->how = way::aside_unnamed;
  } else if (!p->adds_only &&
             (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS)) {
    // No O_TMPFILE here: FUSE, NFS, vfat and other filesystems, or an older kernel.
    *fd = create_hidden(p->folder, p->name, mode);
    p->how = way::aside_hidden;
  }
  int error = errno;
  const bool made = *fd >= 0;
  const bool kept = made && (!p->replaces || keep_what_it_carried(*fd, p));
  if (made && !kept) error = errno;
  if (p->existing_fd >= 0) close(p->existing_fd);
  p->existing_fd = -1;
  if (kept) return aside::made;
  if (made) {
    if (p->how == way::aside_hidden) remove_guarded_file();
    close(*fd);
    *fd = -1;
  }
  return calls_for_in_place(error) ? aside::in_place : aside::refused;
}

// Renames the hidden name over OUTPUT's name, only while it still holds the file that fd holds: a
// run that sees the folder through another view (FUSE over the same folder) does not see this
// run's lock, and may have taken the slot for a file of its own.
bool rename_own(int fd, const plan& p, const char* hidden) {
  struct stat own;
  struct stat named;
  if (fstat(fd, &own) != 0 || fstatat(p.folder, hidden, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_identity(own, named)) {
    return false;
  }
  return renameat(p.folder, hidden, p.folder, p.name) == 0;
}

// Links the unnamed file, whose descriptor context holds, under the hidden name.
int place_link(int folder, const char* hidden, void* context) {
  return link_descriptor(*static_cast<int*>(context), folder, hidden);
}

// Gives the unnamed file OUTPUT's name. Where no image stands there, it is linked in directly;
// otherwise it is linked under a hidden name and renamed over the image, since no call links
// over an existing name. A SIGKILL or a power cut between the two leaves that hidden name.
bool name_unnamed(int fd, const plan& p) {
  if (!p.replaces) {
    if (link_descriptor(fd, p.folder, p.name) == 0) return true;
    // An image made meanwhile under that name cannot be renamed over in an append-only folder.
    if (errno != EEXIST || p.adds_only) return false;
  }
  char hidden[NAME_MAX + 1];
  int linked = fd;
  if (!claim_name_aside(p.folder, p.name, place_link, &linked, hidden)) return false;
  if (rename_own(fd, p, hidden)) return true;
  unlinkat(p.folder, hidden, 0);
  return false;
}

// After the rename, the folder holds the new name: syncing it makes the name last a power cut.
// A folder that this user may not read cannot be synced alone; its whole filesystem is, through
// the new file.
bool sync_folder(int folder, int file) {
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return syncfs(file) == 0;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

// Only what is kept on a disk can be synced; a pipe or a terminal has nothing to sync.
bool sync_file(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) return true;
  return fsync(fd) == 0;
}

// Written in place over a longer image, the file is cut to the new image's length once every byte
// of it is written, never to nothing first.
bool cut_to_length(std::FILE* output) {
  const int fd = fileno(output);
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) return true;
  const off_t length = ftello(output);
  return length >= 0 && (status.st_size == length || ftruncate(fd, length) == 0);
}

// Every byte was accepted, the file was given its final attributes or its length, it reached the
// disk if asked, and the close found no error.
bool flush_and_close(std::FILE* output, plan* p) {
  bool done = std::fflush(output) == 0 && !std::ferror(output);
  if (done) {
    done =
        p->how == way::in_place ? cut_to_length(output) : give_final_attributes(fileno(output), p);
  }
  if (done && p->durable == durability::synced) done = sync_file(fileno(output));
  const bool closed = std::fclose(output) == 0;
  return done && closed;
}

// Gives the written file OUTPUT's name, kept is a descriptor of it that outlives the stream's
// close, which is where a filesystem such as NFS reports a failed write.
bool commit_aside(std::FILE* output, plan& p) {
  const int kept = fcntl(fileno(output), F_DUPFD_CLOEXEC, 0);
  if (kept < 0) {
    std::fclose(output);
    if (p.how == way::aside_hidden) remove_guarded_file();
    return false;
  }
  bool named = flush_and_close(output, &p);
  // Between the link and the rename the file has a hidden name: nothing may end the run there.
  hold_signals_and_faults();
  if (p.how == way::aside_unnamed) {
    named = named && name_unnamed(kept, p);
  } else {
    named = named && rename_own(kept, p, guarded_name);
    if (named) {
      guarding = 0;
    } else {
      remove_guarded_file();
    }
  }
  // Once the new image has its name, the run has done what it was for, and a signal that comes
  // after it must not end the run as an interruption, which tells make and shells that OUTPUT is as
  // it was: the signals stay held until the process exits, which drops them. The run has nothing
  // left to do but the folder's sync and its exit. Where the naming failed, OUTPUT is as it was,
  // and a signal that came meanwhile ends the run now.
  if (!named) release_signals();
  bool synced = true;
  if (named && p.durable == durability::synced) synced = sync_folder(p.folder, kept);
  close(kept);
  return named && synced;
}

// ---------------------------------------------------------------------------------------------
// Room for the new image.

// The length of the image that an input of the given length gives: its own, or, for one shorter
// than the header, what it holds and both fields.
off_t new_image_length(off_t input_length) {
  const auto header = static_cast<off_t>(header_length);
  return input_length >= header ? input_length : input_length + 2 * static_cast<off_t>(field_width);
}

// The new image's length, where the input is a regular file and so its length is known.
bool known_length(std::FILE* input, off_t* length) {
  struct stat status;
  if (fstat(fileno(input), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  *length = new_image_length(status.st_size);
  return true;
}

// The room free on fd's filesystem for this user (root may use the blocks kept for it), or false
// where the filesystem does not say.
bool free_room(int fd, off_t* room) {
  struct statvfs filesystem;
  if (fstatvfs(fd, &filesystem) != 0 || filesystem.f_blocks == 0) return false;
  const auto blocks = geteuid() == 0 ? filesystem.f_bfree : filesystem.f_bavail;
  const auto bytes = static_cast<std::uint64_t>(blocks) * filesystem.f_frsize;
  const auto most = static_cast<std::uint64_t>(INT64_MAX);
  *room = static_cast<off_t>(bytes < most ? bytes : most);
  return true;
}

// XFS and btrfs share the input's blocks with a copy on the same filesystem, which then needs
// next to no room: free room says nothing there.
bool shares_blocks_with(int folder, std::FILE* input) {
#ifdef __linux__
  struct statfs filesystem;
  struct stat in;
  struct stat here;
  if (fstatfs(folder, &filesystem) != 0) return false;
  // f_type is a signed int on some 32-bit hosts, and btrfs's number does not fit one.
  const auto type = static_cast<std::uint32_t>(filesystem.f_type);
  return (type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC) && fstat(fileno(input), &in) == 0 &&
         fstat(folder, &here) == 0 && in.st_dev == here.st_dev;
#else
  (void)folder, (void)input;
  return false;
#endif
}

enum class room { beside, in_place_only, none };

// Whether the new image fits beside the previous one, decided before a byte is written. Where it
// does not but fits in the previous one's room, it is written there, as cp would write it; where
// neither, the run is refused.
room room_for_new_image(const plan& p, std::FILE* input) {
  off_t length = 0;
  off_t free = 0;
  if (!known_length(input, &length) || !free_room(p.folder, &free) || free >= length ||
      shares_blocks_with(p.folder, input)) {
    return room::beside;
  }
  const off_t previous = p.existing_fd >= 0 ? p.existing.st_blocks * 512 : 0;
  return p.replaces && free + previous >= length ? room::in_place_only : room::none;
}

// Makes sure that the image can be written over the file fd holds: in place, the previous image
// is lost from the first byte written, so what can be known to fail is refused before it. The
// file-size limit must let the whole image be written, and the room that it needs beyond the
// previous image's blocks is reserved, without changing the file's length (KEEP_SIZE). Where the
// filesystem cannot reserve, its free room must hold it. A copy that shares blocks (XFS, btrfs)
// is given the same reservation: rewriting the image in place unshares every block it writes.
bool room_in_place(int fd, std::FILE* input) {
  struct stat out;
  off_t length = 0;
  if (!known_length(input, &length) || fstat(fd, &out) != 0 || !S_ISREG(out.st_mode)) return true;
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(limit.rlim_cur)) {
    errno = EFBIG;
    return false;
  }
  // The previous image's holes need room as much as what lies past its end.
  const off_t allocated = out.st_blocks * 512;
  if (length <= allocated) return true;
#ifdef __linux__
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return true;
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return false;
#endif
  off_t free = 0;
  if (!free_room(fd, &free) || free >= length - allocated) return true;
  errno = ENOSPC;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writing in place, as a plain copy writes it.

// Not truncated yet: the file may still turn out to be the input. A new file is made exclusively,
// so that this run knows it made it, and it is at stake from its first moment: interruptions wait
// until it is guarded. An existing name, or a dangling symbolic link, is then opened as before,
// with interruptions let through: opening a FIFO waits for its reader, as long as it takes, and
// nothing of an existing file is at stake until it is truncated.
int open_in_place(const char* path, bool* created) {
  hold_signals();
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  *created = fd >= 0;
  if (fd < 0 && errno == EEXIST) {
    release_signals();
    fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    hold_signals();
  }
  return fd;
}

// Removes path only while it still names the file that fd holds, and never a link.
void remove_created(const char* path, int fd) {
  struct stat open_file;
  struct stat named;
  if (fstat(fd, &open_file) == 0 && lstat(path, &named) == 0 && S_ISREG(named.st_mode) &&
      named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino) {
    unlink(path);
  }
}

output_status give_up(const char* path, int fd, bool created, output_status status) {
  if (created) remove_created(path, fd);
  close(fd);
  return status;
}

// Finds the folder and the name of the written file, following /dev/stdout, /dev/fd/N and every
// symbolic link one at a time, each relative to the folder it stands in, and guards it there.
// Unlike realpath this needs no path of the whole, so neither a path past PATH_MAX nor a folder
// above that may not be searched stands in its way.
void guard_in_place(const char* path, int fd) {
  struct stat written;
  if (fstat(fd, &written) != 0 || !S_ISREG(written.st_mode)) return;
  char name[NAME_MAX + 1];
  int folder = open_folder_of(AT_FDCWD, path, name);
  for (int links = 0; folder >= 0 && links <= most_links; ++links) {
    struct stat named;
    if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISREG(named.st_mode) && named.st_dev == written.st_dev &&
        named.st_ino == written.st_ino) {
      guard_file(folder, name, fd);
      return;
    }
    if (!S_ISLNK(named.st_mode)) break;
    const int next = follow_link(folder, name);
    close(folder);
    folder = next;
  }
  if (folder >= 0) close(folder);
}

// From its creation, or from its first byte written, the output is this run's to remove. It is
// written over and cut to length at the end.
output_status open_output_in_place(const char* path, std::FILE* input, std::FILE** output) {
  bool created = false;
  const int fd = open_in_place(path, &created);
  if (fd < 0) {
    release_signals();
    return output_status::cannot_create;
  }
  output_status status = output_status::opened;
  // The name may have been pointed at the input since it was checked. A descriptor that the
  // caller opened is the caller's: it is written as it is given, as a plain copy writes it.
  if (descriptor_is_input(fd, input)) {
    status = give_up(path, fd, created, output_status::same_as_input);
  } else if (!the_plan.callers_descriptor && !room_in_place(fd, input)) {
    status = give_up(path, fd, created, output_status::cannot_create);
  } else if (!(*output = fdopen(fd, "wb"))) {
    status = give_up(path, fd, created, output_status::cannot_create);
  } else {
    guard_in_place(path, fd);
  }
  release_signals();
  return status;
}

}  // namespace

void prepare_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  find_ending_signals();
  for (int i = 0; i < ending_count; ++i) {
    if (ignored_at_start(ending_signals[i])) std::signal(ending_signals[i], SIG_IGN);
  }
}

output_status open_output(const char* path, std::FILE* input, durability durable,
                          std::FILE** output) {
  if (name_is_input(path, input)) return output_status::same_as_input;

  plan& p = the_plan;
  p.durable = durable;
  switch (plan_output(path, input, &p)) {
    case planned::aside:
      break;
    case planned::in_place:
      return open_output_in_place(path, input, output);
    case planned::same_as_input:
      return output_status::same_as_input;
    case planned::planted:
      return output_status::cannot_create;
  }
  switch (room_for_new_image(p, input)) {
    case room::beside:
      break;
    case room::in_place_only:
      p.how = way::in_place;
      break;
    case room::none:
      if (p.existing_fd >= 0) close(p.existing_fd);
      p.existing_fd = -1;
      return output_status::cannot_create;
  }
  if (p.how != way::in_place) {
    int fd = -1;
    switch (create_aside(&p, &fd)) {
      case aside::made:
        if ((*output = fdopen(fd, "wb"))) return output_status::opened;
        if (p.how == way::aside_hidden) remove_guarded_file();
        close(fd);
        return output_status::cannot_create;
      case aside::refused:
        return output_status::cannot_create;
      case aside::in_place:
        break;
    }
    p.how = way::in_place;
  }
  if (p.existing_fd >= 0) close(p.existing_fd);
  p.existing_fd = -1;
  return open_output_in_place(path, input, output);
}

bool commit_output(std::FILE* output) {
  plan& p = the_plan;
  if (p.how != way::in_place) return commit_aside(output, p);
  const bool complete = flush_and_close(output, &p);
  if (complete) {
    guarding = 0;
  } else {
    remove_guarded_file();
  }
  return complete;
}

void abandon_output(std::FILE* output) {
  std::fclose(output);
  // An unnamed file is gone with its last descriptor; the others go by their names.
  if (the_plan.how != way::aside_unnamed) remove_guarded_file();
}
