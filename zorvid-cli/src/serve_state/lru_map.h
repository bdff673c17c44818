// lru_map.h: LruMap, a least-recently-used map from text keys to values with a fixed entry
// capacity, for the server's content and reindex caches. peek() looks a key up without changing
// the recency order, so lookups can share a read lock; get() and insert() reorder and need the
// owner's exclusive lock. Not synchronised itself.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/live.h"

namespace zorvid::serve {

template <typename V>
class LruMap {
 public:
  explicit LruMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    index_.reserve(capacity_);
  }

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  std::size_t capacity() const { return capacity_; }
  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }

  // The value of `key` without promoting it; nullptr when absent.
  const V* peek(std::string_view key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // The value of `key`, made the most recently used; nullptr when absent.
  V* get(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // Inserts or replaces `key` as the most recently used entry. When a new key finds the map
  // full, the least recently used entry leaves and is returned.
  std::optional<std::pair<std::string, V>> insert(std::string key, V value) {
    if (V* existing = get(key)) {
      *existing = std::move(value);
      return std::nullopt;
    }
    std::optional<std::pair<std::string, V>> evicted;
    if (index_.size() >= capacity_) evicted = pop_lru();
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    return evicted;
  }
  // Removes and returns the least recently used entry.
  std::optional<std::pair<std::string, V>> pop_lru() {
    if (order_.empty()) return std::nullopt;
    index_.erase(order_.back().first);  // while the node still owns the key's text
    std::pair<std::string, V> out = std::move(order_.back());
    order_.pop_back();
    return out;
  }
  // Removes `key` and returns its value; nothing when absent.
  std::optional<V> erase(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const typename Order::iterator node = it->second;
    // The map entry goes first: erasing it hashes its key again, and that key views the
    // string the list node owns (as `key` itself may).
    index_.erase(it);
    V value = std::move(node->second);
    order_.erase(node);
    return value;
  }
  void clear() {
    index_.clear();
    order_.clear();
  }
  // Removes every entry for which pred(key, value) is true; returns the values removed.
  template <typename Pred>
  std::vector<V> erase_if(Pred pred) {
    std::vector<V> removed;
    for (auto node = order_.begin(); node != order_.end();) {
      if (!pred(std::string_view(node->first), node->second)) {
        ++node;
        continue;
      }
      index_.erase(node->first);
      removed.push_back(std::move(node->second));
      node = order_.erase(node);
    }
    return removed;
  }

 private:
  using Order = std::list<std::pair<std::string, V>>;
  std::size_t capacity_;
  Order order_;  // most recently used first
  std::unordered_map<std::string_view, typename Order::iterator, zorvid_core::StringHash,
                     std::equal_to<>>
      index_;  // keys view the strings held in order_
};

}  // namespace zorvid::serve
