/*
 * Tracks connection counts in all and by address under one mutex, with an ordered map of idle
 * places keyed by a rising counter so the oldest idle place comes first. enter evicts that place
 * past a cap; the returned Place calls idle, busy and finally leave. An evicted slot is counted
 * out at once but stays in places_ until its Place dies.
 */
#include "platform/http/connection_limits.hpp"

namespace http {

ConnectionLimits::Entered ConnectionLimits::enter(const std::string& address, bool per_address_capped) {
  std::function<void()> close;
  Entered entered;
  {
    std::lock_guard lock(mutex_);
    const auto it = by_address_.find(address);
    const bool address_full = per_address_capped && it != by_address_.end() && it->second >= max_per_address_;
    if (address_full || total_ >= max_total_) {
      // A connection of the address frees a place in all as well.
      Slot* victim = oldest_idle(address_full ? &address : nullptr);
      if (!victim) return entered;
      entered.reclaimed = victim->address;
      close = std::move(victim->close);
      count_out(victim->address);
      idle_.erase(victim->idle_since);
      // Zero is never a key in idle_, so later erases of it remove nothing.
      victim->idle_since = 0;
      // Makes idle() and busy() no-ops and stops leave() from counting the address out twice.
      victim->reclaimed = true;
    }
    ++total_;
    ++by_address_[address];
    places_.emplace(next_id_, Slot{.address = address});
    entered.place.emplace(*this, next_id_++, address);
  }
  // Outside the lock: closing may take the locks of the connection's owner.
  if (close) close();
  return entered;
}

ConnectionLimits::Slot* ConnectionLimits::oldest_idle(const std::string* address) {
  // Keys ascend with idle time, so the first match is the oldest.
  for (const auto& [since, id] : idle_) {
    Slot& slot = places_.at(id);
    if (!address || slot.address == *address) return &slot;
  }
  return nullptr;
}

void ConnectionLimits::idle(std::uint64_t id, std::function<void()> close) {
  std::lock_guard lock(mutex_);
  Slot& slot = places_.at(id);
  if (slot.reclaimed) return;
  // Re-idling an idle slot refreshes its age.
  idle_.erase(slot.idle_since);
  slot.idle_since = next_idle_++;
  slot.close = std::move(close);
  idle_.emplace(slot.idle_since, id);
}

bool ConnectionLimits::busy(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  Slot& slot = places_.at(id);
  if (slot.reclaimed) return false;
  idle_.erase(slot.idle_since);
  slot.idle_since = 0;
  slot.close = nullptr;
  return true;
}

void ConnectionLimits::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = places_.find(id);
  if (!it->second.reclaimed) count_out(it->second.address);
  idle_.erase(it->second.idle_since);
  places_.erase(it);
}

void ConnectionLimits::count_out(const std::string& address) {
  --total_;
  if (auto it = by_address_.find(address); it != by_address_.end() && --it->second == 0) by_address_.erase(it);
}

}  // namespace http
