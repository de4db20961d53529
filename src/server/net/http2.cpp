// HTTP/2 by prior knowledge: the guarded socket feeds an Http2Session, one
// writer sends what the session produces, and every request stream is served
// by a task of its own on the connection's loop. Keep-alive PINGs, and GOAWAY
// when the shutdown trigger trips.

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/file.hpp"
#include "platform/file_send.hpp"
#include "server/dispatch/blocking.hpp"
#include "server/dispatch/body.hpp"
#include "server/dispatch/request.hpp"
#include "server/dispatch/response.hpp"
#include "server/log/log.hpp"
#include "server/net/http2_connection.hpp"
#include "server/net/http2_exchange.hpp"
#include "server/net/net_error.hpp"
#include "server/net/protocols.hpp"

namespace hearth::net {
namespace asio = boost::asio;

namespace {

constexpr std::size_t read_size = 64 * 1024;
constexpr std::size_t small_read_size = 1024;
// Frames are gathered into writes of about this size; with DATA frames from
// files, whose payloads are read just before the write, of up to
// `file_write_batch`: the more frames of one stream a batch holds, the fewer
// reads it takes (the streams take turns frame by frame).
constexpr std::size_t write_batch = 128 * 1024;
constexpr std::size_t file_write_batch = 512 * 1024;
// Room a batch starts with, so that a round of small responses does not grow
// it step by step.
constexpr std::size_t batch_start = 16 * 1024;
// Asio's write hands the socket at most this much per system call.
constexpr std::size_t write_unit = 64 * 1024;
constexpr auto ping_timeout = std::chrono::seconds(20);
// What a failed task of the connection is logged as.
constexpr std::string_view task_failed = "HTTP/2 task failed";

// A pipe holds a batch of file frames whole: each frame takes a buffer for
// its head and one per page of its payload (a 16 KiB frame five of the
// pipe's 4096-byte buffers).
constexpr std::size_t pipe_size = 1024 * 1024;
// A run of file frames whose range was found in the page cache this short
// a while ago goes into the pipe without another look: the task looks just
// before it lends the file, and the frames are usually written within the
// same turn of the loop. The look costs a system call per run, about as
// much as the splice; pages found in the cache a moment ago (and so just
// used) are not the ones the system evicts next.
constexpr std::chrono::milliseconds look_trusted{2};

// The pipes of one worker that hold nothing, and how many of them its
// connections hold. A connection holds a pipe only while a batch is going
// through it: most batches go out whole at once, and the pipe comes back
// before the connection waits again, so a few pipes serve all of a worker's
// connections. A pipe costs two descriptors; past `max_lent` at once a
// connection's batches are read and written as without a pipe, so that
// pipes never cut much into the connections Hearth can hold.
class PipePool {
 public:
  static constexpr int max_lent = 32;
  static constexpr std::size_t max_kept = 4;

  // A pipe for one batch, or nothing (this system has none, the worker's
  // are all lent, or the system refuses more descriptors).
  std::unique_ptr<platform::PagePipe> take() noexcept {
    if (refused_ || lent_ >= max_lent) return nullptr;
    std::unique_ptr<platform::PagePipe> pipe;
    if (!kept_.empty()) {
      pipe = std::move(kept_.back());
      kept_.pop_back();
    } else {
      pipe = platform::PagePipe::open(pipe_size);
    }
    if (pipe) ++lent_;
    return pipe;
  }
  // Takes `pipe` back: kept when it is empty, closed otherwise (its bytes
  // belong to the connection that put them there).
  void give_back(std::unique_ptr<platform::PagePipe> pipe) noexcept {
    if (!pipe) return;
    --lent_;
    if (!pipe->empty() || kept_.size() >= max_kept) return;  // closed here
    try {
      kept_.push_back(std::move(pipe));
    } catch (...) {
      // No memory to keep it: it is closed.
    }
  }
  // File pages cannot be lent on this system (or file system): from now on
  // this worker reads them.
  void refuse() noexcept { refused_ = true; }

 private:
  std::vector<std::unique_ptr<platform::PagePipe>> kept_;
  int lent_ = 0;
  bool refused_ = false;
};

// Every worker runs its connections on its own thread (see worker_pool.hpp),
// so each has its own pool and no lock is needed.
PipePool& pipe_pool() noexcept {
  thread_local PipePool pool;
  return pool;
}

// Calls `each(index)` for the batch's payload `first` and for each later one
// that goes on where the last ended in the same file (a stream's next
// frames, between other streams' frames): a run, which one vectored read or
// one look at the page cache serves. Gives the offset where the run ends.
template <class Each>
std::uint64_t for_each_in_run(const std::vector<FilePayload>& payloads, std::size_t first,
                              Each&& each) {
  const FilePayload run = payloads[first];  // a copy: `each` may clear the payloads
  std::uint64_t end = run.offset;
  for (std::size_t next = first; next < payloads.size(); ++next) {
    const FilePayload& payload = payloads[next];
    if (payload.file != run.file || payload.offset != end) continue;
    end += payload.length;
    each(next);
  }
  return end;
}

}  // namespace

Http2Connection::Http2Connection(GuardedSocket& socket, std::string remote)
    : socket_(socket),
      remote_(std::move(remote)),
      // The session is a member: it never calls back once the connection is gone.
      session_([this](Http2Stream& stream) { arrived_.push_back(&stream); }),
      writer_event_(socket_.socket().get_executor()),
      keep_alive_timer_(socket_.socket().get_executor()),
      tasks_(socket_.socket().get_executor()) {}

asio::awaitable<void> Http2Connection::run(std::string received) {
  // `run` forgets the callback before it returns (and `close` forgets it
  // as well), so it never outlives the connection.
  socket_.set_on_trip(this);
  std::exception_ptr failure;
  try {
    tasks_.spawn(executor(), write_frames(), task_failed);
    if (socket_.services().settings.keep_alive != 0)
      tasks_.spawn(executor(), keep_alive(), task_failed);
    if (socket_.tripped()) begin_shutdown();
    co_await read_frames(std::move(received));
  } catch (...) {
    failure = std::current_exception();
  }
  end(make_error_code(NetError::connection_ended), "the session ended");
  // The tasks refer to this connection: none may outlive it.
  co_await tasks_.join();
  socket_.set_on_trip(nullptr);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> Http2Connection::read_frames(std::string received) {
  if (!feed(received)) co_return;
  wake_writer();
  // The read buffer grows while the client sends much and goes back to a
  // small one when no stream is open, so idle connections cost little.
  std::vector<char> buffer(small_read_size);
  while (!ended_) {
    if (buffer.size() > small_read_size && session_.open_streams() == 0) {
      std::vector<char>(small_read_size).swap(buffer);
    }
    const auto [got, error] = co_await socket_.read_some(asio::buffer(buffer));
    if (!error && got == buffer.size() && buffer.size() < read_size) buffer.resize(read_size);
    if (error) {
      // The client's close ends whatever is still open; the shutdown
      // states' errors are passed on as they are.
      if (error == asio::error::eof) {
        end(make_error_code(NetError::connection_ended), "the client closed it");
      } else {
        end(error);
      }
      co_return;
    }
    last_received_ = std::chrono::steady_clock::now();
    const bool pinged = session_.ping_outstanding();
    if (!feed(std::span<const char>(buffer.data(), got))) co_return;  // closed silently
    // Acknowledged: the keep-alive task waits for silence again, not for the 20 s.
    if (pinged && !session_.ping_outstanding()) keep_alive_timer_.cancel();
    wake_writer();
  }
}

asio::awaitable<void> Http2Connection::write_frames() {
  std::string& batch = batch_;
  // However the writer ends, no payload is left referring to a file.
  struct Drop {
    Http2Connection& connection;
    ~Drop() { connection.drop_file_payloads(); }
  } drop{*this};
  while (!ended_) {
    if (session_.wants_write()) {
      if (batch.capacity() < batch_start) batch.reserve(batch_start);
      if (!session_.take_output(batch, batch_files_, write_batch, file_write_batch)) {
        end(make_error_code(NetError::protocol_error));
        co_return;
      }
    }
    if (batch.empty()) {
      // GOAWAY went one way or the other and the last stream is done.
      if (session_.finished()) {
        end(make_error_code(NetError::connection_ended), "the session ended");
        co_return;
      }
      // Nothing to send: give the batch's memory back while the connection waits.
      if (session_.open_streams() == 0) {
        std::string().swap(batch);
        file_bytes_.reset();
        file_bytes_size_ = 0;
      }
      co_await writer_event_.wait();
      continue;
    }
    if (!batch_files_.empty()) {
      if (const std::error_code error = co_await write_batch_with_files()) {
        end(error);
        co_return;
      }
      continue;
    }
    // A full batch with more output waiting goes out in whole write units and
    // keeps the rest for the next batch, so that no system call carries only
    // the few bytes past the last unit.
    std::size_t size = batch.size();
    if (size >= write_batch && session_.wants_write()) size -= size % write_unit;
    const std::array buffers{asio::const_buffer(batch.data(), size)};
    writing_ = true;
    const boost::system::error_code error = co_await socket_.write(buffers);
    writing_ = false;
    if (error) {
      end(error);
      co_return;
    }
    batch.erase(0, size);
  }
}

asio::awaitable<std::error_code> Http2Connection::write_batch_with_files() {
  // The batch must neither grow nor move until it is written, also while a
  // read waits on the pool.
  writing_ = true;
  struct Writing {
    bool& writing;
    ~Writing() { writing = false; }
  } writing{writing_};
  // The payloads' bytes, one after the other in the batch's order. Left
  // uninitialised: every byte written has been read into it first.
  std::size_t total = 0;
  payload_slots_.clear();
  for (const FilePayload& payload : batch_files_) {
    payload_slots_.push_back(total);
    total += payload.length;
  }
  payload_total_ = total;
  if (!no_delay_) {
    // A file body's last segment is not held back for the client's
    // acknowledgement (Nagle's algorithm; a delayed acknowledgement comes
    // only 40 ms later). The writer gathers frames itself, so the option
    // stays on for the connection.
    no_delay_ = true;
    boost::system::error_code ignored;
    socket_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  pipe_ = pipe_pool().take();
  if (pipe_) {
    struct GiveBack {
      std::unique_ptr<platform::PagePipe>& pipe;
      ~GiveBack() { pipe_pool().give_back(std::move(pipe)); }
    } give_back{pipe_};
    std::error_code failure = co_await splice_batch();
    batch_files_.clear();
    batch_.clear();
    co_return failure;
  }
  reserve_payload_bytes();
  std::error_code failure = co_await read_file_payloads();
  if (!failure && !ended_) {
    // One write: each frame's head and what comes before it from the batch,
    // then its payload.
    buffers_.clear();
    std::size_t written = 0;
    for (std::size_t i = 0; i < batch_files_.size(); ++i) {
      const FilePayload& payload = batch_files_[i];
      if (payload.at > written)
        buffers_.emplace_back(batch_.data() + written, payload.at - written);
      buffers_.emplace_back(file_bytes_.get() + payload_slots_[i], payload.length);
      written = payload.at;
    }
    if (written < batch_.size())
      buffers_.emplace_back(batch_.data() + written, batch_.size() - written);
    failure = co_await socket_.write(buffers_);
  }
  batch_files_.clear();
  batch_.clear();
  co_return failure;
}

void Http2Connection::reserve_payload_bytes() {
  if (file_bytes_size_ >= payload_total_) return;
  file_bytes_.reset();
  file_bytes_ = std::make_unique_for_overwrite<char[]>(payload_total_);
  file_bytes_size_ = payload_total_;
}

asio::awaitable<std::error_code> Http2Connection::splice_batch() {
  // First the runs (as read_file_payloads groups them): a run whose pages
  // are all in the page cache goes into the pipe by reference; any other is
  // read into its slots as without a pipe (what left the cache on the
  // blocking pool), so that no splice waits for the disk. A run found in
  // the cache within `look_trusted` is not looked at again; an older one is
  // looked at just before the splice, as the read's RWF_NOWAIT does.
  by_reference_.assign(batch_files_.size(), false);
  const auto now = std::chrono::steady_clock::now();
  std::error_code failure;
  for (std::size_t first = 0; first < batch_files_.size() && !failure; ++first) {
    const FilePayload run = batch_files_[first];
    if (run.file == nullptr || by_reference_[first]) continue;  // in an earlier run
    const std::uint64_t end = for_each_in_run(batch_files_, first, [](std::size_t) {});
    const bool fresh = now - run.looked <= look_trusted;
    if (fresh || platform::cached(*run.file, run.offset, end - run.offset,
                                  platform::Shrink::ignore) == platform::Cached::yes) {
      for_each_in_run(batch_files_, first,
                      [this](std::size_t next) { by_reference_[next] = true; });
      continue;
    }
    reserve_payload_bytes();
    failure = co_await read_run(first);
  }
  // Then the batch in its order: the bytes before each payload, the payload.
  // Each piece is put at once; only one that finds the pipe full goes on
  // in a coroutine that pushes the pipe out.
  const auto put = [this](std::span<const char> bytes) -> std::optional<std::span<const char>> {
    const platform::PagePipe::Moved moved = pipe_->put(bytes);
    if (moved.failure || moved.bytes < bytes.size()) return bytes.subspan(moved.bytes);
    return std::nullopt;
  };
  std::size_t written = 0;
  for (std::size_t i = 0; i < batch_files_.size() && !failure && !ended_; ++i) {
    FilePayload& payload = batch_files_[i];
    const std::span<const char> before(batch_.data() + written, payload.at - written);
    written = payload.at;
    if (!before.empty()) {
      if (const auto rest = put(before)) failure = co_await put_in_pipe(*rest);
      if (failure) break;
    }
    if (by_reference_[i]) {
      const platform::PagePipe::Moved moved =
          pipe_->put_file(*payload.file, payload.offset, payload.length);
      if (moved.failure || moved.bytes < payload.length)
        failure = co_await put_file_in_pipe(i, moved.bytes);
      payload.file = nullptr;
      session_.file_frame_done(*payload.stream);
    } else if (const auto rest = put(
                   std::span<const char>(file_bytes_.get() + payload_slots_[i], payload.length))) {
      failure = co_await put_in_pipe(*rest);
    }
  }
  if (!failure && !ended_ && written < batch_.size()) {
    if (const auto rest =
            put(std::span<const char>(batch_.data() + written, batch_.size() - written)))
      failure = co_await put_in_pipe(*rest);
  }
  if (!failure && !ended_) failure = co_await push_pipe(false);
  drop_file_payloads();
  co_return failure;
}

asio::awaitable<std::error_code> Http2Connection::put_in_pipe(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const platform::PagePipe::Moved moved = pipe_->put(bytes);
    if (moved.failure) co_return moved.failure;
    bytes = bytes.subspan(moved.bytes);
    if (moved.full) {
      if (const std::error_code error = co_await push_pipe(true)) co_return error;
    }
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Http2Connection::put_file_in_pipe(std::size_t index,
                                                                   std::size_t done) {
  const FilePayload& payload = batch_files_[index];
  while (done < payload.length) {
    const platform::PagePipe::Moved moved =
        pipe_->put_file(*payload.file, payload.offset + done, payload.length - done);
    done += moved.bytes;
    if (moved.failure == std::errc::invalid_argument && done == 0) {
      // This file system lends no pages: the payload is read, and the
      // worker reads from now on.
      pipe_pool().refuse();
      reserve_payload_bytes();
      const std::span<char> slot(file_bytes_.get() + payload_slots_[index], payload.length);
      pieces_.assign(1, slot);
      if (const std::error_code error = co_await read_payload_run(payload, payload.length))
        co_return error;
      co_return co_await put_in_pipe(slot);
    }
    if (moved.failure) co_return moved.failure;
    if (moved.full) {
      if (const std::error_code error = co_await push_pipe(true)) co_return error;
      continue;
    }
    // A file that ends early leaves a frame that cannot be completed.
    if (done < payload.length) co_return dispatch::file_ended_early();
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Http2Connection::push_pipe(bool more) {
  Socket& stream = socket_.socket();
  // The system's splice never waits: the socket must not block. Asio's own
  // asynchronous operations have usually set this already.
  if (stream.is_open() && !stream.native_non_blocking()) {
    boost::system::error_code error;
    stream.native_non_blocking(true, error);
    if (error) co_return error;
  }
  while (!pipe_->empty()) {
    if (const boost::system::error_code refused = socket_.admit()) co_return refused;
    if (!stream.is_open())
      co_return boost::system::error_code(asio::error::operation_aborted);  // closed meanwhile
    const platform::PagePipe::Moved moved = pipe_->push(stream.native_handle(), more);
    if (moved.failure) {
      // A push that failed because the states shut the sending side says why.
      if (const boost::system::error_code refused = socket_.admit()) co_return refused;
      co_return moved.failure;
    }
    if (!moved.full) continue;
    const auto [waited] =
        co_await stream.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
    // Woken by the watch (aborted): the states decide at the top; go on.
    if (waited && waited != asio::error::operation_aborted) co_return waited;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Http2Connection::read_file_payloads() {
  std::error_code failure;
  for (std::size_t first = 0; first < batch_files_.size() && !failure; ++first) {
    if (batch_files_[first].file == nullptr) continue;  // read with an earlier run
    failure = co_await read_run(first);
  }
  // After a failure the rest is not read.
  drop_file_payloads();
  co_return failure;
}

asio::awaitable<std::error_code> Http2Connection::read_run(std::size_t first) {
  const FilePayload run = batch_files_[first];
  pieces_.clear();
  const std::uint64_t end = for_each_in_run(batch_files_, first, [this](std::size_t next) {
    FilePayload& payload = batch_files_[next];
    pieces_.emplace_back(file_bytes_.get() + payload_slots_[next], payload.length);
    payload.file = nullptr;  // taken into this run
  });
  std::size_t frames = pieces_.size();
  std::error_code failure;
  try {
    failure = co_await read_payload_run(run, static_cast<std::size_t>(end - run.offset));
  } catch (const std::bad_alloc&) {
    // No memory to hand the read to the pool: as a failed read, so that
    // every frame of the run is still marked done below.
    failure = std::make_error_code(std::errc::not_enough_memory);
  }
  // Read or failed, no frame of the run needs the file any more (a file is
  // one stream's).
  for (; frames > 0; --frames) session_.file_frame_done(*run.stream);
  co_return failure;
}

asio::awaitable<std::error_code> Http2Connection::read_payload_run(const FilePayload& run,
                                                                   std::size_t want) {
  constexpr std::size_t chunk = dispatch::ResponseBody::chunk_size;
  std::error_code error;
  bool would_block = false;
  std::size_t got =
      run.file->read_at(run.offset, pieces_, chunk, error, platform::Wait::never, would_block);
  if (would_block && !error) {
    // Pages evicted since the frame was built: the rest is read on the
    // blocking pool, and the connection's output waits for it.
    std::vector<std::span<char>> rest = pieces_;
    std::size_t skip = got;
    while (!rest.empty() && skip >= rest.front().size()) {
      skip -= rest.front().size();
      rest.erase(rest.begin());
    }
    if (!rest.empty()) rest.front() = rest.front().subspan(skip);
    std::size_t more = 0;
    co_await run.blocking->run([&] {
      bool ignored = false;
      more =
          run.file->read_at(run.offset + got, rest, chunk, error, platform::Wait::allowed, ignored);
    });
    got += more;
  }
  if (error) co_return error;
  // A file that ends early leaves a frame that cannot be completed: the
  // error ends the connection.
  if (got < want) co_return dispatch::file_ended_early();
  co_return std::error_code{};
}

void Http2Connection::drop_file_payloads() noexcept {
  for (FilePayload& payload : batch_files_) {
    if (payload.file == nullptr) continue;
    payload.file = nullptr;
    session_.file_frame_done(*payload.stream);
  }
}

void Http2Connection::take_output_now() {
  if (writing_ || ended_ || !session_.wants_write()) return;
  if (batch_.capacity() < batch_start) batch_.reserve(batch_start);
  if (!session_.take_output(batch_, batch_files_, write_batch, file_write_batch)) {
    end(make_error_code(NetError::protocol_error));
    return;
  }
  wake_writer();
}

asio::awaitable<void> Http2Connection::keep_alive() {
  const auto idle = std::chrono::seconds(socket_.services().settings.keep_alive);
  while (!ended_) {
    const bool waiting_for_ack = session_.ping_outstanding();
    keep_alive_timer_.expires_at(waiting_for_ack ? ping_sent_ + ping_timeout
                                                 : last_received_ + idle);
    co_await keep_alive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ended_) break;
    const auto now = std::chrono::steady_clock::now();
    if (session_.ping_outstanding()) {
      if (now >= ping_sent_ + ping_timeout) {
        log::protocol(
            [&] { return "HTTP/2 PING to " + remote_ + " not acknowledged within 20 s."; });
        end(make_error_code(NetError::ping_unanswered));
        break;
      }
    } else if (now >= last_received_ + idle) {
      session_.ping();
      ping_sent_ = now;
      log::protocol([&] {
        return "HTTP/2 PING sent to " + remote_ + " after " + std::to_string(idle.count()) +
               " s without a frame.";
      });
      wake_writer();
    }
  }
}

asio::awaitable<void> Http2Connection::serve_stream(Http2Stream& stream) {
  // The session keeps the stream, and the head's buffers, until the
  // exchange releases it.
  const dispatch::RequestHead head{
      .method = stream.method(),
      .target = stream.path(),
      .headers = stream.headers(),
      .remote = remote_,
  };
  Http2Exchange exchange(*this, stream);
  co_await socket_.services().dispatcher.serve(head, &exchange, exchange);
}

bool Http2Connection::feed(std::span<const char> bytes) {
  bool fed = session_.feed(bytes);
  if (!fed) end(make_error_code(NetError::protocol_error), "protocol error");  // closed silently
  // co_spawn runs a task inline up to its first wait, so each request is
  // served here, in arrival order, before the next read.
  std::vector<Http2Stream*> arrived;
  arrived.swap(arrived_);
  std::size_t started = 0;
  try {
    for (; started < arrived.size(); ++started) {
      tasks_.spawn(executor(), serve_stream(*arrived[started]), task_failed);
    }
  } catch (...) {
    // No memory for a task: as when a callback of the session fails. The
    // streams without a task are nobody's.
    for (; started < arrived.size(); ++started) session_.release(*arrived[started]);
    end(make_error_code(NetError::protocol_error));
    fed = false;
  }
  arrived.clear();
  // Its memory serves the next round.
  if (arrived_.empty()) arrived_.swap(arrived);
  return fed;
}

void Http2Connection::begin_shutdown() {
  if (shutting_down_ || ended_) return;
  shutting_down_ = true;
  session_.go_away();
  wake_writer();
}

void Http2Connection::end(std::error_code why, std::string_view reason) noexcept {
  if (ended_) return;
  try {
    log::protocol([&] {
      return "Connection from " + remote_ +
             " closed: " + (reason.empty() ? why.message() : std::string(reason)) + ".";
    });
  } catch (...) {
    // A line that cannot be built is not worth failing the close.
  }
  ended_ = true;
  end_error_ = why;
  socket_.close();
  session_.close_all();
  try {
    keep_alive_timer_.cancel();
  } catch (...) {
    // Cancelling a timer fails only when its reactor is gone, and then no one waits.
  }
  wake_writer();
}

asio::awaitable<void> serve_http2(GuardedSocket::Serving socket, std::string received,
                                  std::string remote) {
  // Owned by this frame, as is `socket`, which outlives it and ends the
  // connection with the frame; `run` joins every task before it returns.
  Http2Connection connection(*socket, std::move(remote));
  co_await connection.run(std::move(received));
}

}  // namespace hearth::net
