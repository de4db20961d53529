// HTTP/1.1 connections as a client sees them: the first bytes of a new
// connection, whenever they come; keep-alive on and off, an idle
// connection that stays open, a client that shuts its sending side before
// the response, pipelined requests, idle connections that wake for whatever
// the client does next and hold little memory, and an accept loop that
// survives running out of file descriptors.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads until the received bytes end with `suffix`, the server closes or
// `timeout` passes; looks only at the new bytes, so large bodies stay cheap.
std::string receive_until_end(RawClient& client, std::string_view suffix,
                              std::chrono::milliseconds timeout) {
  std::string received;
  std::vector<char> chunk(1 << 20);
  const auto until = Clock::now() + timeout;
  while (!received.ends_with(suffix)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd poll_fd{client.fd(), POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t got = ::recv(client.fd(), chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    received.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return received;
}

// Stops `server` with Ctrl-C and expects an orderly end: in the sanitizer
// build this is also where a fault inside the server would show.
void expect_clean_stop(RunningServer& server) {
  const Exit exit = server.stop(5s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0) << server.errors();
}

TEST(KeepAlive, DecidesWhetherAConnectionServesMoreThanOneResponse) {
  struct Case {
    const char* keep_alive;
    std::size_t responses;  // to two pipelined requests
    bool closes;
  };
  const Case cases[] = {
      {"0", 1, true},   // off: one response, marked close, then the server closes
      {"5", 2, false},  // on: both answered on the one connection, which stays open
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("keep_alive ") + c.keep_alive);
    const TempSite site(TempSite::standard());  // one each: the console output is kept there
    RunningServer server = RunningServer::start(site, {{"HEARTH_KEEP_ALIVE", c.keep_alive}});
    RawClient client(server.port());
    ASSERT_TRUE(client.send(head_for("/") + head_for("/style.css")));
    const std::string received =
        client.receive(3s, c.responses == 1 ? "<h1>home</h1>" : "body { color: red; }");
    EXPECT_EQ(count_of(received, "HTTP/1.1 200 OK\r\n"), c.responses) << received;
    EXPECT_EQ(count_of(received, "connection: close\r\n"), c.closes ? 1u : 0u) << received;
    EXPECT_EQ(client.closed_by_server(500ms), c.closes);
    expect_clean_stop(server);
  }
}

TEST(KeepAlive, Http10ClientKeepsTheConnectionOnlyWhenItAsksAndIsToldSo) {
  struct Case {
    const char* name;
    const char* keep_alive;
    std::string request;
    const char* connection;  // the answer's `connection` field, or nullptr for none
    bool closes;
  };
  const Case cases[] = {
      // Asked for: the answer says so (a 1.0 client waits for the close
      // otherwise, and ab -k hung) and the connection serves another.
      {"1.0 keep-alive", "5", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive",
       false},
      // Not asked for: closed after the answer, as HTTP/1.0 expects.
      {"1.0 plain", "5", "GET / HTTP/1.0\r\n\r\n", "close", true},
      {"1.0 close", "5", "GET / HTTP/1.0\r\nConnection: close\r\n\r\n", "close", true},
      // Keep-alive turned off wins over the client's wish.
      {"1.0 keep-alive, keep_alive 0", "0", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "close", true},
      // HTTP/1.1 persists without being told.
      {"1.1", "5", head_for("/"), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempSite site(TempSite::standard());
    RunningServer server = RunningServer::start(site, {{"HEARTH_KEEP_ALIVE", c.keep_alive}});
    RawClient client(server.port());
    for (int round = 0; round < (c.closes ? 1 : 2); ++round) {
      ASSERT_TRUE(client.send(c.request));
      const std::string received = client.receive(3s, "<h1>home</h1>");
      // HTTP/1.1 in the status line whatever the request's version (RFC 9110).
      EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
      EXPECT_NE(received.find("\r\ncontent-length: 13\r\n"), std::string::npos) << received;
      if (c.connection != nullptr) {
        EXPECT_NE(received.find(std::string("\r\nconnection: ") + c.connection + "\r\n"),
                  std::string::npos)
            << received;
      } else {
        EXPECT_EQ(received.find("\r\nconnection: "), std::string::npos) << received;
      }
    }
    EXPECT_EQ(client.closed_by_server(500ms), c.closes);
    expect_clean_stop(server);
  }
}

TEST(KeepAlive, ApacheBenchWithKeepAliveCompletesItsRun) {
  // ab speaks HTTP/1.0 with "Connection: Keep-Alive" and needs the answer
  // to say keep-alive; without it ab waited for a close that never came.
  const std::optional<std::filesystem::path> ab = find_program("ab");
  if (!ab) GTEST_SKIP() << "ab is not installed (Debian package apache2-utils)";
  const TempSite site(TempSite::standard());
  RunningServer server = RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "critical"}});
  ClientProgram run({ab->string(), "-k", "-n", "200", "-c", "4", "-s", "5",
                     "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  const Exit exit = run.wait(scaled(20s));
  const std::string out = run.output();
  ASSERT_TRUE(exit.exited) << "ab did not finish\n" << out;
  EXPECT_EQ(exit.status, 0) << out;
  EXPECT_NE(out.find("Complete requests:      200"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed requests:        0"), std::string::npos) << out;
  EXPECT_NE(out.find("Keep-Alive requests:    200"), std::string::npos) << out;
  expect_clean_stop(server);
}

TEST(KeepAlive, IdleConnectionHasNoTimeout) {
  TempSite site(TempSite::standard());
  // keep_alive is no idle timeout for HTTP/1.1: three times its value idle
  // leaves the connection open and usable.
  RunningServer server = RunningServer::start(site, {{"HEARTH_KEEP_ALIVE", "2"}});
  RawClient client(server.port());
  ASSERT_TRUE(client.send(head_for("/")));
  ASSERT_NE(client.receive(3s, "<h1>home</h1>").find("<h1>home</h1>"), std::string::npos);
  EXPECT_FALSE(client.closed_by_server(6s));
  ASSERT_TRUE(client.send(head_for("/style.css")));
  EXPECT_NE(client.receive(3s, "body { color: red; }").find("HTTP/1.1 200 OK"), std::string::npos);
  expect_clean_stop(server);
}

// ---- The protocol layer's own lines at "debug" -------------------------------------

TEST(DebugLevel, ShowsHttp1ConnectionsAndRefusedHeadsAndOnlyThere) {
  for (const char* level : {"debug", "normal"}) {
    SCOPED_TRACE(level);
    const TempSite site(TempSite::standard());
    RunningServer server = RunningServer::start(site, {{"HEARTH_LOG_LEVEL", level}});
    {
      RawClient client(server.port());  // served, then closed by the client
      ASSERT_TRUE(client.send(head_for("/")));
      ASSERT_NE(client.receive(3s, "<h1>home</h1>").find("<h1>home</h1>"), std::string::npos);
    }
    // A control character in the refused head stays out of the reason, which
    // is the parser's own text.
    EXPECT_TRUE(exchange(server.port(), "GET / HTTP/1.1\r\nBad\x1b[31m Header\r\n\r\n")
                    .starts_with("HTTP/1.1 400 "));
    const std::string lines[] = {
        "\tConnection from 127.0.0.1 accepted.",
        "\tConnection from 127.0.0.1 closed: the client closed it.",
        "\tRequest head from 127.0.0.1 refused with 400: bad field.",
        "\tConnection from 127.0.0.1 closed: request head refused.",
    };
    if (std::string_view(level) == "debug") {
      for (const std::string& line : lines)
        EXPECT_TRUE(server.wait_for_output(line, 3s)) << line << "\n" << server.output();
      EXPECT_EQ(server.output().find('\x1b'), std::string::npos) << server.output();
    } else {
      EXPECT_TRUE(server.wait_for_output("Response succeeded.", 3s));
      std::this_thread::sleep_for(200ms);
      for (const std::string& line : lines)
        EXPECT_EQ(server.output().find(line), std::string::npos) << line;
    }
    expect_clean_stop(server);
  }
}

TEST(DebugLevel, ShowsHttp2PingsAndGoaways) {
  const TempSite site(TempSite::standard());
  RunningServer server =
      RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "debug"}, {"HEARTH_KEEP_ALIVE", "1"}});
  RawClient client(server.port());
  // The preface and an empty SETTINGS frame, then a second of silence.
  ASSERT_TRUE(client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                          std::string("\0\0\0\x04\0\0\0\0\0", 9)));
  EXPECT_TRUE(server.wait_for_output("\tHTTP/2 PING sent to 127.0.0.1 after 1 s without a frame.",
                                     scaled(4s)))
      << server.output();
  // GOAWAY from the client, code ENHANCE_YOUR_CALM (0xb), last stream 0.
  ASSERT_TRUE(
      client.send(std::string("\0\0\x08\x07\0\0\0\0\0"
                              "\0\0\0\0"
                              "\0\0\0\x0b",
                              17)));
  EXPECT_TRUE(server.wait_for_output(
      "\tHTTP/2 GOAWAY (last stream 0) from the client: ENHANCE_YOUR_CALM (0xb).", 3s))
      << server.output();
  EXPECT_TRUE(server.wait_for_output("\tConnection from 127.0.0.1 closed: ", 3s))
      << server.output();
  expect_clean_stop(server);
}

// ---- Idle connections ---------------------------------------------------------
// Between requests an idle connection keeps no task of its own: its serving
// ends, and a new one starts when the client sends again. Whatever the client
// does after a pause must be met as on a connection that never paused.

TEST(IdleConnection, WhatTheClientDoesAfterAPauseIsMetAsEver) {
  struct Case {
    const char* what;
    std::vector<std::string> parts;  // sent after the pause, with a pause between two
    bool half_close;                 // then the client ends its side
    std::size_t ok_responses;        // "HTTP/1.1 200 OK" among what comes back
    const char* until;               // the end of what comes back, or "" for the close
    bool closes;
  };
  const Case cases[] = {
      {"a request", {head_for("/style.css")}, false, 1, "color: red; }", false},
      {"two pipelined requests",
       {head_for("/") + head_for("/style.css")},
       false,
       2,
       "color: red; }",
       false},
      {"a head split by a pause",
       {"GET /style.css HTTP/1.1\r\nHo", "st: 127.0.0.1\r\n\r\n"},
       false,
       1,
       "color: red; }",
       false},
      {"a head that does not parse",
       {"GET / HTTP/1.1\r\nno colon here\r\n\r\n"},
       false,
       0,
       "HTTP/1.1 400 Bad Request\r\n",
       true},
      {"the end of its side", {}, true, 0, "", true},
      // Before its response is complete, as ever: no response, the connection closed.
      {"a request, then the end of its side", {head_for("/style.css")}, true, 0, "", true},
  };
  TempSite site(TempSite::standard());
  // More than the socket buffers hold: the server waits to write it, so the
  // client is watched while it runs and the watch's read is still waiting
  // when the connection goes idle.
  site.write("www/static/large.txt", std::string(8 << 20, 'l') + "END");
  RunningServer server = RunningServer::start(site);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server.port());
    // Two rounds of request and pause: the connection goes idle, wakes and
    // goes idle again before the case's own bytes.
    ASSERT_TRUE(client.send(head_for("/large.txt")));
    ASSERT_TRUE(receive_until_end(client, "END", 5s).ends_with("END"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.send(head_for("/")));
    ASSERT_NE(client.receive(3s, "<h1>home</h1>").find("<h1>home</h1>"), std::string::npos);
    std::this_thread::sleep_for(100ms);
    if (c.half_close) {
      // Corked, the bytes and the end of the stream leave together.
      const int cork = 1;
      ASSERT_EQ(::setsockopt(client.fd(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
    }
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(client.send(c.parts[i]));
    }
    if (c.half_close) client.shutdown_send();
    const std::string received = client.receive(3s, c.until);
    EXPECT_EQ(count_of(received, "HTTP/1.1 200 OK\r\n"), c.ok_responses) << received;
    if (*c.until != '\0') {
      EXPECT_NE(received.find(c.until), std::string::npos) << received;
    }
    EXPECT_EQ(client.closed_by_server(c.closes ? 2s : 300ms), c.closes);
  }
  expect_clean_stop(server);
}

TEST(NewConnection, WhatTheClientSendsFirstIsMetWhenItComesAtOnceLateOrNever) {
  // The first read of a connection is tried at once; these check what comes
  // when nothing is there yet, and that the client's address reaches the lines.
  struct Case {
    const char* what;
    std::chrono::milliseconds pause;  // between the connect and the first bytes
    std::vector<std::string> parts;   // sent after the pause, with a pause between two
    const char* until;                // the end of what comes back, or "" for the close
    bool closes;
  };
  // An HTTP/2 client's preface and its empty SETTINGS frame.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  const Case cases[] = {
      {"a request at once", 0ms, {head_for("/style.css")}, "color: red; }", false},
      {"a request after a pause", 200ms, {head_for("/style.css")}, "color: red; }", false},
      {"a head split by a pause, late",
       200ms,
       {"GET /style.css HTTP/1.1\r\nHo", "st: 127.0.0.1\r\n\r\n"},
       "color: red; }",
       false},
      {"an HTTP/2 preface split by a pause, late",
       200ms,
       {"PRI * HTTP/2", preface.substr(12)},
       "",
       false},
      {"the end of its side at once", 0ms, {}, "", true},
      {"the end of its side after a pause", 200ms, {}, "", true},
  };
  const TempSite site(TempSite::standard());
  RunningServer server = RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "debug"}});
  std::size_t ended_early = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server.port());
    std::this_thread::sleep_for(c.pause);
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(client.send_in_pieces(c.parts[i], 0));
    }
    if (c.parts.empty()) {
      client.shutdown_send();
      ++ended_early;
    }
    const std::string received = client.receive(3s, c.until);
    if (c.parts.empty()) {
      EXPECT_EQ(received, "");
    } else if (*c.until != '\0') {
      EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
      EXPECT_NE(received.find(c.until), std::string::npos) << received;
    } else {
      // The server's own SETTINGS frame comes first: type 4 on stream 0.
      ASSERT_GE(received.size(), 9u);
      EXPECT_EQ(received[3], '\x04');
      EXPECT_EQ(received.substr(5, 4), std::string(4, '\0'));
    }
    EXPECT_EQ(client.closed_by_server(c.closes ? 2s : 300ms), c.closes);
  }
  // Every connection was met with the address its accept gave, and each one
  // that ended before its first byte says so.
  const std::string ended =
      "\tConnection from 127.0.0.1 closed before its first request: "
      "the client closed it.";
  for (int i = 0; i < 30 && count_of(server.output(), ended) < ended_early; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_of(server.output(), "\tConnection from 127.0.0.1 accepted."), std::size(cases))
      << server.output();
  EXPECT_EQ(count_of(server.output(), ended), ended_early) << server.output();
  expect_clean_stop(server);
}

TEST(IdleConnection, HoldsLittleMemoryWhileItWaits) {
  constexpr std::size_t idle = 500;
  // A sanitizer's shadow of every allocation outweighs the few hundred bytes
  // measured here (TSan: some 8 KiB per connection), so the figure says
  // nothing in such a build.
  if (memory_scale() > 1) GTEST_SKIP() << "a sanitizer build: its own memory dominates";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 2 * idle + 256) GTEST_SKIP() << "RLIMIT_NOFILE is below " << 2 * idle + 256;
  const TempSite site(TempSite::standard());
  RunningServer server = RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "critical"}});
  // Every worker's first connections set up what the worker keeps anyway.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(get(server.port(), Protocol::http1, "/").status, 200);
  const long before = resident_bytes(server.pid());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < idle; ++i) {
    auto client = std::make_unique<RawClient>(server.port());
    ASSERT_TRUE(client->send(head_for("/"))) << "connection " << i;
    ASSERT_NE(client->receive(scaled(2s), "<h1>home</h1>").find("<h1>home</h1>"), std::string::npos)
        << "connection " << i;
    clients.push_back(std::move(client));
  }
  std::this_thread::sleep_for(200ms);
  const long each = (resident_bytes(server.pid()) - before) / static_cast<long>(idle);
  // A connection that kept its parser, buffer and frames while idle took
  // more than 5 KiB; one that waits with its socket alone, under 1 KiB.
  EXPECT_LT(each, 2048) << each << " bytes per idle connection";
  // And they all still work.
  for (std::size_t i = 0; i < idle; i += 97) {
    ASSERT_TRUE(clients[i]->send(head_for("/style.css")));
    EXPECT_NE(clients[i]->receive(scaled(2s), "color: red").find("color: red"), std::string::npos)
        << "connection " << i;
  }
  clients.clear();
  expect_clean_stop(server);
}

// After a spike of HTTP/2 streams the memory goes back. The bodies are one
// byte short of the size from which Hearth sends a file without copying it,
// so that every stream's bytes pass through Hearth's buffers: 5,120 streams
// at a time take the server tens of MiB above its idle figure. Faults this
// catches: workers that kept the freed pages (the allocator gives a page back
// only at a later allocation, which an idle worker never makes), and pages
// only marked for a later decommit, which the allocator carries out at the
// next page taken or freed in the same segment (in some runs none came, and
// 30 to 70 MiB stayed for as long as the server ran).
TEST(SpikeMemory, GoesBackSecondsAfterTheLoadEnds) {
  // The sanitizers' allocators keep freed memory in quarantine on purpose.
  if (memory_scale() > 1) GTEST_SKIP() << "a sanitizer build: its own allocator keeps memory";
  const std::optional<std::filesystem::path> h2load = find_program("h2load");
  if (!h2load) GTEST_SKIP() << "h2load is not installed (Debian package nghttp2-client)";
  TempSite site(TempSite::standard());
  site.write("www/static/copied.bin", std::string(16 * 1024 - 1, 'c'));
  RunningServer server =
      RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "critical"}, {"HEARTH_WORKERS", "2"}});
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(get(server.port(), Protocol::h2c, "/copied.bin").status, 200);
  const long before = resident_bytes(server.pid());

  // Bounded in count (and in time by the wait): 80 connections of 64
  // streams at a time, a few seconds of load even on two cores.
  ClientProgram load(
      {h2load->string(), "-c80", "-m64", "-n40000", url(server.port(), "/copied.bin")});
  long peak = before;
  std::atomic<bool> loading{true};
  std::thread sampler([&] {
    while (loading.load()) {
      peak = std::max(peak, resident_bytes(server.pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  const Exit ended = load.wait(scaled(60s));
  loading = false;
  sampler.join();
  ASSERT_TRUE(ended.exited && ended.status == 0) << load.output();
  ASSERT_NE(load.output().find("40000 succeeded"), std::string::npos) << load.output();
  // A load that took little memory could not tell memory kept from memory
  // given back: the test is only worth something above this.
  constexpr long mib = 1024 * 1024;
  ASSERT_GE(peak - before, 32 * mib)
      << "the load raised the memory by only " << (peak - before) / mib << " MiB, from "
      << before / mib << " MiB";

  // A few MB above the idle figure within seconds (the workers collect once a second).
  const long bound = 12 * mib;
  long now = resident_bytes(server.pid());
  for (const auto until = Clock::now() + scaled(5s);
       now - before > bound && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    now = resident_bytes(server.pid());
  }
  EXPECT_LE(now - before, bound) << "idle " << before / mib << " MiB, peak " << peak / mib
                                 << " MiB, still " << now / mib << " MiB after the load";
  expect_clean_stop(server);
}

TEST(HalfClose, ClientThatStopsSendingBeforeTheResponseGetsNone) {
  TempSite site(TempSite::standard());
  site.write("www/static/big.bin", std::string(8 << 20, 'x'));
  RunningServer server = RunningServer::start(site);
  const char* const targets[] = {
      "/",         // a small file: the whole response could go out before anyone looks
      "/big.bin",  // a large one: no part of it may go out either
      "/missing",  // the error page's response is abandoned the same way
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    RawClient client(server.port());
    // Corked, the head and the end of the stream leave together: the server
    // cannot answer before the client's end is there to be seen.
    const int cork = 1;
    ASSERT_EQ(::setsockopt(client.fd(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
    ASSERT_TRUE(client.send(head_for(target)));
    client.shutdown_send();
    const auto sent = Clock::now();
    EXPECT_EQ(client.receive(3s), "");  // reads until the server closes
    EXPECT_LT(Clock::now() - sent, 2s) << "the connection was not closed";
  }
  // The connection closes as soon as the end is seen; dispatch logs a moment later.
  for (const auto until = Clock::now() + 1s; Clock::now() < until;) {
    if (count_of(server.output(), "Failed to write response: ") >= std::size(targets)) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(count_of(server.output(), "Failed to write response: "), std::size(targets))
      << server.output();
  // The server goes on serving.
  EXPECT_EQ(get(server.port(), Protocol::http1, "/").status, 200);
  expect_clean_stop(server);
}

TEST(HalfClose, ClientThatStopsSendingDuringTheResponseHasItCutShort) {
  TempSite site(TempSite::standard());
  const std::size_t size = 32 << 20;  // more than the socket buffers hold
  site.write("www/static/big.bin", std::string(size, 'x'));
  RunningServer server = RunningServer::start(site);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(head_for("/big.bin")));
  std::this_thread::sleep_for(300ms);  // the server is stuck writing to a client that does not read
  client.shutdown_send();
  const auto sent = Clock::now();
  // Whatever was on its way still arrives, then the connection ends.
  std::vector<char> chunk(1 << 20);
  std::size_t total = 0;
  bool ended = false;
  while (!ended && Clock::now() - sent < 5s) {
    pollfd poll_fd{client.fd(), POLLIN, 0};
    if (::poll(&poll_fd, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(client.fd(), chunk.data(), chunk.size(), 0);
    if (got <= 0)
      ended = true;  // the end of the stream, or a reset
    else
      total += static_cast<std::size_t>(got);
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(Clock::now() - sent, 2s);
  EXPECT_LT(total, size);
  EXPECT_TRUE(server.wait_for_output("Failed to write response: Broken pipe.", 1s))
      << server.output();
  expect_clean_stop(server);
}

TEST(Pipelining, RequestThatArrivesDuringALongResponseIsAnsweredAfterIt) {
  TempSite site(TempSite::standard());
  const std::string big(32 << 20, 'b');  // more than the socket buffers hold
  site.write("www/static/big.bin", big);
  RunningServer server = RunningServer::start(site);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(head_for("/big.bin")));
  // The server is now stuck writing to a client that does not read; the next
  // request arrives while the first is still being answered.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(client.send(head_for("/style.css")));
  const std::string received = receive_until_end(client, "body { color: red; }", 10s);
  const std::size_t second = received.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << "no second response; got " << received.size() << " bytes";
  const std::size_t body = received.find("\r\n\r\n") + 4;
  EXPECT_EQ(second - body, big.size());  // the first response whole, then the second
  EXPECT_TRUE(received.ends_with("body { color: red; }"));
  expect_clean_stop(server);
}

// ---- Accept errors -------------------------------------------------------------

// User and system CPU time of `pid`, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // the fields after the name start at number 3
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

TEST(AcceptErrors, RunningOutOfDescriptorsBacksOffAndRecovers) {
  TempSite site(TempSite::standard());
  RunningServer server = RunningServer::start(site);
  // Every worker's loop opens its own descriptors with its first connection:
  // let that happen before counting.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(get(server.port(), Protocol::http1, "/").status, 200);
  // Room for a few more descriptors only, set on the running server. Only the
  // soft limit, so that the room can be given back without privileges.
  rlimit before{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlim_t room = open_descriptors(server.pid()) + 4;
  const rlimit limit{room, before.rlim_max};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
  ASSERT_TRUE(server.wait_for_output("Error: connection accept error: ", 3s)) << server.output();

  // While the error persists: a few tries a second, not a spinning loop.
  std::this_thread::sleep_for(300ms);
  const std::size_t errors_before = count_of(server.output(), "connection accept error: ");
  const long ticks_before = cpu_ticks(server.pid());
  std::this_thread::sleep_for(1s);
  const std::size_t errors = count_of(server.output(), "connection accept error: ") - errors_before;
  const long ticks = cpu_ticks(server.pid()) - ticks_before;
  EXPECT_GE(errors, 2u);  // it keeps trying
  EXPECT_LE(errors, 6u);  // every 250 ms, give or take a tick
  EXPECT_LT(ticks, ::sysconf(_SC_CLK_TCK) / 5) << "more than 200 ms of CPU in one second";

  // Each error is followed by the announced wait, and the next try by the
  // optimistic retry.
  // Only the accept loop's lines: a request's last line may be written after
  // its client already had the answer, so it can land between them.
  std::vector<std::string> lines;
  for (std::string& line : lines_of(server.output())) {
    if (line.starts_with("Error: connection accept error: ") ||
        line == "Error: retrying in 250ms" || line == "Error: optimistically retrying now") {
      lines.push_back(std::move(line));
    }
  }
  std::size_t checked = 0;
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    if (!lines[i].starts_with("Error: connection accept error: ")) continue;
    EXPECT_EQ(lines[i + 1], "Error: retrying in 250ms");
    EXPECT_EQ(lines[i + 2], "Error: optimistically retrying now");
    ++checked;
  }
  EXPECT_GE(checked, 2u);

  // Descriptors come back when the clients leave, and the server serves again.
  clients.clear();
  Reply reply;
  for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
    RequestOptions options;
    options.timeout = 1s;
    reply = request(server.port(), Protocol::http1, "/", options);
    if (reply.status == 200) break;
  }
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, "<h1>home</h1>");
  // The room comes back before the stop: the sanitizers' own checks open
  // descriptors too (a pipe to probe memory), and with none left they report
  // a fault that is not there.
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  expect_clean_stop(server);
}

}  // namespace
}  // namespace hearth::testing
