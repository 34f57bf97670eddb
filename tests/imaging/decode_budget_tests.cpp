// The process's one bound on decode memory: who waits, who goes alone, that a stopped run's
// waiters end, and that the decoders reserve what they hold for as long as the pixels live.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/cancel.h"
#include "fixtures.h"
#include "imaging/detail.h"
#include "imaging/imaging.h"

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
                  while (!let_go_) {
                      std::this_thread::sleep_for(1ms);
                  }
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
        while (!granted_ && !cancelled_) {
            std::this_thread::sleep_for(1ms);
        }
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
    while (budget.in_use() != 50u) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(grown);
    a.release();
    grower.join();
    EXPECT_EQ(b.bytes(), 70u);
    EXPECT_EQ(budget.in_use(), 70u);
}

// An RLE8 BMP whose every row is one run of palette entry 1.
std::string rle_bmp(std::uint32_t side) {
    auto le = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    std::string pixels;
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t left = side; left > 0; left -= std::min<std::uint32_t>(255, left)) {
            pixels += {static_cast<char>(std::min<std::uint32_t>(255, left)), '\1'};
        }
        pixels += std::string("\0\0", 2);
    }
    pixels += std::string("\0\1", 2);
    const std::string palette = std::string(4, '\0') + std::string("\x30\x20\x10\0", 4);
    const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(palette.size());
    std::string bmp = "BM";
    le(bmp, offset + static_cast<std::uint32_t>(pixels.size()), 4);
    le(bmp, 0, 4);
    le(bmp, offset, 4);
    for (std::uint32_t v : {40u, side, side}) {
        le(bmp, v, 4);
    }
    le(bmp, 1, 2);
    le(bmp, 8, 2);
    for (std::uint32_t v : {1u, static_cast<std::uint32_t>(pixels.size()), 0u, 0u, 2u, 0u}) {
        le(bmp, v, 4);
    }
    return bmp + palette + pixels;
}

// The decoders reserve what they hold while the picture lives: a whole frame for a decoder that
// unfolds one (GIF), a window of rows for those read row by row (BMP, an icon's PNG entry).
TEST(ImagingDecodeMemory, DecodersReserveWhatTheyHoldWhileThePictureLives) {
    TempFolder folder;
    struct Case {
        const char* name;
        std::string bytes;
        int side;
        bool whole_frame;
    };
    const Case cases[] = {
        {"a.gif", gif_bytes(solid(2000, 2000, {1, 2, 3})), 2000, true},
        {"b.bmp", rle_bmp(6000), 6000, false},
        {"c.ico", ico_bytes(solid(6000, 6000, {1, 2, 3, 255})), 6000, false},
    };
    DecodeBudget& budget = DecodeBudget::process();
    const std::uint64_t before = budget.in_use();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.path(c.name);
        write_bytes(path, c.bytes);
        const std::uint64_t frame = std::uint64_t(c.side) * std::uint64_t(c.side) * 4;
        {
            const auto picture = imaging::detail::open_picture(path, {.sequential = true});
            const std::uint64_t held = budget.in_use() - before;
            if (c.whole_frame) {
                EXPECT_GE(held, frame);
            } else {
                EXPECT_GT(held, 0u);
                EXPECT_LT(held, frame / 2);
            }
            // Row by row or not, the pixels are the picture's.
            EXPECT_EQ(picture.image.width(), c.side);
            const auto average = picture.image.extract_band(0).avg();
            EXPECT_NEAR(average, c.name[0] == 'b' ? 0x10 : 1, 0.5);
        }
        EXPECT_EQ(budget.in_use(), before);
    }
}

// A compression granted a second libvips thread reserves the rows that thread holds too.
TEST(ImagingDecodeMemory, ARowWindowGrowsWithTheThreadsGranted) {
    TempFolder folder;
    const std::string path = folder.path("b.bmp");
    write_bytes(path, rle_bmp(6000));
    DecodeBudget& budget = DecodeBudget::process();
    auto held_with = [&](int threads) {
        const imaging::PictureThreads share(threads);
        const std::uint64_t before = budget.in_use();
        const auto picture = imaging::detail::open_picture(path, {.sequential = true});
        return budget.in_use() - before;
    };
    EXPECT_GT(held_with(2), held_with(1));
}

}  // namespace

namespace {

// An interlaced 16-bit RGBA PNG of one colour, whose frame at its own depth is a quarter of the
// budget and more.
std::string deep_interlaced_png(int side) {
    const vips::VImage colour =
        (vips::VImage::black(side, side, vips::VImage::option()->set("bands", 4)) +
         std::vector<double>{0x8000, 0x4000, 0x2000, 0xffff})
            .cast(VIPS_FORMAT_USHORT)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    void* data = nullptr;
    size_t size = 0;
    colour.write_to_buffer(".png", &data, &size,
                           vips::VImage::option()->set("interlace", true)->set("compression", 1));
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return bytes;
}

}  // namespace

// libvips would hold such a picture whole at eight bytes a pixel; it is read at 8 bits instead,
// and a file cut short is refused with the reader's words.
TEST(ImagingDecodeMemory, DeepInterlacedPngsAreHeldAtEightBits) {
    TempFolder folder;
    const int side = 5800;
    const std::string bytes = deep_interlaced_png(side);
    const std::string path = folder.path("deep.png");
    write_bytes(path, bytes);
    DecodeBudget& budget = DecodeBudget::process();
    const std::uint64_t before = budget.in_use();
    const std::uint64_t frame8 = std::uint64_t(side) * side * 4;
    {
        const auto picture = imaging::detail::open_picture(path, {.sequential = true});
        const std::uint64_t held = budget.in_use() - before;
        EXPECT_GE(held, frame8);
        EXPECT_LT(held, frame8 * 3 / 2);
        EXPECT_EQ(picture.image.format(), VIPS_FORMAT_UCHAR);
        EXPECT_EQ(picture.image.bands(), 4);
        const std::vector<double> at = pixel(picture.image, side - 1, side / 2);
        EXPECT_EQ(at, (std::vector<double>{0x80, 0x40, 0x20, 0xff}));
    }
    EXPECT_EQ(budget.in_use(), before);

    const std::string cut = folder.path("cut.png");
    write_bytes(cut, bytes.substr(0, bytes.size() / 2));
    EXPECT_THROW(imaging::detail::open_picture(cut, {.sequential = true}), std::runtime_error);
    EXPECT_EQ(budget.in_use(), before);
}
