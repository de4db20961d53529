#include "platform/file.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/windows/error.hpp"
#include "platform/windows/text.hpp"

namespace hearth::platform {
namespace {

// A path as Hearth asked for it, made absolute: what CreateFileW is given and
// what the opened file's final name must match.
struct AskedPath {
  std::wstring system_form;         // "\\?\C:\dir\name": Windows neither trims nor reinterprets it
  std::vector<std::wstring> asked;  // the components the caller named, in order
};

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::vector<std::wstring> split(std::wstring_view path) {
  std::vector<std::wstring> components;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = at;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > at) components.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return components;
}

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  // The file system's own rule: the ordinal comparison with its upper-case table.
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether Windows takes `component` for a device in any directory: CON, PRN,
// AUX, NUL, COM1-9 and LPT1-9 (with the superscript digits it also accepts),
// CONIN$ and CONOUT$, whatever follows a first "." and whatever trailing
// spaces. Such a name is never even opened: reading COM1 or CON could hang.
bool is_device_name(std::wstring_view component) {
  std::wstring_view base = component.substr(0, component.find(L'.'));
  while (!base.empty() && (base.back() == L' ' || base.back() == L'.')) base.remove_suffix(1);
  static constexpr std::array<std::wstring_view, 6> plain = {L"CON", L"PRN",    L"AUX",
                                                             L"NUL", L"CONIN$", L"CONOUT$"};
  for (const std::wstring_view name : plain) {
    if (equal_ignoring_case(base, name)) return true;
  }
  if (base.size() != 4) return false;
  const std::wstring_view prefix = base.substr(0, 3);
  if (!equal_ignoring_case(prefix, L"COM") && !equal_ignoring_case(prefix, L"LPT")) return false;
  const wchar_t digit = base[3];
  return (digit >= L'1' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' ||
         digit == L'\u00b3';
}

// A name Hearth never opens: a device; one with a ":" (a drive or an
// alternate data stream inside a path) or a control character; one that ends
// in "." or " ", which Windows trims everywhere but in the "\\?\" form, so
// that only the "\\?\" form could have made such a file and no other
// program on the machine can open it by that name.
bool is_refused_name(std::wstring_view component) {
  if (is_device_name(component)) return true;
  if (component.back() == L'.' || component.back() == L' ') return true;
  return std::any_of(component.begin(), component.end(),
                     [](wchar_t c) { return c == L':' || c < 0x20; });
}

std::wstring current_directory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);
  }
}

// The absolute form of `path` (relative ones against the working directory),
// with "." and ".." resolved by their names as Windows itself does for paths
// without the "\\?\" prefix; nothing when the path cannot be one Hearth opens.
std::optional<AskedPath> asked_path(std::wstring_view path) {
  if (path.empty() || path.find(L'\0') != std::wstring_view::npos) return std::nullopt;
  const auto has_drive = [](std::wstring_view p) {
    return p.size() >= 2 && p[1] == L':' &&
           ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'));
  };
  std::wstring root;               // "C:" or "UNC\server\share"
  std::vector<std::wstring> base;  // the working directory's components, for a relative path
  std::vector<std::wstring> named;
  if (path.size() >= 3 && has_drive(path) && is_separator(path[2])) {
    root = std::wstring(path.substr(0, 2));
    named = split(path.substr(3));
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // \\server\share\...; the "\\?\" and "\\.\" forms are not taken from callers.
    named = split(path);
    if (named.size() < 2 || named[0] == L"?" || named[0] == L".") return std::nullopt;
    root = L"UNC\\" + named[0] + L"\\" + named[1];
    named.erase(named.begin(), named.begin() + 2);
  } else if (has_drive(path)) {
    return std::nullopt;  // "C:name": relative to a drive's own current directory
  } else {
    const std::wstring here = current_directory();
    if (here.size() >= 3 && has_drive(here)) {
      root = here.substr(0, 2);
      base = split(std::wstring_view(here).substr(3));
    } else if (here.size() >= 2 && is_separator(here[0]) && is_separator(here[1])) {
      base = split(here);
      if (base.size() < 2 || base[0] == L"?" || base[0] == L".") return std::nullopt;
      root = L"UNC\\" + base[0] + L"\\" + base[1];
      base.erase(base.begin(), base.begin() + 2);
    } else {
      return std::nullopt;
    }
    if (is_separator(path[0]))
      base.clear();  // "\\name": from the root of the working directory's drive
    named = split(path);
  }

  // The working directory's own names are the operator's and are not
  // compared; only what the caller named is. A ".." that climbs into the
  // working directory takes one of its components away.
  AskedPath result;
  for (auto& part : named) {
    if (part == L".") continue;
    if (part == L"..") {
      if (!result.asked.empty()) {
        result.asked.pop_back();
      } else if (!base.empty()) {
        base.pop_back();
      }
      continue;
    }
    if (is_refused_name(part)) return std::nullopt;
    result.asked.push_back(std::move(part));
  }
  result.system_form = L"\\\\?\\" + root;
  for (const auto& part : base) result.system_form += L"\\" + part;
  for (const auto& part : result.asked) result.system_form += L"\\" + part;
  return result;
}

// Whether the file that `handle` refers to has, as its final name, the very
// components that were asked for. It does not when Windows reached it under
// another name: an 8.3 short alias ("ENV~1" for ".env"), a name whose
// trailing dots or spaces it trimmed, or a symbolic link or junction among
// the asked-for components (its target has other names: on Windows a link
// inside the site gives nothing). When the final name cannot be read, the
// answer is no.
//
// Case: Windows file systems find names ignoring case, and Hearth follows
// them: "/INDEX.HTML" serves "index.html", as every other program on the
// machine would open it. The comparison is the file system's own
// (case-insensitive, ordinal), so it never matches a name that Windows would
// not also take for the same one; the site's rules (dot-files, ":" and the
// rest) do not depend on case, so no rule is passed by changing it.
bool has_asked_name(HANDLE handle, const std::vector<std::wstring>& asked) {
  std::wstring final_name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(handle, final_name.data(),
                                                     static_cast<DWORD>(final_name.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    if (length == 0) return false;
    if (length < final_name.size()) {
      final_name.resize(length);
      break;
    }
    final_name.resize(length);
  }
  const std::vector<std::wstring> found = split(final_name);
  if (found.size() < asked.size()) return false;
  const std::size_t offset = found.size() - asked.size();
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (!equal_ignoring_case(found[offset + i], asked[i])) return false;
  }
  return true;
}

// What opening found: a regular file (its handle and size), a directory, or
// nothing at all.
struct Found {
  HANDLE file = nullptr;
  std::uint64_t size = 0;
  bool directory = false;
};

Found open_asked(std::wstring_view path) noexcept {
  Found found;
  try {
    const std::optional<AskedPath> asked = asked_path(path);
    if (!asked) return found;
    // Sharing read, write and delete: the site's author may edit, replace or
    // delete a page while Hearth sends it. Backup semantics let a directory
    // be opened too, so that its name is checked like a file's.
    const HANDLE handle =
        ::CreateFileW(asked->system_form.c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return found;
    // Closes the handle unless it is given away, also when a check below throws.
    struct Owned {
      HANDLE handle;
      ~Owned() {
        if (handle != nullptr) ::CloseHandle(handle);
      }
    } owned{handle};
    BY_HANDLE_FILE_INFORMATION information{};
    const bool disk_file = ::GetFileType(handle) == FILE_TYPE_DISK &&
                           ::GetFileInformationByHandle(handle, &information) != 0 &&
                           has_asked_name(handle, asked->asked);
    if (disk_file && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      found.file = std::exchange(owned.handle, nullptr);
      found.size =
          (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
      return found;
    }
    found.directory = disk_file;
  } catch (...) {
    // Out of memory while building the names: no file, as for any failure.
  }
  return found;
}

}  // namespace

std::optional<File> File::open_regular(const std::filesystem::path& path) noexcept {
  return open(path, Wait::allowed).file;
}

// Windows has no open that completes only from its caches: with Wait::never
// Hearth says at once that it would wait, and the caller opens on the
// blocking pool. A worker never waits on the disk.
Opened File::open(const std::filesystem::path& path, Wait wait) noexcept {
  if (wait == Wait::never) return Opened{.would_block = true};
  const Found found = open_asked(path.native());
  Opened opened{.directory = found.directory};
  if (found.file != nullptr) opened.file = File(found.file, found.size);
  return opened;
}

Opened File::open_utf8(const std::string& path, Wait wait) noexcept {
  if (wait == Wait::never) return Opened{.would_block = true};
  if (path.find('\0') != std::string::npos) return {};
  Found found;
  try {
    found = open_asked(windows::wide_from_utf8(path));
  } catch (...) {
    return {};  // out of memory for the wide form
  }
  Opened opened{.directory = found.directory};
  if (found.file != nullptr) opened.file = File(found.file, found.size);
  return opened;
}

File::File(File&& other) noexcept
    : handle_(other.handle_), size_at_open_(other.size_at_open_), read_from_(other.read_from_) {
  other.handle_ = no_file_handle;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != no_file_handle) ::CloseHandle(handle_);
    handle_ = other.handle_;
    size_at_open_ = other.size_at_open_;
    read_from_ = other.read_from_;
    other.handle_ = no_file_handle;
  }
  return *this;
}

File::~File() {
  if (handle_ != no_file_handle) ::CloseHandle(handle_);
}

std::optional<std::uint64_t> File::remaining() noexcept {
  if (!read_from_ && size_at_open_ > 0) return size_at_open_;
  LARGE_INTEGER here{};
  if (::SetFilePointerEx(handle_, LARGE_INTEGER{}, &here, FILE_CURRENT) == 0) return std::nullopt;
  LARGE_INTEGER end{};
  if (::SetFilePointerEx(handle_, LARGE_INTEGER{}, &end, FILE_END) == 0) return std::nullopt;
  if (::SetFilePointerEx(handle_, here, nullptr, FILE_BEGIN) == 0) return std::nullopt;
  return end.QuadPart >= here.QuadPart ? static_cast<std::uint64_t>(end.QuadPart - here.QuadPart)
                                       : 0;
}

std::size_t File::read(std::span<char> into, std::error_code& error) noexcept {
  bool would_block = false;
  return read_chunks(into, into.size(), error, Wait::allowed, would_block);
}

std::size_t File::read(std::span<char> into, std::error_code& error, Wait wait,
                       bool& would_block) noexcept {
  return read_chunks(into, into.size(), error, wait, would_block);
}

// Windows cannot read only what is cached either: Wait::never gives
// `would_block` before touching the file. Otherwise one ReadFile per chunk,
// until `into` is full, the file ends or a read fails.
std::size_t File::read_chunks(std::span<char> into, std::size_t chunk, std::error_code& error,
                              Wait wait, bool& would_block) noexcept {
  would_block = wait == Wait::never;
  if (would_block) return 0;
  read_from_ = true;
  if (chunk == 0) chunk = into.size();
  std::size_t total = 0;
  while (total < into.size()) {
    const std::size_t want = std::min({chunk, into.size() - total, std::size_t{MAXDWORD}});
    DWORD got = 0;
    if (::ReadFile(handle_, into.data() + total, static_cast<DWORD>(want), &got, nullptr) == 0) {
      // Bytes already read are given; the next read meets the failure again.
      if (total == 0) error = windows::system_error(static_cast<int>(::GetLastError()));
      return total;
    }
    total += got;
    if (got < want) break;
  }
  return total;
}

// As read_chunks: Wait::never gives `would_block` before touching the file.
// Otherwise one ReadFile per chunk at its offset; such a read moves the
// handle's position, which is put back afterwards.
std::size_t File::read_at(std::uint64_t offset, std::span<const std::span<char>> into,
                          std::size_t chunk, std::error_code& error, Wait wait,
                          bool& would_block) noexcept {
  would_block = wait == Wait::never;
  if (would_block) return 0;
  if (chunk == 0) chunk = 4096;
  LARGE_INTEGER here{};
  const bool kept = ::SetFilePointerEx(handle_, LARGE_INTEGER{}, &here, FILE_CURRENT) != 0;
  std::size_t total = 0;
  bool ended = false;
  for (const std::span<char> piece : into) {
    for (std::size_t at = 0; at < piece.size() && !ended;) {
      const std::size_t want = std::min({chunk, piece.size() - at, std::size_t{MAXDWORD}});
      const std::uint64_t from = offset + total;
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(from & 0xffffffffu);
      where.OffsetHigh = static_cast<DWORD>(from >> 32);
      DWORD got = 0;
      if (::ReadFile(handle_, piece.data() + at, static_cast<DWORD>(want), &got, &where) == 0) {
        const DWORD failure = ::GetLastError();
        // Reading at or past the end of a file is its end, not a failure.
        if (failure != ERROR_HANDLE_EOF)
          error = std::error_code(static_cast<int>(failure), std::system_category());
        ended = true;
        break;
      }
      total += got;
      at += got;
      if (got < want) ended = true;
    }
    if (ended) break;
  }
  if (kept) ::SetFilePointerEx(handle_, here, nullptr, FILE_BEGIN);
  return total;
}

bool is_directory(const std::filesystem::path& path) noexcept {
  try {
    const std::optional<AskedPath> asked = asked_path(path.native());
    if (!asked) return false;
    const DWORD attributes = ::GetFileAttributesW(asked->system_form.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace hearth::platform
