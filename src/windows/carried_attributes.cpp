// What a replaced image carries, on Windows, and giving it to the new file: its attributes, its
// owner, group and DACL, and the DACL of this user's alone that the file aside has until written.
//
//   carries_what_a_new_file_cannot   named streams and extended attributes, which stay behind
//   read_what_it_carries, carry_dos_attributes, carry_security   the image's, given and read back
//   know_this_user, owned_by_this_user                      the user that runs the tool
//   private_security, holds_private_dacl, shut_out          the file aside, shut to others
#include <aclapi.h>
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <cwchar>

#include "carried_attributes.hpp"

namespace {

// What FileBasicInfo can give a new file of the replaced image's attributes. The archive bit is
// set whatever the image had: its content changed, as a write in place would have marked it.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                                  FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// What a new file takes from its folder, or not, and no call of these can change: it must come out
// as the image had it.
constexpr DWORD inherited_attributes = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED;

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
SECURITY_ATTRIBUTES private_attributes{sizeof(SECURITY_ATTRIBUTES), &private_descriptor, FALSE};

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

// Whether the file that h holds has the replaced image's owner, group and DACL; what it lacks of
// them goes into *change. Where they cannot be read, the reason is the last error.
bool has_security_of(HANDLE h, const carried& image, SECURITY_INFORMATION* change) {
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
  if (!same_sid(owner, image.owner)) *change |= OWNER_SECURITY_INFORMATION;
  if (!same_sid(group, image.group)) *change |= GROUP_SECURITY_INFORMATION;
  const bool kept_out = dacl_protected(image.security);
  if (!same_acl(dacl, image.dacl) || dacl_protected(security) != kept_out) {
    *change |= DACL_SECURITY_INFORMATION | (kept_out ? PROTECTED_DACL_SECURITY_INFORMATION
                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  }
  LocalFree(security);
  return true;
}

}  // namespace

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

bool read_what_it_carries(HANDLE h, DWORD attributes, carried* image) {
  image->attributes = attributes;
  if (GetSecurityInfo(
          h, SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &image->owner, &image->group, &image->dacl, nullptr, &image->security) != ERROR_SUCCESS) {
    image->security = nullptr;
    return false;
  }
  return true;
}

void release_what_it_carries(carried* image) {
  LocalFree(image->security);
  image->security = nullptr;
}

// Sets the attributes, then reads them back: Wine, for one, accepts what it cannot keep. A new
// file that comes out otherwise is one that this folder cannot make as the image was.
bool carry_dos_attributes(HANDLE to, DWORD replaced) {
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

// The new file has this user as its owner, and the private DACL or its folder's: it is given the
// image's where they differ, then checked. An owner other than this user's own needs a privilege,
// and a DACL that inherits may come out otherwise than the image's: in both cases the image is
// written in place. Called twice: on the empty file, as the trial that decides before the copy,
// and after the last write, for good.
bool carry_security(HANDLE to, const carried& image) {
  SECURITY_INFORMATION change = 0;
  if (!has_security_of(to, image, &change)) return false;
  if (change == 0) return true;
  const DWORD set =
      SetSecurityInfo(to, SE_FILE_OBJECT, change, image.owner, image.group, image.dacl, nullptr);
  if (set != ERROR_SUCCESS) {
    SetLastError(set);
    return false;
  }
  if (!has_security_of(to, image, &change)) return false;
  if (change == 0) return true;
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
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

SECURITY_ATTRIBUTES* private_security() {
  DWORD system_size = sizeof system_sid;
  DWORD administrators_size = sizeof administrators_sid;
  auto* acl = reinterpret_cast<PACL>(private_acl);
  const bool made =
      know_this_user() &&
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
  return made ? &private_attributes : nullptr;
}

// Protected, and letting in no one else. A system that keeps of a DACL only what a Unix mode can
// say (Wine) has no protected DACL, and would give the replaced image's back otherwise than it
// was: Wine turns the DACL of a 0644 image into 0775.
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

// Protected either way. Writing to the file needs no access that the DACL gives: the handle has
// its rights from the file's creation.
bool shut_out(HANDLE h, const carried& image) {
  const PACL dacl = lets_in_no_other(image.dacl) ? image.dacl : reinterpret_cast<PACL>(private_acl);
  const DWORD set = SetSecurityInfo(h, SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr);
  if (set == ERROR_SUCCESS) return true;
  SetLastError(set);
  return false;
}
