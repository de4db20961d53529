// Clients that cost the server resources without giving it work: thousands
// of idle keep-alive connections, heads sent a byte at a time, HTTP/2 streams
// opened and reset at once, and large downloads that stop being read. Each
// test is bounded to a few seconds on loopback and checks that another
// client is still served and that the server's memory stays bounded.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long mib = 1024 * 1024;

// A request from a well-behaved client, with its time; bounded by `limit`.
Timed timed_get(std::uint16_t port, Protocol protocol, std::chrono::milliseconds limit = 5s) {
  RequestOptions options;
  options.timeout = limit;
  return timed_request(port, protocol, "/", options);
}

// Raises this process's soft descriptor limit to `wanted` (the server it
// starts inherits it); false when the hard limit is lower.
bool raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// ---- Idle keep-alive connections ------------------------------------------------

TEST(HostileClients, TenThousandIdleKeepAliveConnectionsLeaveRoomForAnother) {
  constexpr std::size_t idle = 10'000;
  // Both ends of every connection live on this machine: the test's and the
  // server's descriptors, plus room for everything else.
  if (!raise_descriptor_limit(idle + 1024)) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << limit.rlim_max << " is below the " << idle + 1024
                 << " descriptors needed";
  }
  const TempSite site(TempSite::standard());
  RunningServer server =
      RunningServer::start(site, {{"HEARTH_WORKERS", "2"}, {"HEARTH_LOG_LEVEL", "critical"}});
  const long rss_before = resident_bytes(server.pid());
  const auto start = Clock::now();

  // Each connection is made persistent by one answered request, then left idle.
  std::vector<std::unique_ptr<RawClient>> clients;
  clients.reserve(idle);
  const std::string request = head_for("/");
  const auto open_limit = scaled(20s);
  for (std::size_t i = 0; i < idle && Clock::now() - start < open_limit; ++i) {
    auto client = std::make_unique<RawClient>(server.port());
    ASSERT_GE(client->fd(), 0) << "connection " << i;
    ASSERT_TRUE(client->send(request)) << "connection " << i;
    ASSERT_NE(client->receive(scaled(2s), "<h1>home</h1>").find("<h1>home</h1>"), std::string::npos)
        << "connection " << i;
    clients.push_back(std::move(client));
  }
  ASSERT_EQ(clients.size(), idle) << "connections took longer than " << open_limit.count()
                                  << " ms to open";
  EXPECT_GE(open_descriptors(server.pid()), idle);

  // Another client is served promptly, over either protocol.
  for (const Protocol protocol : {Protocol::http1, Protocol::h2c}) {
    const Timed reply = timed_get(server.port(), protocol);
    EXPECT_EQ(reply.reply.status, 200);
    EXPECT_LT(reply.took, scaled(1s));
  }
  // None of the idle ones was closed, and a sample of them still works.
  std::vector<pollfd> polls;
  for (const auto& client : clients) polls.push_back({client->fd(), POLLIN, 0});
  EXPECT_EQ(::poll(polls.data(), polls.size(), 0), 0)
      << "some idle connections were closed or written to";
  for (std::size_t i = 0; i < idle; i += 997) {
    ASSERT_TRUE(clients[i]->send(head_for("/style.css")));
    EXPECT_NE(clients[i]->receive(scaled(2s), "color: red").find("color: red"), std::string::npos)
        << "connection " << i;
  }
  const long grown = resident_bytes(server.pid()) - rss_before;
  RecordProperty("held", static_cast<int>(clients.size()));
  RecordProperty("rss_growth_kib", static_cast<int>(grown / 1024));
  std::cout << "[ figures  ] held " << clients.size() << " idle connections; server RSS grew by "
            << grown / 1024 << " KiB (" << grown / static_cast<long>(idle) << " bytes each)\n";
  clients.clear();
  EXPECT_EQ(server.stop(5s).status, 0) << server.errors();
}

// Idle connections have no time limit, so a client that holds enough of them
// would take every descriptor there is. The oldest idle connections are
// closed to make room, and a new client is served; a connection whose next
// request has begun to arrive is not idle, however old. When the room is made
// depends on how the limit meets the server:
// - set before it starts, as an operator's limit is: an accept tells how few
//   descriptors it may have left, and room is made before the last are
//   taken, so that nearly every client of the flood is served;
// - lowered while it runs: only a failed accept shows it, and room is made
//   then.
enum class LimitSet { at_launch, while_running };

class IdleFloodAtTheDescriptorLimit : public ::testing::TestWithParam<LimitSet> {};

TEST_P(IdleFloodAtTheDescriptorLimit, CannotLockANewClientOut) {
  const LimitSet limit_set = GetParam();
  const TempSite site(TempSite::standard());
  const ChildLimits limits =
      limit_set == LimitSet::at_launch ? ChildLimits{.open_files = 64} : ChildLimits{};
  RunningServer server = RunningServer::start(
      site, {{"HEARTH_WORKERS", "2"}, {"HEARTH_LOG_LEVEL", "critical"}}, limits);
  if (limit_set == LimitSet::while_running) {
    // About the room the limit of 64 leaves a server that has just started.
    rlimit hard{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &hard), 0);
    const rlimit applied{open_descriptors(server.pid()) + 48, hard.rlim_max};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &applied, nullptr), 0);
  }
  const std::string request = head_for("/");
  // Sends the request on a new connection and reads the answer's head; false
  // when none comes.
  std::vector<std::unique_ptr<RawClient>> clients;
  std::string last_answer;
  const auto open_one = [&] {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    if (clients.back()->fd() < 0 || !clients.back()->send(request)) return false;
    last_answer = clients.back()->receive(scaled(1s), "\r\n\r\n");
    return last_answer.starts_with("HTTP/1.1 ");
  };
  ASSERT_TRUE(open_one());
  // The oldest connection starts its next request, and is busy from then on.
  ASSERT_TRUE(clients.front()->send("GET /style.css HTTP/1.1\r\nHo"));

  const auto accept_failed = [&] {
    return server.output().find("Error: connection accept error: ") != std::string::npos;
  };
  if (limit_set == LimitSet::at_launch) {
    // The flood: six times the limit in idle connections, every one
    // answered and nearly every one served. Descriptors taken above the one
    // an accept gave (by connections that stayed while older ones were
    // closed) hide from its count: then an accept finds none left and fails,
    // which makes room, and a client may meet the 500 of a file that could
    // not be opened: none or one of the 400 in 45 runs, where without the
    // early room 6 to 10 did.
    std::size_t failed = 0;
    while (clients.size() < 400) {
      ASSERT_TRUE(open_one()) << "connection " << clients.size() << " was never answered\n"
                              << server.output() << server.errors();
      if (!last_answer.starts_with("HTTP/1.1 200 ")) {
        EXPECT_TRUE(last_answer.starts_with("HTTP/1.1 500 ")) << last_answer;
        ++failed;
      }
    }
    EXPECT_LE(failed, 2u) << server.output();
    std::cout << "[ figures  ] " << failed << " of the flood's 400 clients got a 500\n";
    ASSERT_TRUE(open_one());
    std::string answer = last_answer;
    if (answer.find("<h1>home</h1>") == std::string::npos)
      answer += clients.back()->receive(scaled(2s), "<h1>home</h1>");
    EXPECT_NE(answer.find("<h1>home</h1>"), std::string::npos) << answer;
  } else {
    // The flood: idle connections until an accept has failed at least once,
    // and then until one is accepted with no descriptor left for the file
    // it asks for (a 500): the next accept must make room.
    bool out_of_descriptors = false;
    while (clients.size() < 200) {
      ASSERT_TRUE(open_one()) << "connection " << clients.size() << " was never answered\n"
                              << server.output() << server.errors();
      out_of_descriptors = out_of_descriptors || accept_failed();
      if (out_of_descriptors && !last_answer.starts_with("HTTP/1.1 200 ")) break;
    }
    ASSERT_TRUE(out_of_descriptors) << "the flood never reached the limit";

    // A new client is served in full. The flood can end with a descriptor
    // still free: the file of an earlier answer closed just after the flood's
    // last connection was accepted. A new client then takes it and has none
    // left for its file (a 500, as the flood's last had); it stays open, so
    // that the next accept fails and makes room. A server that never made
    // room would answer every one of them so, or none.
    bool served = false;
    for (int attempt = 0; attempt < 3 && !served; ++attempt) {
      ASSERT_TRUE(open_one()) << "a new client was never answered\n" << server.output();
      served = last_answer.starts_with("HTTP/1.1 200 ");
      if (served) {
        std::string answer = last_answer;
        if (answer.find("<h1>home</h1>") == std::string::npos)
          answer += clients.back()->receive(scaled(2s), "<h1>home</h1>");
        EXPECT_NE(answer.find("<h1>home</h1>"), std::string::npos) << answer;
      } else {
        EXPECT_TRUE(last_answer.starts_with("HTTP/1.1 500 ")) << last_answer;
        std::cout << "[ note     ] new client " << attempt + 1 << " found one descriptor left\n";
      }
    }
    EXPECT_TRUE(served) << server.output();
  }

  // Old idle connections went, the newest stayed, and the busy one, the
  // oldest of all, finishes its request. Each worker closes the oldest of
  // its own, and which worker ran out first is the scheduler's choice, so
  // what is asked is that one of the oldest few (both workers' oldest are
  // among them) was closed.
  const auto deadline = Clock::now() + scaled(1s);
  bool an_old_one_closed = false;
  while (!an_old_one_closed && Clock::now() < deadline) {
    // A closed one still holds its answer's body before the end of stream.
    for (std::size_t i = 1; i < std::min<std::size_t>(clients.size() - 1, 17); ++i) {
      if (clients[i]->closed_by_server(20ms)) an_old_one_closed = true;
    }
  }
  EXPECT_TRUE(an_old_one_closed);
  EXPECT_FALSE(clients.back()->closed_by_server(200ms));
  ASSERT_TRUE(clients.front()->send("st: 127.0.0.1\r\n\r\n"));
  EXPECT_NE(clients.front()->receive(scaled(2s), "color: red").find("body { color: red; }"),
            std::string::npos);
  std::cout << "[ figures  ] " << clients.size()
            << " idle connections opened against a limit of about 64 descriptors\n";

  clients.clear();
  // The room comes back before the stop, for the sanitizers' own checks.
  rlimit hard{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &hard), 0);
  const rlimit restored{std::min<rlim_t>(4096, hard.rlim_max), hard.rlim_max};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &restored, nullptr), 0);
  EXPECT_EQ(server.stop(5s).status, 0) << server.errors();
}

INSTANTIATE_TEST_SUITE_P(HostileClients, IdleFloodAtTheDescriptorLimit,
                         ::testing::Values(LimitSet::at_launch, LimitSet::while_running),
                         [](const ::testing::TestParamInfo<LimitSet>& info) {
                           return info.param == LimitSet::at_launch ? "LimitSetAtLaunch"
                                                                    : "LimitLoweredWhileRunning";
                         });

// ---- Heads a byte at a time -----------------------------------------------------

TEST(HostileClients, HeadsSentAByteAtATimeDoNotHoldUpAnotherClient) {
  constexpr std::size_t slow = 2'000;
  if (!raise_descriptor_limit(slow * 2 + 1024))
    GTEST_SKIP() << "RLIMIT_NOFILE hard limit is too low";
  const TempSite site(TempSite::standard());
  RunningServer server =
      RunningServer::start(site, {{"HEARTH_WORKERS", "2"}, {"HEARTH_LOG_LEVEL", "critical"}});

  // Longer than what the rounds below send, so every head stays incomplete
  // until the end.
  const std::string head =
      "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: one byte at a time\r\n"
      "Accept: */*\r\nX-Padding: " +
      std::string(60, 'p') + "\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < slow; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_GE(clients.back()->fd(), 0);
    const int on = 1;
    ::setsockopt(clients.back()->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // One byte on every connection every 50 ms, for 5 s; meanwhile another
  // client asks every half second.
  constexpr std::size_t rounds = 100;
  ASSERT_LT(rounds, head.size());
  std::size_t bytes_sent = 0;
  std::chrono::milliseconds slowest{};
  std::size_t asked = 0;
  const auto start = Clock::now();
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const auto& client : clients) {
      ASSERT_TRUE(client->send(head.substr(round, 1)));
      ++bytes_sent;
    }
    if (round % 10 == 5) {
      const Timed reply =
          timed_get(server.port(), round % 20 == 5 ? Protocol::http1 : Protocol::h2c);
      EXPECT_EQ(reply.reply.status, 200) << "round " << round;
      slowest = std::max(slowest, reply.took);
      ++asked;
    }
    std::this_thread::sleep_until(start + (round + 1) * 50ms);
  }
  EXPECT_LT(slowest, scaled(1s));
  EXPECT_EQ(asked, 10u);

  // The rest of every head at once: each is answered, so no byte was lost
  // on the way, and none was answered early.
  for (const auto& client : clients) ASSERT_TRUE(client->send(head.substr(rounds)));
  std::size_t answered = 0;
  for (const auto& client : clients) {
    if (client->receive(3s, "color: red").find("body { color: red; }") != std::string::npos)
      ++answered;
  }
  EXPECT_EQ(answered, slow);
  std::cout << "[ figures  ] " << slow << " connections sent " << bytes_sent
            << " bytes one at a time; slowest other request " << slowest.count() << " ms\n";
  clients.clear();
  EXPECT_EQ(server.stop(5s).status, 0) << server.errors();
}

// ---- HTTP/2 by hand -----------------------------------------------------------

// SETTINGS with the initial stream window at its largest, so that flow
// control does not stop the server from sending.
std::string wide_open_settings() {
  std::string setting;
  setting += '\0';
  setting += static_cast<char>(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  setting += big_endian32(NGHTTP2_MAX_WINDOW_SIZE);
  return frame(NGHTTP2_SETTINGS, 0, 0, setting) +
         frame(NGHTTP2_WINDOW_UPDATE, 0, 0, big_endian32(NGHTTP2_MAX_WINDOW_SIZE - 65535));
}

// HPACK blocks for GET requests, from nghttp2's deflater: the blocks depend
// on each other through its dynamic table, so they go out in the order made.
class RequestEncoder {
 public:
  RequestEncoder() { EXPECT_EQ(nghttp2_hd_deflate_new(&deflater_, 4096), 0); }
  ~RequestEncoder() { nghttp2_hd_deflate_del(deflater_); }
  RequestEncoder(const RequestEncoder&) = delete;
  RequestEncoder& operator=(const RequestEncoder&) = delete;

  std::string get(std::string_view path) {
    auto field = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    std::array fields{field(":method", "GET"), field(":scheme", "http"), field(":path", path),
                      field(":authority", "127.0.0.1")};
    std::string block(nghttp2_hd_deflate_bound(deflater_, fields.data(), fields.size()), '\0');
    const ssize_t size =
        nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()),
                              block.size(), fields.data(), fields.size());
    EXPECT_GT(size, 0);
    block.resize(static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
    return block;
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

std::string get_headers(RequestEncoder& encoder, std::uint32_t stream, std::string_view path) {
  return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, stream,
               encoder.get(path));
}

// Reads and throws away whatever has arrived, without waiting; false once
// the server has closed the connection.
bool discard_received(int fd, std::size_t* total = nullptr) {
  std::array<char, 65536> scratch;
  for (;;) {
    const ssize_t got = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (total) *total += static_cast<std::size_t>(got);
  }
}

// Sends all of `bytes`, reading (and dropping) what the server sends
// meanwhile so that neither side stalls; false once the connection ends.
bool send_draining(RawClient& client, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd poll_fd{client.fd(), POLLIN | POLLOUT, 0};
    if (::poll(&poll_fd, 1, 1000) <= 0) return false;
    if ((poll_fd.revents & POLLIN) && !discard_received(client.fd())) return false;
    if (poll_fd.revents & POLLOUT) {
      const ssize_t sent =
          ::send(client.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    if (poll_fd.revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

TEST(HostileClients, Http2RapidResetKeepsMemoryBoundedAndOthersServed) {
  TempSite site(TempSite::standard());
  site.write("www/static/big.bin",
             std::string(4 * mib, 'x'));  // every stream starts a large answer
  RunningServer server = RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "critical"}});
  ASSERT_EQ(timed_get(server.port(), Protocol::h2c).reply.status,
            200);  // the pools exist before the baseline
  const long rss_before = resident_bytes(server.pid());

  std::size_t resets = 0;
  std::size_t connections = 0;
  long rss_peak = rss_before;
  std::chrono::milliseconds slowest{};
  const auto start = Clock::now();
  auto next_check = start + 500ms;
  while (Clock::now() - start < 4s) {
    // A fresh connection whenever the server ends one (it may refuse the
    // flood with GOAWAY); the flood goes on either way.
    RawClient client(server.port());
    ASSERT_GE(client.fd(), 0);
    ++connections;
    RequestEncoder encoder;
    if (!send_draining(client, std::string(client_preface) + wide_open_settings())) continue;
    for (std::uint32_t stream = 1; stream < (1u << 31) && Clock::now() - start < 4s;) {
      std::string batch;
      for (int i = 0; i < 200; ++i, stream += 2) {
        batch += get_headers(encoder, stream, "/big.bin");
        batch += frame(NGHTTP2_RST_STREAM, 0, stream, big_endian32(NGHTTP2_CANCEL));
      }
      if (!send_draining(client, batch)) break;
      resets += 200;
      if (Clock::now() >= next_check) {
        rss_peak = std::max(rss_peak, resident_bytes(server.pid()));
        const Timed other = timed_get(server.port(), Protocol::h2c);
        EXPECT_EQ(other.reply.status, 200);
        slowest = std::max(slowest, other.took);
        next_check = Clock::now() + 500ms;
      }
    }
  }
  std::this_thread::sleep_for(200ms);
  rss_peak = std::max(rss_peak, resident_bytes(server.pid()));
  const long grown = rss_peak - rss_before;
  // HEARTH_TEST_MEMORY_SCALE allows for a sanitizer's own memory (ASan keeps
  // freed blocks in quarantine, TSan keeps shadow memory).
  EXPECT_LT(grown, static_cast<long>(64 * mib * memory_scale()));
  EXPECT_LT(slowest, scaled(1s));
  for (const Protocol protocol : {Protocol::http1, Protocol::h2c}) {
    EXPECT_EQ(timed_get(server.port(), protocol).reply.status, 200);
  }
  std::cout << "[ figures  ] " << resets << " HEADERS+RST_STREAM pairs on " << connections
            << " connection(s); server RSS peak growth " << grown / 1024
            << " KiB; slowest other request " << slowest.count() << " ms\n";
  EXPECT_EQ(server.stop(5s).status, 0) << server.errors();
}

// ---- Downloads that stop being read --------------------------------------------

TEST(HostileClients, LargeDownloadsThatStopBeingReadDoNotGrowMemory) {
  TempSite site(TempSite::standard());
  site.write("www/static/big.bin", std::string(64 * mib, 'x'));
  RunningServer server = RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "critical"}});
  for (const Protocol protocol : {Protocol::http1, Protocol::h2c}) {
    ASSERT_EQ(timed_get(server.port(), protocol).reply.status, 200);
  }
  const long rss_before = resident_bytes(server.pid());

  // Four of each, so that per-connection buffering would show several times over.
  constexpr int each = 4;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < each; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->send(head_for("/big.bin")));
  }
  for (int i = 0; i < each; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    RequestEncoder encoder;
    // A window that never closes: only the server's own bounds hold it back.
    ASSERT_TRUE(clients.back()->send(std::string(client_preface) + wide_open_settings() +
                                     get_headers(encoder, 1, "/big.bin")));
  }
  // The clients read nothing from here on.
  std::this_thread::sleep_for(3s);
  const long grown = resident_bytes(server.pid()) - rss_before;
  // Per connection: the socket buffers are the kernel's, the server's own
  // bound is its 409,600 bytes per HTTP/2 stream plus a chunk or so.
  // A ThreadSanitizer build adds shadow memory for what the server touches.
  EXPECT_LT(grown, static_cast<long>((2 * each * 512 * 1024 + 4 * mib) * memory_scale()))
      << "grew by " << grown / 1024 << " KiB";
  // The server still answers others meanwhile.
  for (const Protocol protocol : {Protocol::http1, Protocol::h2c}) {
    EXPECT_EQ(timed_get(server.port(), protocol).reply.status, 200);
  }
  std::cout << "[ figures  ] " << each << " HTTP/1.1 and " << each
            << " HTTP/2 downloads of 64 MiB left unread for 3 s; server RSS grew by "
            << grown / 1024 << " KiB\n";
  clients.clear();
  EXPECT_EQ(server.stop(5s).status, 0) << server.errors();
}

}  // namespace
}  // namespace hearth::testing
