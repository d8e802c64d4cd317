// The plan for OUTPUT on Windows: one look at what stands under its name, and the kind of output
// that it calls for (aside, over an image or as a new one; written over; refused), decided before
// a byte is written. The looks again are the one flow's (output_file.cpp).
//
//   widen, split_path, final_path_of   OUTPUT's path as the system spells it, and where it leads
//   plan_existing                      whether a new file can take an existing image's place
//   plan_new                           the folder of a new output, its links followed
//   look_at_output                     one look at the name
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "carried_attributes.hpp"
#include "handles.hpp"
#include "output_steps.hpp"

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
bool split_path(const wchar_t* full, output_place* p) {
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
look_result plan_existing(HANDLE h, output_file* output) {
  output_place* p = &output->place;
  output->kind = output_kind::over;
  FILE_STANDARD_INFO standard;
  FILE_BASIC_INFO basic;
  if (!is_disk_file(h) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) || standard.Directory) {
    return look_result::decided;
  }
  // Windows refuses to write a read-only file to everyone; Wine, run as root, would not, and its
  // rename would replace one.
  if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) return look_result::refused;
  // Other names would go on holding the previous image; a reparse point that opening did not
  // follow (a placeholder of a cloud file, say) is more than its bytes.
  if (standard.NumberOfLinks > 1 || (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      carries_what_a_new_file_cannot(h)) {
    return look_result::decided;
  }
  if (!read_what_it_carries(h, basic.FileAttributes, &p->image)) return look_result::decided;
  if (!final_path_of(h, final_path) || !split_path(final_path, p)) {
    release_what_it_carries(&p->image);
    return look_result::decided;
  }
  output->kind = output_kind::replaced_aside;
  return look_result::decided;
}

// OUTPUT names nothing yet: its full path (as the system spells it: trailing dots and spaces
// dropped, a relative path made whole) is split into a folder, whose links are then followed, and
// a name.
void plan_new(output_file* output) {
  output_place* p = &output->place;
  output->kind = output_kind::over;
  if (!split_path(full_path, p)) return;
  // The root of a drive keeps its backslash to be opened.
  const std::size_t length = std::wcslen(p->folder);
  if (length > 0 && p->folder[length - 1] == L':') std::wcscat(p->folder, L"\\");
  const HANDLE folder =
      CreateFileW(p->folder, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return;
  const bool found = is_disk_file(folder) && final_path_of(folder, final_path);
  CloseHandle(folder);
  if (!found) return;
  const std::size_t final_length = std::wcslen(final_path);
  if (final_path[final_length - 1] == L'\\') final_path[final_length - 1] = L'\0';
  std::wcscpy(p->folder, final_path);
  output->kind = output_kind::new_aside;
}

// One look at what stands under OUTPUT's name. The look at an existing image asks for the right to
// delete it, which its replacement needs: where that is not granted, it is written over. Changed:
// the open found nothing under the name, then the folder held a file there, which another run has
// named since (its image, complete).
look_result look_at_name(output_file* output) {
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
    const look_result result = plan_existing(h, output);
    CloseHandle(h);
    return result;
  }
  output->kind = output_kind::over;
  if (error != ERROR_FILE_NOT_FOUND) return look_result::decided;
  // Something the system cannot open stands under the name (a symbolic link that leads nowhere):
  // opening it over follows it, as it always did.
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW(full_path, &entry);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return look_result::changed;
    return look_result::decided;
  }
  plan_new(output);
  return look_result::decided;
}

}  // namespace

bool final_path_of(HANDLE h, wchar_t* path) {
  const DWORD n = GetFinalPathNameByHandleW(h, path, longest_path, FILE_NAME_NORMALIZED);
  return n > 4 && n < longest_path && std::wcsncmp(path, L"\\\\?\\", 4) == 0;
}

// A name in the device namespace (NUL, CON, COM1, \\.\pipe\...) is no file in a folder, and is
// not opened here: a pipe would count it as a client; it is written over, as it is given.
look_result look_at_output(const char* path, const input_facts&, output_file* output) {
  output->kind = output_kind::over;
  if (!widen(path, wide_path)) return look_result::decided;
  const DWORD n = GetFullPathNameW(wide_path, longest_path, full_path, nullptr);
  if (n == 0 || n >= longest_path || std::wcsncmp(full_path, L"\\\\.\\", 4) == 0) {
    return look_result::decided;
  }
  return look_at_name(output);
}

void forget_look(output_file* output) { release_what_it_carries(&output->place.image); }

// Where the name keeps changing under the look, other runs are naming their images there: this one
// writes a new image aside as well, and its rename replaces whatever stands there by then. A change
// never sends the image over OUTPUT, which would write over another run's complete image.
void decide_after_looks(output_file* output) { plan_new(output); }
