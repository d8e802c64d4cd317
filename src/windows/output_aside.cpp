// Writing aside on Windows: the new file under a name aside in OUTPUT's folder, marked for
// deletion from the moment it exists, given what the replaced image carries, and at the end
// unmarked and renamed over OUTPUT through its handle.
//
//   remove_file_aside, make_aside      the file aside, made where the names aside find a slot
//   create_aside, open_aside           made, given what the image carries, or written over instead
//   rename_over, unmark_and_rename     the name, tried again while another program holds it
//   name_file_aside, drop_file_aside   the end of a run that wrote aside
//
// Runs that write the same OUTPUT at once each write aside, under names of their own (past eight,
// a run waits for a slot: names_aside.hpp), and each rename replaces the image of the one before.
// The file aside lets no other program write or delete it, and where it replaces an image it is
// this user's alone until the last write: it takes the image's security then, before its name.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "carried_attributes.hpp"
#include "guarded_file.hpp"
#include "handles.hpp"
#include "names_aside.hpp"
#include "output_shared.hpp"
#include "output_steps.hpp"
#include "run_guard.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// The file aside.

// The file was marked from its creation: closing its last handle deletes it.
void remove_file_aside(output_place* p) {
  hold_signals();
  if (p->aside != INVALID_HANDLE_VALUE) {
    mark_for_deletion(p->aside, true);
    CloseHandle(p->aside);
  }
  p->aside = INVALID_HANDLE_VALUE;
  remove_guarded_file();
  release_signals();
}

// A file aside under a name that the names aside find, made with the security given; its handle
// and name go into the place. False with the reason as the last error.
bool make_file_aside(output_file* output, SECURITY_ATTRIBUTES* security) {
  output_place* p = &output->place;
  placement what;
  what.security = security;
  what.replaces = output->kind == output_kind::replaced_aside;
  what.path = p->aside_path;
  const placed result = claim_name_aside(*p, output->input->identity, &what);
  if (result == placed::made) {
    p->aside = what.made;
    return true;
  }
  SetLastError(result == placed::refused ? what.error : ERROR_FILE_EXISTS);
  return false;
}

// The file aside for the output. A new image's has what its folder gives it. A replaced image's
// is this user's alone from its creation; where the system cannot hold that as given, it is made
// again as a new image's is, and left so: changing its DACL there would lose what the image had.
// That is the image's own wherever such a system replaces an image at all: the trial in
// create_aside sends any other over OUTPUT.
bool make_aside(output_file* output) {
  output_place* p = &output->place;
  p->shut = false;
  if (output->kind != output_kind::replaced_aside) return make_file_aside(output, nullptr);
  SECURITY_ATTRIBUTES* const security = private_security();
  if (!security || !make_file_aside(output, security)) return false;
  p->shut = holds_private_dacl(p->aside);
  if (p->shut) return true;
  remove_file_aside(p);
  return make_file_aside(output, nullptr);
}

// Whether the reason that no file could be made aside is one that writing over OUTPUT escapes:
// this folder, its filesystem or this user cannot have such a file, or not made this way, while
// OUTPUT can still be written. Any other (no room, no quota, an I/O error) would strike written
// over as well, only later: once the previous image was cut short. Windows says ERROR_DISK_FULL or
// ERROR_HANDLE_DISK_FULL, ERROR_DISK_QUOTA_EXCEEDED, ERROR_IO_DEVICE and the like. Wine gives a
// Linux ENOSPC, no block or no inode left, as ERROR_DISK_FULL, EDQUOT as ERROR_GEN_FAILURE, and EIO
// as ERROR_NOACCESS when a file is created, ERROR_NOT_READY after; EACCES, EPERM and EROFS come as
// ERROR_ACCESS_DENIED (written over, a read-only filesystem then refuses the open, before any harm),
// EINVAL as ERROR_INVALID_PARAMETER, EOPNOTSUPP as ERROR_NOT_SUPPORTED.
bool calls_for_writing_over(DWORD error) {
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

// The file aside, made and given what the replaced image carried. Where it replaces an image, it
// is given the image's attributes, and its security for a trial, while it is empty, and never more
// open than the image: what it cannot be given sends the image over OUTPUT, decided before a byte
// is written. Then it is shut to all but this user until the last write.
aside_result create_aside(output_file* output) {
  output_place* p = &output->place;
  bool kept = make_aside(output);
  DWORD error = kept ? ERROR_SUCCESS : GetLastError();
  if (kept && output->kind == output_kind::replaced_aside) {
    kept = carry_dos_attributes(p->aside, p->image.attributes) && carry_security(p->aside, p->image) &&
           (!p->shut || shut_out(p->aside, p->image));
    if (!kept) error = GetLastError();
  }
  if (!kept) {
    remove_file_aside(p);
    release_what_it_carries(&p->image);
    return calls_for_writing_over(error) ? aside_result::write_over : aside_result::refused;
  }
  return aside_result::made;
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
bool rename_over(HANDLE h, const output_place& p) {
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
bool unmark_and_rename(output_place* p) {
  for (int attempt = 0; attempt < rename_tries; ++attempt) {
    if (attempt > 0) Sleep(rename_pause_ms);
    hold_signals();
    bool named = false;
    DWORD error = ERROR_SUCCESS;
    if (mark_for_deletion(p->aside, false)) {
      named = rename_over(p->aside, *p);
      if (!named) error = GetLastError();
      if (named) {
        stop_guarding();
        let_signals_go();
      } else if (!mark_for_deletion(p->aside, true)) {
        // Unmarked, it would outlast an interruption; its name can be deleted only once the tool's
        // handles, which let no one else delete it, are closed.
        error = GetLastError();
        stop_guarding();
        CloseHandle(p->aside);
        p->aside = INVALID_HANDLE_VALUE;
        DeleteFileW(p->aside_path);
      }
    }
    release_signals();
    if (named) return true;
    if (!is_busy(error)) return false;
  }
  return false;
}

}  // namespace

aside_result open_aside(const input_facts&, output_file* output) {
  output_place* p = &output->place;
  const aside_result made = create_aside(output);
  if (made != aside_result::made) {
    if (made == aside_result::write_over) output->kind = output_kind::over;
    return made;
  }
  // The stream holds a handle of its own: the tool's outlives the stream's close, for the rename.
  // Past here, only a process out of handles or memory fails, which writing over would meet after
  // cutting the image short.
  const HANDLE self = GetCurrentProcess();
  HANDLE for_stream = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(self, p->aside, self, &for_stream, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    drop_file_aside(output);
    return aside_result::refused;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(for_stream), _O_WRONLY | _O_BINARY);
  if (fd < 0) CloseHandle(for_stream);
  output->stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
  if (!output->stream) {
    if (fd >= 0) _close(fd);
    drop_file_aside(output);
    return aside_result::refused;
  }
  // Wine counts a look at what kind of file a handle holds (GetFileType, which the C runtime's
  // _open_osfhandle makes) as an access, and takes the mark away: it is given again, so that other
  // runs see a live run's file for what it is. The writes leave it.
  set_mark(p->aside, true);
  return aside_result::made;
}

// The tool's own handle outlives the stream's from the start.
bool keep_file_aside(output_file*) { return true; }

// The image's own security comes once the last byte is written, and before the name: the file is
// never more open than the image it replaces, and never less once it is OUTPUT.
bool name_file_aside(output_file* output, bool* named) {
  output_place* p = &output->place;
  *named = (output->kind != output_kind::replaced_aside || carry_security(p->aside, p->image)) &&
           unmark_and_rename(p);
  release_what_it_carries(&p->image);
  if (!*named) return false;
  // OUTPUT is no run's leftover: the mark goes, its last access now. Killed before, the run leaves
  // an OUTPUT that carries it, under a name that no run sweeps.
  set_mark(p->aside, false);
  // Windows has no sync of a folder. NTFS keeps a file's names in its own record and logs their
  // change: a flush of the renamed file is the nearest the system offers.
  const bool synced = output->durable == durability::filesystem || FlushFileBuffers(p->aside);
  CloseHandle(p->aside);
  p->aside = INVALID_HANDLE_VALUE;
  return synced;
}

void drop_file_aside(output_file* output) {
  remove_file_aside(&output->place);
  release_what_it_carries(&output->place.image);
}
