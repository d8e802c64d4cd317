// Writing aside on Windows: the new file under a hidden name in OUTPUT's folder, marked for
// deletion from the moment it exists, given what the replaced image carries, and at the end
// unmarked and renamed over OUTPUT through its handle.
//
//   make_name_aside, set_mark       the names aside, and the mark of a file that a run made there
//   made_by_a_run, clear_slot       what a slot holds, and what killed runs left there removed
//   place_new_file, create_hidden   the file aside, made and marked as one step, a slot waited for
//   create_aside, open_aside        made, given what the image carries, or in place instead
//   rename_over, unmark_and_rename  the name, tried again while another program holds it
//   commit_aside, drop_aside        the end of a run that wrote aside
//
// Runs that write the same OUTPUT at once each write aside, under names of their own (past eight,
// a run waits for a slot), and each rename replaces the image of the one before. The file aside
// lets no other program write or delete it, and where it replaces an image it is this user's alone
// until the last write: it takes the image's security then, before its name.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// RtlGenRandom, after windows.h.
#include <ntsecapi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "carried_attributes.hpp"
#include "output_steps.hpp"
#include "output_windows.hpp"
#include "run_guard.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Names aside.

// The file aside has a hidden name in OUTPUT's folder: one of eight slots,
// ".NAME.imgstamp-MACHINE-K" for K from 0 to 7, where MACHINE is this machine's name hashed. A file
// that a run makes there carries a mark from its first moment: its last-access time is one fixed
// instant, which no write changes, and which it loses once it is OUTPUT. Another run writing the
// same OUTPUT holds its slot open, without letting it be deleted, from the creation of the file to
// its rename. A marked file in a slot that no run holds is what a run left that died in a moment
// that the mark for deletion does not cover (a TerminateProcess between the creation and the mark,
// a power cut), and each run removes those; any other file there (one that another program put
// under the name, the input itself, another user's) is never removed, renamed or written, and the
// run passes it over. A run that finds every slot in use by live runs waits for one. Only where
// the eight slots hold what no run of this user's made, a name that nobody can guess,
// ".NAME.imgstamp-PID-RANDOM", with 64 random bits: what a run killed there leaves is not swept.
// NAME is cut short where the whole would be longer than a name can be.
constexpr unsigned slot_count = 8;
constexpr unsigned random_tries = 100;

// The mark: 1987-06-05 12:00:00 UTC as a FILETIME, and how far a file's last-access time may lie
// from it and still be it (two days: FAT keeps the date of the last access alone, in local time).
constexpr LONGLONG mark_instant = 121943664000000000;
constexpr LONGLONG mark_leeway = 2LL * 24 * 60 * 60 * 10000000;

// The pause between two looks at eight slots that live runs hold: a few milliseconds at first,
// growing to the pace of a run's own tries of its rename.
constexpr DWORD first_wait_ms = 2;
constexpr DWORD longest_wait_ms = 50;

wchar_t aside_path[longest_path];  // the name of the file aside, once it is made
wchar_t name_tried[longest_path];  // a name that it may be given
wchar_t reached_path[longest_path];

// The file aside, open with the right to delete it and to rename it: the tool's own handle, which
// outlives the stream's close.
HANDLE aside_file = INVALID_HANDLE_VALUE;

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

// The name aside of try number k, as a path in OUTPUT's folder: slot k for the first slot_count
// tries, a random name after them. False, with the reason as the last error, where the random
// bits cannot be had or the path would be longer than the system takes; OUTPUT's own, shorter,
// may still be opened.
bool make_name_aside(const plan& p, unsigned k, wchar_t* path) {
  static const std::uint32_t machine = machine_hash();
  wchar_t suffix[48];
  constexpr std::size_t suffix_room = sizeof suffix / sizeof suffix[0];
  if (k < slot_count) {
    std::swprintf(suffix, suffix_room, L".imgstamp-%08lx-%u", static_cast<unsigned long>(machine),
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
    // Never half of a character that takes two units.
    if (IS_HIGH_SURROGATE(p.name[keep - 1])) --keep;
  }
  const int n = std::swprintf(path, longest_path, L"%ls\\.%.*ls%ls", p.folder,
                              static_cast<int>(keep), p.name, suffix);
  if (n > 0) return true;
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return false;
}

// Gives the file that h holds the mark, or takes it away (its last access now). Other times are
// left as they are. A file system that refuses it leaves the file unmarked: a leftover of it is
// then never removed, which is safe.
bool set_mark(HANDLE h, bool marked) {
  FILE_BASIC_INFO basic{};  // times of 0 and attributes of 0 are left as they are
  if (marked) {
    basic.LastAccessTime.QuadPart = mark_instant;
  } else {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    basic.LastAccessTime.LowPart = now.dwLowDateTime;
    basic.LastAccessTime.HighPart = static_cast<LONG>(now.dwHighDateTime);
  }
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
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

// What a run of this tool makes in a slot: a file with this one name, of this user, reached under
// the slot's own path, carrying the mark, and not the input (whose name may be a slot's: the user
// named it so, or copied a leftover there, mark and all). Wine shows a symbolic link as the file
// that it leads to, and would delete that file: the path that the system reached tells them apart.
bool made_by_a_run(HANDLE h, const wchar_t* path, std::FILE* input) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  FILE_STANDARD_INFO standard;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  const LONGLONG from_mark = basic.LastAccessTime.QuadPart - mark_instant;
  return !(tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
         !standard.Directory && standard.NumberOfLinks == 1 && from_mark >= -mark_leeway &&
         from_mark <= mark_leeway && final_path_of(h, reached_path) &&
         std::wcscmp(reached_path, path) == 0 && owned_by_this_user(h) &&
         !disk_file_is_input(h, input);
}

enum class slot {
  free,     // nothing stands there, or what a dead run left, now removed
  in_use,   // a live run's file: it goes, or takes OUTPUT's name, when that run ends
  foreign,  // anything else, left as it is: no run of this user's takes that slot
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A slot whose file refused to be opened for deletion: a live run holds it so (a sharing
// violation), or another program, or it is the input, which the tool itself holds so. A look with
// no right but to read its attributes and owner, which no holder refuses, tells them apart.
slot held_slot(const wchar_t* path, std::FILE* input) {
  const HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES | READ_CONTROL, share_all, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = open_error();
    if (error == ERROR_FILE_NOT_FOUND) return slot::free;
    return error == ERROR_DELETE_PENDING ? slot::in_use : slot::foreign;
  }
  const bool live = made_by_a_run(h, path, input);
  CloseHandle(h);
  return live ? slot::in_use : slot::foreign;
}

// What the slot at path holds, a leftover there removed. The removal opens the file with the right
// to delete it, which a live run refuses, since it holds its file without letting it be deleted (a
// sharing violation; Windows also refuses to open a file marked for deletion, as every live run's
// is until its rename). One query of the attributes where the slot is empty, as it mostly is.
slot clear_slot(const wchar_t* path, std::FILE* input) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = open_error();
    if (error == ERROR_FILE_NOT_FOUND) return slot::free;
    return error == ERROR_DELETE_PENDING ? slot::in_use : slot::foreign;
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return slot::foreign;
  const HANDLE h = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, share_all,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = open_error();
    if (error == ERROR_FILE_NOT_FOUND) return slot::free;
    if (error == ERROR_SHARING_VIOLATION) return held_slot(path, input);
    return error == ERROR_DELETE_PENDING ? slot::in_use : slot::foreign;
  }
  const bool removed = made_by_a_run(h, path, input) && mark_for_deletion(h, true);
  CloseHandle(h);
  return removed ? slot::free : slot::foreign;
}

// ---------------------------------------------------------------------------------------------
// The file aside.

// Creates the file under path, gives it the mark of a run's file and marks it for deletion at
// once, while no interruption can strike between them; it is guarded from then on. The mark comes
// first: where the process is killed after it, what is left is a run's, for the next run to
// remove. Others may read it, as far as its DACL lets them (a reader of
// OUTPUT may open it the instant after its rename), but nobody may write it or delete it while
// this run holds it, which is also how another run tells that its slot is in use. What is asked of
// it: writing, deletion, and where it replaces an image, its attributes and its security, owner
// included. Where no file is made, the reason is the last error.
HANDLE place_new_file(const wchar_t* path, const plan& p, SECURITY_ATTRIBUTES* security) {
  const DWORD basic = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;
  const DWORD access = p.replaces ? basic | READ_CONTROL | WRITE_DAC | WRITE_OWNER : basic;
  hold_signals();
  const HANDLE h = CreateFileW(path, access, FILE_SHARE_READ, security, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = h == INVALID_HANDLE_VALUE ? open_error() : ERROR_SUCCESS;
  bool marked = false;
  if (h != INVALID_HANDLE_VALUE) {
    set_mark(h, true);
    marked = mark_for_deletion(h, true);
    if (marked) {
      std::wcscpy(aside_path, path);
      aside_file = h;
      guard_disk_file(h);
    } else {
      error = GetLastError();
      CloseHandle(h);
      DeleteFileW(path);
    }
  }
  release_signals();
  SetLastError(error);
  return marked ? h : INVALID_HANDLE_VALUE;
}

// A name that another file holds, or a run's file that is going: Windows answers a creation over a
// file marked for deletion as it answers its open.
bool is_taken(DWORD error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
         error == ERROR_DELETE_PENDING || error == ERROR_SHARING_VIOLATION;
}

// The file aside under a random name, which no other run holds: what the folder answers there is
// the folder's own. Access denied there sends the image in place, where any other reason refuses
// the run, as every name taken does.
HANDLE create_at_random(const plan& p, SECURITY_ATTRIBUTES* security) {
  for (unsigned k = slot_count; k < slot_count + random_tries; ++k) {
    if (!make_name_aside(p, k, name_tried)) return INVALID_HANDLE_VALUE;
    const HANDLE h = place_new_file(name_tried, p, security);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD error = GetLastError();
    if (!is_taken(error)) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

// The file aside, under the first free slot, every slot's leftover removed on the way. While live
// runs hold every slot that is not foreign, the run waits for one, and looks again: nothing is at
// stake yet, and an interruption ends it meanwhile. A slot taken between its look and its creation
// is passed over; a free one that the folder refuses (or eight foreign ones) leaves the decision to
// a random name. The wait has no end of its own: it lasts as long as the runs that hold the slots.
HANDLE create_hidden(const plan& p, SECURITY_ATTRIBUTES* security, std::FILE* input) {
  DWORD wait_ms = first_wait_ms;
  for (;;) {
    slot found[slot_count];
    bool in_use = false;
    for (unsigned k = 0; k < slot_count; ++k) {
      if (!make_name_aside(p, k, name_tried)) return INVALID_HANDLE_VALUE;
      found[k] = clear_slot(name_tried, input);
      in_use = in_use || found[k] == slot::in_use;
    }
    bool refused = false;
    for (unsigned k = 0; k < slot_count && !refused; ++k) {
      if (found[k] != slot::free) continue;
      if (!make_name_aside(p, k, name_tried)) return INVALID_HANDLE_VALUE;
      const HANDLE h = place_new_file(name_tried, p, security);
      if (h != INVALID_HANDLE_VALUE) return h;
      if (!is_taken(GetLastError())) {
        refused = true;
        continue;
      }
      // Taken since the look: by a live run, as a second look shows. What no look sees (a link
      // that leads nowhere, under Wine) is passed over, and waits for nothing.
      in_use = clear_slot(name_tried, input) == slot::in_use || in_use;
    }
    if (refused || !in_use) return create_at_random(p, security);
    // The console handler goes in, so that an interruption of the wait ends the run with the
    // status that says so.
    handle_interruptions();
    Sleep(wait_ms);
    wait_ms = wait_ms * 2 < longest_wait_ms ? wait_ms * 2 : longest_wait_ms;
  }
}

// The file was marked from its creation: closing its last handle deletes it.
void remove_file_aside() {
  hold_signals();
  if (aside_file != INVALID_HANDLE_VALUE) {
    mark_for_deletion(aside_file, true);
    CloseHandle(aside_file);
  }
  aside_file = INVALID_HANDLE_VALUE;
  remove_guarded_file();
  release_signals();
}

// The file aside for *p. A new image's has what its folder gives it. A replaced image's is this
// user's alone from its creation; where the system cannot hold that as given, it is made again as
// a new image's is, and left so: changing its DACL there would lose what the image had. That is
// the image's own wherever such a system replaces an image at all: the trial in create_aside
// sends any other in place.
HANDLE make_aside(plan* p, std::FILE* input) {
  p->shut = false;
  if (!p->replaces) return create_hidden(*p, nullptr, input);
  SECURITY_ATTRIBUTES* const security = private_security();
  if (!security) return INVALID_HANDLE_VALUE;
  const HANDLE h = create_hidden(*p, security, input);
  if (h == INVALID_HANDLE_VALUE) return h;
  p->shut = holds_private_dacl(h);
  if (p->shut) return h;
  remove_file_aside();
  return create_hidden(*p, nullptr, input);
}

// Whether the reason that no file could be made aside is one that writing in place escapes: this
// folder, its filesystem or this user cannot have such a file, or not made this way, while OUTPUT
// can still be written. Any other (no room, no quota, an I/O error) would strike in place as well,
// only later: once the previous image was cut short. Windows says ERROR_DISK_FULL or
// ERROR_HANDLE_DISK_FULL, ERROR_DISK_QUOTA_EXCEEDED, ERROR_IO_DEVICE and the like. Wine gives a
// Linux ENOSPC, no block or no inode left, as ERROR_DISK_FULL, EDQUOT as ERROR_GEN_FAILURE, and EIO
// as ERROR_NOACCESS when a file is created, ERROR_NOT_READY after; EACCES, EPERM and EROFS come as
// ERROR_ACCESS_DENIED (in place, a read-only filesystem then refuses the open, before any harm),
// EINVAL as ERROR_INVALID_PARAMETER, EOPNOTSUPP as ERROR_NOT_SUPPORTED.
bool calls_for_in_place(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:         // a folder where this user cannot make a file
    case ERROR_PRIVILEGE_NOT_HELD:    // an owner that only a privilege can give
    case ERROR_INVALID_OWNER:         // an owner that this user cannot give
    case ERROR_NOT_SUPPORTED:         // a filesystem without the call, or that cannot keep its work
    case ERROR_INVALID_FUNCTION:      // a filesystem or redirector without the call
    case ERROR_CALL_NOT_IMPLEMENTED:  // Wine's stubs
    case ERROR_INVALID_PARAMETER:     // an information class or a flag it does not take
    case ERROR_INVALID_NAME:          // a name that it cannot hold
    case ERROR_FILENAME_EXCED_RANGE:
      return true;
    default:
      return false;
  }
}

// The file aside, made and given what the replaced image carried, in *made. Where it replaces an
// image, it is given the image's attributes, and its security for a trial, while it is empty, and
// never more open than the image: what it cannot be given sends the image in place, decided before
// a byte is written. Then it is shut to all but this user until the last write.
aside create_aside(plan* p, std::FILE* input, HANDLE* made) {
  const HANDLE h = make_aside(p, input);
  bool kept = h != INVALID_HANDLE_VALUE;
  DWORD error = kept ? ERROR_SUCCESS : GetLastError();
  if (kept && p->replaces) {
    kept = keep_attributes(h, p->image.attributes) && keep_security(h, p->image) &&
           (!p->shut || shut_out(h, p->image));
    if (!kept) error = GetLastError();
  }
  if (!kept) {
    remove_file_aside();
    release_what_it_carries(&p->image);
    return calls_for_in_place(error) ? aside::in_place : aside::refused;
  }
  *made = h;
  return aside::made;
}

// ---------------------------------------------------------------------------------------------
// The name.

// FileRenameInfoEx and its flags, which MinGW's headers leave out at this target version.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;

alignas(FILE_RENAME_INFO) unsigned char rename_buffer[sizeof(FILE_RENAME_INFO) +
                                                      longest_path * sizeof(wchar_t)];
bool posix_rename_refused = false;

// Renames the file that h holds over OUTPUT, by its native path ("\??\C:\..."). With POSIX
// semantics where the system has them (Windows 10 1809 and later, on NTFS): a program that has
// the previous image open, and lets it be deleted, goes on reading it. Elsewhere (FAT, a share,
// Wine), the plain rename with replacement, which any open handle to the previous image refuses.
// False with the reason as the last error.
bool rename_over(HANDLE h, const plan& p) {
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(rename_buffer);
  const std::size_t room =
      (sizeof rename_buffer - offsetof(FILE_RENAME_INFO, FileName)) / sizeof(wchar_t);
  const int n = std::swprintf(rename->FileName, room, L"\\??\\%ls\\%ls", p.folder + 4, p.name);
  if (n <= 0) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(n) * sizeof(wchar_t);
  const auto size = static_cast<DWORD>(sizeof(FILE_RENAME_INFO)) + rename->FileNameLength;
  if (!posix_rename_refused) {
    rename->Flags = rename_replace_if_exists | rename_posix_semantics;
    if (SetFileInformationByHandle(h, file_rename_info_ex, rename, size)) return true;
    const DWORD error = GetLastError();
    posix_rename_refused = error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
                           error == ERROR_INVALID_FUNCTION;
    if (!posix_rename_refused) {
      SetLastError(error);
      return false;
    }
  }
  rename->Flags = 0;
  rename->ReplaceIfExists = TRUE;
  return SetFileInformationByHandle(h, FileRenameInfo, rename, size);
}

// A program that reads the previous image (a virus scanner, an indexer, a preview) refuses its
// replacement while it holds it open, and so does another run of the tool for a moment: while it
// looks at the image, and from its own rename over OUTPUT to its close of the file (with --sync,
// after the flush of the name). The POSIX rename says sharing violation for a target held without
// leave to delete it, the plain one (Wine, FAT, a share) access denied for a target open at all,
// and a locked range of it says lock violation. The rename is tried again for about a second, the
// file marked again meanwhile, so that an interruption still takes it away.
constexpr int rename_tries = 20;
constexpr DWORD rename_pause_ms = 50;

bool is_busy(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION;
}

// Unmarked and renamed as one step, which an interruption waits out: it finds the file marked
// under its own name, or OUTPUT complete.
bool unmark_and_rename(const plan& p) {
  for (int attempt = 0; attempt < rename_tries; ++attempt) {
    if (attempt > 0) Sleep(rename_pause_ms);
    hold_signals();
    bool named = false;
    DWORD error = ERROR_SUCCESS;
    if (mark_for_deletion(aside_file, false)) {
      named = rename_over(aside_file, p);
      if (!named) error = GetLastError();
      if (named) {
        stop_guarding();
        let_signals_go();
      } else if (!mark_for_deletion(aside_file, true)) {
        // Unmarked, it would outlast an interruption; its name can be deleted only once the tool's
        // handles, which let no one else delete it, are closed.
        error = GetLastError();
        stop_guarding();
        CloseHandle(aside_file);
        aside_file = INVALID_HANDLE_VALUE;
        DeleteFileW(aside_path);
      }
    }
    release_signals();
    if (named) return true;
    if (!is_busy(error)) return false;
  }
  return false;
}

}  // namespace

aside open_aside(std::FILE* input, std::FILE** output) {
  plan& p = the_plan;
  HANDLE h = INVALID_HANDLE_VALUE;
  const aside made = create_aside(&p, input, &h);
  if (made != aside::made) {
    p.how = way::in_place;
    return made;
  }
  // The stream holds a handle of its own: the tool's outlives the stream's close, for the rename.
  // Past here, only a process out of handles or memory fails, which writing in place would meet
  // after cutting the image short.
  const HANDLE self = GetCurrentProcess();
  HANDLE for_stream = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(self, h, self, &for_stream, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    drop_aside();
    return aside::refused;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(for_stream), _O_WRONLY | _O_BINARY);
  if (fd < 0) CloseHandle(for_stream);
  *output = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
  if (!*output) {
    if (fd >= 0) _close(fd);
    drop_aside();
    return aside::refused;
  }
  // Wine counts a look at what kind of file a handle holds (GetFileType, which the C runtime's
  // _open_osfhandle makes) as an access, and takes the mark away: it is given again, so that other
  // runs see a live run's file for what it is. The writes leave it.
  set_mark(h, true);
  return aside::made;
}

bool writes_aside() { return the_plan.how == way::aside; }

// The image's own security comes once the last byte is written, and before the name: the file is
// never more open than the image it replaces, and never less once it is OUTPUT.
bool commit_aside(std::FILE* output) {
  plan& p = the_plan;
  const bool named = close_complete(output, p) &&
                     (!p.replaces || keep_security(aside_file, p.image)) && unmark_and_rename(p);
  release_what_it_carries(&p.image);
  if (!named) {
    drop_aside();
    return false;
  }
  // OUTPUT is no run's leftover: the mark goes, its last access now. Killed before, the run leaves
  // an OUTPUT that carries it, under a name that no run sweeps.
  set_mark(aside_file, false);
  // Windows has no sync of a folder. NTFS keeps a file's names in its own record and logs their
  // change: a flush of the renamed file is the nearest the system offers.
  const bool synced = p.durable == durability::filesystem || FlushFileBuffers(aside_file);
  CloseHandle(aside_file);
  aside_file = INVALID_HANDLE_VALUE;
  return synced;
}

void drop_aside() {
  remove_file_aside();
  release_what_it_carries(&the_plan.image);
}
