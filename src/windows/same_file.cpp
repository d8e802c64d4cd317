// Whether a name or an open file is the input image, on Windows: by volume and file id.
#include <windows.h>

#include <cstring>

#include "handles.hpp"
#include "same_file.hpp"

namespace {

// What the handle h tells of its file's identity. disk says whether it is known to be a file on a
// disk already; where it is not known, the handle is asked.
void identify_handle(HANDLE h, bool disk, file_identity* id) {
  *id = file_identity{};
  id->known = true;
  id->disk = disk || is_disk_file(h);
  if (!id->disk) return;
  id->by_id = GetFileInformationByHandleEx(h, FileIdInfo, &id->id, sizeof id->id) != FALSE;
  id->by_index = GetFileInformationByHandle(h, &id->index) != FALSE;
}

}  // namespace

bool identify_descriptor(int fd, file_identity* id) {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    *id = file_identity{};
    return false;
  }
  identify_handle(h, false, id);
  return true;
}

// Opens path with no access at all, which reads no byte and changes nothing, to learn what it is.
bool identify_name(const char* path, file_identity* id) {
  *id = file_identity{};
  const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  identify_handle(h, false, id);
  CloseHandle(h);
  return true;
}

std::int64_t length_of_regular_file(const file_identity& id) {
  if (!id.known || !id.disk || !id.by_index ||
      (id.index.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return -1;
  }
  return static_cast<std::int64_t>(std::uint64_t{id.index.nFileSizeHigh} << 32 |
                                   id.index.nFileSizeLow);
}

// Only files on a disk can be one another: NUL, the console and a pipe never are, neither as the
// input nor as the output. Both must answer the same way for the comparison to mean anything;
// where neither way works for both, the files count as one.
bool same_file(const file_identity& a, const file_identity& b) {
  if (!a.disk || !b.disk) return false;
  if (a.by_id && b.by_id) {
    return a.id.VolumeSerialNumber == b.id.VolumeSerialNumber &&
           std::memcmp(&a.id.FileId, &b.id.FileId, sizeof a.id.FileId) == 0;
  }
  if (a.by_index && b.by_index) {
    return a.index.dwVolumeSerialNumber == b.index.dwVolumeSerialNumber &&
           a.index.nFileIndexHigh == b.index.nFileIndexHigh &&
           a.index.nFileIndexLow == b.index.nFileIndexLow;
  }
  return true;
}

bool disk_handle_is_input(HANDLE h, const file_identity& input) {
  file_identity file;
  identify_handle(h, true, &file);
  return !input.known || same_file(input, file);
}

// Only a file on a disk: a pipe and the console answer no query of same_file.
bool keeps_what_is_written(const file_identity& id) { return id.disk; }
