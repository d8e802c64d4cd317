#include <windows.h>

#include "in_place.hpp"

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A first look at path with no access at all, which acts on nothing: what kind of file it is, and
// its length. Only files on a disk that are not folders can be stamped.
in_place_outcome look_at(const char* path, BY_HANDLE_FILE_INFORMATION* info) {
  const HANDLE h =
      CreateFileA(path, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return {in_place_result::cannot_open, static_cast<int>(GetLastError())};
  }
  const bool on_disk = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, info);
  CloseHandle(h);
  if (!on_disk || (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return {in_place_result::not_regular, 0};
  }
  // Windows refuses to write a read-only file to everyone; Wine, run as root, would not.
  if (info->dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
    return {in_place_result::cannot_open, ERROR_ACCESS_DENIED};
  }
  const ULONGLONG size = ULONGLONG{info->nFileSizeHigh} << 32 | info->nFileSizeLow;
  if (size < header_length) return {in_place_result::too_short, 0};
  return {in_place_result::stamped, 0};
}

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// One handle reads the span and writes it back.
in_place_outcome stamp_handle(HANDLE h, const BY_HANDLE_FILE_INFORMATION& named,
                              header_fields fields) {
  BY_HANDLE_FILE_INFORMATION opened;
  if (!GetFileInformationByHandle(h, &opened)) {
    return {in_place_result::read_error, static_cast<int>(GetLastError())};
  }
  // The name may have been pointed elsewhere since it was looked at.
  if (opened.dwVolumeSerialNumber != named.dwVolumeSerialNumber ||
      opened.nFileIndexHigh != named.nFileIndexHigh ||
      opened.nFileIndexLow != named.nFileIndexLow) {
    return {in_place_result::not_regular, 0};
  }
  unsigned char span[fields_span_length];
  OVERLAPPED where = at_offset(fields_span_offset);
  DWORD got = 0;
  if (!ReadFile(h, span, sizeof span, &got, &where)) {
    return {in_place_result::read_error, static_cast<int>(GetLastError())};
  }
  if (got < sizeof span) return {in_place_result::too_short, 0};

  put_fields_in_span(span, fields);
  where = at_offset(fields_span_offset);
  DWORD put = 0;
  if (!WriteFile(h, span, sizeof span, &put, &where)) {
    return {in_place_result::write_error, static_cast<int>(GetLastError())};
  }
  if (put < sizeof span) return {in_place_result::write_error, ERROR_WRITE_FAULT};
  return {in_place_result::stamped, 0};
}

}  // namespace

in_place_outcome stamp_in_place(const char* path, header_fields fields) {
  BY_HANDLE_FILE_INFORMATION named;
  const in_place_outcome looked = look_at(path, &named);
  if (looked.result != in_place_result::stamped) return looked;

  const HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return {in_place_result::cannot_open, static_cast<int>(GetLastError())};
  }
  in_place_outcome outcome = stamp_handle(h, named, fields);
  if (!CloseHandle(h) && outcome.result == in_place_result::stamped) {
    outcome = {in_place_result::write_error, static_cast<int>(GetLastError())};
  }
  return outcome;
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
