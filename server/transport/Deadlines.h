// Deadlines of many owners in time order, so that finding what is due
// costs what is due, not what is waiting.
//
// Each owner keeps a Slot and has at most one live entry. Arming a slot
// for a later time than its entry does nothing: the entry comes due first
// and the owner, finding its deadline not yet reached, arms it again. So a
// deadline pushed back on every byte received costs nothing until it is
// near. Arming for an earlier time adds an entry and leaves the old one,
// which is skipped when it comes up (as is every entry of an owner gone).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

namespace kelvo::server {

template <typename Key>
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // The owner's part: which entry is live, and when it comes due.
  struct Slot {
    uint64_t entry = 0;  // 0: none
    Clock::time_point at;
  };

  void Arm(const Key& key, Slot& slot, Clock::time_point at) {
    if (slot.entry && slot.at <= at) return;
    slot.entry = ++last_;
    slot.at = at;
    heap_.push({at, slot.entry, key});
  }

  // The owner no longer waits; its entries are skipped.
  static void Disarm(Slot& slot) { slot.entry = 0; }

  // The earliest entry's time (it may be one that will be skipped).
  std::optional<Clock::time_point> Next() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.top().at;
  }

  // The next owner due by `now` whose entry is live, its slot disarmed;
  // slotOf(key) gives the owner's slot, or nullptr for an owner gone.
  template <typename SlotOf>
  std::optional<Key> PopDue(Clock::time_point now, SlotOf slotOf) {
    while (!heap_.empty() && heap_.top().at <= now) {
      Entry e = heap_.top();
      heap_.pop();
      Slot* slot = slotOf(e.key);
      if (!slot || slot->entry != e.entry) continue;
      slot->entry = 0;
      return e.key;
    }
    return std::nullopt;
  }

  size_t Entries() const { return heap_.size(); }

 private:
  struct Entry {
    Clock::time_point at;
    uint64_t entry;
    Key key;
    bool operator>(const Entry& o) const { return at > o.at; }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  uint64_t last_ = 0;
};

}  // namespace kelvo::server
