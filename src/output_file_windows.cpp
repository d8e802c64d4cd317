#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "output_file.hpp"
#include "same_file.hpp"

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

durability wanted = durability::filesystem;

// A handle of the tool's own to the output, opened with the right to delete it. Removing through it
// removes the very file that was written, whatever happened to its name; the system deletes the
// file once its last handle is closed, at the latest when the process ends.
HANDLE guarded = INVALID_HANDLE_VALUE;
volatile LONG guarding = 0;

void mark_for_deletion() {
  if (InterlockedExchange(&guarding, 0) == 0) return;
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(guarded, FileDispositionInfo, &disposition, sizeof disposition);
}

// Runs on a thread of its own while the main thread may still be writing; the file goes once the
// process has ended. The process then ends as the default handler would end it, with the status of
// an interruption, which some runtimes (Wine's) do not give.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  mark_for_deletion();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// The handler goes in whatever the output is, so that an interruption always ends the tool with
// the status that says so.
void guard_output(int fd) {
  SetConsoleCtrlHandler(on_console_event, TRUE);
  const HANDLE h = handle_of(fd);
  if (GetFileType(h) != FILE_TYPE_DISK) return;
  const HANDLE self = GetCurrentProcess();
  if (DuplicateHandle(self, h, self, &guarded, 0, FALSE, DUPLICATE_SAME_ACCESS)) guarding = 1;
}

void remove_output() {
  mark_for_deletion();
  if (guarded != INVALID_HANDLE_VALUE) CloseHandle(guarded);
  guarded = INVALID_HANDLE_VALUE;
}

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

bool is_disk_file(int fd) { return GetFileType(handle_of(fd)) == FILE_TYPE_DISK; }

// Marks the open file itself for deletion: no other file that took its name can be hit.
output_status give_up(int fd, bool created, output_status status) {
  if (created) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(handle_of(fd), FileDispositionInfo, &disposition,
                               sizeof disposition);
  }
  _close(fd);
  return status;
}

bool flush_and_close(std::FILE* output) {
  const bool flushed = std::fflush(output) == 0;
  const bool clean = !std::ferror(output);
  const bool synced = !(flushed && clean) || wanted == durability::filesystem ||
                      !is_disk_file(fileno(output)) || FlushFileBuffers(handle_of(fileno(output)));
  const bool closed = std::fclose(output) == 0;
  return flushed && clean && synced && closed;
}

}  // namespace

void prepare_signals() {}

output_status open_output(const char* path, std::FILE* input, durability durable,
                          std::FILE** output) {
  wanted = durable;
  if (name_is_input(path, input)) return output_status::same_as_input;

  bool created = false;
  const int fd = open_for_writing(path, &created);
  if (fd < 0) return output_status::cannot_create;
  // The name may have been pointed at the input since it was checked.
  if (descriptor_is_input(fd, input)) return give_up(fd, created, output_status::same_as_input);
  // Devices and pipes (NUL) cannot be truncated and need not be.
  if (is_disk_file(fd) && _chsize_s(fd, 0) != 0) {
    return give_up(fd, created, output_status::cannot_create);
  }
  *output = _fdopen(fd, "wb");
  if (!*output) return give_up(fd, created, output_status::cannot_create);
  guard_output(fd);
  return output_status::opened;
}

bool commit_output(std::FILE* output) {
  const bool complete = flush_and_close(output);
  if (complete) {
    InterlockedExchange(&guarding, 0);
  } else {
    remove_output();
  }
  return complete;
}

void abandon_output(std::FILE* output) {
  std::fclose(output);
  remove_output();
}
