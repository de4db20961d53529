#pragma once

// One HTTP/2 connection by prior knowledge: the reader that feeds the
// session, the writer that sends what it produces, the keep-alive PINGs,
// GOAWAY when the shutdown trigger trips, and a task per request stream.
// Internal to net/: used by http2.cpp and http2_exchange.cpp only.
//
// Owns:     the session (and through it every stream), the write batch
//           (and the worker's pipe while a batch goes through it), the
//           keep-alive timer, the group of the connection's tasks, the end
//           of the connection and why it ended.
// Not here: frames and stream states (http2_session.hpp), one stream's body
//           and response as dispatch sees them (http2_exchange.hpp).
// Threads:  everything runs on the connection's loop; no locks.
//
// Lifetime: `run` is awaited by the coroutine that made the connection (see
// serve_http2), which owns it; `run` returns only after every task of the
// connection has ended, so the tasks refer to it by reference.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/file_send.hpp"
#include "server/net/event.hpp"
#include "server/net/guarded_socket.hpp"
#include "server/net/http2_session.hpp"

namespace hearth::net {

class Http2Connection final : private GuardedSocket::TripHandler {
 public:
  Http2Connection(GuardedSocket& socket, std::string remote);
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // From the preface (`received` starts with it) to the close; returns once
  // every task of the connection has ended.
  boost::asio::awaitable<void> run(std::string received);

  Http2Session& session() noexcept { return session_; }
  boost::asio::any_io_executor executor() { return socket_.socket().get_executor(); }
  void wake_writer() noexcept { writer_event_.notify(); }
  // Takes what the session has to send into the writer's batch now, unless
  // the batch is being written; the writer is woken to send it. A response
  // whose end is taken this way is `response_sent()` before this returns,
  // and its task need not wait for the writer.
  void take_output_now();
  bool ended() const noexcept { return ended_; }
  // Why writes on streams still open fail once the connection has ended.
  std::error_code end_error() const noexcept { return end_error_; }

 private:
  boost::asio::awaitable<void> read_frames(std::string received);
  boost::asio::awaitable<void> write_frames();
  // Sends the batch with each file payload after its frame's head: through
  // a pipe of the worker's where one is to be had (splice_batch), else by
  // reading the payloads and writing the whole batch in one write; clears
  // both. Every payload is done, written or not. A file that ends early or
  // a failed read leaves a frame that cannot be completed: the error ends
  // the connection (without a pipe nothing of the batch is written).
  boost::asio::awaitable<std::error_code> write_batch_with_files();
  // The same through `pipe_`: the batch's bytes are copied into the pipe
  // and every payload found in the page cache is put in by reference, the
  // rest read (as read_file_payloads does) and copied; then the pipe goes
  // to the socket. Also ends with every payload done.
  boost::asio::awaitable<std::error_code> splice_batch();
  // Puts `bytes` into `pipe_`, pushing the pipe out whenever it is full.
  boost::asio::awaitable<std::error_code> put_in_pipe(std::span<const char> bytes);
  // Puts the file range of the batch's payload `index` into `pipe_` by
  // reference from its byte `done` on, likewise; where the file system
  // lends no pages, reads it into its slot and copies it.
  boost::asio::awaitable<std::error_code> put_file_in_pipe(std::size_t index, std::size_t done);
  // Moves all that `pipe_` holds to the socket, waiting for it as
  // GuardedSocket::write does; with `more` the last segment may wait for
  // what follows.
  boost::asio::awaitable<std::error_code> push_pipe(bool more);
  // Reads every payload into its slot of `file_bytes_`, the payloads that
  // continue one another in one file together. Every payload is done when it
  // returns, read or not (after a failure the rest are not).
  boost::asio::awaitable<std::error_code> read_file_payloads();
  // Reads the batch's payload `first` and the later ones that go on where it
  // ends in the same file (a stream's next frames, between other streams'
  // frames) by the same vectored reads, each into its slot of `file_bytes_`.
  // Read or failed, each is done and off the list of payloads to read when
  // it returns.
  boost::asio::awaitable<std::error_code> read_run(std::size_t first);
  // Reads `want` bytes from `run`'s file and offset into `pieces_`: without
  // waiting for the disk, and what has left the page cache on the pool.
  boost::asio::awaitable<std::error_code> read_payload_run(const FilePayload& run,
                                                           std::size_t want);
  // Makes `file_bytes_` large enough for the batch's payloads
  // (`payload_total_`); the pipe needs it only for payloads it copies.
  void reserve_payload_bytes();
  // Marks done the payloads not read (the read failed or the connection
  // has ended) and keeps them listed.
  void drop_file_payloads() noexcept;
  boost::asio::awaitable<void> keep_alive();
  boost::asio::awaitable<void> serve_stream(Http2Stream& stream);

  // Feeds `bytes` to the session, then starts a task for every request head
  // that arrived in them. False when the session cannot go on.
  bool feed(std::span<const char> bytes);
  // The trip begins the shutdown (see begin_shutdown).
  void on_trip(GuardedSocket&) override { begin_shutdown(); }
  void begin_shutdown();
  // Ends the connection; `why` fails what is still open, `reason` (or else
  // the text of `why`) is the debug line's.
  void end(std::error_code why, std::string_view reason = {}) noexcept;

  // The connection's socket: serve_http2's frame holds its `Serving` and
  // outlives this object.
  GuardedSocket& socket_;
  std::string remote_;
  Http2Session session_;
  Event writer_event_;
  boost::asio::steady_timer keep_alive_timer_;
  // Request heads completed during `feed`: their tasks start once it returns,
  // outside nghttp2's callbacks. The session keeps each stream for its task.
  std::vector<Http2Stream*> arrived_;
  // Bytes taken from the session and not yet written; a batch may start with
  // the tail of the one before.
  std::string batch_;
  // The DATA payloads of `batch_` still to be read from their files, in order.
  std::vector<FilePayload> batch_files_;
  // The payloads' bytes while the batch is written, in the batch's order:
  // payload `i` at `payload_slots_[i]`.
  std::unique_ptr<char[]> file_bytes_;
  std::size_t file_bytes_size_ = 0;
  std::size_t payload_total_ = 0;  // the bytes of the batch's payloads
  std::vector<std::size_t> payload_slots_;
  // Where the vectored reads of one run of payloads put their bytes, and
  // the buffers of the batch's write; kept for the next batch.
  std::vector<std::span<char>> pieces_;
  std::vector<boost::asio::const_buffer> buffers_;
  // The worker's pipe lent to this connection while a batch goes through it
  // (see splice_batch); given back once empty, closed otherwise.
  std::unique_ptr<platform::PagePipe> pipe_;
  // Per payload of the batch: put into the pipe by reference, not read.
  std::vector<bool> by_reference_;
  bool writing_ = false;   // the socket is writing from `batch_`
  bool no_delay_ = false;  // TCP_NODELAY is on
  std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ping_sent_{};
  bool shutting_down_ = false;
  bool ended_ = false;
  std::error_code end_error_;
  // The writer, the keep-alive task and every stream task. Last: it is
  // joined (in `run`) before anything above goes away.
  TaskGroup tasks_;
};

}  // namespace hearth::net
