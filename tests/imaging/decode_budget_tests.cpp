// The process's one bound on decode memory: who waits, who goes alone, that a stopped run's
// waiters end, and that the decoders reserve what they unfold for as long as the pixels live.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/cancel.h"
#include "fixtures.h"
#include "imaging/detail.h"

namespace {

using imaging::detail::DecodeBudget;
using imaging::detail::DecodeWaitCancelled;
using namespace imaging_test;
using namespace std::chrono_literals;

// A reservation taken on another thread; `granted` turns true once it holds.
class Waiter {
  public:
    Waiter(DecodeBudget& budget, std::uint64_t bytes, const std::atomic<bool>* stop = nullptr)
        : thread_([this, &budget, bytes, stop] {
              const core::CancelScope scope([stop] { return stop && stop->load(); });
              try {
                  held_ = budget.reserve(bytes);
                  granted_ = true;
                  while (!let_go_) std::this_thread::sleep_for(1ms);
                  held_.release();
              } catch (const DecodeWaitCancelled&) {
                  cancelled_ = true;
              }
          }) {}
    ~Waiter() {
        let_go_ = true;
        thread_.join();
    }
    bool granted() const { return granted_; }
    bool cancelled() const { return cancelled_; }
    void wait_until_granted_or_cancelled() const {
        while (!granted_ && !cancelled_) std::this_thread::sleep_for(1ms);
    }
    void let_go() { let_go_ = true; }

  private:
    DecodeBudget::Reservation held_;
    std::atomic<bool> granted_{false}, cancelled_{false}, let_go_{false};
    std::thread thread_;
};

// Long enough for a waiter that should not wait to have been granted; a slow machine only makes
// these tests weaker, never failing.
void pause() { std::this_thread::sleep_for(50ms); }

TEST(DecodeBudget, WhatWouldPassTheRestWaitsForMemoryToComeBack) {
    DecodeBudget budget(100);
    DecodeBudget::Reservation first = budget.reserve(60);
    DecodeBudget::Reservation second = budget.reserve(40);  // fits exactly
    EXPECT_EQ(budget.in_use(), 100u);

    Waiter third(budget, 30);
    pause();
    EXPECT_FALSE(third.granted());
    second.release();
    third.wait_until_granted_or_cancelled();
    EXPECT_TRUE(third.granted());
    EXPECT_EQ(budget.in_use(), 90u);
}

TEST(DecodeBudget, MoreThanTheWholeDecodesAloneAndLaterOnesWaitInTurn) {
    DecodeBudget budget(100);
    DecodeBudget::Reservation small = budget.reserve(10);
    Waiter huge(budget, 250);
    pause();
    EXPECT_FALSE(huge.granted());
    // Behind the huge one in the queue: fits, but does not overtake it.
    Waiter later(budget, 10);
    pause();
    EXPECT_FALSE(later.granted());

    small.release();
    huge.wait_until_granted_or_cancelled();
    EXPECT_TRUE(huge.granted());
    EXPECT_EQ(budget.in_use(), 250u);
    pause();
    EXPECT_FALSE(later.granted());
    huge.let_go();
    later.wait_until_granted_or_cancelled();
    EXPECT_TRUE(later.granted());
}

TEST(DecodeBudget, AStoppedRunsWaiterEndsAndLeavesTheQueue) {
    DecodeBudget budget(100);
    DecodeBudget::Reservation held = budget.reserve(80);
    std::atomic<bool> stop{false};
    Waiter stopped(budget, 50, &stop);
    pause();
    Waiter behind(budget, 20);  // fits, but queued behind the stopped one
    pause();
    EXPECT_FALSE(behind.granted());

    stop = true;
    stopped.wait_until_granted_or_cancelled();
    EXPECT_TRUE(stopped.cancelled());
    behind.wait_until_granted_or_cancelled();
    EXPECT_TRUE(behind.granted());
    EXPECT_EQ(budget.in_use(), 100u);
}

TEST(DecodeBudget, GrowingGivesBackWhatItHoldsBeforeItWaits) {
    DecodeBudget budget(100);
    DecodeBudget::Reservation a = budget.reserve(30);
    a.grow_to(50);  // fits now
    EXPECT_EQ(budget.in_use(), 50u);

    DecodeBudget::Reservation b = budget.reserve(40);
    std::atomic<bool> grown{false};
    std::thread grower([&] {
        b.grow_to(70);  // 50 + 70 > 100: gives back its 40 and waits for 70
        grown = true;
    });
    while (budget.in_use() != 50u) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(grown);
    a.release();
    grower.join();
    EXPECT_EQ(b.bytes(), 70u);
    EXPECT_EQ(budget.in_use(), 70u);
}

// The decoders: a BMP's canvas is reserved while its picture lives; an icon's PNG entry is read
// row by row, so it reserves a window of rows, not its whole frame.
TEST(ImagingDecodeMemory, DecodersReserveWhatTheyUnfoldWhileThePictureLives) {
    TempFolder folder;
    const std::string bmp = folder.path("a.bmp");
    const std::string ico = folder.path("b.ico");
    write_bytes(bmp, bmp_bytes(solid(3000, 2000, {1, 2, 3})));
    write_bytes(ico, ico_bytes(solid(6000, 6000, {1, 2, 3, 255})));
    DecodeBudget& budget = DecodeBudget::process();
    const std::uint64_t before = budget.in_use();
    {
        const auto picture = imaging::detail::open_picture(bmp, {.sequential = true});
        EXPECT_GE(budget.in_use() - before, 3000u * 2000 * 4);
    }
    EXPECT_EQ(budget.in_use(), before);
    {
        const auto picture = imaging::detail::open_picture(ico, {.sequential = true});
        const std::uint64_t held = budget.in_use() - before;
        EXPECT_GT(held, 0u);
        EXPECT_LT(held, 6000u * 6000 * 4 / 2);
        EXPECT_EQ(picture.image.width(), 6000);
    }
    EXPECT_EQ(budget.in_use(), before);
}

}  // namespace
