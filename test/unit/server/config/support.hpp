#pragma once

// Helpers shared by the configuration tests: a temporary working directory
// with files in it, escape-free text, and a compact form of value trees.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "server/config/value.hpp"

namespace hearth::config::testing {

// A fresh directory below the system's temporary directory, removed with
// everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    static const unsigned run = std::random_device{}();  // apart from other test processes
    path_ = std::filesystem::temp_directory_path() /
            ("hearth-config-test-" + std::to_string(run) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

  // Writes `text` to `relative` below the directory, creating folders on the way.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  std::filesystem::path make_dir(const std::filesystem::path& relative) const {
    std::filesystem::create_directories(path_ / relative);
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

// `text` without its ANSI escape sequences: what the console shows with the
// colour switch off, whatever state the switch is in during the test.
inline std::string plain(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// A value tree in one line, for tables of expected values:
// true, u:8080, i:-5, f:1.5, c:x, s:"text", [u:1, u:2], {a = u:1, b = s:"x"}.
inline std::string shape(const Value& value) {
  struct Visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::uint64_t n) const { return "u:" + std::to_string(n); }
    std::string operator()(std::int64_t n) const { return "i:" + std::to_string(n); }
    std::string operator()(double d) const {
      std::string text = std::to_string(d);
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
      return "f:" + text;
    }
    std::string operator()(const Char& c) const { return "c:" + c.text; }
    std::string operator()(const std::string& s) const { return "s:\"" + s + "\""; }
    std::string operator()(const List& list) const {
      std::string text = "[";
      for (const Value& item : list) text += (text.size() > 1 ? ", " : "") + shape(item);
      return text + "]";
    }
    std::string operator()(const Table& table) const {
      std::string text = "{";
      for (const auto& [key, item] : table) {
        text += (text.size() > 1 ? ", " : "") + key + " = " + shape(item);
      }
      return text + "}";
    }
  };
  return std::visit(Visitor{}, value.data);
}

}  // namespace hearth::config::testing
