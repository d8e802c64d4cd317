// The machine's own settings (the kernel's protections for shared sticky folders), changed by a
// test and given back, even by a later suite when the one that changed them was killed.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Holds the one lock that every suite on the machine takes, whatever its TMPDIR or checkout, from
// construction to destruction: two suites never change the settings at once, nor take the other's
// changed values for the machine's own. Each value is written down in a file beside the lock before
// it is changed, and given back at destruction; a suite killed meanwhile leaves that file, and the
// next KernelSettings gives those values back before anything else.
class KernelSettings {
 public:
  KernelSettings();
  ~KernelSettings();
  KernelSettings(const KernelSettings&) = delete;
  KernelSettings& operator=(const KernelSettings&) = delete;

  // Whether the lock is held, and what a killed suite left was given back.
  bool ready() const { return lock_ >= 0; }

  // Sets /proc/sys/fs/NAME to value, keeping what it was; false where it cannot be set.
  bool set(const std::string& name, const std::string& value);

  // Where the lock and the saved values lie: a folder that every suite of the machine shares and
  // that a reboot empties, as it gives the kernel its settings from sysctl.d again.
  static std::string lock_path();
  static std::string saved_path();

  // The value of /proc/sys/fs/NAME, without its line end; empty where it cannot be read.
  static std::string current(const std::string& name);

 private:
  int lock_ = -1;
  std::vector<std::pair<std::string, std::string>> saved_;
};
