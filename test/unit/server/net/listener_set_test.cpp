// The listener set with the system's own policy (a descriptor per worker on
// Linux, one acceptor on Windows): every worker gets connections to serve.

#include "server/net/listener_set.hpp"  // first: proves the header stands alone

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "loopback.hpp"
#include "server/net/drain.hpp"
#include "server/net/shutdown.hpp"
#include "server/net/worker_pool.hpp"

namespace hearth::net {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A burst of long-lived connections keeps every worker busy: on Windows a
// listener that only worker 0 could accept on, or an acceptor that put every
// connection onto one loop, would leave the others idle.
TEST(ListenerSet, ABurstOfLongLivedConnectionsReachesEveryWorker) {
  constexpr std::size_t workers = 3;
  constexpr std::size_t connections = 2 * workers;
  WorkerPool pool(workers);
  testing::FakeSite site(pool.loop(0));
  ShutdownTrigger trigger;
  auto bound = ListenerSet::bind(pool, "127.0.0.1", 0);
  ASSERT_TRUE(bound.has_value());
  const std::unique_ptr<ListenerSet> listeners = std::move(*bound);
  const std::optional<tcp::endpoint> endpoint = listeners->local_endpoint();
  ASSERT_TRUE(endpoint.has_value());

  asio::io_context client_loop;
  std::vector<tcp::socket> clients;
  {
    // Destroyed first: its end waits for the trip, the last connection and
    // the accept loops.
    Drain drain(pool.loops(), trigger);
    const Services services{.dispatcher = site.dispatcher(), .trigger = trigger, .drain = drain};
    listeners->start(services);
    // Each held open without a byte: the server waits for its first request.
    for (std::size_t i = 0; i < connections; ++i) {
      clients.emplace_back(client_loop);
      clients.back().connect(*endpoint);
    }
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(10s);
    while (drain.open() < connections && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(drain.open(), connections);
    for (std::size_t worker = 0; worker < workers; ++worker) {
      SCOPED_TRACE(worker);
      EXPECT_GE(drain.open(worker), 1u);
    }
    // The server's own order, on a worker: the listeners close, then the trip.
    asio::post(pool.loop(0), asio::use_future([&] {
                 listeners->close();
                 trigger.trip();
               }))
        .get();
    clients.clear();  // the clients leave, so the drain's wait ends
  }
}

}  // namespace
}  // namespace hearth::net
