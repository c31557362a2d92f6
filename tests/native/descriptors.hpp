#pragma once
// The descriptors of this process, for tests that run out of them on purpose
// (in a child process) and check that they come back.

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavrin_test {

// How many descriptors this process has open (the listing's own not
// counted), and the highest of them; -1 when they cannot be listed.
inline int open_descriptors(int* highest = nullptr) {
  int count = 0;
  int top = -1;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
    top = std::max(top, std::stoi(it->path().filename().string()));
  }
  if (ec) return -1;
  if (highest != nullptr) *highest = top;
  return count - 1;
}

// Sets the soft limit on open descriptors; false when it cannot.
inline bool set_descriptor_soft_limit(rlim_t soft) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = soft;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace tavrin_test
