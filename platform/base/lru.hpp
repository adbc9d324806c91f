#pragma once
// A map that holds values up to a total cost, dropping the least recently
// used ones to make room. Not synchronised: owners that share one guard it.
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

namespace base {

template <typename K, typename V, typename Hash = std::hash<K>>
class Lru {
 public:
  explicit Lru(std::uint64_t capacity) : capacity_(capacity) {}

  // The value, now the most recently used; null when absent.
  V* find(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->value;
  }

  // Replaces any value under the key, then drops the least recently used
  // entries until the total fits. A value that costs more than the whole
  // capacity is not kept (false).
  bool put(const K& key, V value, std::uint64_t cost) {
    erase(key);
    if (cost > capacity_) return false;
    order_.push_front(Node{key, std::move(value), cost});
    index_.emplace(key, order_.begin());
    total_ += cost;
    evict();
    return true;
  }

  // Adds to (or takes from) the cost of a present entry, then makes room;
  // the entry itself goes when it alone no longer fits.
  void recost(const K& key, std::uint64_t cost) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    total_ = total_ - it->second->cost + cost;
    it->second->cost = cost;
    if (cost > capacity_) {
      erase(key);
      return;
    }
    order_.splice(order_.begin(), order_, it->second);
    evict();
  }

  void erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    total_ -= it->second->cost;
    order_.erase(it->second);
    index_.erase(it);
  }

  std::uint64_t cost() const { return total_; }
  std::uint64_t capacity() const { return capacity_; }
  std::size_t size() const { return index_.size(); }

 private:
  struct Node {
    K key;
    V value;
    std::uint64_t cost;
  };

  void evict() {
    while (total_ > capacity_ && !order_.empty()) {
      const Node& last = order_.back();
      total_ -= last.cost;
      index_.erase(last.key);
      order_.pop_back();
    }
  }

  std::uint64_t capacity_;
  std::uint64_t total_ = 0;
  std::list<Node> order_;  // most recently used first
  std::unordered_map<K, typename std::list<Node>::iterator, Hash> index_;
};

}  // namespace base
