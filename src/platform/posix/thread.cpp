#include "platform/thread.hpp"

#include <pthread.h>

namespace hearth::platform {
namespace {
std::string& full_name_slot() {
  thread_local std::string name;
  return name;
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

}  // namespace hearth::platform
