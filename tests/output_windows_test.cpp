// What OUTPUT's name holds on Windows through a run and after it: the image is written to a new
// file beside it, marked for deletion from its creation, and renamed over it once complete. A run
// killed in the middle, a write that fails and a rename that the system refuses leave OUTPUT as it
// was, with nothing beside it; a replaced image keeps its attributes; a hard link and NUL are
// written in place, and a read-only image is refused, as before.
//
// Under Wine, some rows reach the Linux side through Wine's own export __wine_unix_spawnvp: a
// symbolic link (Wine 8 cannot make one), the file-size limit that makes a write fail, a small
// tmpfs with no room left for a new file, and the check that a link is still a link (Wine shows it
// as the file it leads to).
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace

#endif
