// Writing OUTPUT over on Windows, as a plain copy writes it: OUTPUT opened where it stands, with
// the right to delete it where that is granted, one run at a time, cut to nothing, and guarded
// through a handle of the guard's own, so that a failed or interrupted run marks the very file it
// wrote for deletion. The finish of a written file of either kind, and its sync, are here too.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "guarded_file.hpp"
#include "handles.hpp"
#include "output_steps.hpp"
#include "run_guard.hpp"
#include "same_file.hpp"
#include "turns.hpp"

namespace {

// With the right to delete, so that a failed or interrupted run can remove the very file it wrote,
// through its handle, while it is still open; where that right is not granted, without it (the
// file then stays after a failure, as it always did). Binary mode: text mode would turn LF into
// CR LF on the way out.
int open_for_writing(const char* path, bool* created) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileA(path, GENERIC_WRITE | DELETE, share, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    h = CreateFileA(path, GENERIC_WRITE, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return -1;
  *created = GetLastError() != ERROR_ALREADY_EXISTS;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

// Marks the open file itself for deletion: no other file that took its name can be hit.
output_status give_up(int fd, bool created, output_status status) {
  if (created) mark_for_deletion(handle_of(fd), true);
  _close(fd);
  return status;
}

}  // namespace

// The name may have been pointed at the input since it was checked. Only a file on a disk is
// guarded: NUL, the console and a pipe are no file of the run's.
output_status open_over(const char* path, const input_facts& input, output_file* output) {
  output->kind = output_kind::over;
  bool created = false;
  const int fd = open_for_writing(path, &created);
  if (fd < 0) return output_status::cannot_create;
  if (descriptor_is_input(fd, input.identity)) {
    return give_up(fd, created, output_status::same_as_input);
  }
  // Devices and pipes (NUL) cannot be truncated and need not be.
  const bool on_disk = is_disk_file(handle_of(fd));
  // Runs that write one OUTPUT over take turns, so that it ends as one run's whole image; one that
  // gets no turn is refused before a byte is written.
  if (on_disk && !take_turn(handle_of(fd))) {
    return give_up(fd, created, output_status::cannot_create);
  }
  if (on_disk && _chsize_s(fd, 0) != 0) return give_up(fd, created, output_status::cannot_create);
  output->stream = _fdopen(fd, "wb");
  if (!output->stream) return give_up(fd, created, output_status::cannot_create);
  guard_file(handle_of(fd));
  return output_status::opened;
}

// Both kinds of file are complete as written: a file aside takes its security with its name, and
// OUTPUT written over was cut to nothing before its first byte.
bool finish_written_file(output_file*) { return true; }

// The file aside is on a disk, and a look at it (GetFileType) would take its mark away under Wine.
bool sync_written_file(output_file* output) {
  const HANDLE h = handle_of(fileno(output->stream));
  if (!writes_aside(output->kind) && !is_disk_file(h)) return true;
  return FlushFileBuffers(h) != FALSE;
}
