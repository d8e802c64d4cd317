// Writing in place on Windows, as a plain copy writes it: OUTPUT opened where it stands, with the
// right to delete it where that is granted, cut to nothing, and guarded through a handle of the
// guard's own, so that a failed or interrupted run marks the very file it wrote for deletion.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "output_steps.hpp"
#include "output_windows.hpp"
#include "run_guard.hpp"
#include "same_file.hpp"

namespace {

// With the right to delete, so that a failed or interrupted run can remove the very file it wrote,
// through its handle, while it is still open; where that right is not granted, without it (the file
// then stays after a failure, as it always did). Binary mode: text mode would turn LF into CR LF on
// the way out.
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

// Every byte was accepted, reached the disk if asked, and the close found no error.
bool close_complete(std::FILE* output, const plan& p) {
  const bool flushed = std::fflush(output) == 0;
  const bool clean = !std::ferror(output);
  const HANDLE h = handle_of(fileno(output));
  // The file aside is on a disk, and a look at it (GetFileType) would take its mark away under
  // Wine.
  const bool synced = !(flushed && clean) || p.durable == durability::filesystem ||
                      (p.how != way::aside && !is_disk_file(h)) || FlushFileBuffers(h);
  const bool closed = std::fclose(output) == 0;
  return flushed && clean && synced && closed;
}

// The name may have been pointed at the input since it was checked. Only a file on a disk is
// guarded: NUL, the console and a pipe are no file of the run's.
output_status open_in_place(const char* path, std::FILE* input, std::FILE** output) {
  the_plan.how = way::in_place;
  bool created = false;
  const int fd = open_for_writing(path, &created);
  if (fd < 0) return output_status::cannot_create;
  if (descriptor_is_input(fd, input)) return give_up(fd, created, output_status::same_as_input);
  // Devices and pipes (NUL) cannot be truncated and need not be.
  if (is_disk_file(handle_of(fd)) && _chsize_s(fd, 0) != 0) {
    return give_up(fd, created, output_status::cannot_create);
  }
  *output = _fdopen(fd, "wb");
  if (!*output) return give_up(fd, created, output_status::cannot_create);
  guard_file(handle_of(fd));
  return output_status::opened;
}

bool close_in_place(std::FILE* output) { return close_complete(output, the_plan); }
