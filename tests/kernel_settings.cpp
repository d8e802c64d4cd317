#include "kernel_settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

std::string setting_path(const std::string& name) { return "/proc/sys/fs/" + name; }

bool write_setting(const std::string& name, const std::string& value) {
  std::FILE* f = std::fopen(setting_path(name).c_str(), "w");
  if (!f) return false;
  const bool written = std::fputs(value.c_str(), f) >= 0;
  return std::fclose(f) == 0 && written;
}

// Gives back every "NAME VALUE" line of the saved file, last first, and removes the file.
void give_back_saved() {
  std::ifstream saved(KernelSettings::saved_path());
  if (!saved) return;
  std::vector<std::pair<std::string, std::string>> lines;
  std::string name;
  std::string value;
  while (saved >> name >> value) lines.emplace_back(name, value);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) write_setting(it->first, it->second);
  std::remove(KernelSettings::saved_path().c_str());
}

}  // namespace

std::string KernelSettings::lock_path() { return "/run/imgstamp-tests-kernel-settings.lock"; }
std::string KernelSettings::saved_path() { return "/run/imgstamp-tests-kernel-settings.saved"; }

std::string KernelSettings::current(const std::string& name) {
  std::ifstream f(setting_path(name));
  std::string value;
  if (!(f >> value)) return "";
  return value;
}

KernelSettings::KernelSettings() {
  lock_ = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0) return;
  if (flock(lock_, LOCK_EX) != 0) {
    close(lock_);
    lock_ = -1;
    return;
  }
  // Held by nobody else now: a saved file is a killed suite's.
  give_back_saved();
}

KernelSettings::~KernelSettings() {
  if (lock_ < 0) return;
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) write_setting(it->first, it->second);
  std::remove(saved_path().c_str());
  close(lock_);
}

bool KernelSettings::set(const std::string& name, const std::string& value) {
  if (lock_ < 0) return false;
  const std::string before = current(name);
  if (before.empty()) return false;
  // Written down, and on the disk's page cache at least, before the change: a kill after it
  // leaves what the next suite needs to give the machine its value back.
  {
    std::ofstream saved(saved_path(), std::ios::app);
    saved << name << ' ' << before << '\n';
    if (!saved.flush()) return false;
  }
  saved_.emplace_back(name, before);
  return write_setting(name, value) && current(name) == value;
}
