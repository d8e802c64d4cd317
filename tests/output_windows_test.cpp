// What OUTPUT's name holds on Windows through a run and after it: the image is written to a new
// file beside it, marked for deletion from its creation, and renamed over it once complete. A run
// killed in the middle, a write that fails and a rename that the system refuses leave OUTPUT as it
// was, with nothing beside it; a replaced image keeps its attributes; a hard link and NUL are
// written in place, and a read-only image is refused, as before. The file aside takes a slot name
// beside OUTPUT, where what killed runs left is removed and what live runs hold is left alone; it
// is no more open than the image it replaces; and runs at once on one OUTPUT each find it whole.
//
// Under Wine, some rows reach the Linux side through Wine's own export __wine_unix_spawnvp: a
// symbolic link (Wine 8 cannot make one), the file-size limit that makes a write fail, a small
// tmpfs with no room left for a new file, and the check that a link is still a link (Wine shows it
// as the file it leads to).
#ifdef _WIN32

#include <windows.h>
// After windows.h: the security descriptors as text.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tool_runner.hpp"

namespace fs = std::filesystem;

namespace {

const std::string previous_image(5000, 'o');

// ---------------------------------------------------------------------------------------------
// Wine's Linux side.

using unix_spawn_function = long(WINAPI*)(char* const argv[], int wait);

// Wine's way to run a Linux program and wait for it; null on Windows itself.
unix_spawn_function unix_spawn() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll ? reinterpret_cast<unix_spawn_function>(
                     reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "__wine_unix_spawnvp")))
               : nullptr;
}

// Runs a Linux program under Wine and gives its exit status; -1 where there is no Wine.
int run_unix(std::vector<std::string> argv) {
  const unix_spawn_function spawn = unix_spawn();
  if (!spawn) return -1;
  std::vector<char*> pointers;
  for (auto& word : argv) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return static_cast<int>(spawn(pointers.data(), 1));
}

// The Linux path of a Windows one, under Wine; "" elsewhere.
std::string unix_path(const fs::path& path) {
  using unix_name_function = char*(CDECL*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<unix_name_function>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return "";
  char* name = unix_name(path.wstring().c_str());
  if (!name) return "";
  std::string result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

class WindowsOutput : public Imgstamp {
 protected:
  // Unmounts what the test mounted, whatever its outcome, before its folder goes: Imgstamp's own
  // teardown has no Linux side to do it with under Wine.
  void TearDown() override {
    unmount_all();
    Imgstamp::TearDown();
  }

  // Wine's server may hold a file of the mount for a moment after the tool has gone; a lazy unmount
  // is the last resort, and lets the folder be removed.
  void unmount_all() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
      const std::string where = unix_path(*it);
      bool unmounted = false;
      for (int attempt = 0; !unmounted && attempt < 20; ++attempt) {
        if (attempt > 0) Sleep(100);
        unmounted = run_unix({"umount", where}) == 0;
      }
      if (!unmounted) run_unix({"umount", "-l", where});
    }
    mounted_.clear();
  }

  // Mounts a small tmpfs at folder with the previous image as out.img in it, then takes every inode
  // left, and every block too unless room_left: no new file can be made there, and with room_left
  // the image would still fit over the previous one. Gives "" once it stands, or why this machine
  // cannot make it.
  std::string mount_full_disk(const fs::path& folder, bool room_left) {
    if (!unix_spawn()) return "mounting a tmpfs needs Wine's Linux side";
    if (run_unix({"sh", "-c", "test \"$(id -u)\" -eq 0"}) != 0) {
      return "mounting a tmpfs needs root";
    }
    fs::create_directory(folder);
    const std::string where = unix_path(folder);
    if (run_unix({"mount", "-t", "tmpfs", "-o", "size=4m,nr_inodes=8", "tmpfs", where}) != 0) {
      return "mount -t tmpfs was refused";
    }
    mounted_.push_back(folder);
    write_file(folder / "out.img", previous_image);
    // dd stops when the blocks run out, touch when the inodes do; the appended page checks that
    // none is left.
    EXPECT_EQ(run_unix({"sh", "-c",
                        "cd \"$1\" || exit 1; "
                        "if [ \"$2\" = full ]; then "
                        "dd if=/dev/zero of=fill bs=4k 2>/dev/null; "
                        "head -c 4096 /dev/zero >>fill 2>/dev/null && exit 1; fi; "
                        "i=0; while touch f$i 2>/dev/null; do i=$((i+1)); done; "
                        "! touch probe 2>/dev/null",
                        "sh", where, room_left ? "room" : "full"}),
              0)
        << "the tmpfs was not filled";
    return "";
  }
};

// ---------------------------------------------------------------------------------------------
// Files as Windows sees them.

// The volume and the index that make one file, or zeros where path opens nothing.
std::pair<DWORD, ULONGLONG> identity_of(const fs::path& path) {
  const HANDLE h =
      CreateFileW(path.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool got = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!got) return {0, 0};
  return {info.dwVolumeSerialNumber, ULONGLONG{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

DWORD attributes_of(const fs::path& path) { return GetFileAttributesW(path.wstring().c_str()); }

// Killed in the middle of the copy, the tool leaves OUTPUT as it was, absent or the previous
// image, with nothing new beside it: the file it was writing was marked for deletion from its
// creation, and goes with the process. TerminateProcess is what Wine carries out as a SIGKILL of
// the process. The input is a named pipe that the test keeps open: once the tool has written what
// it read, it waits for more.
TEST_F(WindowsOutput, IsLeftAsItWasWhenTheRunIsKilledMidCopy) {
  const std::string image = byte_pattern(300 * 1024);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an image" : "a new output");
    fs::remove(path("out.img"));
    if (existing) write_file(path("out.img"), previous_image);
    const std::vector<std::string> before = entries_of(dir_);

    Feed feed;
    start_feed(feed, image);
    const process_handle tool = start_tool({"801FFF00", "100000", feed.name, arg(path("out.img"))},
                                           path(".stdout"), path(".stderr"));
    EXPECT_TRUE(wait_until_writing(feed, dir_, before)) << "the copy did not start";
    // Meanwhile the name holds what it held: the image is written beside it.
    if (existing) {
      EXPECT_EQ(read_file(path("out.img")), previous_image) << "during the copy";
    } else {
      EXPECT_FALSE(fs::exists(path("out.img"))) << "named during the copy";
    }
    TerminateProcess(tool, 9);
    EXPECT_EQ(wait_tool(tool), 9);
    close_feed(feed);

    if (existing) {
      EXPECT_EQ(read_file(path("out.img")), previous_image);
    } else {
      EXPECT_FALSE(fs::exists(path("out.img"))) << "a broken image was left behind";
    }
    EXPECT_EQ(entries_of(dir_), before) << "something was left beside the output";
  }
}

// A run that fails leaves OUTPUT as it was, and nothing beside it: a write that fails in the
// middle of the copy, for a new output and over an image, a rename that the system refuses because
// a program holds the previous image open without letting it be deleted (which the tool tries
// again for about a second), and a disk with no room for the new file, which refuses the run
// before a byte is written: in place, the copy would cut the previous image short. Wine turns a
// Linux file-size limit into a failed write, as a full disk would be, once SIGXFSZ is ignored:
// those rows run the tool under sh, with both. The full disk is a small tmpfs, mounted as root.
TEST_F(WindowsOutput, IsLeftAsItWasAfterACreationAWriteOrARenameThatFails) {
  write_file(path("in.img"), byte_pattern(1 << 20));
  // Where OUTPUT stands: in the test's folder, or on a tmpfs that has no inode left for a new file,
  // and no block either, or room for the whole image.
  enum class Disk { roomy, no_inode_nor_block, no_inode };
  struct Row {
    std::string what;
    bool limited;   // under a file-size limit of 200 KiB, which the image passes
    bool existing;  // over a previous image
    Disk disk;
  };
  const Row rows[] = {
      {"a write that fails, a new output", true, false, Disk::roomy},
      {"a write that fails, over an image", true, true, Disk::roomy},
      {"the previous image held open by a reader, which refuses the rename", false, true,
       Disk::roomy},
      {"no block and no inode left for the new file", false, true, Disk::no_inode_nor_block},
      {"no inode left for the new file, room for the image in place", false, true, Disk::no_inode},
  };
  bool limit_left_out = false;
  std::string machine_lacks;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path folder = row.disk == Disk::roomy ? dir_ : path("full");
    const fs::path output = folder / "out.img";
    if (row.disk == Disk::roomy) {
      fs::remove(output);
      if (row.existing) write_file(output, previous_image);
    } else {
      unmount_all();
      const std::string lacking = mount_full_disk(folder, row.disk == Disk::no_inode);
      if (!lacking.empty()) {
        machine_lacks = lacking;
        continue;
      }
    }
    const std::vector<std::string> before = entries_of(folder);
    const std::vector<std::string> args = {"801FFF00", "100000", arg(path("in.img")), arg(output)};
    Outcome r;
    if (row.limited) {
      if (!unix_spawn()) {
        limit_left_out = true;
        continue;
      }
      // 400 blocks of 512 bytes. The shell writes down how the tool ended: its -1 as 255, a
      // signal as 128 and more.
      std::vector<std::string> command = {
          "sh",
          "-c",
          "out=$1 err=$2 status=$3; shift 3; trap '' XFSZ; ulimit -f 400; "
          "wine \"$@\" </dev/null >\"$out\" 2>\"$err\"; echo $? >\"$status\"",
          "sh",
          unix_path(path(".stdout")),
          unix_path(path(".stderr")),
          unix_path(path(".status")),
          unix_path(tool_path())};
      command.insert(command.end(), args.begin(), args.end());
      EXPECT_EQ(run_unix(command), 0);
      const std::string status = read_file(path(".status"));
      fs::remove(path(".status"));
      r.status = status == "255\n" ? write_failed_status : std::atoi(status.c_str());
      collect_output(r);
    } else if (row.disk == Disk::roomy) {
      // As a program that reads the image while the run goes on: std::ifstream lets others read
      // and write the file, but not delete it.
      std::ifstream reader(output, std::ios::binary);
      ASSERT_TRUE(reader.is_open());
      r = run(args);
    } else {
      r = run(args);
    }
    if (row.disk == Disk::roomy) {
      EXPECT_EQ(r.status, write_failed_status);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    } else {
      expect_refused(r, cannot_create_text);
    }
    if (row.existing) {
      EXPECT_EQ(read_file(output), previous_image);
    } else {
      EXPECT_FALSE(fs::exists(output)) << "a broken image was left behind";
    }
    EXPECT_EQ(entries_of(folder), before) << "something was left beside the output";
  }
  if (!machine_lacks.empty()) SKIP_FOR_MACHINE("rows left out: " << machine_lacks);
  if (limit_left_out) GTEST_SKIP() << "rows left out: a file-size limit needs Wine's Linux side";
}

// What a replaced image keeps, and where the image is written in place instead, or refused.
// Written aside, OUTPUT is a new file (another index) with the old one's attributes; written in
// place, it is the same file.
TEST_F(WindowsOutput, KeepsTheReplacedImagesAttributesOrWritesInPlace) {
  const std::string input = byte_pattern(100 * 1024);
  write_file(path("in.img"), input);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  const bool wine = unix_spawn() != nullptr;
  const DWORD hidden_system = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

  enum class Way { replaced, in_place, refused };
  struct Row {
    std::string what;
    std::string output;  // as given to the tool
    Way way;
    std::function<bool()> set_up;  // false: this machine cannot make the row
    std::function<void()> check;
  };
  const auto written = [this] { return path("out.img"); };
  std::vector<Row> rows;
  rows.push_back({"a new output: the attributes of any new file", arg(written()), Way::replaced,
                  [&] { return fs::remove(written()); },
                  [&] {
                    EXPECT_EQ(attributes_of(written()) & hidden_system, 0u);
                    EXPECT_EQ(read_file(written()), stamped);
                  }});
  rows.push_back({"an existing image's hidden and system attributes", arg(written()), Way::replaced,
                  [&] {
                    // Wine keeps them in an extended attribute, where the filesystem has them.
                    return SetFileAttributesW(written().wstring().c_str(), hidden_system) &&
                           (attributes_of(written()) & hidden_system) == hidden_system;
                  },
                  [&] {
                    EXPECT_EQ(attributes_of(written()) & hidden_system, hidden_system);
                    EXPECT_EQ(read_file(written()), stamped);
                  }});
  rows.push_back({"a symbolic link: its target replaced, the link kept", arg(path("link.img")),
                  Way::replaced,
                  [&] {
                    if (wine) {
                      return run_unix({"ln", "-s", "out.img", unix_path(path("link.img"))}) == 0;
                    }
                    std::error_code refused;
                    fs::create_symlink("out.img", path("link.img"), refused);
                    return !refused;
                  },
                  [&] {
                    EXPECT_EQ(read_file(written()), stamped);
                    if (wine) {
                      EXPECT_EQ(run_unix({"test", "-L", unix_path(path("link.img"))}), 0);
                      // Wine deletes what a link leads to, not the link.
                      EXPECT_EQ(run_unix({"rm", unix_path(path("link.img"))}), 0);
                    } else {
                      EXPECT_TRUE(fs::is_symlink(path("link.img")));
                    }
                  }});
  rows.push_back({"a hard link, which sees the new image", arg(written()), Way::in_place,
                  [&] {
                    std::error_code refused;
                    fs::create_hard_link(written(), path("hard.img"), refused);
                    return !refused;
                  },
                  [&] {
                    EXPECT_EQ(read_file(written()), stamped);
                    EXPECT_EQ(read_file(path("hard.img")), stamped);
                  }});
  rows.push_back({"NUL, no file of a folder", "NUL", Way::in_place, [] { return true; },
                  [&] { EXPECT_EQ(read_file(written()), previous_image); }});
  rows.push_back({"a read-only image, refused as before", arg(written()), Way::refused,
                  [&] {
                    return SetFileAttributesW(written().wstring().c_str(),
                                              FILE_ATTRIBUTE_READONLY) != FALSE;
                  },
                  [&] {
                    EXPECT_EQ(read_file(written()), previous_image);
                    EXPECT_TRUE(attributes_of(written()) & FILE_ATTRIBUTE_READONLY);
                    SetFileAttributesW(written().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
                  }});

  std::vector<std::string> left_out;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : entries_of(dir_)) {
      if (entry != "in.img") fs::remove(path(entry));
    }
    write_file(written(), previous_image);
    if (!row.set_up()) {
      left_out.push_back(row.what);
      continue;
    }
    const auto before = identity_of(written());
    const std::vector<std::string> entries = entries_of(dir_);
    const auto r = run({"801FFF00", "100000", arg(path("in.img")), row.output});
    if (row.way == Way::refused) {
      expect_refused(r, cannot_create_text);
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "");
    }
    const auto after = identity_of(written());
    if (row.way == Way::replaced && before.second != 0) {
      EXPECT_NE(after, before) << "written in place, not replaced";
    } else if (row.way != Way::replaced) {
      EXPECT_EQ(after, before) << "replaced, not written in place";
    }
    std::vector<std::string> expected = entries;
    if (before.second == 0 && row.way == Way::replaced) {
      expected.push_back("out.img");
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(entries_of(dir_), expected) << "something was left beside the output";
    row.check();
  }
  if (!left_out.empty()) {
    std::string reasons;
    for (const auto& what : left_out) reasons += what + "; ";
    SKIP_FOR_MACHINE("rows left out (they need links, or DOS attributes kept): " << reasons);
  }
}

// ---------------------------------------------------------------------------------------------
// The names aside, the security of the file aside, and runs at once.

// This machine's part of the slot names: the 32-bit FNV-1a hash of the computer's name as UTF-16
// bytes, low byte first, in 8 lower-case hex digits.
std::string machine_hex() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  EXPECT_TRUE(GetComputerNameW(name, &length));
  std::uint32_t hash = 0x811C9DC5u;
  for (DWORD i = 0; i < length; ++i) {
    for (const unsigned byte : {name[i] & 0xFFu, (name[i] >> 8) & 0xFFu}) {
      hash = (hash ^ byte) * 0x01000193u;
    }
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash));
  return hex;
}

// The slot name K of out.img for a machine: ".out.img.imgstamp-MACHINE-K".
std::string slot_name(const std::string& machine, unsigned k) {
  return ".out.img.imgstamp-" + machine + "-" + std::to_string(k);
}

// The mark of a file that a run made under a slot's name: its last access at 1987-06-05 12:00:00
// UTC.
FILETIME mark_instant() {
  SYSTEMTIME when{};
  when.wYear = 1987;
  when.wMonth = 6;
  when.wDay = 5;
  when.wHour = 12;
  FILETIME instant{};
  EXPECT_TRUE(SystemTimeToFileTime(&when, &instant));
  return instant;
}

// Gives a file the mark, as a killed run leaves it on its file.
void give_mark(const fs::path& file) {
  const HANDLE h = CreateFileW(file.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "cannot open " << file.u8string();
  const FILETIME instant = mark_instant();
  EXPECT_TRUE(SetFileTime(h, nullptr, &instant, nullptr)) << file.u8string();
  CloseHandle(h);
}

// Whether a file's last access lies within two days of the mark's instant; false where it cannot
// be read.
bool carries_mark(const fs::path& file) {
  const HANDLE h = CreateFileW(file.wstring().c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  FILETIME accessed{};
  const bool got = h != INVALID_HANDLE_VALUE && GetFileTime(h, nullptr, &accessed, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  const FILETIME instant = mark_instant();
  const auto as_number = [](const FILETIME& t) {
    return static_cast<long long>(ULONGLONG{t.dwHighDateTime} << 32 | t.dwLowDateTime);
  };
  const long long apart = as_number(accessed) - as_number(instant);
  constexpr long long two_days = 2LL * 24 * 3600 * 10000000;
  return got && apart >= -two_days && apart <= two_days;
}

// Opens a file as a live run holds its file aside: without letting it be deleted.
HANDLE hold(const fs::path& file) {
  const HANDLE h =
      CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << "cannot hold " << file.u8string();
  return h;
}

// The file's DACL as SDDL text, and whether it is protected: "P" before the entries. "" where it
// cannot be read.
std::string dacl_of(const fs::path& file) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &security) != ERROR_SUCCESS) {
    return "";
  }
  LPWSTR text = nullptr;
  std::wstring dacl;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          security, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    dacl = text;
    LocalFree(text);
  }
  LocalFree(security);
  return fs::path(dacl).u8string();
}

// Whether the file's DACL is protected and lets in no one but this user, SYSTEM and the
// Administrators: a file of this user's alone. Entries that deny are no one let in.
bool is_this_users_alone(const fs::path& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &security) != ERROR_SUCCESS) {
    return false;
  }
  HANDLE token = nullptr;
  alignas(8) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool alone = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
               GetTokenInformation(token, TokenUser, user, sizeof user, &size) && dacl &&
               GetSecurityDescriptorControl(security, &control, &revision) &&
               (control & SE_DACL_PROTECTED);
  for (DWORD i = 0; alone && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    alone = GetAce(dacl, i, &entry);
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (!alone || header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    alone = header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            (EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid) ||
             IsWellKnownSid(sid, WinLocalSystemSid) ||
             IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
  }
  if (token) CloseHandle(token);
  LocalFree(security);
  return alone;
}

// The Unix permission bits of a file under Wine, from stat, as octal text; "" elsewhere.
std::string unix_mode(const fs::path& file, const fs::path& scratch) {
  if (!unix_spawn()) return "";
  EXPECT_EQ(run_unix({"sh", "-c", "stat -c %a \"$1\" >\"$2\"", "sh", unix_path(file),
                      unix_path(scratch)}),
            0);
  std::string mode = read_file(scratch);
  fs::remove(scratch);
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r')) mode.pop_back();
  return mode;
}

// A file's bytes as a reader that lets it be replaced reads them: one that shares it for deletion
// too. A reader that does not is refused while a run holds the image that it has just named, and
// refuses the next run's rename. The Windows error where it cannot be opened.
std::string read_shared(const fs::path& file, DWORD* error) {
  const HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  *error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  std::string bytes;
  char buffer[64 * 1024];
  DWORD got = 0;
  while (h != INVALID_HANDLE_VALUE && ReadFile(h, buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
    bytes.append(buffer, got);
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return bytes;
}

// What a run finds under the eight slot names beside OUTPUT, and what it leaves there. A file that
// a killed run left, marked as a run marks its file (its last access at the mark's instant), plain
// and of this user, and held by no one, is removed, in whichever slot it stands, though an earlier
// one is free: every run looks at all eight. Everything else is left as it was, never removed,
// renamed or written, and the run writes aside all the same, in the next slot or, where every slot
// holds what no run made, under a random name: a file without the mark (one that another program
// put there), a slot that a live run holds (open without leave to delete it, as the test holds it
// here), a folder, another machine's slot, a file with a second name, a symbolic link (which Wine
// shows as the file it leads to, and would delete that file), another user's file. Each of these
// but the unmarked one carries the mark, so that the row shows the rule that keeps it.
TEST_F(WindowsOutput, RemovesWhatKilledRunsLeftInTheSlotsAndLeavesTheRest) {
  const std::string input = byte_pattern(64 * 1024);
  write_file(path("in.img"), input);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  const std::string machine = machine_hex();
  // Another machine's part: ours with its last digit changed.
  std::string elsewhere = machine;
  elsewhere.back() = elsewhere.back() == '0' ? '1' : '0';
  const std::string left = "what a killed run left";
  const bool wine = unix_spawn() != nullptr;

  enum class Kind {
    leftover,
    unmarked,
    held,
    folder,
    other_machine,
    second_name,
    link,
    other_user
  };
  struct Row {
    std::string what;
    bool existing;                // over a previous image, or a new output
    std::vector<unsigned> slots;  // the slots that it fills
    Kind kind;
  };
  const std::vector<unsigned> every_slot = {0, 1, 2, 3, 4, 5, 6, 7};
  const Row rows[] = {
      {"a leftover in the first slot, over an image", true, {0}, Kind::leftover},
      {"a leftover in the first slot, a new output", false, {0}, Kind::leftover},
      {"leftovers in every slot", true, every_slot, Kind::leftover},
      {"a leftover in the last slot only", true, {7}, Kind::leftover},
      {"a file without the mark in the first slot", true, {0}, Kind::unmarked},
      {"a file without the mark in the last slot only", false, {7}, Kind::unmarked},
      {"files without the mark in every slot: a random name, over an image", true, every_slot,
       Kind::unmarked},
      {"files without the mark in every slot: a random name, a new output", false, every_slot,
       Kind::unmarked},
      {"a slot that a live run holds", true, {0}, Kind::held},
      {"a folder in a slot", true, {0}, Kind::folder},
      {"another machine's slot", true, {0}, Kind::other_machine},
      {"a file with a second name in a slot", true, {0}, Kind::second_name},
      {"a symbolic link in a slot, to a file of this user", true, {0}, Kind::link},
      {"another user's file in a slot", true, {0}, Kind::other_user},
  };
  std::vector<std::string> left_out;        // what this machine lacks
  std::vector<std::string> platform_lacks;  // what no machine of this platform has here
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : entries_of(dir_)) {
      if (entry != "in.img") fs::remove_all(path(entry));
    }
    if (row.existing) write_file(path("out.img"), previous_image);

    // What stands in the slots, and what of it must stay: names with the bytes that they hold, or
    // "" for a folder.
    std::vector<std::pair<std::string, std::string>> kept;
    std::vector<HANDLE> held;
    std::string lacking;
    bool no_machine_can = false;  // of this platform: what lacks is no fault of the machine
    for (const unsigned k : row.slots) {
      const std::string name = slot_name(row.kind == Kind::other_machine ? elsewhere : machine, k);
      switch (row.kind) {
        case Kind::leftover:
          write_file(path(name), left);
          give_mark(path(name));
          break;
        case Kind::unmarked:
          write_file(path(name), left);
          kept.push_back({name, left});
          break;
        case Kind::held:
          write_file(path(name), left);
          give_mark(path(name));
          held.push_back(hold(path(name)));
          kept.push_back({name, left});
          break;
        case Kind::folder:
          fs::create_directory(path(name));
          kept.push_back({name, ""});
          break;
        case Kind::other_machine:
          write_file(path(name), left);
          give_mark(path(name));
          kept.push_back({name, left});
          break;
        case Kind::second_name: {
          write_file(path(name), left);
          give_mark(path(name));
          std::error_code refused;
          fs::create_hard_link(path(name), path("second.img"), refused);
          if (refused) lacking = "hard links";
          kept.push_back({name, left});
          kept.push_back({"second.img", left});
          break;
        }
        case Kind::link:
          write_file(path("target.img"), left);
          give_mark(path("target.img"));
          if (wine) {
            if (run_unix({"ln", "-s", "target.img", unix_path(path(name))}) != 0) lacking = "ln -s";
          } else {
            std::error_code refused;
            fs::create_symlink("target.img", path(name), refused);
            if (refused) lacking = "symbolic links (a privilege, or developer mode)";
          }
          kept.push_back({name, left});
          kept.push_back({"target.img", left});
          break;
        case Kind::other_user:
          write_file(path(name), left);
          give_mark(path(name));
          if (!wine) {
            lacking = "a file of another user, which only Wine's Linux side makes here";
            no_machine_can = true;
          } else if (run_unix({"chown", "nobody", unix_path(path(name))}) != 0) {
            lacking = "chown, as root";
          }
          kept.push_back({name, left});
          break;
      }
    }
    if (!lacking.empty()) {
      (no_machine_can ? platform_lacks : left_out).push_back(row.what + ": " + lacking);
      continue;
    }
    const auto before = identity_of(path("out.img"));
    const auto r = run({"801FFF00", "100000", arg(path("in.img")), arg(path("out.img"))});
    for (const HANDLE h : held) CloseHandle(h);

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(path("out.img")), stamped);
    EXPECT_FALSE(carries_mark(path("out.img"))) << "OUTPUT kept the mark of a file aside";
    if (row.existing) {
      EXPECT_NE(identity_of(path("out.img")), before) << "written in place";
    }
    std::vector<std::string> expected = {"in.img", "out.img"};
    for (const auto& [name, bytes] : kept) {
      expected.push_back(name);
      if (bytes.empty()) {
        EXPECT_TRUE(fs::is_directory(path(name))) << name;
      } else {
        EXPECT_EQ(read_file(path(name)), bytes) << name;
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(dir_), expected);
    if (row.kind == Kind::link && wine) {
      EXPECT_EQ(run_unix({"test", "-L", unix_path(path(slot_name(machine, 0)))}), 0)
          << "the link is no longer a link";
      // Wine deletes what a link leads to, not the link.
      EXPECT_EQ(run_unix({"rm", unix_path(path(slot_name(machine, 0)))}), 0);
    }
    if (row.kind == Kind::other_user) {
      EXPECT_EQ(run_unix({"rm", unix_path(path(slot_name(machine, 0)))}), 0);
    }
  }
  std::string reasons;
  for (const auto& what : left_out) reasons += what + "; ";
  if (!left_out.empty()) SKIP_FOR_MACHINE("rows left out, for want of " << reasons);
  for (const auto& what : platform_lacks) reasons += what + "; ";
  if (!platform_lacks.empty()) GTEST_SKIP() << "rows left out, for want of " << reasons;
}

// The input may stand under a slot's name: the user named it so, or copied a file aside there,
// with its times. It is never removed, renamed or written, marked or not, and it is stamped like
// any other input, the file aside taking the next slot.
TEST_F(WindowsOutput, NeverRemovesAnInputUnderASlotsNameAndStampsIt) {
  const std::string input = byte_pattern(64 * 1024);
  const std::string stamped = stamped_layout(input, stack_field, heap_field);
  const std::string machine = machine_hex();
  struct Row {
    std::string what;
    unsigned slot;  // whose name the input has
    bool marked;    // the input carries the mark of a run's file
    bool existing;  // over a previous image
  };
  const Row rows[] = {
      {"a copy of the image under the first slot's name, over an image", 0, false, true},
      {"a copy of the image under the first slot's name, a new output", 0, false, false},
      {"a copy of a leftover, mark and all, under the first slot's name", 0, true, true},
      {"a copy of a leftover, mark and all, under the last slot's name", 7, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : entries_of(dir_)) fs::remove(path(entry));
    const std::string name = slot_name(machine, row.slot);
    write_file(path(name), input);
    if (row.marked) give_mark(path(name));
    if (row.existing) write_file(path("out.img"), previous_image);
    const auto r = run({"801FFF00", "100000", arg(path(name)), arg(path("out.img"))});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(path("out.img")) == stamped) << "OUTPUT is not the stamped input";
    EXPECT_TRUE(read_file(path(name)) == input) << "the input was lost or written";
    std::vector<std::string> expected = {name, "out.img"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(dir_), expected);
  }
}

// Where live runs hold all eight slots, a run waits, making no file, until one of them is free;
// then it takes that one. Here the test holds eight marked files as live runs hold theirs, then
// lets one go: left so, it is what a killed run leaves, which the waiting run removes, and takes
// its slot.
TEST_F(WindowsOutput, WaitsWhileLiveRunsHoldEverySlotThenTakesTheOneFreed) {
  const std::string input = byte_pattern(64 * 1024);
  write_file(path("in.img"), input);
  write_file(path("out.img"), previous_image);
  const std::string machine = machine_hex();
  const std::string left = "a live run's file";
  std::vector<HANDLE> held;
  for (unsigned k = 0; k < 8; ++k) {
    write_file(path(slot_name(machine, k)), left);
    give_mark(path(slot_name(machine, k)));
    held.push_back(hold(path(slot_name(machine, k))));
  }
  const std::vector<std::string> before = entries_of(dir_);
  const HANDLE tool = static_cast<HANDLE>(
      start_tool({"801FFF00", "100000", arg(path("in.img")), arg(path("out.img"))}, path(".stdout"),
                 path(".stderr")));
  ASSERT_NE(tool, nullptr);
  // Long enough for Wine to start it and for it to look at every slot many times.
  const DWORD waited = WaitForSingleObject(tool, 3000);
  EXPECT_EQ(waited, static_cast<DWORD>(WAIT_TIMEOUT)) << "the run did not wait for a slot";
  EXPECT_EQ(entries_of(dir_), before) << "the run made a file while every slot was held";
  EXPECT_TRUE(read_file(path("out.img")) == previous_image) << "OUTPUT changed meanwhile";

  CloseHandle(held[5]);
  EXPECT_EQ(wait_tool(tool), 0);
  for (unsigned k = 0; k < 8; ++k) {
    if (k != 5) CloseHandle(held[k]);
  }
  Outcome r;
  collect_output(r);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(read_file(path("out.img")) == stamped_layout(input, stack_field, heap_field))
      << "OUTPUT is not the stamped input";
  std::vector<std::string> expected = {"in.img", "out.img"};
  for (unsigned k = 0; k < 8; ++k) {
    if (k == 5) continue;
    expected.push_back(slot_name(machine, k));
    EXPECT_EQ(read_file(path(slot_name(machine, k))), left);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries_of(dir_), expected);
}

// During the copy no other program may write the file aside or delete it: a slot that a live run
// holds is told by that. Where it replaces an image, its DACL lets in no one but this user, SYSTEM
// and the Administrators, and the image's own comes back with the new image. Wine keeps of a DACL
// only what a Unix mode can say, and the tool then leaves the file aside what a new file gets
// there: what Wine shows is that its mode is no more open than the image's, and the image's mode
// after.
TEST_F(WindowsOutput, GivesTheFileAsideNoMoreThanTheImageGivesDuringTheCopy) {
  const std::string image = byte_pattern(300 * 1024);
  const std::string stamped = stamped_layout(image, stack_field, heap_field);
  const bool wine = unix_spawn() != nullptr;
  const std::string slot = slot_name(machine_hex(), 0);
  const fs::path scratch = path("mode");  // where stat's answer is read back, out of the folder
  const fs::path folder = path("images");
  fs::create_directory(folder);
  const fs::path output = folder / "out.img";
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "over an image" : "a new output");
    fs::remove(output);
    if (existing) write_file(output, previous_image);
    const std::string image_dacl = existing ? dacl_of(output) : "";
    const std::string image_mode = existing ? unix_mode(output, scratch) : "";
    const std::vector<std::string> before = entries_of(folder);

    Feed feed;
    start_feed(feed, image);
    const process_handle tool = start_tool({"801FFF00", "100000", feed.name, arg(output)},
                                           path(".stdout"), path(".stderr"));
    ASSERT_TRUE(wait_until_writing(feed, folder, before)) << "the copy did not start";
    // The first slot: none is taken.
    const fs::path aside = folder / slot;
    EXPECT_TRUE(fs::exists(aside)) << "no file aside under " << slot;

    for (const DWORD access : {DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
      const HANDLE other = CreateFileW(aside.wstring().c_str(), access,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      const DWORD refused = GetLastError();
      EXPECT_EQ(other, INVALID_HANDLE_VALUE)
          << "another program opens it for " << std::hex << access;
      if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
      EXPECT_EQ(refused, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    if (existing && !wine) {
      EXPECT_TRUE(is_this_users_alone(aside)) << dacl_of(aside);
    } else if (existing) {
      const std::string during = unix_mode(aside, scratch);
      const auto more =
          std::strtoul(during.c_str(), nullptr, 8) & ~std::strtoul(image_mode.c_str(), nullptr, 8);
      EXPECT_TRUE(!during.empty() && more == 0)
          << "the file aside is " << during << ", the image it replaces " << image_mode;
    }

    close_feed(feed);
    EXPECT_EQ(wait_tool(tool), 0);
    EXPECT_EQ(read_file(output), stamped);
    if (existing) {
      EXPECT_EQ(dacl_of(output), image_dacl);
      EXPECT_EQ(unix_mode(output, scratch), image_mode);
    }
    EXPECT_EQ(entries_of(folder), std::vector<std::string>{"out.img"});
  }
  if (wine) {
    GTEST_SKIP() << "Wine keeps of a DACL only what a Unix mode can say: there the file aside "
                    "keeps what a new file gets, not a DACL of this user's alone";
  }
}

// Runs at once on one OUTPUT: each ends with status 0 and finds a complete image there when it
// exits, one of those that the runs write (each its own input), and nothing is left beside it.
// Ten runs, more than the eight slots, as a new output and over an image, a few rounds of each.
// Under Wine the moment when one run names its image as another looks at the name cannot be
// widened from here: the rounds make it likely, not certain.
TEST_F(WindowsOutput, RunsAtOnceOnOneOutputEachFindItComplete) {
  constexpr int runs = 10;
  constexpr int rounds = 3;
  std::vector<std::string> images;
  for (int i = 0; i < runs; ++i) {
    std::string input = byte_pattern(64 * 1024);
    std::rotate(input.begin(), input.begin() + 4099 * (i + 1), input.end());
    write_file(path("in" + std::to_string(i) + ".img"), input);
    images.push_back(stamped_layout(input, stack_field, heap_field));
  }
  const fs::path folder = path("images");
  fs::create_directory(folder);
  const fs::path output = folder / "out.img";
  for (const bool existing : {false, true}) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(existing ? "over an image" : "a new output") + ", round " +
                   std::to_string(round));
      fs::remove(output);
      if (existing) write_file(output, previous_image);
      std::vector<HANDLE> tools;
      for (int i = 0; i < runs; ++i) {
        const std::string n = std::to_string(i);
        tools.push_back(static_cast<HANDLE>(
            start_tool({"801FFF00", "100000", arg(path("in" + n + ".img")), arg(output)},
                       path(".out" + n), path(".err" + n))));
        ASSERT_NE(tools.back(), nullptr);
      }
      while (!tools.empty()) {
        const DWORD which =
            WaitForMultipleObjects(static_cast<DWORD>(tools.size()), tools.data(), FALSE, 60000);
        ASSERT_LT(which, WAIT_OBJECT_0 + tools.size()) << "a run hung";
        const HANDLE done = tools[which - WAIT_OBJECT_0];
        tools.erase(tools.begin() + (which - WAIT_OBJECT_0));
        // At once, before any other run can take the name: a run that wrote in place would be
        // seen in the middle of its copy here.
        DWORD error = ERROR_SUCCESS;
        const std::string found = read_shared(output, &error);
        EXPECT_EQ(wait_tool(done), 0);
        EXPECT_NE(std::find(images.begin(), images.end(), found), images.end())
            << "a run ended with " << found.size() << " bytes under the name, not a whole image"
            << " (Windows error " << error << ")";
      }
      EXPECT_EQ(entries_of(folder), std::vector<std::string>{"out.img"});
    }
  }
  for (int i = 0; i < runs; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(read_file(path(".out" + n)) + read_file(path(".err" + n)), "") << "run " << n;
  }
}

// More runs at once on one OUTPUT than there are slots, some of them killed in the middle of their
// copy, and marked leftovers of runs killed earlier in three slots. While eight runs write, the
// others wait, with no file of their own: every file beside OUTPUT has a slot's name, and carries
// the mark. Those killed leave nothing (the system deletes their files, marked for deletion); each
// run that ends finds a whole image under the name, without the mark; and once one more run has
// ended, nothing but OUTPUT is left. The inputs are named pipes that the test feeds: a run that has
// taken all its input is in the middle of its copy, one that waits for a slot has taken none.
TEST_F(WindowsOutput, RunsPastEightAtOnceTakeTurnsForTheSlotsAndLeaveNothing) {
  constexpr std::size_t runs = 12;
  constexpr std::size_t slots = 8;
  constexpr std::size_t killed = 4;
  const std::string machine = machine_hex();
  const fs::path folder = path("images");
  fs::create_directory(folder);
  const fs::path output = folder / "out.img";
  std::vector<std::string> inputs;
  std::vector<std::string> images;
  for (std::size_t i = 0; i < runs; ++i) {
    std::string input = byte_pattern(300 * 1024);
    std::rotate(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(4099 * (i + 1)),
                input.end());
    inputs.push_back(input);
    images.push_back(stamped_layout(input, stack_field, heap_field));
  }
  const auto names_aside = [&] {
    std::vector<std::string> names;
    for (const auto& entry : entries_of(folder)) {
      if (entry != "out.img") names.push_back(entry);
    }
    return names;
  };
  const auto is_a_slot = [&](const std::string& name) {
    for (unsigned k = 0; k < slots; ++k) {
      if (name == slot_name(machine, k)) return true;
    }
    return false;
  };
  const auto count_fed = [](const std::vector<Feed>& feeds, const std::vector<bool>& gone) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < feeds.size(); ++i) {
      if (!gone[i] && feeds[i].fed) ++n;
    }
    return n;
  };
  // Waits until n runs still there have taken all their input, twenty seconds at most.
  const auto wait_fed = [&](const std::vector<Feed>& feeds, const std::vector<bool>& gone,
                            std::size_t n) {
    for (int i = 0; i < 2000 && count_fed(feeds, gone) < n; ++i) Sleep(10);
    return count_fed(feeds, gone);
  };

  write_file(output, previous_image);
  for (const unsigned k : {2u, 5u, 7u}) {
    write_file(folder / slot_name(machine, k), "what a run killed earlier left");
    give_mark(folder / slot_name(machine, k));
  }
  std::vector<Feed> feeds(runs);
  std::vector<HANDLE> tools;
  std::vector<bool> gone(runs, false);
  for (std::size_t i = 0; i < runs; ++i) {
    start_feed(feeds[i], inputs[i]);
    tools.push_back(static_cast<HANDLE>(
        start_tool({"801FFF00", "100000", feeds[i].name, arg(output)},
                   path(".out" + std::to_string(i)), path(".err" + std::to_string(i)))));
    ASSERT_NE(tools.back(), nullptr);
  }

  // Eight write, and the rest wait: a moment more changes nothing.
  EXPECT_EQ(wait_fed(feeds, gone, slots), slots) << "fewer runs than slots took their input";
  Sleep(500);
  EXPECT_EQ(count_fed(feeds, gone), slots) << "more runs write at once than there are slots";
  const std::vector<std::string> during = names_aside();
  EXPECT_EQ(during.size(), slots);
  for (const auto& name : during) {
    EXPECT_TRUE(is_a_slot(name)) << name << " is no slot's name";
    EXPECT_TRUE(carries_mark(folder / name)) << name << " does not carry the mark";
  }
  EXPECT_TRUE(read_file(output) == previous_image) << "OUTPUT changed during the copies";

  // Four of those that write are killed; those that waited take their slots.
  std::size_t kills = 0;
  for (std::size_t i = 0; i < runs && kills < killed; ++i) {
    if (!feeds[i].fed) continue;
    TerminateProcess(tools[i], 9);
    EXPECT_EQ(wait_tool(tools[i]), 9);
    gone[i] = true;
    ++kills;
  }
  EXPECT_EQ(wait_fed(feeds, gone, runs - killed), runs - killed) << "a waiting run stayed waiting";
  for (const auto& name : names_aside()) EXPECT_TRUE(is_a_slot(name)) << name;

  // The rest end, each finding a whole image, one of theirs, under the name as it exits.
  for (auto& feed : feeds) close_feed(feed);
  std::vector<HANDLE> live;
  for (std::size_t i = 0; i < runs; ++i) {
    if (!gone[i]) live.push_back(tools[i]);
  }
  while (!live.empty()) {
    const DWORD which =
        WaitForMultipleObjects(static_cast<DWORD>(live.size()), live.data(), FALSE, 60000);
    ASSERT_LT(which, WAIT_OBJECT_0 + live.size()) << "a run hung";
    const HANDLE done = live[which - WAIT_OBJECT_0];
    live.erase(live.begin() + (which - WAIT_OBJECT_0));
    DWORD error = ERROR_SUCCESS;
    const std::string found = read_shared(output, &error);
    EXPECT_EQ(wait_tool(done), 0);
    EXPECT_NE(std::find(images.begin(), images.end(), found), images.end())
        << "a run ended with " << found.size() << " bytes under the name, not a whole image"
        << " (Windows error " << error << ")";
  }
  EXPECT_FALSE(carries_mark(output)) << "OUTPUT kept the mark of a file aside";
  for (std::size_t i = 0; i < runs; ++i) {
    const std::string n = std::to_string(i);
    if (!gone[i]) {
      EXPECT_EQ(read_file(path(".out" + n)) + read_file(path(".err" + n)), "") << "run " << n;
    }
  }

  // One more run leaves nothing but OUTPUT, whatever the others left.
  write_file(path("in.img"), inputs[0]);
  const auto r = run({"801FFF00", "100000", arg(path("in.img")), arg(output)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(read_file(output) == images[0]) << "OUTPUT is not the last run's image";
  EXPECT_EQ(entries_of(folder), std::vector<std::string>{"out.img"});
}

// ---------------------------------------------------------------------------------------------
// --in-place, with the name pointed at another file between the look and the open.

// --in-place looks at the image with no access at all, then opens it to stamp it. A name pointed
// at another file in between leads the open to that file, and what it is then decides: another
// regular file is stamped (its read decides whether it holds the header), anything else is refused
// as not a regular file. The image that the name held first, kept by a second name, is never
// written. The tool runs under strace from Wine's Linux side, which stops it (SIGSTOP) at its first
// close of the image, the end of its look; the name is swapped while it stands still, and then it
// goes on (SIGCONT): no moment is left to chance.
TEST_F(WindowsOutput, StampsInPlaceWhatTheNameLeadsToWhenItIsOpened) {
  if (!unix_spawn()) GTEST_SKIP() << "the swap in the middle of a run needs Wine's Linux side";
  if (run_unix({"sh", "-c", "strace -o /dev/null true >/dev/null 2>&1"}) != 0) {
    SKIP_FOR_MACHINE("strace cannot trace a program here");
  }
  const std::string image = byte_pattern(1000);
  std::string other = byte_pattern(1000);
  std::rotate(other.begin(), other.begin() + 99, other.end());
  const std::string short_file = byte_pattern(271);

  enum class Kind { regular, too_short, fifo };
  struct Row {
    std::string what;
    Kind kind;           // what the name leads to once it is swapped
    int status;          // the tool's
    std::string reason;  // on standard error; empty: none
  };
  const Row rows[] = {
      {"another image: stamped", Kind::regular, 0, ""},
      {"a file shorter than the header: refused by its read", Kind::too_short, 1,
       "shorter than the 272-byte header"},
      {"a FIFO: refused as not a regular file", Kind::fifo, 1, "not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : entries_of(dir_)) fs::remove(path(entry));
    write_file(path("app.img"), image);
    fs::create_hard_link(path("app.img"), path("kept.img"));
    switch (row.kind) {
      case Kind::regular:
        write_file(path("other.img"), other);
        break;
      case Kind::too_short:
        write_file(path("other.img"), short_file);
        break;
      case Kind::fifo:
        ASSERT_EQ(run_unix({"mkfifo", unix_path(path("other.img"))}), 0);
        break;
    }
    // strace's first stop of the tool, which is where it stands still, names its process.
    const int swapped = run_unix(
        {"sh", "-c",
         "log=$1 img=$2 other=$3 out=$4 err=$5 status=$6; shift 6; : >\"$log\"; "
         "strace -f -qq -o \"$log\" -P \"$(readlink -f \"$img\")\" -e trace=close "
         "-e inject=close:signal=SIGSTOP:when=1 setarch \"$(uname -m)\" -R wine \"$@\" "
         "</dev/null >\"$out\" 2>\"$err\" & tracer=$!; "
         "until grep -q 'stopped by SIGSTOP' \"$log\"; do "
         "kill -0 $tracer 2>/dev/null || break; sleep 0.01; done; "
         "held=$(grep -m 1 'stopped by SIGSTOP' \"$log\" | cut -d ' ' -f 1); "
         "[ -n \"$held\" ] && mv \"$other\" \"$img\" && kill -CONT \"$held\"; "
         "wait $tracer; echo $? >\"$status\"; [ -n \"$held\" ]",
         "sh", unix_path(path(".trace")), unix_path(path("app.img")), unix_path(path("other.img")),
         unix_path(path(".stdout")), unix_path(path(".stderr")), unix_path(path(".status")),
         unix_path(tool_path()), "--in-place", "801FFF00", "100000", arg(path("app.img"))});
    EXPECT_EQ(swapped, 0) << "the tool was not stopped between its look and its open: "
                          << read_file(path(".trace"));
    Outcome r;
    r.status = std::atoi(read_file(path(".status")).c_str());
    collect_output(r);
    fs::remove(path(".status"));
    fs::remove(path(".trace"));

    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, "");
    if (row.reason.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err,
                console_text("imgstamp: " + arg(path("app.img")) + ": " + row.reason + "\n"));
    }
    EXPECT_EQ(read_file(path("kept.img")), image) << "the image looked at was written";
    switch (row.kind) {
      case Kind::regular:
        EXPECT_EQ(read_file(path("app.img")), stamped_layout(other, stack_field, heap_field));
        break;
      case Kind::too_short:
        EXPECT_EQ(read_file(path("app.img")), short_file);
        break;
      case Kind::fifo:
        // Never read: it would wait for a writer.
        EXPECT_EQ(run_unix({"test", "-p", unix_path(path("app.img"))}), 0);
        EXPECT_EQ(run_unix({"rm", unix_path(path("app.img"))}), 0);
        break;
    }
  }
}

}  // namespace

#endif
