// File::read_at, on both systems: bytes from an offset into several pieces
// of memory, as the HTTP/2 writer reads DATA payloads between frame heads.

#include "platform/file.hpp"  // first: proves the header stands alone

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace hearth::platform {
namespace {
using testing::patterned;

class FileReadAt : public ::testing::Test {
 protected:
  FileReadAt() {
    dir_ = std::filesystem::temp_directory_path() /
           ("hearth-read-at-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "body.bin", std::ios::binary) << contents_;
  }
  ~FileReadAt() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  File open() const {
    std::optional<File> file = File::open_regular(dir_ / "body.bin");
    EXPECT_TRUE(file.has_value());
    return std::move(*file);
  }

  const std::string contents_ = patterned(100'000);
  std::filesystem::path dir_;
};

TEST_F(FileReadAt, FillsEveryPieceInOrderFromTheOffsetAndStopsAtTheEnd) {
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::vector<std::size_t> pieces;
    std::size_t expected;  // bytes read
  };
  const Case cases[] = {
      // Pieces that end inside a chunk: the next chunk starts in the next piece.
      {"uneven pieces", 123, {5'000, 3'000, 3 * 4096 + 1}, 5'000 + 3'000 + 3 * 4096 + 1},
      // An empty piece between two others takes no byte.
      {"empty piece", 4096, {10, 0, 20}, 30},
      // More chunks than one vectored read takes (16): several reads.
      {"many chunks", 0, {20 * 4096 + 7}, 20 * 4096 + 7},
      // The file ends inside the second piece: what it had, no error.
      {"ends inside", 98'000, {1'000, 4'000}, 2'000},
      // At the end: nothing.
      {"at the end", 100'000, {100}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    File file = open();
    std::vector<std::string> memory;
    std::vector<std::span<char>> pieces;
    // Each piece gets its own allocation, filled with a byte the file has not
    // at that place, so that a piece left unwritten shows.
    for (const std::size_t size : c.pieces) memory.emplace_back(size, '\x5a');
    for (std::string& piece : memory) pieces.emplace_back(piece.data(), piece.size());
    std::error_code error;
    bool would_block = true;
    const std::size_t got = file.read_at(c.offset, pieces, 4096, error, Wait::allowed, would_block);
    EXPECT_FALSE(error) << error.message();
    EXPECT_FALSE(would_block);
    ASSERT_EQ(got, c.expected);
    std::string joined;
    for (const std::string& piece : memory) joined += piece;
    EXPECT_TRUE(joined.substr(0, got) == contents_.substr(static_cast<std::size_t>(c.offset), got))
        << "the bytes differ";
  }
}

TEST_F(FileReadAt, LeavesThePositionOfTheOrdinaryReadsWhereItWas) {
  File file = open();
  std::array<char, 4096> first{};
  std::error_code error;
  bool would_block = false;
  ASSERT_EQ(
      file.read_chunks(std::span<char>(first).first(100), 4096, error, Wait::allowed, would_block),
      100u);
  std::string elsewhere(9'000, '\0');
  const std::array pieces{std::span<char>(elsewhere)};
  ASSERT_EQ(file.read_at(20'000, pieces, 4096, error, Wait::allowed, would_block), 9'000u);
  // The next ordinary read goes on after the first 100 bytes.
  ASSERT_EQ(file.read_chunks(first, 4096, error, Wait::allowed, would_block), first.size());
  EXPECT_TRUE(std::string(first.data(), first.size()) == contents_.substr(100, first.size()));
}

}  // namespace
}  // namespace hearth::platform
