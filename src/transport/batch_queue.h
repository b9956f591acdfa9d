// BatchQueue: a first-in, first-out queue that takes in and hands over whole
// runs of values by swapping vectors.
//
// A deque moves every value in and out one at a time. Here a run that
// arrives at an empty queue becomes the queue, and a consumer that takes
// everything takes the queue's vector, so a producer and a consumer that keep
// up with each other hand a batch over with no work per value. Values
// removed at the front leave a gap that is closed once it is as long as what
// is still queued, so removal at the front costs O(1), amortised.
//
// Not synchronised: its owner locks.
#ifndef KELPO_TRANSPORT_BATCH_QUEUE_H_
#define KELPO_TRANSPORT_BATCH_QUEUE_H_

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace kelpo_schema::transport {

template <typename T>
class BatchQueue {
 public:
  using iterator = typename std::vector<T>::iterator;

  size_t size() const { return values_.size() - head_; }
  bool empty() const { return head_ == values_.size(); }
  // Oldest first.
  iterator begin() { return values_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return values_.end(); }
  T& front() { return values_[head_]; }

  void push_back(T&& value) { values_.push_back(std::move(value)); }

  // The oldest value in O(1) amortised, any other in O(n).
  void erase(iterator at) {
    if (at == begin()) {
      pop_front();
    } else {
      values_.erase(at);
    }
  }

  void pop_front() {
    values_[head_] = T();  // what it holds is released now, not at the next compaction
    ++head_;
    CloseGapIfLong();
  }

  // Appends every value of `run`, in order, and leaves `run` empty.
  void AppendRun(std::vector<T>& run) {
    if (empty()) {
      values_.clear();
      head_ = 0;
      values_.swap(run);  // `run` gets this queue's emptied storage back
    } else {
      values_.insert(values_.end(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
      run.clear();
    }
  }

  // Removes and returns the `max` oldest values (0: all of them), oldest first.
  std::vector<T> TakeFront(size_t max) {
    std::vector<T> taken;
    if (max == 0 || max >= size()) {
      CloseGap();
      taken.swap(values_);
      // Room for as many again, made once: values pushed one by one would
      // otherwise regrow it, moving every value at each doubling. Not for a
      // rare huge batch, though, whose room would stay held.
      values_.reserve(std::min(taken.size(), kKeptRoom));
      return taken;
    }
    taken.reserve(max);
    const iterator first = begin();
    taken.insert(taken.end(), std::make_move_iterator(first),
                 std::make_move_iterator(first + static_cast<std::ptrdiff_t>(max)));
    head_ += max;
    CloseGapIfLong();
    return taken;
  }

  // Puts `run` back in front of the oldest value, in its order.
  void PrependRun(std::vector<T>&& run) {
    if (run.size() <= head_) {
      head_ -= run.size();
      std::move(run.begin(), run.end(), begin());
      return;
    }
    CloseGap();
    values_.insert(values_.begin(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
  }

 private:
  // Below this a gap is left alone: closing it would cost more than it frees.
  static constexpr size_t kShortGap = 64;
  // The most values' room kept for the next run once everything is taken.
  static constexpr size_t kKeptRoom = 4096;

  void CloseGap() {
    values_.erase(values_.begin(), begin());
    head_ = 0;
  }

  void CloseGapIfLong() {
    if (head_ == values_.size()) {
      values_.clear();
      head_ = 0;
    } else if (head_ >= kShortGap && head_ >= size()) {
      CloseGap();
    }
  }

  std::vector<T> values_;
  size_t head_ = 0;  // values_[0, head_) were removed: moved-from or reset
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_BATCH_QUEUE_H_
