#pragma once
// The open connections of a server, in all and by remote address, and which
// of them are idle, for the caps on connections.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace http {

// A connection is idle while it waits for the first byte of a request: kept
// alive after an answer, or not one byte received yet. It keeps its place
// for as long as its Place lives. Past a cap, the oldest idle connection
// (of the address, when that address is at its cap) gives its place to the
// new one, so that clients holding connections open without asking anything
// do not keep others out; a connection inside a request is never chosen.
// Thread-safe.
class ConnectionLimits {
 public:
  class Place {
   public:
    Place(ConnectionLimits& limits, std::uint64_t id, std::string address)
        : limits_(&limits), id_(id), address_(std::move(address)) {}
    Place(Place&& other) noexcept
        : limits_(std::exchange(other.limits_, nullptr)), id_(other.id_), address_(std::move(other.address_)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (limits_) limits_->leave(id_);
    }
    const std::string& address() const { return address_; }
    // The connection waits for a request; `close` closes it, called on the
    // thread of the enter() that takes its place.
    void idle(std::function<void()> close) { limits_->idle(id_, std::move(close)); }
    // Something arrived: the connection is no longer idle. False when its
    // place went to another connection meanwhile: it is being closed.
    bool busy() { return limits_->busy(id_); }

   private:
    ConnectionLimits* limits_;
    std::uint64_t id_;
    std::string address_;
  };

  // What enter() did for a new connection.
  struct Entered {
    std::optional<Place> place;            // none: past a cap, and no connection idle to give way
    std::optional<std::string> reclaimed;  // the address of the idle connection closed for it
  };

  ConnectionLimits(std::size_t total, std::size_t per_address) : max_total_(total), max_per_address_(per_address) {}

  // A place for a new connection from `address`, past a cap the place of
  // the oldest idle connection, which is closed before this returns. An
  // address not `per_address_capped` (a trusted proxy, speaking for many
  // clients) counts against the cap in all only.
  Entered enter(const std::string& address, bool per_address_capped = true);

 private:
  struct Slot {
    std::string address;
    std::uint64_t idle_since = 0;  // its key in idle_ while idle; 0: busy
    bool reclaimed = false;        // its place went to another connection
    std::function<void()> close;
  };

  Slot* oldest_idle(const std::string* address);
  void idle(std::uint64_t id, std::function<void()> close);
  bool busy(std::uint64_t id);
  void leave(std::uint64_t id);
  void count_out(const std::string& address);

  std::mutex mutex_;
  const std::size_t max_total_;
  const std::size_t max_per_address_;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t> by_address_;  // no entry for an address without connections
  std::uint64_t next_id_ = 0;
  std::uint64_t next_idle_ = 1;                  // 0 stands for "busy"
  std::map<std::uint64_t, Slot> places_;         // by place id
  std::map<std::uint64_t, std::uint64_t> idle_;  // place ids by when they became idle, oldest first
};

}  // namespace http
