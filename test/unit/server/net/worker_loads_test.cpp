// Which worker serves a newly accepted connection.

#include "server/net/worker_loads.hpp"  // first: proves the header stands alone

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace hearth::net {
namespace {

// Worker 0 accepts every connection of a burst (its loop woke first); the
// counts after the burst, none closed.
std::vector<std::size_t> burst_on_worker_0(std::size_t workers, std::size_t connections) {
  WorkerLoads loads(workers);
  for (std::size_t i = 0; i < connections; ++i) loads.opened(loads.choose(0));
  std::vector<std::size_t> counts;
  for (std::size_t w = 0; w < workers; ++w) counts.push_back(loads.open(w));
  return counts;
}

TEST(WorkerLoads, ABurstOfLongConnectionsLeavesNoWorkerIdle) {
  EXPECT_EQ(burst_on_worker_0(4, 4), (std::vector<std::size_t>{1, 1, 1, 1}));
  EXPECT_EQ(burst_on_worker_0(4, 2), (std::vector<std::size_t>{1, 1, 0, 0}));
  EXPECT_EQ(burst_on_worker_0(2, 7), (std::vector<std::size_t>{4, 3}));
  // Beyond one each, a worker keeps what it accepts until another serves two fewer.
  const std::vector<std::size_t> many = burst_on_worker_0(4, 64);
  for (const std::size_t count : many) {
    EXPECT_GE(count, 15U);
    EXPECT_LE(count, 17U);
  }
}

TEST(WorkerLoads, AConnectionStaysWhereItWasAcceptedUnlessAnotherWorkerIsClearlyLessBusy) {
  struct Case {
    std::vector<std::size_t> open;
    std::size_t accepting;
    std::size_t chosen;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 2, 2},  // all idle: its own
      {{5, 5, 5, 5}, 1, 1},  // all even
      {{6, 5, 5, 5}, 0, 0},  // one more than the others: still its own
      {{7, 5, 6, 5}, 0, 1},  // two more: the first of the least busy
      {{3, 1, 0, 2}, 0, 2},  // the least busy, not merely the first that is less busy
      {{1, 1, 1, 0}, 0, 3},  // an idle worker while this one serves some
      {{0, 3, 3, 3}, 0, 0},  // this one is the idle one
      {{1, 0, 0, 0}, 0, 1},  // the first idle one
  };
  for (const Case& c : cases) {
    WorkerLoads loads(c.open.size());
    for (std::size_t w = 0; w < c.open.size(); ++w) {
      for (std::size_t n = 0; n < c.open[w]; ++n) loads.opened(w);
    }
    EXPECT_EQ(loads.choose(c.accepting), c.chosen) << "accepting " << c.accepting;
  }
}

TEST(WorkerLoads, ClosedConnectionsAreCountedOff) {
  WorkerLoads loads(2);
  loads.opened(0);
  loads.opened(0);
  loads.opened(0);
  EXPECT_EQ(loads.choose(0), 1U);
  loads.closed(0);
  loads.closed(0);
  EXPECT_EQ(loads.open(0), 1U);
  EXPECT_EQ(loads.choose(0), 1U);  // one against none
  loads.opened(1);
  EXPECT_EQ(loads.choose(0), 0U);
}

}  // namespace
}  // namespace hearth::net
