#pragma once

// The idle HTTP/1.1 connections of one worker's loop, oldest first: those
// parked between requests with no task, which the accept loop closes to make
// room when the system has no descriptor left for a new connection. Idle
// connections have no time limit of their own, so without this a client that
// holds enough of them open would lock every other client out. Internal to
// net/.
//
// Owns:     the order in which connections went idle and which of them may
//           be closed.
// Not here: parking and waking (http1_idle.cpp, guarded_socket.hpp), when
//           to make room (listener_set.cpp), closing itself
//           (guarded_socket.hpp). Each worker's drain finds its list when it
//           is made (drain.hpp).
// Threads:  one list per loop, kept as a service of that loop; used only on
//           the loop's own thread, so it needs no lock.

#include <cstddef>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>

namespace hearth::net {

class IdleConnections final : public boost::asio::execution_context::service {
 public:
  // A parked connection. Leaves the list by itself when it goes away.
  class Entry : public boost::intrusive::list_base_hook<
                    boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   public:
    // What the list may do with its entries, given with each park.
    //
    // Plain functions rather than virtual ones: the list is used when the
    // process has no descriptor left, and a sanitizer's check of a virtual
    // call it has not seen before needs one (a pipe, to probe memory) and
    // reports a fault that is not there. The functions cast to the owner
    // they know.
    struct Actions {
      // Whether nothing of a request has arrived (or the client has gone),
      // so that closing cuts nothing short. Never waits, takes no byte.
      bool (*nothing_arrived)(Entry& entry) noexcept;
      // Closes the connection; its wait ends and it goes away.
      void (*close)(Entry& entry) noexcept;
    };

   protected:
    Entry() noexcept = default;
    ~Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
  };

  static boost::asio::execution_context::id id;
  explicit IdleConnections(boost::asio::execution_context& context);
  ~IdleConnections() override;

  // The list of `loop`, made with its first use.
  static IdleConnections& of(boost::asio::io_context& loop);

  // `entry` becomes the newest; a listed entry moves to the newest place.
  // Every entry of a list is of one kind and parks with the same `actions`,
  // which the list keeps once: a pointer in every entry would take each idle
  // connection's guarded socket from mimalloc's 128-byte size class to the
  // 160-byte one.
  void park(Entry& entry, const Entry::Actions& actions) noexcept;
  // Removes `entry`; nothing happens when it is not listed.
  static void unpark(Entry& entry) noexcept;

  // Closes up to `count` of the oldest listed connections on which nothing
  // has arrived, and gives how many it closed. One on which bytes have
  // arrived is about to be woken and served (its wake-up may already wait in
  // the loop's queue): it is passed over and stays listed until it wakes.
  std::size_t close_oldest(std::size_t count) noexcept;

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  void shutdown() override;

  boost::intrusive::list<Entry, boost::intrusive::constant_time_size<false>> entries_;
  const Entry::Actions* actions_ = nullptr;  // those of the first park
};

}  // namespace hearth::net
