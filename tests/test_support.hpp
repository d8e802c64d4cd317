// Files, folders and bytes for the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// Skips the running test for a reason that lies in the machine, not in the tool: not root, no loop
// device, no mkfs for a filesystem. Where IMGSTAMP_NO_SKIP is set in the environment (CI sets it),
// the same call fails the test instead, so that a machine lacking what a test needs cannot pass it
// unnoticed. Use GTEST_SKIP for what no machine of that platform can do.
#define SKIP_FOR_MACHINE(reason)                                       \
  do {                                                                 \
    if (machine_skips_fail()) FAIL() << "cannot run here: " << reason; \
    GTEST_SKIP() << reason;                                            \
  } while (0)

bool machine_skips_fail();

#ifndef IMGSTAMP_HAVE_XATTRS
#error "the tests need the tool's IMGSTAMP_HAVE_... macros"
#endif

// Skips the running test where the build has left out a feature of the platform that it needs
// (IMGSTAMP_HAVE_..., all 0 in the posix-generic build): no machine can run it in such a build, so
// this skip is never made a failure.
#define SKIP_WITHOUT_FEATURE(feature, what)                       \
  do {                                                            \
    if (!(feature)) GTEST_SKIP() << "this build has no " << what; \
  } while (0)

// Gives each test a fresh, empty folder of its own, removed afterwards: a new one under the
// system's temporary folder, named after the test, that no other run (another suite at the same
// time, another user before) shares. Others may enter it, so that the rows that run the tool as
// another user reach their files.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  std::filesystem::path dir_;
};

// A device whose every write fails with "no space left": /dev/full, which Wine shows to Windows
// programs as Z:\dev\full. Empty where there is none (a real Windows).
std::string full_device();

// The command line that runs a program built here: the program, or in a cross build the emulator
// that runs the tests (IMGSTAMP_RUNNER, from CMAKE_CROSSCOMPILING_EMULATOR) in front of it.
std::vector<std::string> tool_command(const std::string& program);

// A command line as one POSIX shell command, each word quoted.
std::string shell_command(const std::vector<std::string>& words);

// A copy of program in folder that any user may run: another user may not be able to reach the
// build folder (a checkout in a folder that only root can enter). Gives the copy's path.
std::string copy_for_any_user(const std::string& program, const std::filesystem::path& folder);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// n bytes in which every byte value occurs once n reaches 256 (0x00, 0x0A, 0x0D, 0x1A and 0xFF
// among them), in an order that does not repeat the offsets.
std::string byte_pattern(std::size_t n);

// The output that the image layout gives for an input, whatever its length: input bytes 0 to 175,
// the stack address field, input bytes 180 to 267, the heap size field, input bytes from 272 on;
// each range cut short where the input ends.
std::string stamped_layout(const std::string& input, const std::string& stack_field,
                           const std::string& heap_field);
