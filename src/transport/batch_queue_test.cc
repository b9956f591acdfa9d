#include "transport/batch_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace kelpo_schema::transport {
namespace {

using Value = std::unique_ptr<int>;  // move-only, and empty once moved from

std::vector<Value> NewRun(int& next, size_t n) {
  std::vector<Value> run;
  for (size_t i = 0; i < n; ++i) run.push_back(std::make_unique<int>(next++));
  return run;
}

std::vector<int> Contents(BatchQueue<Value>& queue) {
  std::vector<int> out;
  for (auto it = queue.begin(); it != queue.end(); ++it) out.push_back(**it);
  return out;
}

std::vector<int> Ints(const std::vector<Value>& values) {
  std::vector<int> out;
  for (const Value& v : values) out.push_back(*v);
  return out;
}

// Every operation, in random order and sizes, against a deque: the same
// values in the same order, whatever gaps and swaps happen underneath.
TEST(BatchQueue, BehavesLikeADequeUnderEveryOperation) {
  std::mt19937 rng(7);
  BatchQueue<Value> queue;
  std::deque<int> model;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    const auto pick = [&](size_t bound) { return static_cast<size_t>(rng() % (bound + 1)); };
    switch (rng() % 7) {
      case 0: {
        queue.push_back(std::make_unique<int>(next));
        model.push_back(next++);
        break;
      }
      case 1: {  // a run, sometimes long enough to outgrow any gap
        std::vector<Value> run = NewRun(next, pick(rng() % 4 == 0 ? 300 : 5));
        for (const Value& v : run) model.push_back(*v);
        queue.AppendRun(run);
        EXPECT_TRUE(run.empty());
        break;
      }
      case 2:
      case 3: {  // front removals, in bursts, to open and close gaps
        for (size_t n = pick(100); n > 0 && !model.empty(); --n) {
          ASSERT_EQ(*queue.front(), model.front());
          queue.pop_front();
          model.pop_front();
        }
        break;
      }
      case 4: {
        if (model.empty()) break;
        const size_t at = pick(model.size() - 1);
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
      case 5: {  // take some or all, and sometimes put them back
        const size_t max = pick(model.size() + 2);
        std::vector<Value> taken = queue.TakeFront(max);
        const size_t expected = max == 0 || max >= model.size() ? model.size() : max;
        ASSERT_EQ(taken.size(), expected);
        const std::vector<int> want(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(expected));
        ASSERT_EQ(Ints(taken), want);
        if (rng() % 2 == 0) {
          queue.PrependRun(std::move(taken));
        } else {
          model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(expected));
        }
        break;
      }
      case 6: {  // values taken by someone else come back in front
        std::vector<Value> run = NewRun(next, pick(8));
        for (auto it = run.rbegin(); it != run.rend(); ++it) model.push_front(**it);
        queue.PrependRun(std::move(run));
        break;
      }
    }
    ASSERT_EQ(queue.size(), model.size());
    ASSERT_EQ(queue.empty(), model.empty());
    if (step % 97 == 0) {
      ASSERT_EQ(Contents(queue), std::vector<int>(model.begin(), model.end()));
    }
  }
}

TEST(BatchQueue, HandsRunsOverWithoutMovingTheirValues) {
  BatchQueue<Value> queue;
  int next = 0;
  std::vector<Value> run = NewRun(next, 100);
  const Value* storage = run.data();
  queue.AppendRun(run);  // onto an empty queue: becomes the queue
  std::vector<Value> taken = queue.TakeFront(0);
  EXPECT_EQ(taken.data(), storage);
  EXPECT_EQ(*taken.back(), 99);
  EXPECT_TRUE(queue.empty());
}

TEST(BatchQueue, ReleasesARemovedValueAtOnce) {
  BatchQueue<std::shared_ptr<int>> queue;
  const auto kept = std::make_shared<int>(1);
  queue.push_back(std::shared_ptr<int>(kept));
  queue.push_back(std::make_shared<int>(2));
  queue.pop_front();  // leaves a gap, not yet closed
  EXPECT_EQ(kept.use_count(), 1);
}

}  // namespace
}  // namespace kelpo_schema::transport
