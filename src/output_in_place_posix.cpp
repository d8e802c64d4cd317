// Writing in place on POSIX systems, as a plain copy writes it: OUTPUT opened where it stands,
// room made sure of before a byte changes, guarded from its creation or its first byte, and cut to
// the new image's length only once all of it is written.
//
//   open_for_writing                  the open, exclusive where it makes the file
//   guard_in_place                    the written file, where the walk along OUTPUT's links finds it
//   close_complete, close_in_place    flushed, cut to length, synced if asked, closed
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "output_posix.hpp"
#include "output_room_posix.hpp"
#include "output_steps.hpp"
#include "run_guard.hpp"
#include "same_file.hpp"

namespace {

// Not truncated yet: the file may still turn out to be the input. A new file is made exclusively,
// so that this run knows it made it, and it is at stake from its first moment: interruptions wait
// until it is guarded. An existing name, or a dangling symbolic link, is then opened as before,
// with interruptions let through: opening a FIFO waits for its reader, as long as it takes, and
// nothing of an existing file is at stake until it is truncated.
int open_for_writing(const char* path, bool* created) {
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
      same_file_identity(named, open_file)) {
    unlink(path);
  }
}

output_status give_up(const char* path, int fd, bool created, output_status status) {
  if (created) remove_created(path, fd);
  close(fd);
  return status;
}

// The written file as the walk along OUTPUT's links finds it.
struct written_file {
  const struct stat* status;
  int fd;
  bool guarded = false;
};

// Guards the written file where the walk finds it, following /dev/stdout, /dev/fd/N and every
// symbolic link on the way.
at_stop guard_where_found(int folder, const char* name, const struct stat* named, void* context) {
  auto* file = static_cast<written_file*>(context);
  if (!named) return at_stop::stop;
  if (S_ISREG(named->st_mode) && same_file_identity(*named, *file->status)) {
    guard_file(folder, name, file->fd);
    file->guarded = true;
    return at_stop::stop;
  }
  return S_ISLNK(named->st_mode) ? at_stop::follow : at_stop::stop;
}

// Finds the folder and the name of the written file and guards it there; the guard keeps the
// folder's descriptor.
void guard_in_place(const char* path, int fd, const struct stat& written) {
  if (!S_ISREG(written.st_mode)) return;
  written_file file{&written, fd};
  char name[NAME_MAX + 1];
  bool planted = false;
  const int folder = walk_output_links(path, name, guard_where_found, &file, &planted);
  if (folder >= 0 && !file.guarded) close(folder);
}

// Written over a longer image, the file is cut to the new image's length once every byte of it is
// written, never to nothing first.
bool cut_to_length(std::FILE* output, plan*) {
  const int fd = fileno(output);
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) return true;
  const off_t length = ftello(output);
  return length >= 0 && (status.st_size == length || ftruncate(fd, length) == 0);
}

// Only what is kept on a disk can be synced; a pipe or a terminal has nothing to sync.
bool sync_file(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) return true;
  return fsync(fd) == 0;
}

}  // namespace

bool close_complete(std::FILE* output, bool (*finish)(std::FILE* output, plan* p), plan* p) {
  bool done = std::fflush(output) == 0 && !std::ferror(output) && finish(output, p);
  if (done && p->durable == durability::synced) done = sync_file(fileno(output));
  const bool closed = std::fclose(output) == 0;
  return done && closed;
}

// From its creation, or from its first byte written, the output is this run's to remove. The
// name may have been pointed at the input since it was checked. A descriptor that the caller
// opened is the caller's: it is written as it is given, as a plain copy writes it.
output_status open_in_place(const char* path, std::FILE* input, std::FILE** output) {
  plan& p = the_plan;
  p.how = way::in_place;
  // A FIFO, a terminal or a device may make the open or a write wait, where a signal could cut the
  // wait.
  keep_ignored_signals_ignored();
  bool created = false;
  const int fd = open_for_writing(path, &created);
  if (fd < 0) {
    release_signals();
    return output_status::cannot_create;
  }
  output_status status = output_status::opened;
  // Where the file cannot be looked at, it is written as it is, unguarded.
  struct stat written {};
  if (fstat(fd, &written) != 0) written.st_mode = 0;
  if (descriptor_is_input(fd, input)) {
    status = give_up(path, fd, created, output_status::same_as_input);
  } else if (!p.callers_descriptor && !room_in_place(fd, written, input)) {
    status = give_up(path, fd, created, output_status::cannot_create);
  } else if (!(*output = fdopen(fd, "wb"))) {
    status = give_up(path, fd, created, output_status::cannot_create);
  } else {
    guard_in_place(path, fd, written);
  }
  release_signals();
  return status;
}

bool close_in_place(std::FILE* output) {
  return close_complete(output, cut_to_length, &the_plan);
}
