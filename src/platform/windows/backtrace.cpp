#include "platform/backtrace.hpp"

#include <windows.h>

#include <cstdio>

namespace hearth::platform {

// The return addresses of the calling thread, one a line, with the module
// each lies in and its offset there: a debugger or addr2line turns them into
// names (the executable carries no symbol table a process could read itself).
void write_backtrace_to_stderr() noexcept {
  void* frames[128];
  const USHORT count = ::RtlCaptureStackBackTrace(0, 128, frames, nullptr);
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  for (USHORT i = 0; i < count; ++i) {
    HMODULE module = nullptr;
    char module_path[MAX_PATH] = "?";
    if (::GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(frames[i]), &module) != 0) {
      ::GetModuleFileNameA(module, module_path, MAX_PATH);
    }
    const auto address = reinterpret_cast<ULONG_PTR>(frames[i]);
    const auto offset = address - reinterpret_cast<ULONG_PTR>(module);
    char line[MAX_PATH + 64];
    const int length =
        std::snprintf(line, sizeof line, "  #%u %p %s+0x%llx\n", unsigned{i}, frames[i],
                      module_path, static_cast<unsigned long long>(offset));
    if (length <= 0) continue;
    DWORD written = 0;
    ::WriteFile(
        error, line,
        static_cast<DWORD>(length < static_cast<int>(sizeof line) ? length : sizeof line - 1),
        &written, nullptr);
  }
}

}  // namespace hearth::platform
