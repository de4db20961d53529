#include "server/net/guarded_socket.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/socket.hpp"
#include "server/log/log.hpp"

namespace hearth::net {
namespace asio = boost::asio;
using asio::ip::tcp;

GuardedSocket::GuardedSocket(Socket socket, const Services& services)
    : Drain::Entry(services.drain, socket.get_executor().context()),
      socket_(std::move(socket)),
      services_(services) {}

// Besides the socket itself, a guarded socket keeps its two list places,
// its references and the shutdown states: 88 bytes, whatever Asio's socket
// costs on the system (40 bytes on Linux, which makes 128).
static_assert(sizeof(GuardedSocket) <= sizeof(Socket) + 88,
              "an idle connection keeps its guarded socket: keep it small");

ConnectionShutdown::Periods GuardedSocket::periods() const noexcept {
  return {.trigger = services_.trigger,
          .grace_seconds = services_.settings.grace,
          .mercy_seconds = services_.settings.mercy};
}

namespace {
struct ClosesOnTrip final : GuardedSocket::TripHandler {
  void on_trip(GuardedSocket& socket) override { socket.close(); }
};
ClosesOnTrip closes_on_trip;
}  // namespace

void GuardedSocket::close_on_trip() noexcept { on_trip_ = &closes_on_trip; }

GuardedSocket::Serving GuardedSocket::open(Socket socket, const Services& services) {
  return Serving(*new GuardedSocket(std::move(socket), services));
}

void GuardedSocket::end_serving() noexcept {
  close();
  // Counted off now, on this loop: the socket is gone, and what may still be
  // queued (below) touches nothing but this object.
  leave();
  serving_ = false;
  end_if_unreferenced();
}

void GuardedSocket::end_if_unreferenced() noexcept {
  if (!serving_ && !trip_posted_ && !timer_waiting_) delete this;
}

// The completions that refer to a connection: each keeps it until it has run
// or, when its loop goes away first, has been destroyed unrun. Moved by
// Asio, so only the last copy lets go.
struct GuardedSocket::Completion {
  GuardedSocket* socket;  // kept by the flag that `ended` clears (see Lifetime)
  bool GuardedSocket::*pending;

  Completion(GuardedSocket& owner, bool GuardedSocket::*flag) noexcept
      : socket(&owner), pending(flag) {
    owner.*pending = true;
  }
  Completion(Completion&& other) noexcept
      : socket(std::exchange(other.socket, nullptr)), pending(other.pending) {}
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (socket != nullptr) ended(*std::exchange(socket, nullptr));
  }
  // Clears the flag and gives the connection, or nothing when its serving
  // has let go (and the connection is destroyed when nothing else waits).
  GuardedSocket* take() noexcept {
    GuardedSocket* owner = std::exchange(socket, nullptr);
    owner->*pending = false;
    if (owner->serving_) return owner;
    owner->end_if_unreferenced();
    return nullptr;
  }
  void ended(GuardedSocket& owner) noexcept {
    owner.*pending = false;
    owner.end_if_unreferenced();
  }
};

void GuardedSocket::watch_trigger() {
  // Tripped already: the trip is run from the loop's queue, after whatever
  // the caller sets up next (its `set_on_trip`), as the worker's own trip
  // would be. By then the serving may have let go.
  if (join_trip()) {
    asio::post(socket_.get_executor(),
               [completion = Completion(*this, &GuardedSocket::trip_posted_)]() mutable {
                 if (GuardedSocket* connection = completion.take()) connection->tripped_now();
               });
  }
}

void GuardedSocket::on_tripped() noexcept {
  // Called by the worker's trip, one connection after another: a failure
  // here (no memory for the period's timer) ends this connection's part of
  // it only, and is logged as a failed task on the loop would be.
  try {
    tripped_now();
  } catch (const std::exception& failure) {
    log::error(std::string("worker task failed: ") + failure.what());
  }
}

void GuardedSocket::tripped_now() {
  // Entering grace now starts its clock even on a silent connection.
  (void)admit();
  if (TripHandler* const handler = std::exchange(on_trip_, nullptr)) handler->on_trip(*this);
  watch_period();
}

void GuardedSocket::watch_period() {
  const ConnectionShutdown::State state = shutdown_.state();
  if (!socket_.is_open() ||
      (state != ConnectionShutdown::State::grace && state != ConnectionShutdown::State::mercy)) {
    return;
  }
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  // Runs from the trip and from the timer's own completion: no wait is
  // pending, whose cancelled completion would clear the flag of this one.
  assert(!timer_waiting_ && "one wait of the period timer at a time");
  timer_->expires_at(shutdown_.deadline());
  timer_->async_wait([completion = Completion(*this, &GuardedSocket::timer_waiting_)](
                         const boost::system::error_code& error) mutable {
    GuardedSocket* connection = completion.take();
    // Cancelled by close, or the serving has let go.
    if (error || connection == nullptr) return;
    connection->period_ended();
  });
}

void GuardedSocket::period_ended() {
  // Whatever waits on the socket is woken and meets the states again; the
  // states move on here too, so a connection busy elsewhere (reading a file)
  // is shut for sending on time as well.
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  (void)admit();
  // The cancel ends a pending write as well as a read, and on Windows a
  // write that the system had already taken, with an unknown part of it
  // sent: resuming it could send bytes twice or not at all. So the period
  // that ends must leave the states refusing every operation from now on,
  // which ends the woken write instead (see write).
  assert((shutdown_.state() == ConnectionShutdown::State::closed ||
          shutdown_.state() == ConnectionShutdown::State::expired) &&
         "a period ends only where the states refuse every later operation");
  watch_period();
}

boost::system::error_code GuardedSocket::admit() {
  // Before the trip (nearly every operation): the states let it proceed.
  // Checked here, ahead of the states' own loop, because the way there costs
  // every read and write a function object and a conversion of the verdict
  // (a dynamic_cast of its category) for nothing.
  if (shutdown_.state() == ConnectionShutdown::State::active && !services_.trigger.tripped()) {
    return {};
  }
  const std::error_code verdict = shutdown_.admit(periods(), [this]() -> std::error_code {
    boost::system::error_code error;
    socket_.shutdown(tcp::socket::shutdown_send, error);
    end_pending_write();
    return error;
  });
  if (!verdict) return {};
  return boost::system::error_code(verdict);
}

void GuardedSocket::end_pending_write() noexcept {
  // Where the system's shutdown fails a waiting send by itself, that is the
  // end of it, as a read pending meanwhile goes on waiting.
  if constexpr (platform::send_shutdown == platform::SendShutdown::ends_pending_sends) return;
  // Elsewhere (Windows) a send already taken would wait for a client that
  // may never read: the safeguard would end the process. The states have
  // shut the sending side, so from here they refuse every operation: the
  // write woken by the cancel fails with their error and is never resumed,
  // and a read woken with it meets the same refusal.
  if (!writing_ || !socket_.is_open()) return;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

asio::awaitable<GuardedSocket::Read> GuardedSocket::read_some(asio::mutable_buffer into) {
  for (;;) {
    if (boost::system::error_code refused = admit()) co_return Read{.error = refused};
    auto [failure, count] =
        co_await socket_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
    const bool cancelled = std::exchange(read_cancelled_, false);
    if (failure == asio::error::operation_aborted && socket_.is_open() && !cancelled) continue;
    co_return Read{.count = count, .error = failure};
  }
}

void GuardedSocket::cancel_read() noexcept {
  // Asio cancels every pending operation of the socket, and on Windows that
  // includes a write the system has already taken (see period_ended): only
  // a connection with no write pending may cancel its read.
  assert(!writing_ && "a read is cancelled only while no write is pending");
  read_cancelled_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

GuardedSocket::Taken GuardedSocket::read_now(asio::mutable_buffer into) {
  if (boost::system::error_code refused = admit())
    return Taken{.what = platform::Peek::failed, .error = refused};
  const platform::Received received = platform::receive_now(
      socket_.native_handle(), std::span(static_cast<char*>(into.data()), into.size()),
      platform::Receive::take);
  Taken taken{.what = received.what, .count = received.count};
  if (received.what == platform::Peek::failed) taken.error = received.failure;
  return taken;
}

platform::Peek GuardedSocket::peek_now() noexcept {
  if (!socket_.is_open()) return platform::Peek::none_yet;
  char byte = 0;
  return platform::receive_now(socket_.native_handle(), std::span(&byte, 1),
                               platform::Receive::peek)
      .what;
}

namespace {
// Asio's own completion conditions hand at most 64 KiB to one system call; a
// batch that is larger (HTTP/2 output) would cost several calls for nothing.
struct UpToOneMebibyte {
  std::size_t operator()(const boost::system::error_code& error, std::size_t) const noexcept {
    return error ? 0 : std::size_t{1} << 20;
  }
};
}  // namespace

asio::awaitable<boost::system::error_code> GuardedSocket::write(
    std::span<const asio::const_buffer> buffers) {
  if (const boost::system::error_code refused = admit()) co_return refused;
  // Pending from here to the last co_return (see cancel_read).
  writing_ = true;
  struct Written {
    bool& writing;
    ~Written() { writing = false; }
  } written{writing_};
  std::size_t total = 0;
  for (const asio::const_buffer& buffer : buffers) total += buffer.size();
  std::size_t done = 0;
  boost::system::error_code failure;
  if constexpr (platform::send_now_support == platform::SendNow::supported) {
    // Nearly every response fits in the socket's buffer: sent at once, it
    // costs no operation of the loop, no queued completion and no resumption
    // of this frame. What does not fit goes out below, as before.
    if (total > 0) {
      std::array<std::span<const char>, 16> pieces;
      const std::size_t count = std::min(buffers.size(), pieces.size());
      for (std::size_t i = 0; i < count; ++i) {
        pieces[i] = std::span(static_cast<const char*>(buffers[i].data()), buffers[i].size());
      }
      const platform::SentNow sent =
          platform::send_now(socket_.native_handle(), std::span(pieces.data(), count));
      done = sent.count;
      // Converted only when there is one: the conversion looks up the category.
      if (sent.failure) failure = sent.failure;
    }
  }
  bool woken = false;
  while (!failure && done < total) {
    if (woken) {
      if (const boost::system::error_code refused = admit()) co_return refused;
    }
    // Go on from where the send at once, or the write the watch woke, stopped.
    std::span<const asio::const_buffer> next = buffers;
    std::vector<asio::const_buffer> rest;
    if (done > 0) {
      std::size_t skip = done;
      for (const asio::const_buffer& buffer : buffers) {
        if (skip >= buffer.size()) {
          skip -= buffer.size();
          continue;
        }
        rest.push_back(buffer + skip);
        skip = 0;
      }
      next = rest;
    }
    auto [error, count] = co_await asio::async_write(socket_, next, UpToOneMebibyte{},
                                                     asio::as_tuple(asio::use_awaitable));
    done += count;
    failure = error;
    woken = failure == asio::error::operation_aborted && socket_.is_open() && done < total;
    if (woken) failure = {};
  }
  if (done == total) co_return boost::system::error_code{};
  // A write that was pending when the states shut the sending side (with a
  // grace of 0 that happens at the trip itself, while the write waits) fails
  // with the system's broken pipe; the states' own error says why.
  if (const boost::system::error_code refused = admit()) co_return refused;
  co_return failure;
}

void GuardedSocket::park() { idle_list().park(*this, idle_actions); }

void GuardedSocket::unpark() noexcept { IdleConnections::unpark(*this); }

const IdleConnections::Entry::Actions GuardedSocket::idle_actions{
    .nothing_arrived = &GuardedSocket::nothing_arrived,
    .close = &GuardedSocket::close_idle,
};

bool GuardedSocket::nothing_arrived(IdleConnections::Entry& entry) noexcept {
  GuardedSocket& self = static_cast<GuardedSocket&>(entry);
  if (!self.socket_.is_open()) return true;
  char byte = 0;
  const platform::Received received = platform::receive_now(
      self.socket_.native_handle(), std::span(&byte, 1), platform::Receive::peek);
  return received.what != platform::Peek::bytes;  // none yet, or the client ended its side or reset
}

void GuardedSocket::close_idle(IdleConnections::Entry& entry) noexcept {
  static_cast<GuardedSocket&>(entry).close();
}

void GuardedSocket::close() noexcept {
  unpark();
  on_trip_ = nullptr;
  boost::system::error_code ignored;
  // The cancelled wait's completion still comes, and finds the connection.
  if (timer_) timer_->cancel();
  if (socket_.is_open()) socket_.close(ignored);
}

}  // namespace hearth::net
