// The building blocks of the pass's threads, on their own: the work pool and the names chosen in
// walk order by cells prepared side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "processing/naming.h"
#include "processing/work_pool.h"
#include "temp_dir.h"

namespace processing {
namespace {

// Generous: the machine may be busy with other builds; a wait this long means a hang.
constexpr auto kHang = std::chrono::seconds(60);

// A flag one thread raises and another waits for.
class Flag {
  public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHang, [this] { return raised_; });
    }
    bool raised() {
        std::lock_guard lock(mutex_);
        return raised_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

TEST(WorkPool, RunsPostedTasksSideBySide) {
    constexpr int kThreads = 4;
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    std::atomic<int> met{0};
    std::atomic<int> later{0};
    Flag all_done;
    {
        WorkPool pool(kThreads, 256 << 10);
        // Each of the first tasks waits for all the others: they can only meet on four threads.
        for (int i = 0; i < kThreads; ++i) {
            pool.post([&] {
                std::unique_lock lock(mutex);
                ++waiting;
                arrived.notify_all();
                if (arrived.wait_for(lock, kHang, [&] { return waiting == kThreads; })) {
                    ++met;
                }
            });
        }
        for (int i = 0; i < 100; ++i) {
            pool.post([&] {
                if (++later == 100) {
                    all_done.raise();
                }
            });
        }
        ASSERT_TRUE(all_done.wait());
    }
    EXPECT_EQ(met, kThreads);
}

TEST(WorkPool, OneThreadTakesTasksInTheOrderPosted) {
    std::vector<int> order;
    Flag done;
    {
        WorkPool pool(1, 256 << 10);
        for (int i = 0; i < 20; ++i) {
            pool.post([&order, &done, i] {
                order.push_back(i);
                if (i == 19) {
                    done.raise();
                }
            });
        }
        ASSERT_TRUE(done.wait());
    }
    std::vector<int> expected;
    expected.reserve(20);
    for (int i = 0; i < 20; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(order, expected);
}

TEST(WorkPool, EndingLetsTheRunningTaskFinishAndDropsTheWaitingOnes) {
    Flag started, release, dropped;
    std::atomic<bool> finished{false}, waiting_ran{false};
    auto pool = std::make_unique<WorkPool>(1, 256 << 10);
    pool->post([&] {
        started.raise();
        release.wait();
        finished = true;
    });
    // The waiting task's captures go when the pool drops it.
    std::shared_ptr<int> token(new int(0), [&dropped](const int* p) {
        delete p;
        dropped.raise();
    });
    pool->post([&waiting_ran, token] { waiting_ran = true; });
    token.reset();
    ASSERT_TRUE(started.wait());
    std::thread ending([&] { pool.reset(); });
    // The pool drops the waiting task before it joins its threads: once it is gone, the
    // running task may end.
    EXPECT_TRUE(dropped.wait());
    release.raise();
    ending.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(waiting_ran);
}

// The names of cells prepared side by side.
class PassNamingInOrder : public ::testing::Test {
  protected:
    test_support::TempDir dir{"veltrano-naming"};
    PlannedNames names{dir.path().string()};

    static void stopped_error() { throw std::runtime_error("stopped"); }

    std::string choose(
        std::size_t index, const std::string& sheet,
        const std::function<bool()>& stopped = [] { return false; }) {
        return names.choose_in_order(index, 1, 1, sheet, "http://h/p.png", stopped, stopped_error);
    }
};

// Two cells whose sheets give the same file-name part: the earlier cell in walk order gets the
// plain name, whichever thread asks first.
TEST_F(PassNamingInOrder, LaterCellAskingFirstWaitsForTheEarlierOne) {
    std::string later;
    std::thread second([&] { later = choose(1, "a b"); });
    const std::string first = choose(0, "a_b");
    second.join();
    EXPECT_EQ(first, "1_1_a_b.png");
    EXPECT_NE(later, first);
    EXPECT_EQ(later.rfind("1_1_a_b_", 0), 0u) << later;
}

TEST_F(PassNamingInOrder, PassedOverCellsDoNotHoldUpTheOnesAfterThem) {
    names.pass_over(1);  // out of order: before cell 0 is settled
    names.pass_over(0);
    EXPECT_EQ(choose(2, "a_b"), "1_1_a_b.png");
    names.work_done(2);
    EXPECT_EQ(choose(3, "c"), "1_1_c.png");
}

// A cell whose work fails after its name was chosen is passed over once more: the cells after it
// still take their turns in order.
TEST_F(PassNamingInOrder, PassingOverANamedCellAgainChangesNoTurn) {
    EXPECT_EQ(choose(0, "a"), "1_1_a.png");
    names.pass_over(0);
    Flag waiting;
    std::string third;
    std::thread later([&] {
        third = choose(2, "b", [&] {
            waiting.raise();  // asked only while it waits
            return false;
        });
    });
    ASSERT_TRUE(waiting.wait());
    const std::string second = choose(1, "b");
    later.join();
    EXPECT_EQ(second, "1_1_b.png");
    EXPECT_NE(third, second);
}

// "1_1_a.b" is "1_1_a" followed by a dot and more: their files could meet, so the later cell
// waits until the earlier one's files are final.
TEST_F(PassNamingInOrder, NeighbourWhoseFilesCouldMeetWaitsForTheirWorkToEnd) {
    EXPECT_EQ(choose(0, "a"), "1_1_a.png");
    Flag waiting;
    std::atomic<bool> named{false};
    std::string later;
    std::thread second([&] {
        later = choose(1, "a.b", [&] {
            waiting.raise();  // asked only while it waits
            return false;
        });
        named = true;
    });
    ASSERT_TRUE(waiting.wait());
    EXPECT_FALSE(named);
    names.work_done(0);
    second.join();
    EXPECT_EQ(later, "1_1_a.b.png");
}

// A stop ends the waiting with the stop's error, for the turn and for a neighbour alike.
TEST_F(PassNamingInOrder, StopEndsTheWaiting) {
    const struct {
        const char* what;
        bool neighbour_at_work;
        const char* sheet;
    } cases[] = {
        {"for its turn", false, "z"},
        {"for a neighbour", true, "a.b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlannedNames fresh(dir.path().string());
        if (c.neighbour_at_work) {
            fresh.choose_in_order(
                0, 1, 1, "a", "http://h/p.png", [] { return false; }, stopped_error);
        }
        std::atomic<bool> stop{false};
        std::string error;
        std::thread waiter([&] {
            try {
                fresh.choose_in_order(
                    1, 1, 1, c.sheet, "http://h/p.png", [&] { return stop.load(); }, stopped_error);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        });
        stop = true;
        waiter.join();
        EXPECT_EQ(error, "stopped");
    }
}

// A cell named on the pass's thread (its work ahead ended early) while others are named side by
// side: every name is taken once.
TEST_F(PassNamingInOrder, OneAfterAnotherBesideSideBySideTakesEachNameOnce) {
    constexpr int kCells = 40;
    std::vector<std::string> side(kCells), alone(kCells);
    std::thread others([&] {
        for (int i = 0; i < kCells; ++i) {
            side[i] = choose(static_cast<std::size_t>(i), "s");
            names.work_done(static_cast<std::size_t>(i));
        }
    });
    for (int i = 0; i < kCells; ++i) {
        alone[i] = names.choose(1, 1, "s", "http://h/p.png");
    }
    others.join();
    std::set<std::string> all(side.begin(), side.end());
    all.insert(alone.begin(), alone.end());
    EXPECT_EQ(all.size(), 2u * kCells);
}

}  // namespace
}  // namespace processing
