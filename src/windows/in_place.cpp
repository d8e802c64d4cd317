// Stamping an image where it stands (--in-place), on Windows: a look with no access at all, then
// one handle that reads and writes the image at offsets.
#include <windows.h>

#include "handles.hpp"
#include "in_place.hpp"
#include "turns.hpp"

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether a file on a disk, as info shows it, can be stamped: not a folder. Windows refuses to
// write a read-only file to everyone; Wine, run as root, would not, and so the tool refuses it.
in_place_outcome stampable(const BY_HANDLE_FILE_INFORMATION& info) {
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {in_place_result::not_regular, 0};
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
    return {in_place_result::cannot_open, ERROR_ACCESS_DENIED};
  }
  return {in_place_result::stamped, 0};
}

// A first look at path with no access at all, which acts on nothing: what kind of file it is, and
// its length. Only files on a disk can be stamped.
in_place_outcome look_at(const char* path) {
  const HANDLE h =
      CreateFileA(path, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return {in_place_result::cannot_open, static_cast<int>(GetLastError())};
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool on_disk = is_disk_file(h) && GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!on_disk) return {in_place_result::not_regular, 0};
  const in_place_outcome allowed = stampable(info);
  if (allowed.result != in_place_result::stamped) return allowed;
  const ULONGLONG size = ULONGLONG{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  if (size < header_length) return {in_place_result::too_short, 0};
  return {in_place_result::stamped, 0};
}

// The name may have been pointed at another file since it was looked at: a file that can be
// stamped is the one stamped, and its read decides whether it holds the header; only one that
// cannot is refused, as the look would have refused it.
in_place_outcome check_once_open(HANDLE h) {
  if (!is_disk_file(h)) return {in_place_result::not_regular, 0};
  BY_HANDLE_FILE_INFORMATION opened;
  if (!GetFileInformationByHandle(h, &opened)) {
    return {in_place_result::read_error, static_cast<int>(GetLastError())};
  }
  return stampable(opened);
}

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

}  // namespace

in_place_outcome open_image(const char* path, image_file* image) {
  const in_place_outcome looked = look_at(path);
  if (looked.result != in_place_result::stamped) return looked;
  image->h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (image->h == INVALID_HANDLE_VALUE) {
    return {in_place_result::cannot_open, static_cast<int>(GetLastError())};
  }
  in_place_outcome opened = check_once_open(image->h);
  if (opened.result == in_place_result::stamped && !take_turn(image->h)) {
    opened = {in_place_result::cannot_open, ERROR_LOCK_VIOLATION};
  }
  if (opened.result != in_place_result::stamped) {
    CloseHandle(image->h);
    image->h = INVALID_HANDLE_VALUE;
  }
  return opened;
}

std::int64_t read_image_at(image_file* image, unsigned char* bytes, std::size_t length,
                           std::uint64_t offset, int* error) {
  OVERLAPPED where = at_offset(offset);
  DWORD got = 0;
  if (ReadFile(image->h, bytes, static_cast<DWORD>(length), &got, &where)) return got;
  // A read that starts at the end of the file says so.
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  *error = static_cast<int>(GetLastError());
  return -1;
}

std::int64_t write_image_at(image_file* image, const unsigned char* bytes, std::size_t length,
                            std::uint64_t offset, int* error) {
  OVERLAPPED where = at_offset(offset);
  DWORD put = 0;
  if (!WriteFile(image->h, bytes, static_cast<DWORD>(length), &put, &where)) {
    *error = static_cast<int>(GetLastError());
    return -1;
  }
  if (put == 0) *error = ERROR_WRITE_FAULT;
  return put;
}

// Windows sets no limit on the size of a file a process writes.
bool may_write_up_to(std::uint64_t, int*) { return true; }

int close_image(image_file* image) {
  const bool closed = CloseHandle(image->h) != FALSE;
  image->h = INVALID_HANDLE_VALUE;
  return closed ? 0 : static_cast<int>(GetLastError());
}

// In English where the system has it, else in its own language; without the line end that
// FormatMessage puts after it.
const char* system_error_text(int error) {
  static char text[512];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const auto code = static_cast<DWORD>(error);
  DWORD n = FormatMessageA(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text,
                           sizeof text, nullptr);
  if (n == 0) n = FormatMessageA(flags, nullptr, code, 0, text, sizeof text, nullptr);
  if (n == 0) return "unknown error";
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
  text[n] = '\0';
  return text;
}
