#include "imaging/decode_budget.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/cancel.h"
#include "imaging/imaging.h"

namespace imaging::detail {

DecodeWaitCancelled::DecodeWaitCancelled() : std::runtime_error("处理已停止") {}

DecodeBudget& DecodeBudget::process() {
    // Never destroyed: a thread still holding a picture at exit gives back into a live budget.
    static DecodeBudget* const budget = new DecodeBudget(DECODE_MEMORY_BUDGET);
    return *budget;
}

std::uint64_t DecodeBudget::in_use() const {
    const std::lock_guard lock(mutex_);
    return in_use_;
}

DecodeBudget::Reservation DecodeBudget::reserve(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    for (;;) {
        if (waiting_.front() == ticket &&
            (in_use_ == 0 || bytes <= total_ - std::min(total_, in_use_))) {
            waiting_.pop_front();
            in_use_ += bytes;
            lock.unlock();
            changed_.notify_all();  // the next in line may fit too
            return Reservation(this, bytes);
        }
        if (core::cancel_requested()) {
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
            lock.unlock();
            changed_.notify_all();
            throw DecodeWaitCancelled();
        }
        // The cancel question is a plain flag (a signal handler may set it): asked now and then.
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void DecodeBudget::give_back(std::uint64_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        in_use_ -= bytes;
    }
    changed_.notify_all();
}

DecodeBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(other.budget_), bytes_(other.bytes_) {
    other.budget_ = nullptr;
    other.bytes_ = 0;
}

DecodeBudget::Reservation& DecodeBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
        other.bytes_ = 0;
    }
    return *this;
}

void DecodeBudget::Reservation::release() {
    if (budget_ && bytes_) {
        budget_->give_back(bytes_);
    }
    bytes_ = 0;
}

void DecodeBudget::Reservation::grow_to(std::uint64_t bytes) {
    if (!budget_) {
        budget_ = &DecodeBudget::process();
    }
    if (bytes <= bytes_) {
        return;
    }
    DecodeBudget& budget = *budget_;
    {
        const std::lock_guard lock(budget.mutex_);
        const std::uint64_t extra = bytes - bytes_;
        if (budget.waiting_.empty() && budget.in_use_ + extra <= budget.total_) {
            budget.in_use_ += extra;
            bytes_ = bytes;
            return;
        }
    }
    release();
    *this = budget.reserve(bytes);
}

std::uint64_t decode_cost(const DecodeShape& shape, int threads_per_picture) {
    const auto width = static_cast<double>(std::max<std::int64_t>(shape.width, 1));
    const auto height = static_cast<double>(std::max<std::int64_t>(shape.height, 1));
    const double scale =
        shape.full_size_output ? 1.0 : std::min({1.0, MAX_WIDTH / width, MAX_HEIGHT / height});
    std::uint64_t pixels = shape.frame_bytes;
    if (pixels == 0) {
        // Measured with libvips 8.14 on a sequential Lanczos reduction: about (64 + 24 x threads)
        // rows of input for every row that the reduction folds into one.
        const double rows =
            std::ceil(1.0 / scale) * (64.0 + 24.0 * std::max(1, threads_per_picture));
        pixels = static_cast<std::uint64_t>(std::min(rows, height) *
                                            static_cast<double>(shape.row_bytes));
    }
    // The reduced copy and the encoder's own buffer of it, at four bytes a pixel.
    const auto output =
        static_cast<std::uint64_t>(std::floor(width * scale) * std::floor(height * scale) * 4 * 2);
    return shape.file_bytes + pixels + output;
}

}  // namespace imaging::detail
