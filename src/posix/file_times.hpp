// The times in a file's status, to the nanosecond, by whichever name the system gives them.
#pragma once

#include <sys/stat.h>

#include <ctime>

// POSIX.1-2008 names them st_atim, st_mtim and st_ctim (Linux, the BSDs); macOS names them
// st_atimespec, st_mtimespec and st_ctimespec. Each overload exists only where its member does;
// where both do (a BSD that defines the one name as the other), the int one, POSIX's, is taken.
namespace file_times {

template <typename Status>
auto accessed(const Status& status, int) -> decltype(status.st_atim) {
  return status.st_atim;
}
template <typename Status>
auto accessed(const Status& status, long) -> decltype(status.st_atimespec) {
  return status.st_atimespec;
}
template <typename Status>
auto modified(const Status& status, int) -> decltype(status.st_mtim) {
  return status.st_mtim;
}
template <typename Status>
auto modified(const Status& status, long) -> decltype(status.st_mtimespec) {
  return status.st_mtimespec;
}
template <typename Status>
auto changed(const Status& status, int) -> decltype(status.st_ctim) {
  return status.st_ctim;
}
template <typename Status>
auto changed(const Status& status, long) -> decltype(status.st_ctimespec) {
  return status.st_ctimespec;
}

}  // namespace file_times

// The last access, the last change of the data, and the last change of the status (ctime).
inline struct timespec accessed_at(const struct stat& status) {
  return file_times::accessed(status, 0);
}
inline struct timespec modified_at(const struct stat& status) {
  return file_times::modified(status, 0);
}
inline struct timespec changed_at(const struct stat& status) {
  return file_times::changed(status, 0);
}
