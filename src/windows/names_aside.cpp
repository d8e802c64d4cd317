// Names aside on Windows: the slots' names from OUTPUT's name and this computer's name, a new file
// made under one and marked for deletion from its first moment, the look at what a slot holds
// (who holds it, whose it is), and the mark, a last-access time. The rules are names_aside.hpp's.
//
//   machine_hash, make_name_aside       the names
//   set_mark, open_error                the mark, and what a refused open says
//   place_in_slot, place_at_random      a new file made, marked and guarded as one step
//   open_slot ... close_slot            what a slot holds, and who holds it
//
// A live run holds its file open without letting it be deleted, from its creation to its rename,
// and Windows refuses to open a file marked for deletion: a slot's file that can be opened with
// the right to delete it is held by no run.
#include <windows.h>
// RtlGenRandom, after windows.h.
#include <ntsecapi.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "carried_attributes.hpp"
#include "guarded_file.hpp"
#include "handles.hpp"
#include "names_aside.hpp"
#include "output_shared.hpp"
#include "run_guard.hpp"

namespace {

// The mark as a FILETIME: 100-nanosecond units since 1601.
constexpr LONGLONG filetime_of_1970 = 116444736000000000;
constexpr LONGLONG filetime_units = 10000000;
constexpr LONGLONG mark_filetime = filetime_of_1970 + mark_instant * filetime_units;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

wchar_t slot_path[longest_path];  // the slot looked at
wchar_t reached_path[longest_path];

// FNV-1a, 32 bits, of the computer's name as UTF-16 bytes: the slots of another machine that
// writes into the same shared folder are never this one's to remove.
std::uint32_t machine_hash() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &length)) length = 0;
  std::uint32_t hash = 2166136261u;
  for (DWORD i = 0; i < length; ++i) {
    const auto unit = static_cast<std::uint32_t>(name[i]);
    for (unsigned shift = 0; shift < 16; shift += 8) {  // the low byte first
      hash ^= (unit >> shift) & 0xFFu;
      hash *= 16777619u;
    }
  }
  return hash;
}

// The name aside of slot k as a path in OUTPUT's folder, or of a random name where k is -1. False,
// with the reason as the last error, where the random bits cannot be had or the path would be
// longer than the system takes. NAME is cut short where the whole would be longer than a name can
// be, never in the middle of a character of two units.
bool make_name_aside(const output_place& p, int k, wchar_t* path) {
  static const std::uint32_t machine = machine_hash();
  wchar_t suffix[48];
  constexpr std::size_t suffix_room = sizeof suffix / sizeof suffix[0];
  if (k >= 0) {
    std::swprintf(suffix, suffix_room, L".imgstamp-%08lx-%d", static_cast<unsigned long>(machine),
                  k);
  } else {
    unsigned long random[2];
    if (!RtlGenRandom(random, sizeof random)) {
      SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    std::swprintf(suffix, suffix_room, L".imgstamp-%lu-%08lx%08lx", GetCurrentProcessId(),
                  random[0], random[1]);
  }
  const std::size_t room = longest_name - 1 - std::wcslen(suffix);
  std::size_t keep = std::wcslen(p.name);
  if (keep > room) {
    keep = room;
    if (IS_HIGH_SURROGATE(p.name[keep - 1])) --keep;
  }
  const int n = std::swprintf(path, longest_path, L"%ls\\.%.*ls%ls", p.folder,
                              static_cast<int>(keep), p.name, suffix);
  if (n > 0) return true;
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return false;
}

// The last error of a CreateFileW that failed, where the system's own status says more than it:
// Windows answers access denied for a file marked for deletion, which is then about to go, or to
// be renamed by the run that holds it (STATUS_DELETE_PENDING, which RtlGetLastNtStatus gives).
DWORD open_error() {
  const DWORD error = GetLastError();
  using last_status_function = LONG(WINAPI*)();
  static const auto last_status =
      reinterpret_cast<last_status_function>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
  constexpr auto status_delete_pending = static_cast<LONG>(0xC0000056);
  if (error == ERROR_ACCESS_DENIED && last_status && last_status() == status_delete_pending) {
    return ERROR_DELETE_PENDING;
  }
  return error;
}

// A name that another file holds, or a run's file that is going: Windows answers a creation over a
// file marked for deletion as it answers its open.
bool is_taken(DWORD error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
         error == ERROR_DELETE_PENDING || error == ERROR_SHARING_VIOLATION;
}

// Creates the file under path, gives it the mark of a run's file and marks it for deletion at
// once, while no interruption can strike between them; it is guarded from then on. The mark comes
// first: where the process is killed after it, what is left is a run's, for the next run to
// remove. Others may read it, as far as its DACL lets them (a reader of OUTPUT may open it the
// instant after its rename), but nobody may write it or delete it while this run holds it, which
// is also how another run tells that its slot is in use. What is asked of it: writing, deletion,
// and where it replaces an image, its attributes and its security, owner included.
placed place_new_file(const wchar_t* path, placement* what) {
  const DWORD basic = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;
  const DWORD access = what->replaces ? basic | READ_CONTROL | WRITE_DAC | WRITE_OWNER : basic;
  hold_signals();
  const HANDLE h = CreateFileW(path, access, FILE_SHARE_READ, what->security, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = h == INVALID_HANDLE_VALUE ? open_error() : ERROR_SUCCESS;
  bool marked = false;
  if (h != INVALID_HANDLE_VALUE) {
    set_mark(h, true);
    marked = mark_for_deletion(h, true);
    if (marked) {
      std::wcscpy(what->path, path);
      what->made = h;
      guard_disk_file(h);
    } else {
      error = GetLastError();
      CloseHandle(h);
      DeleteFileW(path);
    }
  }
  release_signals();
  if (marked) return placed::made;
  if (is_taken(error)) return placed::taken;
  what->error = error;
  return placed::refused;
}

placed place_under(const output_place& place, int k, placement* what) {
  wchar_t* const path = slot_path;
  if (!make_name_aside(place, k, path)) {
    what->error = GetLastError();
    return placed::refused;
  }
  return place_new_file(path, what);
}

// The look with no right but to read its attributes and owner, which no holder refuses.
HANDLE open_to_look(const wchar_t* path) {
  return CreateFileW(path, FILE_READ_ATTRIBUTES | READ_CONTROL, share_all, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

slot_open refused_open() {
  const DWORD error = open_error();
  if (error == ERROR_FILE_NOT_FOUND) return slot_open::absent;
  return error == ERROR_DELETE_PENDING ? slot_open::held : slot_open::unopenable;
}

}  // namespace

// Gives the file that h holds the mark, or takes it away (its last access now). Other times are
// left as they are. A file system that refuses it leaves the file unmarked: a leftover of it is
// then never removed, which is safe.
bool set_mark(HANDLE h, bool marked) {
  FILE_BASIC_INFO basic{};  // times of 0 and attributes of 0 are left as they are
  if (marked) {
    basic.LastAccessTime.QuadPart = mark_filetime;
  } else {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    basic.LastAccessTime.LowPart = now.dwLowDateTime;
    basic.LastAccessTime.HighPart = static_cast<LONG>(now.dwHighDateTime);
  }
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

placed place_in_slot(const output_place& place, int k, placement* what) {
  return place_under(place, k, what);
}

placed place_at_random(const output_place& place, placement* what) {
  return place_under(place, -1, what);
}

// One query of the attributes where the slot is empty, as it mostly is. The open asks for the
// right to delete it, which a live run refuses (a sharing violation); what is held so is looked
// at with no right but to read it.
slot_open open_slot(const output_place& place, int k, slot_file* file) {
  file->path = slot_path;
  if (!make_name_aside(place, k, slot_path)) return slot_open::unopenable;
  const DWORD attributes = GetFileAttributesW(slot_path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return refused_open();
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return slot_open::unopenable;
  }
  file->h = CreateFileW(slot_path, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, share_all, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file->h != INVALID_HANDLE_VALUE) return slot_open::opened;
  if (GetLastError() != ERROR_SHARING_VIOLATION) return refused_open();
  file->h = open_to_look(slot_path);
  if (file->h == INVALID_HANDLE_VALUE) return refused_open();
  file->held = true;
  return slot_open::opened;
}

// Wine shows a symbolic link as the file that it leads to, and would delete that file: the path
// that the system reached tells them apart.
bool look_at_slot_file(const slot_file& file, const file_identity& input, slot_facts* facts) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  FILE_STANDARD_INFO standard;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file.h, FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandleEx(file.h, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(file.h, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  facts->one_plain_file =
      !(tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
      !standard.Directory && standard.NumberOfLinks == 1 && final_path_of(file.h, reached_path) &&
      std::wcscmp(reached_path, file.path) == 0;
  facts->this_users = owned_by_this_user(file.h);
  facts->last_access = (basic.LastAccessTime.QuadPart - filetime_of_1970) / filetime_units;
  facts->size = standard.EndOfFile.QuadPart;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const LONGLONG now_units = static_cast<LONGLONG>(ULONGLONG{now.dwHighDateTime} << 32 |
                                                   now.dwLowDateTime);
  facts->age = (now_units - basic.ChangeTime.QuadPart) / filetime_units;
  facts->is_input = disk_handle_is_input(file.h, input);
  return true;
}

slot_hold try_to_hold(slot_file* file) { return file->held ? slot_hold::held : slot_hold::free; }

bool remove_slot_file(slot_file* file) { return mark_for_deletion(file->h, true); }

void close_slot(slot_file* file) {
  if (file->h != INVALID_HANDLE_VALUE) CloseHandle(file->h);
  file->h = INVALID_HANDLE_VALUE;
}

// The console handler goes in, so that an interruption of the wait ends the run with the status
// that says so.
void pause_before_next_pass(int milliseconds) {
  handle_interruptions();
  Sleep(static_cast<DWORD>(milliseconds));
}
