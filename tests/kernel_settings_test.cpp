// The machine's settings that a test changes come back as they were, also after a suite that
// changed them was killed: the next suite gives them back before it does anything else.
#include "kernel_settings.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "test_support.hpp"

namespace {

// The value that the test sets, other than the machine's own.
std::string other_than(const std::string& value) { return value == "0" ? "1" : "0"; }

TEST(KernelSettings, GivesBackWhatAKilledSuiteLeftChanged) {
  if (geteuid() != 0) SKIP_FOR_MACHINE("changing the kernel's settings needs root");
  const std::string name = "protected_fifos";
  const std::string own = KernelSettings::current(name);
  if (own.empty()) SKIP_FOR_MACHINE("no fs." << name << " to read");
  {
    KernelSettings settings;
    ASSERT_TRUE(settings.ready());
    ASSERT_FALSE(std::filesystem::exists(KernelSettings::saved_path()))
        << "a saved file was left, though nobody held the lock";
  }
  // A suite killed with the setting changed: a child that sets it and dies of SIGKILL.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KernelSettings settings;
    if (!settings.set(name, other_than(own))) _exit(2);
    raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child could not set it";
  EXPECT_EQ(KernelSettings::current(name), other_than(own)) << "the killed suite's value";
  EXPECT_TRUE(std::filesystem::exists(KernelSettings::saved_path()));
  {
    KernelSettings next;
    ASSERT_TRUE(next.ready());
    EXPECT_EQ(KernelSettings::current(name), own) << "not given back by the next suite";
    EXPECT_TRUE(next.set(name, other_than(own)));
  }
  EXPECT_EQ(KernelSettings::current(name), own) << "not given back at the end";
  EXPECT_FALSE(std::filesystem::exists(KernelSettings::saved_path()));
}

}  // namespace
