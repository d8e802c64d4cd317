// The output's life on Windows. The image is written to a new file in OUTPUT's folder, marked for
// deletion from the moment it exists (FileDispositionInfo), so that the system deletes it when the
// process ends, however it ends, TerminateProcess included. Once it is complete and closed without
// error it is unmarked and renamed over OUTPUT through its handle. Where a new file cannot take
// OUTPUT's place (a device or a pipe, a file with other hard links, named streams or extended
// attributes, an owner or a DACL that the new file cannot be given, a folder where this user cannot
// make a file), the image is written in place, and a failed or interrupted run marks the very file
// it wrote for deletion, through a handle of its own. A folder with no room for a new file (no
// space, no quota, an I/O error) refuses the run instead: in place, the copy would cut the previous
// image short, then fail, and take it away.
//
// Runs that write the same OUTPUT at once each write aside, under names of their own, and each
// rename replaces the image of the one before: a name that changes under the look is looked at
// again, never written in place. The file aside lets no other program write or delete it, and where
// it replaces an image it is this user's alone until the last write: it takes the image's security
// then, before its name.
//
// The flag that the system offers for this, FILE_FLAG_DELETE_ON_CLOSE, cannot be taken back: only
// FileDispositionInfoEx can clear it (Windows 10 1709 and later, NTFS only; Wine has neither), and
// a file whose deletion cannot be taken back can never become OUTPUT. The disposition can, at the
// price of one moment between the file's creation and its mark: the console handler waits it out,
// and only a TerminateProcess that falls between those two calls leaves the file behind.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>
// RtlGenRandom, after windows.h.
#include <ntsecapi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "output_file.hpp"
#include "same_file.hpp"

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

durability wanted = durability::filesystem;

// ---------------------------------------------------------------------------------------------
// What is at stake, and the console events that end the run.

// Held wherever an interruption would find a file half made or half named: while the file written
// aside is created and marked, while it is unmarked and renamed, and while the output written in
// place comes under the guard or leaves it. The console handler takes it first, so it waits those
// moments out.
SRWLOCK stake_lock = SRWLOCK_INIT;

// The file written aside; at stake, and marked for deletion, until it has taken OUTPUT's name.
HANDLE aside_file = INVALID_HANDLE_VALUE;
bool aside_at_stake = false;
// Once it has, the run has done what it was for: an interruption then lets it end as the success
// it is, where ending it with the status of an interruption would say that OUTPUT is as it was.
bool image_named = false;

// A handle of the tool's own to the output written in place, opened with the right to delete it.
// Removing through it removes the very file that was written, whatever happened to its name.
HANDLE guarded = INVALID_HANDLE_VALUE;
bool guarding = false;

// Marks the file that h holds for deletion, or takes the mark back. The system deletes a marked
// file once its last handle is closed, at the latest when the process ends.
bool mark_for_deletion(HANDLE h, bool doomed) {
  FILE_DISPOSITION_INFO disposition{doomed};
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

// Runs on a thread of its own while the main thread may still be writing. The process then ends
// at once, with the status of an interruption, which some runtimes (Wine's) do not give: nothing of
// the C runtime runs on the way out, since the main thread may hold its locks.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  AcquireSRWLockExclusive(&stake_lock);
  if (image_named) {
    ReleaseSRWLockExclusive(&stake_lock);
    return TRUE;
  }
  if (aside_at_stake) mark_for_deletion(aside_file, true);
  if (guarding) mark_for_deletion(guarded, true);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The plan: written aside, in place, or refused, decided before a byte is written.

enum class way {
  in_place,  // as a plain copy writes it, with the guard
  aside,     // a new file in OUTPUT's folder, renamed over OUTPUT at the end
  refused,   // a read-only image: cannot_create, as it always was
};

// The longest path that the system takes, in UTF-16 units, and the longest name in a folder.
constexpr DWORD longest_path = 32768;
constexpr std::size_t longest_name = 255;

struct plan {
  way how = way::in_place;
  wchar_t folder[longest_path] = L"";       // OUTPUT's folder, links followed, as \\?\C:\...
  wchar_t name[longest_name + 1] = L"";     // OUTPUT's name there
  bool replaces = false;                    // an image stands under that name
  bool shut = false;                        // the file aside is this user's alone until written
  DWORD attributes = 0;                     // and these are its attributes
  PSECURITY_DESCRIPTOR security = nullptr;  // and its owner, group and DACL
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
};

plan the_plan;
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

// The path that the system finally reached through h, links, junctions and mapped drives followed:
// \\?\C:\... or \\?\UNC\server\share\..., whose native form (for the rename) starts \??\ instead.
bool final_path_of(HANDLE h, wchar_t* path) {
  const DWORD n = GetFinalPathNameByHandleW(h, path, longest_path, FILE_NAME_NORMALIZED);
  return n > 4 && n < longest_path && std::wcsncmp(path, L"\\\\?\\", 4) == 0;
}

// Named streams and extended attributes stay behind with the replaced file, and no call here
// copies them: where the image has any, or where the system cannot say, it is written in place.
bool carries_what_a_new_file_cannot(HANDLE h) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return true;
  }
  if (flags & FILE_NAMED_STREAMS) {
    // The one stream that every file has is its data, "::$DATA"; any other comes after it.
    alignas(8) static unsigned char streams[64 * 1024];
    if (!GetFileInformationByHandleEx(h, FileStreamInfo, streams, sizeof streams)) return true;
    const auto* first = reinterpret_cast<const FILE_STREAM_INFO*>(streams);
    constexpr wchar_t data[] = L"::$DATA";
    if (first->NextEntryOffset != 0 || first->StreamNameLength != sizeof data - sizeof(wchar_t) ||
        std::wmemcmp(first->StreamName, data, sizeof data / sizeof(wchar_t) - 1) != 0) {
      return true;
    }
  }
  if (flags & FILE_SUPPORTS_EXTENDED_ATTRIBUTES) {
    // Only the native call tells their size; it stands in ntdll, which every process has loaded.
    using query_function =
        NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    const auto query = reinterpret_cast<query_function>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    IO_STATUS_BLOCK io;
    ULONG size = 0;  // FILE_EA_INFORMATION
    if (!query || query(h, &io, &size, sizeof size, FileEaInformation) < 0 || size != 0) {
      return true;
    }
  }
  return false;
}

// OUTPUT names an existing file, open in h: where it stands once every link is followed, and
// whether a new file can take its place, keeping what callers rely on.
way plan_existing(HANDLE h, plan* p) {
  FILE_STANDARD_INFO standard;
  FILE_BASIC_INFO basic;
  if (GetFileType(h) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) || standard.Directory) {
    return way::in_place;
  }
  // Windows refuses to write a read-only file to everyone; Wine, run as root, would not, and its
  // rename would replace one.
  if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) return way::refused;
  // Other names would go on holding the previous image; a reparse point that opening did not
  // follow (a placeholder of a cloud file, say) is more than its bytes.
  if (standard.NumberOfLinks > 1 || (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      carries_what_a_new_file_cannot(h)) {
    return way::in_place;
  }
  if (GetSecurityInfo(
          h, SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &p->owner, &p->group, &p->dacl, nullptr, &p->security) != ERROR_SUCCESS) {
    p->security = nullptr;
    return way::in_place;
  }
  if (!final_path_of(h, final_path) || !split_path(final_path, p)) return way::in_place;
  p->replaces = true;
  p->attributes = basic.FileAttributes;
  return way::aside;
}

// OUTPUT names nothing yet: its full path (as the system spells it: trailing dots and spaces
// dropped, a relative path made whole) is split into a folder, whose links are then followed, and
// a name.
way plan_new(plan* p) {
  if (!split_path(full_path, p)) return way::in_place;
  // The root of a drive keeps its backslash to be opened.
  const std::size_t length = std::wcslen(p->folder);
  if (length > 0 && p->folder[length - 1] == L':') std::wcscat(p->folder, L"\\");
  const HANDLE folder =
      CreateFileW(p->folder, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return way::in_place;
  const bool found = GetFileType(folder) == FILE_TYPE_DISK && final_path_of(folder, final_path);
  CloseHandle(folder);
  if (!found) return way::in_place;
  const std::size_t final_length = std::wcslen(final_path);
  if (final_path[final_length - 1] == L'\\') final_path[final_length - 1] = L'\0';
  std::wcscpy(p->folder, final_path);
  return way::aside;
}

void release_security(plan* p) {
  LocalFree(p->security);
  p->security = nullptr;
}

// How many times OUTPUT's name is looked at while what stands under it keeps changing.
constexpr int look_tries = 8;

enum class seen { settled, changed };

// One look at what stands under OUTPUT's name, and the way that it calls for. The look at an
// existing image asks for the right to delete it, which its replacement needs: where that is not
// granted, it is written in place. Changed: the open found nothing under the name, then the
// folder held a file there, which another run has named since (its image, complete).
seen look_at_output(plan* p) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD look = READ_CONTROL | FILE_READ_ATTRIBUTES;
  HANDLE h = CreateFileW(wide_path, look | DELETE, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A program that holds the image open without letting it be deleted may let go before the end;
  // so may another run that has just named its image there.
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
    h = CreateFileW(wide_path, look, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                    nullptr);
  }
  if (h != INVALID_HANDLE_VALUE) {
    p->how = plan_existing(h, p);
    CloseHandle(h);
    if (p->how != way::aside) release_security(p);
    return seen::settled;
  }
  if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    p->how = way::in_place;
    return seen::settled;
  }
  // Something the system cannot open stands under the name (a symbolic link that leads nowhere):
  // opening it in place follows it, as it always did.
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW(full_path, &entry);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return seen::changed;
    p->how = way::in_place;
    return seen::settled;
  }
  p->how = plan_new(p);
  return seen::settled;
}

// Follows OUTPUT to the folder and name where the image goes, and decides how it is written there.
// A name in the device namespace (NUL, CON, COM1, \\.\pipe\...) is no file in a folder, and is not
// opened here: a pipe would count it as a client. Where the name keeps changing under the look,
// other runs are naming their images there: this one writes a new image aside as well, and its
// rename replaces whatever stands there by then. A change never sends the image in place, which
// would write over another run's complete image.
void plan_output(const char* path, plan* p) {
  p->how = way::in_place;
  if (!widen(path, wide_path)) return;
  const DWORD n = GetFullPathNameW(wide_path, longest_path, full_path, nullptr);
  if (n == 0 || n >= longest_path || std::wcsncmp(full_path, L"\\\\.\\", 4) == 0) return;
  for (int attempt = 0; attempt < look_tries; ++attempt) {
    if (look_at_output(p) == seen::settled) return;
  }
  p->how = plan_new(p);
}

// ---------------------------------------------------------------------------------------------
// Keeping what the replaced image carried.

// What FileBasicInfo can give a new file of the replaced image's attributes. The archive bit is
// set whatever the image had: its content changed, as a write in place would have marked it.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                                  FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// What a new file takes from its folder, or not, and no call of these can change: it must come out
// as the image had it.
constexpr DWORD inherited_attributes = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED;

// Sets the attributes, then reads them back: Wine, for one, accepts what it cannot keep. A new
// file that comes out otherwise is one that this folder cannot make as the image was: the last
// error then says ERROR_NOT_SUPPORTED.
bool keep_attributes(HANDLE to, DWORD replaced) {
  FILE_BASIC_INFO basic{};  // times of 0 are left as they are
  basic.FileAttributes = (replaced & kept_attributes) | FILE_ATTRIBUTE_ARCHIVE;
  FILE_BASIC_INFO now;
  constexpr DWORD checked = kept_attributes | inherited_attributes;
  if (!SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(to, FileBasicInfo, &now, sizeof now)) {
    return false;
  }
  const DWORD expected = (replaced & checked) | FILE_ATTRIBUTE_ARCHIVE;
  if ((now.FileAttributes & checked) == expected) return true;
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool same_sid(PSID a, PSID b) { return a && b ? EqualSid(a, b) != FALSE : a == b; }

// Equal entries in the same order; a DACL that is absent lets everyone in, and equals only another
// that is absent.
bool same_acl(const ACL* a, const ACL* b) {
  if (!a || !b) return a == b;
  return a->AclSize == b->AclSize && std::memcmp(a, b, a->AclSize) == 0;
}

bool dacl_protected(PSECURITY_DESCRIPTOR security) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  return GetSecurityDescriptorControl(security, &control, &revision) &&
         (control & SE_DACL_PROTECTED);
}

// The user that runs the tool, and the owner that its new files get (the Administrators, for an
// administrator with full rights).
alignas(8) unsigned char user_buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
alignas(8) unsigned char owner_buffer[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
PSID this_user = nullptr;
PSID default_owner = nullptr;

bool know_this_user() {
  if (this_user) return true;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  const bool known =
      GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &size) &&
      GetTokenInformation(token, TokenOwner, owner_buffer, sizeof owner_buffer, &size);
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!known) {
    SetLastError(error);
    return false;
  }
  this_user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
  default_owner = reinterpret_cast<TOKEN_OWNER*>(owner_buffer)->Owner;
  return true;
}

// The DACL of a file of this user's alone, as a private file has it: full access for this user,
// SYSTEM and the Administrators, and for no one else. Protected, so that nothing of the folder's
// comes in by inheritance.
alignas(8) unsigned char system_sid[SECURITY_MAX_SID_SIZE];
alignas(8) unsigned char administrators_sid[SECURITY_MAX_SID_SIZE];
alignas(8) unsigned char private_acl[512];
SECURITY_DESCRIPTOR private_descriptor;
SECURITY_ATTRIBUTES private_security{sizeof(SECURITY_ATTRIBUTES), &private_descriptor, FALSE};

bool make_private_security() {
  DWORD system_size = sizeof system_sid;
  DWORD administrators_size = sizeof administrators_sid;
  auto* acl = reinterpret_cast<PACL>(private_acl);
  return know_this_user() &&
         CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size) &&
         CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators_sid,
                            &administrators_size) &&
         InitializeAcl(acl, sizeof private_acl, ACL_REVISION) &&
         AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, this_user) &&
         AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system_sid) &&
         AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, administrators_sid) &&
         InitializeSecurityDescriptor(&private_descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&private_descriptor, TRUE, acl, FALSE) &&
         SetSecurityDescriptorControl(&private_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

// Whether a DACL lets in no one but this user, SYSTEM and the Administrators: then it is no more
// open than the private one, and stricter where it gives them less or denies. An absent DACL lets
// everyone in; an entry of a kind not known here counts as letting someone in.
bool lets_in_no_other(PACL dacl) {
  if (!dacl) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // An entry only for what the file would hold, were it a folder, gives no access to it.
    if ((header->AceFlags & INHERIT_ONLY_ACE) || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    if (!same_sid(sid, this_user) && !same_sid(sid, system_sid) &&
        !same_sid(sid, administrators_sid)) {
      return false;
    }
  }
  return true;
}

// The file aside during the copy: the private DACL, or the replaced image's own where that is
// stricter, protected either way. Writing to it needs no access that the DACL gives: the handle
// has its rights from the file's creation.
bool shut_out(HANDLE h, const plan& p) {
  const PACL dacl = lets_in_no_other(p.dacl) ? p.dacl : reinterpret_cast<PACL>(private_acl);
  const DWORD set = SetSecurityInfo(h, SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr);
  if (set == ERROR_SUCCESS) return true;
  SetLastError(set);
  return false;
}

// Whether the file that h holds has the replaced image's owner, group and DACL; what it lacks of
// them goes into *change. Where they cannot be read, the reason is the last error.
bool has_security_of(HANDLE h, const plan& p, SECURITY_INFORMATION* change) {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  const DWORD read = GetSecurityInfo(
      h, SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
      &group, &dacl, nullptr, &security);
  if (read != ERROR_SUCCESS) {
    SetLastError(read);
    return false;
  }
  *change = 0;
  if (!same_sid(owner, p.owner)) *change |= OWNER_SECURITY_INFORMATION;
  if (!same_sid(group, p.group)) *change |= GROUP_SECURITY_INFORMATION;
  const bool kept_out = dacl_protected(p.security);
  if (!same_acl(dacl, p.dacl) || dacl_protected(security) != kept_out) {
    *change |= DACL_SECURITY_INFORMATION | (kept_out ? PROTECTED_DACL_SECURITY_INFORMATION
                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  }
  LocalFree(security);
  return true;
}

// The new file has this user as its owner, and the private DACL or its folder's: it is given the
// image's where they differ, then checked. An owner other than this user's own needs a privilege,
// and a DACL that inherits may come out otherwise than the image's: in both cases the image is
// written in place. The reason is left as the last error: the system's for a call that fails,
// ERROR_NOT_SUPPORTED for a DACL that comes out otherwise. Called twice: on the empty file, as the
// trial that decides before the copy, and after the last write, for good.
bool keep_security(HANDLE to, const plan& p) {
  SECURITY_INFORMATION change = 0;
  if (!has_security_of(to, p, &change)) return false;
  if (change == 0) return true;
  const DWORD set = SetSecurityInfo(to, SE_FILE_OBJECT, change, p.owner, p.group, p.dacl, nullptr);
  if (set != ERROR_SUCCESS) {
    SetLastError(set);
    return false;
  }
  if (!has_security_of(to, p, &change)) return false;
  if (change == 0) return true;
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writing aside.

// The file aside has a hidden name in OUTPUT's folder: one of eight slots first,
// ".NAME.imgstamp-MACHINE-K" for K from 0 to 7, where MACHINE is this machine's name hashed.
// Another run writing the same OUTPUT holds its slot open, without letting it be deleted, from
// the creation of the file to its rename; a slot that no run holds is a leftover of a run that
// died in a moment that the mark for deletion does not cover (a TerminateProcess between the
// creation and the mark, a power cut), and each run removes those. Where every slot is taken, a
// name that nobody can guess, ".NAME.imgstamp-PID-RANDOM", with 64 random bits. NAME is cut short
// where the whole would be longer than a name can be.
constexpr unsigned slot_count = 8;
constexpr unsigned random_tries = 100;

wchar_t aside_path[longest_path];  // the name of the file aside, once it is made
wchar_t name_tried[longest_path];  // a name that it may be given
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

// OUTPUT's folder, a backslash, a dot, NAME and the suffix, into path. False where the path would
// be longer than the system takes; OUTPUT's own, shorter, may still be opened.
bool name_beside(const plan& p, const wchar_t* suffix, wchar_t* path) {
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

bool name_slot(const plan& p, unsigned slot, wchar_t* path) {
  static const std::uint32_t machine = machine_hash();
  wchar_t suffix[32];
  std::swprintf(suffix, sizeof suffix / sizeof suffix[0], L".imgstamp-%08lx-%u",
                static_cast<unsigned long>(machine), slot);
  return name_beside(p, suffix, path);
}

bool name_at_random(const plan& p, wchar_t* path) {
  unsigned long random[2];
  if (!RtlGenRandom(random, sizeof random)) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  wchar_t suffix[48];
  std::swprintf(suffix, sizeof suffix / sizeof suffix[0], L".imgstamp-%lu-%08lx%08lx",
                GetCurrentProcessId(), random[0], random[1]);
  return name_beside(p, suffix, path);
}

bool owned_by_this_user(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!know_this_user() || GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                           nullptr, nullptr, nullptr, &security) != ERROR_SUCCESS) {
    return false;
  }
  const bool own = owner && (same_sid(owner, this_user) || same_sid(owner, default_owner));
  LocalFree(security);
  return own;
}

// What a run of this tool leaves: a file with this one name, of this user, reached under the
// slot's own path. Wine shows a symbolic link as the file that it leads to, and would delete that
// file: the path that the system reached tells them apart.
bool is_leftover(HANDLE h, const wchar_t* path) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  FILE_STANDARD_INFO standard;
  return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
         !(tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
         !standard.Directory && standard.NumberOfLinks == 1 && final_path_of(h, reached_path) &&
         std::wcscmp(reached_path, path) == 0 && owned_by_this_user(h);
}

enum class slot { free, taken };

// Whether the slot at path is free: nothing stands there, or a leftover that is now removed. The
// removal opens the file with the right to delete it, which a live run refuses, since it holds
// its file without letting it be deleted (a sharing violation; Windows also refuses to open a
// file marked for deletion). One query of the attributes where the slot is empty, as it mostly is.
slot clear_slot(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return GetLastError() == ERROR_FILE_NOT_FOUND ? slot::free : slot::taken;
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return slot::taken;
  const HANDLE h = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return slot::taken;
  const bool removed = is_leftover(h, path) && mark_for_deletion(h, true);
  CloseHandle(h);
  return removed ? slot::free : slot::taken;
}

// Creates the file under path and marks it at once, while no interruption can strike between the
// two. Others may read it, as far as its DACL lets them (a reader of OUTPUT may open it the
// instant after its rename), but nobody may write it or delete it while this run holds it, which
// is also how another run tells that its slot is in use. What is asked of it: writing, deletion,
// and where it replaces an image, its attributes and its security, owner included. Where no file
// is made, the reason is the last error.
HANDLE create_marked_at(const wchar_t* path, const plan& p, SECURITY_ATTRIBUTES* security) {
  const DWORD basic = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;
  const DWORD access = p.replaces ? basic | READ_CONTROL | WRITE_DAC | WRITE_OWNER : basic;
  AcquireSRWLockExclusive(&stake_lock);
  const HANDLE h = CreateFileW(path, access, FILE_SHARE_READ, security, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = GetLastError();
  bool marked = false;
  if (h != INVALID_HANDLE_VALUE) {
    marked = mark_for_deletion(h, true);
    if (marked) {
      std::wcscpy(aside_path, path);
      aside_file = h;
      aside_at_stake = true;
    } else {
      error = GetLastError();
      CloseHandle(h);
      DeleteFileW(path);
    }
  }
  ReleaseSRWLockExclusive(&stake_lock);
  SetLastError(error);
  return marked ? h : INVALID_HANDLE_VALUE;
}

bool is_taken(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

// The file aside, under the first free slot, every slot's leftover removed on the way; else under
// a random name. A slot taken between its look and its creation is passed over, whatever the
// system says of it: a file marked for deletion there makes Windows answer access denied. A random
// name that nobody else holds tells what the folder itself refuses: access denied there sends the
// image in place, where any other reason refuses the run, as every name taken does.
HANDLE create_marked(const plan& p, SECURITY_ATTRIBUTES* security) {
  bool free[slot_count];
  for (unsigned k = 0; k < slot_count; ++k) {
    if (!name_slot(p, k, name_tried)) return INVALID_HANDLE_VALUE;
    free[k] = clear_slot(name_tried) == slot::free;
  }
  for (unsigned k = 0; k < slot_count; ++k) {
    if (!free[k]) continue;
    name_slot(p, k, name_tried);
    const HANDLE h = create_marked_at(name_tried, p, security);
    const DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE) return h;
    if (!is_taken(error) && error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
      return INVALID_HANDLE_VALUE;
    }
  }
  for (unsigned attempt = 0; attempt < random_tries; ++attempt) {
    if (!name_at_random(p, name_tried)) return INVALID_HANDLE_VALUE;
    const HANDLE h = create_marked_at(name_tried, p, security);
    if (h != INVALID_HANDLE_VALUE || !is_taken(GetLastError())) return h;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

// The file was marked from its creation: closing its last handle deletes it.
void drop_aside() {
  AcquireSRWLockExclusive(&stake_lock);
  if (aside_file != INVALID_HANDLE_VALUE) {
    mark_for_deletion(aside_file, true);
    CloseHandle(aside_file);
  }
  aside_file = INVALID_HANDLE_VALUE;
  aside_at_stake = false;
  ReleaseSRWLockExclusive(&stake_lock);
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

enum class aside { made, in_place, refused };

// Whether the file holds the private DACL as it was given: protected, and letting in no one else.
// A system that keeps of a DACL only what a Unix mode can say (Wine) has no protected DACL, and
// would give the replaced image's back otherwise than it was: Wine turns the DACL of a 0644 image
// into 0775.
bool holds_private_dacl(HANDLE h) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &security) != ERROR_SUCCESS) {
    return false;
  }
  const bool held = dacl_protected(security) && lets_in_no_other(dacl);
  LocalFree(security);
  return held;
}

// The file aside for *p. A new image's has what its folder gives it. A replaced image's is this
// user's alone from its creation; where the system cannot hold that as given, it is made again as
// a new image's is, and left so: changing its DACL there would lose what the image had. That is
// the image's own wherever such a system replaces an image at all: the trial below sends any
// other in place.
HANDLE make_aside(plan* p) {
  p->shut = false;
  if (!p->replaces) return create_marked(*p, nullptr);
  if (!make_private_security()) return INVALID_HANDLE_VALUE;
  const HANDLE h = create_marked(*p, &private_security);
  if (h == INVALID_HANDLE_VALUE) return h;
  p->shut = holds_private_dacl(h);
  if (p->shut) return h;
  drop_aside();
  return create_marked(*p, nullptr);
}

// The file written aside, made and given what the replaced image carried, as a stream in *output.
// The stream holds a handle of its own: the tool's outlives the stream's close, for the rename.
// Where it replaces an image, it is given the image's attributes, and its security for a trial,
// while it is empty, and never more open than the image: what it cannot be given sends the image
// in place, decided before a byte is written. Then it is shut to all but this user until the last
// write.
aside open_aside(plan* p, std::FILE** output) {
  const HANDLE h = make_aside(p);
  const bool kept = h != INVALID_HANDLE_VALUE &&
                    (!p->replaces || (keep_attributes(h, p->attributes) && keep_security(h, *p) &&
                                      (!p->shut || shut_out(h, *p))));
  const DWORD error = GetLastError();
  if (!kept) {
    drop_aside();
    release_security(p);
    return calls_for_in_place(error) ? aside::in_place : aside::refused;
  }
  // Past here, only a process out of handles or memory fails, which writing in place would meet
  // after cutting the image short.
  const HANDLE self = GetCurrentProcess();
  HANDLE for_stream = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(self, h, self, &for_stream, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    drop_aside();
    release_security(p);
    return aside::refused;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(for_stream), _O_WRONLY | _O_BINARY);
  if (fd < 0) CloseHandle(for_stream);
  *output = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
  if (!*output) {
    if (fd >= 0) _close(fd);
    drop_aside();
    release_security(p);
    return aside::refused;
  }
  return aside::made;
}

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
bool rename_over(HANDLE h, const plan& p) {
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(rename_buffer);
  const std::size_t room =
      (sizeof rename_buffer - offsetof(FILE_RENAME_INFO, FileName)) / sizeof(wchar_t);
  const int n = std::swprintf(rename->FileName, room, L"\\??\\%ls\\%ls", p.folder + 4, p.name);
  if (n <= 0) return false;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(n) * sizeof(wchar_t);
  const auto size = static_cast<DWORD>(sizeof(FILE_RENAME_INFO)) + rename->FileNameLength;
  if (!posix_rename_refused) {
    rename->Flags = rename_replace_if_exists | rename_posix_semantics;
    if (SetFileInformationByHandle(h, file_rename_info_ex, rename, size)) return true;
    const DWORD error = GetLastError();
    posix_rename_refused = error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
                           error == ERROR_INVALID_FUNCTION;
    if (!posix_rename_refused) return false;
  }
  rename->Flags = 0;
  rename->ReplaceIfExists = TRUE;
  return SetFileInformationByHandle(h, FileRenameInfo, rename, size);
}

// Every byte was accepted, reached the disk if asked, and the close found no error.
bool flush_and_close(std::FILE* output) {
  const bool flushed = std::fflush(output) == 0;
  const bool clean = !std::ferror(output);
  const bool on_disk = GetFileType(handle_of(fileno(output))) == FILE_TYPE_DISK;
  const bool synced = !(flushed && clean) || wanted == durability::filesystem || !on_disk ||
                      FlushFileBuffers(handle_of(fileno(output)));
  const bool closed = std::fclose(output) == 0;
  return flushed && clean && synced && closed;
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
bool name_aside(const plan& p) {
  for (int attempt = 0; attempt < rename_tries; ++attempt) {
    if (attempt > 0) Sleep(rename_pause_ms);
    AcquireSRWLockExclusive(&stake_lock);
    bool named = false;
    DWORD error = ERROR_SUCCESS;
    if (mark_for_deletion(aside_file, false)) {
      named = rename_over(aside_file, p);
      error = GetLastError();
      if (named) {
        aside_at_stake = false;
        image_named = true;
      } else if (!mark_for_deletion(aside_file, true)) {
        // Unmarked, it would outlast an interruption; its name can be deleted only once the tool's
        // own handle, which lets no one else delete it, is closed.
        error = GetLastError();
        CloseHandle(aside_file);
        aside_file = INVALID_HANDLE_VALUE;
        aside_at_stake = false;
        DeleteFileW(aside_path);
      }
    }
    ReleaseSRWLockExclusive(&stake_lock);
    if (named) return true;
    if (!is_busy(error)) return false;
  }
  return false;
}

// The image's own security comes once the last byte is written, and before the name: the file is
// never more open than the image it replaces, and never less once it is OUTPUT.
bool commit_aside(std::FILE* output, plan* p) {
  const bool named =
      flush_and_close(output) && (!p->replaces || keep_security(aside_file, *p)) && name_aside(*p);
  release_security(p);
  if (!named) {
    drop_aside();
    return false;
  }
  // Windows has no sync of a folder. NTFS keeps a file's names in its own record and logs their
  // change: a flush of the renamed file is the nearest the system offers.
  const bool synced = wanted == durability::filesystem || FlushFileBuffers(aside_file);
  CloseHandle(aside_file);
  aside_file = INVALID_HANDLE_VALUE;
  return synced;
}

// ---------------------------------------------------------------------------------------------
// Writing in place, as a plain copy writes it.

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
  if (created) mark_for_deletion(handle_of(fd), true);
  _close(fd);
  return status;
}

// Only a file on a disk is guarded: NUL, the console and a pipe are no file of the run's.
void guard_output(int fd) {
  const HANDLE h = handle_of(fd);
  if (GetFileType(h) != FILE_TYPE_DISK) return;
  const HANDLE self = GetCurrentProcess();
  AcquireSRWLockExclusive(&stake_lock);
  guarding = DuplicateHandle(self, h, self, &guarded, 0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
  ReleaseSRWLockExclusive(&stake_lock);
}

// Still guarding while it marks: an interruption now marks the file itself, and marking twice
// changes nothing.
void remove_output() {
  AcquireSRWLockExclusive(&stake_lock);
  if (guarding) mark_for_deletion(guarded, true);
  guarding = false;
  ReleaseSRWLockExclusive(&stake_lock);
  if (guarded != INVALID_HANDLE_VALUE) CloseHandle(guarded);
  guarded = INVALID_HANDLE_VALUE;
}

void release_output() {
  AcquireSRWLockExclusive(&stake_lock);
  guarding = false;
  ReleaseSRWLockExclusive(&stake_lock);
}

output_status open_output_in_place(const char* path, std::FILE* input, std::FILE** output) {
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

}  // namespace

void prepare_signals() {}

output_status open_output(const char* path, std::FILE* input, durability durable,
                          std::FILE** output) {
  wanted = durable;
  // From here on, an interruption always ends the tool with the status that says so.
  SetConsoleCtrlHandler(on_console_event, TRUE);
  if (name_is_input(path, input)) return output_status::same_as_input;

  plan& p = the_plan;
  plan_output(path, &p);
  if (p.how == way::refused) return output_status::cannot_create;
  if (p.how == way::aside) {
    const aside made = open_aside(&p, output);
    if (made == aside::made) return output_status::opened;
    if (made == aside::refused) return output_status::cannot_create;
    p.how = way::in_place;
  }
  return open_output_in_place(path, input, output);
}

bool commit_output(std::FILE* output) {
  if (the_plan.how == way::aside) return commit_aside(output, &the_plan);
  const bool complete = flush_and_close(output);
  if (complete) {
    release_output();
  } else {
    remove_output();
  }
  return complete;
}

void abandon_output(std::FILE* output) {
  std::fclose(output);
  if (the_plan.how == way::aside) {
    drop_aside();
    release_security(&the_plan);
  } else {
    remove_output();
  }
}
