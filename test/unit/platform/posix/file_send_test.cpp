#include "platform/file_send.hpp"  // first: proves the header stands alone

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support.hpp"

namespace hearth::platform {
namespace {

// Seeded apart from the other tests' bytes.
std::string patterned(std::size_t size) { return testing::patterned(size, 88172645u); }

class FileSendTest : public ::testing::Test {
 protected:
  FileSendTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("hearth-file-send-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  ~FileSendTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path write(const std::string& name, const std::string& contents) const {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::filesystem::path dir_;
};

// Whether every page of `path` is resident, by the system's other account of
// the page cache (a mapping and mincore), so that the test does not trust
// the code under test for its own fixture.
bool resident(const std::filesystem::path& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return false;
  std::vector<unsigned char> pages((size + 4095) / 4096);
  const bool asked = ::mincore(mapped, size, pages.data()) == 0;
  ::munmap(mapped, size);
  if (!asked) return false;
  for (unsigned char page : pages)
    if ((page & 1) == 0) return false;
  return true;
}

// Writes the file's pages back and drops them from the page cache.
void evict(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

TEST_F(FileSendTest, CachedFollowsThePageCacheAndLoadFillsIt) {
  const std::string contents = patterned(3 * 65'536 + 100);
  const std::filesystem::path path = write("body.bin", contents);
  std::optional<File> file = File::open_regular(path);
  ASSERT_TRUE(file.has_value());
  // Kernels before Linux 6.5 (and sandboxes that refuse the call) cannot
  // tell: there Hearth reads and writes file bytes, and nothing here applies.
  if (cached(*file, 0, 1) == Cached::unknown) GTEST_SKIP() << "no cachestat(2) on this system";
  evict(path);
  // A file system in memory (tmpfs) never drops the pages.
  if (resident(path, contents.size())) GTEST_SKIP() << "this file system keeps the pages";

  // Every page missing, or one of them: the cache cannot take the range.
  EXPECT_EQ(cached(*file, 0, contents.size()), Cached::no);
  EXPECT_EQ(cached(*file, 65'536, 1), Cached::no);
  EXPECT_EQ(cached(*file, 0, 0), Cached::yes);  // nothing to send, nothing to wait for

  std::error_code error;
  // Loading the middle brings in that range only.
  EXPECT_EQ(load(*file, 65'536, 65'536, error), 65'536u);
  EXPECT_FALSE(error);
  EXPECT_EQ(cached(*file, 65'536, 65'536), Cached::yes);
  EXPECT_EQ(cached(*file, 65'536, 65'537), Cached::no);  // one byte into a missing page
  EXPECT_EQ(cached(*file, 0, 65'536), Cached::no);

  EXPECT_EQ(load(*file, 0, contents.size(), error), contents.size());
  EXPECT_EQ(cached(*file, 0, contents.size()), Cached::yes);
  EXPECT_TRUE(resident(path, contents.size()));

  // Past the end, even by one byte inside the last page: the file shrank,
  // which a load finds too.
  EXPECT_EQ(cached(*file, 0, contents.size() + 1), Cached::past_end);
  EXPECT_EQ(cached(*file, contents.size() + 4096, 10), Cached::past_end);
  EXPECT_EQ(load(*file, contents.size() - 10, 100, error), 10u);
  EXPECT_FALSE(error);
}

TEST_F(FileSendTest, ReadAtWithoutWaitingGivesWhatThePageCacheHoldsThenSaysItWouldWait) {
  // The HTTP/2 writer reads DATA payloads this way: a page that left the
  // cache since its frame was built is read on the blocking pool instead.
  const std::string contents = patterned(8 * 1024 * 1024);
  const std::filesystem::path path = write("body.bin", contents);
  std::optional<File> file = File::open_regular(path);
  ASSERT_TRUE(file.has_value());
  evict(path);
  if (resident(path, contents.size())) GTEST_SKIP() << "this file system keeps the pages";
  {
    // Only the first 64 KiB come back into the cache: read through a
    // descriptor of the test's own that asks for no read-ahead.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::string scratch(65'536, '\0');
    EXPECT_EQ(::pread(fd, scratch.data(), scratch.size(), 0), 65'536);
    ::close(fd);
  }
  std::string memory(contents.size(), '\0');
  const std::array pieces{std::span<char>(memory).first(30'000),
                          std::span<char>(memory).subspan(30'000)};
  std::error_code error;
  bool would_block = false;
  const std::size_t got = file->read_at(0, pieces, 4096, error, Wait::never, would_block);
  EXPECT_FALSE(error) << error.message();
  EXPECT_TRUE(would_block);
  ASSERT_GE(got, 65'536u);
  ASSERT_LT(got, memory.size());
  EXPECT_TRUE(memory.substr(0, got) == contents.substr(0, got)) << "the bytes differ";
  // Allowed to wait, the rest comes.
  const std::array rest{std::span<char>(memory).subspan(got)};
  EXPECT_EQ(file->read_at(got, rest, 4096, error, Wait::allowed, would_block), memory.size() - got);
  EXPECT_FALSE(would_block);
  EXPECT_TRUE(memory == contents) << "the bytes differ";
}

// A connected loopback TCP pair: the server's end is non-blocking, as a
// connection's socket is.
struct TcpPair {
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
  }
  ~TcpPair() {
    ::close(client);
    ::close(server);
  }
  // Reads `count` bytes (a blocking read with a 5 s bound).
  std::string read(std::size_t count) const {
    timeval bound{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string got;
    char chunk[65'536];
    while (got.size() < count) {
      const ssize_t n = ::recv(client, chunk, std::min(sizeof chunk, count - got.size()), 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  int client = -1;
  int server = -1;
};

TEST_F(FileSendTest, SendsTheHeadThenTheRangeAndLeavesThePositionAlone) {
  const std::string contents = patterned(200'000);
  std::optional<File> file = File::open_regular(write("body.bin", contents));
  ASSERT_TRUE(file.has_value());
  TcpPair pair;
  ASSERT_GE(pair.server, 0);
  const std::string head = "HEAD\r\n";
  const FileSent sent = send_file(pair.server, head, *file, 1'000, 70'000);
  ASSERT_EQ(sent.what, Sent::all) << sent.failure.message();
  EXPECT_EQ(sent.head, head.size());
  EXPECT_EQ(sent.body, 70'000u);
  EXPECT_TRUE(pair.read(head.size() + 70'000) == head + contents.substr(1'000, 70'000));

  // The file's own position has not moved: the next read starts at 0.
  EXPECT_EQ(position(*file), 0u);
  char first[16];
  std::error_code error;
  ASSERT_EQ(file->read(first, error), sizeof first);
  EXPECT_EQ(std::string(first, sizeof first), contents.substr(0, sizeof first));
  EXPECT_EQ(position(*file), sizeof first);
}

TEST_F(FileSendTest, AFileEndingBeforeTheRangeSaysSoAfterWhatItHad) {
  const std::string contents = patterned(10'000);
  std::optional<File> file = File::open_regular(write("short.bin", contents));
  ASSERT_TRUE(file.has_value());
  TcpPair pair;
  const FileSent sent = send_file(pair.server, {}, *file, 8'000, 5'000);
  EXPECT_EQ(sent.what, Sent::file_ended);
  EXPECT_EQ(sent.body, 2'000u);
  EXPECT_TRUE(pair.read(2'000) == contents.substr(8'000));
}

TEST_F(FileSendTest, AFullSocketTakesWhatItCanAndNeverBlocks) {
  const std::string contents = patterned(16 * 1024 * 1024);
  std::optional<File> file = File::open_regular(write("large.bin", contents));
  ASSERT_TRUE(file.has_value());
  TcpPair pair;
  const int small = 4096;
  ::setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Nobody reads: the socket fills, and the call returns instead of waiting.
  const std::string_view head = "HEAD";
  const FileSent sent = send_file(pair.server, head, *file, 0, contents.size());
  EXPECT_EQ(sent.what, Sent::socket_full);
  EXPECT_EQ(sent.head, 4u);
  EXPECT_LT(sent.body, contents.size());
  // Where it stopped is where the bytes stop.
  EXPECT_TRUE(pair.read(4 + sent.body) == "HEAD" + contents.substr(0, sent.body));
}

TEST_F(FileSendTest, APeerThatWentAwayIsAFailureNotASignal) {
  const std::string contents = patterned(4 * 65'536);
  std::optional<File> file = File::open_regular(write("body.bin", contents));
  ASSERT_TRUE(file.has_value());
  TcpPair pair;
  // The client reads what came and closes: the next send draws a reset,
  // and the sends after it find the pipe broken (EPIPE, with SIGPIPE).
  ASSERT_EQ(send_file(pair.server, {}, *file, 0, 1'000).what, Sent::all);
  ASSERT_EQ(pair.read(1'000).size(), 1'000u);
  ::close(pair.client);
  pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // for the destructor
  FileSent sent;
  bool broken_pipe = false;
  for (int attempt = 0; attempt < 100 && !broken_pipe; ++attempt) {
    sent = send_file(pair.server, {}, *file, 0, 1'000);
    broken_pipe = sent.what == Sent::failed && sent.failure == std::errc::broken_pipe;
    if (!broken_pipe) ::usleep(10'000);
  }
  // Still running: a SIGPIPE would have ended the test program.
  EXPECT_TRUE(broken_pipe) << sent.failure.message();
}

// Bytes and file pages put into a pipe come out of the socket in the order
// they were put, whatever their offsets; the file's position stays.
TEST_F(FileSendTest, APagePipeSendsBytesAndFileRangesInTheOrderTheyWerePut) {
  const std::string contents = patterned(300'000);
  std::optional<File> file = File::open_regular(write("body.bin", contents));
  ASSERT_TRUE(file.has_value());
  std::unique_ptr<PagePipe> pipe = PagePipe::open(1024 * 1024);
  ASSERT_NE(pipe, nullptr);
  TcpPair pair;
  struct Piece {
    std::string bytes;  // put as bytes when not empty
    std::uint64_t offset = 0;
    std::size_t count = 0;
  };
  const Piece pieces[] = {
      {"HEAD-1", 0, 0},     {"", 0, 16'384},       // a whole frame from the start: four pages
      {"HEAD-2", 0, 0},     {"", 16'384, 16'384},  // the next frame of the same file
      {"", 100'001, 5'000},                        // a range on no page boundary, straight after
      {"TAIL", 0, 0},       {"", 299'000, 1'000},  // the file's last bytes
  };
  std::string expected;
  for (const Piece& piece : pieces) {
    const PagePipe::Moved moved = piece.bytes.empty()
                                      ? pipe->put_file(*file, piece.offset, piece.count)
                                      : pipe->put(piece.bytes);
    ASSERT_FALSE(moved.failure) << moved.failure.message();
    ASSERT_FALSE(moved.full);
    const std::string want =
        piece.bytes.empty() ? contents.substr(piece.offset, piece.count) : piece.bytes;
    EXPECT_EQ(moved.bytes, want.size());
    expected += want;
  }
  EXPECT_EQ(pipe->held(), expected.size());
  const PagePipe::Moved pushed = pipe->push(pair.server, false);
  ASSERT_FALSE(pushed.failure) << pushed.failure.message();
  EXPECT_EQ(pushed.bytes, expected.size());
  EXPECT_TRUE(pipe->empty());
  EXPECT_TRUE(pair.read(expected.size()) == expected) << "the bytes differ";
  EXPECT_EQ(position(*file), 0u);
}

TEST_F(FileSendTest, APagePipeSaysWhereAFileEndedAndWhenItIsFull) {
  const std::string contents = patterned(4 * 1024 * 1024);
  std::optional<File> file = File::open_regular(write("large.bin", contents));
  ASSERT_TRUE(file.has_value());
  std::unique_ptr<PagePipe> pipe = PagePipe::open(64 * 1024);
  ASSERT_NE(pipe, nullptr);
  // Past the end: what the file has, no failure, not full.
  PagePipe::Moved moved = pipe->put_file(*file, contents.size() - 1'000, 5'000);
  EXPECT_FALSE(moved.failure);
  EXPECT_FALSE(moved.full);
  EXPECT_EQ(moved.bytes, 1'000u);
  // Far more than the pipe holds: it takes what fits and says it is full,
  // without waiting for a reader.
  moved = pipe->put_file(*file, 0, contents.size());
  EXPECT_FALSE(moved.failure);
  EXPECT_TRUE(moved.full);
  EXPECT_GT(moved.bytes, 0u);
  EXPECT_LT(moved.bytes, contents.size());
  const std::size_t taken = moved.bytes;
  moved = pipe->put("more");
  EXPECT_TRUE(moved.full);
  EXPECT_EQ(moved.bytes, 0u);
  EXPECT_EQ(pipe->held(), 1'000 + taken);

  // A socket that takes little: the push takes what it can, says so, and
  // leaves the rest held.
  std::unique_ptr<PagePipe> large = PagePipe::open(1024 * 1024);
  ASSERT_NE(large, nullptr);
  moved = large->put_file(*file, 0, contents.size());
  ASSERT_FALSE(moved.failure);
  const std::size_t held = moved.bytes;
  TcpPair pair;
  const int small = 4096;
  ::setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const PagePipe::Moved pushed = large->push(pair.server, false);
  EXPECT_FALSE(pushed.failure) << pushed.failure.message();
  EXPECT_TRUE(pushed.full);
  EXPECT_LT(pushed.bytes, held);
  EXPECT_EQ(large->held(), held - pushed.bytes);
  EXPECT_TRUE(pair.read(pushed.bytes) == contents.substr(0, pushed.bytes)) << "the bytes differ";
}

TEST_F(FileSendTest, APagePipePushedToAPeerThatWentAwayFailsWithoutASignal) {
  std::unique_ptr<PagePipe> pipe = PagePipe::open(64 * 1024);
  ASSERT_NE(pipe, nullptr);
  TcpPair pair;
  ::close(pair.client);
  pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // for the destructor
  PagePipe::Moved pushed;
  bool broken_pipe = false;
  for (int attempt = 0; attempt < 100 && !broken_pipe; ++attempt) {
    ASSERT_FALSE(pipe->put("bytes for nobody").failure);
    pushed = pipe->push(pair.server, false);
    broken_pipe = pushed.failure == std::errc::broken_pipe;
    if (!broken_pipe) ::usleep(10'000);
  }
  // Still running: a SIGPIPE would have ended the test program.
  EXPECT_TRUE(broken_pipe) << pushed.failure.message();
  EXPECT_FALSE(pipe->empty());
}

}  // namespace
}  // namespace hearth::platform
