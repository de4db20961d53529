// File bodies sent from the file to the socket: files that are not in the
// page cache (read into it first, so that no worker waits for the disk), and
// a file that shrinks while it is being sent. HTTP/2 flow control on such
// bodies is in http2_test.cpp.

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;

class FileBodies : public ::testing::TestWithParam<Protocol> {};

TEST_P(FileBodies, FilesOutsideThePageCacheArriveWhole) {
  // Sizes on both sides of the smallest body sent from the file (16 KiB),
  // and one of several 1 MiB windows with a partial last page.
  struct Case {
    std::string name;
    std::size_t size;
  };
  const Case cases[] = {{"small.bin", 12'000}, {"medium.bin", 65'536}, {"large.bin", 3'500'001}};
  TempSite site{TempSite::standard()};
  for (const Case& c : cases) site.write("www/static/" + c.name, patterned(c.size));
  RunningServer server = RunningServer::start(site);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(evict_from_page_cache(site.dir() / "www/static" / c.name))
        << "this file system keeps the pages in memory";
    const Reply reply = get(server.port(), GetParam(), "/" + c.name);
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.size));
    ASSERT_EQ(reply.body.size(), c.size);
    EXPECT_TRUE(reply.body == patterned(c.size)) << "the bytes differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, FileBodies, ::testing::Values(Protocol::http1, Protocol::h2c),
                         protocol_name);

TEST(FileBodiesHttp1, AFileThatShrinksWhileItIsSentEndsTheResponseShortAndTheConnection) {
  TempSite site{TempSite::standard()};
  const std::string huge = patterned(32 * 1024 * 1024);
  site.write("www/static/huge.bin", huge);
  RunningServer server = RunningServer::start(site);
  RawClient client(server.port());
  const int small = 64 * 1024;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(client.send(head_for("/huge.bin")));
  std::string received = client.receive(5s, "\r\n\r\n");
  const std::size_t head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << received;
  EXPECT_NE(received.find("content-length: " + std::to_string(huge.size())), std::string::npos);
  // The client reads nothing for a while: the server fills the socket and
  // waits for it, then the file loses all but its first 100,000 bytes.
  std::this_thread::sleep_for(300ms);
  std::filesystem::resize_file(site.dir() / "www/static/huge.bin", 100'000);
  received += client.receive(scaled(10s));
  EXPECT_TRUE(client.closed_by_server(1s)) << "the connection stayed open";
  const std::string body = received.substr(head_end + 4);
  EXPECT_LT(body.size(), huge.size()) << "the response did not end short";
  // What the file still holds arrives intact. (Bytes past the new end that
  // were already in the socket's buffers when the file was cut may arrive
  // as zeros: the kernel sends them from the page cache, which the cut
  // clears. They belong to a response that ends short, which a client
  // discards.)
  const std::size_t kept = std::min<std::size_t>(body.size(), 100'000);
  EXPECT_TRUE(body.substr(0, kept) == huge.substr(0, kept)) << "the bytes the file kept differ";
  EXPECT_TRUE(
      server.wait_for_output("Failed to write response: file ended before its measured length."));
  // The server goes on serving.
  const Reply next = get(server.port(), Protocol::http1, "/");
  EXPECT_EQ(next.status, 200);
}

}  // namespace
}  // namespace hearth::testing
