// The plan for OUTPUT on Windows: written aside, over an image or as a new one, in place, or
// refused, all decided before a byte is written.
//
//   widen, split_path, final_path_of   OUTPUT's path as the system spells it, and where it leads
//   plan_existing                      whether a new file can take an existing image's place
//   plan_new                           the folder of a new output, its links followed
//   look_at_output, plan_output        one look at the name, and the looks again
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "carried_attributes.hpp"
#include "output_steps.hpp"
#include "output_windows.hpp"

plan the_plan;

namespace {

wchar_t wide_path[longest_path];
wchar_t full_path[longest_path];
wchar_t final_path[longest_path];

// OUTPUT as every other call of the tool reads it: in the process's code page, which the manifest
// makes UTF-8.
bool widen(const char* path, wchar_t* wide) {
  return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide,
                             static_cast<int>(longest_path)) > 0;
}

// Splits a full path at its last backslash into p's folder and name. The folder loses the
// backslash at its end, the root of a drive included ("C:", "\\?\C:").
bool split_path(const wchar_t* full, plan* p) {
  const wchar_t* slash = std::wcsrchr(full, L'\\');
  if (!slash || slash[1] == L'\0' || std::wcslen(slash + 1) > longest_name) return false;
  const auto folder_length = static_cast<std::size_t>(slash - full);
  std::wmemcpy(p->folder, full, folder_length);
  p->folder[folder_length] = L'\0';
  std::wcscpy(p->name, slash + 1);
  return true;
}

// OUTPUT names an existing file, open in h: where it stands once every link is followed, and
// whether a new file can take its place, keeping what callers rely on.
planned plan_existing(HANDLE h, plan* p) {
  FILE_STANDARD_INFO standard;
  FILE_BASIC_INFO basic;
  if (!is_disk_file(h) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) || standard.Directory) {
    return planned::in_place;
  }
  // Windows refuses to write a read-only file to everyone; Wine, run as root, would not, and its
  // rename would replace one.
  if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) return planned::refused;
  // Other names would go on holding the previous image; a reparse point that opening did not
  // follow (a placeholder of a cloud file, say) is more than its bytes.
  if (standard.NumberOfLinks > 1 || (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      carries_what_a_new_file_cannot(h)) {
    return planned::in_place;
  }
  if (!read_what_it_carries(h, basic.FileAttributes, &p->image)) return planned::in_place;
  if (!final_path_of(h, final_path) || !split_path(final_path, p)) return planned::in_place;
  p->replaces = true;
  return planned::aside;
}

// OUTPUT names nothing yet: its full path (as the system spells it: trailing dots and spaces
// dropped, a relative path made whole) is split into a folder, whose links are then followed, and
// a name.
planned plan_new(plan* p) {
  if (!split_path(full_path, p)) return planned::in_place;
  // The root of a drive keeps its backslash to be opened.
  const std::size_t length = std::wcslen(p->folder);
  if (length > 0 && p->folder[length - 1] == L':') std::wcscat(p->folder, L"\\");
  const HANDLE folder =
      CreateFileW(p->folder, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return planned::in_place;
  const bool found = is_disk_file(folder) && final_path_of(folder, final_path);
  CloseHandle(folder);
  if (!found) return planned::in_place;
  const std::size_t final_length = std::wcslen(final_path);
  if (final_path[final_length - 1] == L'\\') final_path[final_length - 1] = L'\0';
  std::wcscpy(p->folder, final_path);
  return planned::aside;
}

// How many times OUTPUT's name is looked at while what stands under it keeps changing.
constexpr int look_tries = 8;

enum class seen { settled, changed };

// One look at what stands under OUTPUT's name, and the plan that it calls for, in *verdict. The
// look at an existing image asks for the right to delete it, which its replacement needs: where
// that is not granted, it is written in place. Changed: the open found nothing under the name,
// then the folder held a file there, which another run has named since (its image, complete).
seen look_at_output(plan* p, planned* verdict) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD look = READ_CONTROL | FILE_READ_ATTRIBUTES;
  HANDLE h = CreateFileW(wide_path, look | DELETE, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  // A program that holds the image open without letting it be deleted may let go before the end;
  // so may another run that has just named its image there.
  if (error == ERROR_SHARING_VIOLATION) {
    h = CreateFileW(wide_path, look, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                    nullptr);
    error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  }
  if (h != INVALID_HANDLE_VALUE) {
    *verdict = plan_existing(h, p);
    CloseHandle(h);
    if (*verdict != planned::aside) release_what_it_carries(&p->image);
    return seen::settled;
  }
  if (error != ERROR_FILE_NOT_FOUND) {
    *verdict = planned::in_place;
    return seen::settled;
  }
  // Something the system cannot open stands under the name (a symbolic link that leads nowhere):
  // opening it in place follows it, as it always did.
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW(full_path, &entry);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return seen::changed;
    *verdict = planned::in_place;
    return seen::settled;
  }
  *verdict = plan_new(p);
  return seen::settled;
}

}  // namespace

bool final_path_of(HANDLE h, wchar_t* path) {
  const DWORD n = GetFinalPathNameByHandleW(h, path, longest_path, FILE_NAME_NORMALIZED);
  return n > 4 && n < longest_path && std::wcsncmp(path, L"\\\\?\\", 4) == 0;
}

// A name in the device namespace (NUL, CON, COM1, \\.\pipe\...) is no file in a folder, and is not
// opened here: a pipe would count it as a client. Where the name keeps changing under the look,
// other runs are naming their images there: this one writes a new image aside as well, and its
// rename replaces whatever stands there by then. A change never sends the image in place, which
// would write over another run's complete image.
planned plan_output(const char* path, std::FILE*, durability durable) {
  plan* p = &the_plan;
  p->durable = durable;
  p->how = way::in_place;
  if (!widen(path, wide_path)) return planned::in_place;
  const DWORD n = GetFullPathNameW(wide_path, longest_path, full_path, nullptr);
  if (n == 0 || n >= longest_path || std::wcsncmp(full_path, L"\\\\.\\", 4) == 0) {
    return planned::in_place;
  }
  planned verdict = planned::in_place;
  bool settled = false;
  for (int attempt = 0; !settled && attempt < look_tries; ++attempt) {
    settled = look_at_output(p, &verdict) == seen::settled;
  }
  if (!settled) verdict = plan_new(p);
  if (verdict == planned::aside) p->how = way::aside;
  return verdict;
}
