#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace {

// rwxr-xr-x: others may enter, read and run, not write.
constexpr auto open_to_all =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
    std::filesystem::perms::others_exec;

#ifdef __linux__
// As root, a test program's mounts (loop devices, tmpfs, overlayfs, FUSE views) are its own: it
// runs in a mount namespace of its own, made before any thread starts, that no other process of
// the machine sees and whose mounts go with it however it ends, killed included.
[[maybe_unused]] const bool mounts_of_its_own =
    geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
#endif

}  // namespace

void TempDirTest::SetUp() {
  // A parameterised test is named like Name/xfs: the slash would make a folder shared by every
  // run of the test, owned by whoever ran it first.
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->name()).substr(0, 48);
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  // Taken only when it did not exist before: two runs never share one.
  std::random_device random;
  bool made = false;
  for (int attempt = 0; attempt < 100 && !made; ++attempt) {
    dir_ = std::filesystem::temp_directory_path() /
           ("imgstamp-" + name + "-" + std::to_string(random()));
    made = std::filesystem::create_directory(dir_);
  }
  if (!made) dir_.clear();  // another run's, which TearDown must not remove
  ASSERT_TRUE(made) << "no new folder in " << std::filesystem::temp_directory_path();
  std::filesystem::permissions(dir_, open_to_all);
}

void TempDirTest::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> tool_command(const std::string& program) {
#ifdef IMGSTAMP_RUNNER
  std::vector<std::string> command = {IMGSTAMP_RUNNER};
#else
  std::vector<std::string> command;
#endif
  command.push_back(program);
  return command;
}

std::string shell_command(const std::vector<std::string>& words) {
  std::string command;
  for (const auto& word : words) {
    if (!command.empty()) command += ' ';
    command += '\'';
    for (const char c : word) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += '\'';
  }
  return command;
}

std::string copy_for_any_user(const std::string& program, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path copy = folder / fs::path(program).filename();
  if (!fs::exists(copy)) {
    fs::copy_file(program, copy);
    fs::permissions(copy, open_to_all);
  }
  return copy.string();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string byte_pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 37 + 11) % 256);
  return bytes;
}

std::string stamped_layout(const std::string& input, const std::string& stack_field,
                           const std::string& heap_field) {
  std::string out = input.substr(0, 176) + stack_field;
  if (input.size() > 180) out += input.substr(180, 268 - 180);
  out += heap_field;
  if (input.size() > 272) out += input.substr(272);
  return out;
}

bool machine_skips_fail() {
  const char* value = std::getenv("IMGSTAMP_NO_SKIP");
  return value && *value && std::string(value) != "0";
}

std::string full_device() {
#ifdef _WIN32
  // Wine's own ntdll exports its version; Windows' does not.
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const bool wine = ntdll && GetProcAddress(ntdll, "wine_get_version");
  if (!wine) return "";
  // Wine's file attributes do not show a device; opening it does.
  const HANDLE device = CreateFileA("Z:\\dev\\full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return "";
  CloseHandle(device);
  return "Z:\\dev\\full";
#else
  return std::filesystem::exists("/dev/full") ? "/dev/full" : "";
#endif
}
