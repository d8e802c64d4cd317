// Whether a name or an open file is the input image, on Windows: by volume and file id.
#include <windows.h>

#include <cstring>

#include "output_windows.hpp"
#include "same_file.hpp"

namespace {

// Two handles are one file when their volume and file id agree. FileIdInfo gives a 64-bit volume
// serial and a 128-bit id, unique on ReFS too; where a file system refuses it, the older 32-bit
// serial and 64-bit index stand in. Both handles must answer the same way for the comparison to
// mean anything; when neither way works for both, the files count as one.
bool same_file(HANDLE a, HANDLE b) {
  FILE_ID_INFO x;
  FILE_ID_INFO y;
  if (GetFileInformationByHandleEx(a, FileIdInfo, &x, sizeof x) &&
      GetFileInformationByHandleEx(b, FileIdInfo, &y, sizeof y)) {
    return x.VolumeSerialNumber == y.VolumeSerialNumber &&
           std::memcmp(&x.FileId, &y.FileId, sizeof x.FileId) == 0;
  }
  BY_HANDLE_FILE_INFORMATION old_x;
  BY_HANDLE_FILE_INFORMATION old_y;
  if (GetFileInformationByHandle(a, &old_x) && GetFileInformationByHandle(b, &old_y)) {
    return old_x.dwVolumeSerialNumber == old_y.dwVolumeSerialNumber &&
           old_x.nFileIndexHigh == old_y.nFileIndexHigh &&
           old_x.nFileIndexLow == old_y.nFileIndexLow;
  }
  return true;
}

// Only files on a disk can be one another: NUL, the console and a pipe never are, neither as the
// input nor as the output. A pipe answers neither query of same_file, and would otherwise count as
// every file.
bool both_disk_files(HANDLE a, HANDLE b) { return is_disk_file(a) && is_disk_file(b); }

}  // namespace

// Opens path with no access at all, which reads no byte and changes nothing, to learn what it is.
bool name_is_input(const char* path, std::FILE* input) {
  const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const HANDLE in = handle_of(fileno(input));
  const bool same = both_disk_files(in, h) && same_file(in, h);
  CloseHandle(h);
  return same;
}

bool descriptor_is_input(int fd, std::FILE* input) {
  const HANDLE in = handle_of(fileno(input));
  return both_disk_files(in, handle_of(fd)) && same_file(in, handle_of(fd));
}

bool disk_file_is_input(HANDLE h, std::FILE* input) {
  const HANDLE in = handle_of(fileno(input));
  return is_disk_file(in) && same_file(in, h);
}

// Only a file on a disk: a pipe and the console answer no query of same_file.
bool descriptor_writes_file(int fd, const char* path, std::FILE* open) {
  const HANDLE written = handle_of(fd);
  if (!is_disk_file(written)) return false;
  if (open && both_disk_files(handle_of(fileno(open)), written) &&
      same_file(handle_of(fileno(open)), written)) {
    return true;
  }
  const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool same = is_disk_file(h) && same_file(h, written);
  CloseHandle(h);
  return same;
}
