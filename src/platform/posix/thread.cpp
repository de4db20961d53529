#include "platform/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>

namespace hearth::platform {
namespace {
std::string& full_name_slot() {
  thread_local std::string name;
  return name;
}

// The first line of `path` as a number; nothing when it cannot be read or is
// not a number ("max" in a control group's file).
std::optional<std::size_t> number_in(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::size_t value = 0;
  const auto [end, failure] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (failure != std::errc{} || end == line.data()) return std::nullopt;
  return value;
}

// The pids.max of this process's control group, version 2 ("0::/path") or
// the pids controller of version 1 ("N:pids:/path").
std::optional<std::size_t> cgroup_pids_max() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const std::string_view text(line);
    if (text.starts_with("0::")) {
      if (auto limit = number_in("/sys/fs/cgroup" + std::string(text.substr(3)) + "/pids.max"))
        return limit;
    }
    const std::size_t controller = text.find(":pids:");
    if (controller != std::string_view::npos) {
      const std::string path(text.substr(controller + 6));
      if (auto limit = number_in("/sys/fs/cgroup/pids" + path + "/pids.max")) return limit;
    }
  }
  return std::nullopt;
}
}  // namespace

void name_this_thread(std::string_view full_name) {
  full_name_slot() = std::string(full_name);
  const std::string os_name(full_name.substr(0, 15));  // the kernel's limit, without the NUL
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& this_thread_name() noexcept { return full_name_slot(); }

std::string system_thread_name() {
  char name[16] = "";
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

std::size_t system_thread_name_limit() noexcept { return 15; }

std::optional<std::size_t> thread_limit() noexcept {
  try {
    std::optional<std::size_t> lowest;
    const auto take = [&lowest](std::optional<std::size_t> limit) {
      if (limit) lowest = std::min(lowest.value_or(*limit), *limit);
    };
    take(number_in("/proc/sys/kernel/threads-max"));
    take(number_in("/proc/sys/kernel/pid_max"));
    take(cgroup_pids_max());
    // The kernel does not hold a real user id of 0 to RLIMIT_NPROC.
    rlimit processes{};
    if (::getuid() != 0 && ::getrlimit(RLIMIT_NPROC, &processes) == 0 &&
        processes.rlim_cur != RLIM_INFINITY) {
      take(static_cast<std::size_t>(processes.rlim_cur));
    }
    return lowest;
  } catch (...) {
    return std::nullopt;  // a limit that cannot be read limits nothing here
  }
}

}  // namespace hearth::platform
