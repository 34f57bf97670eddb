/*
 * Builds the file name of a cell's picture from row, column, sheet title and link extension, and
 * hands names out so that no two cells of a run share a stem. Cells on several threads are put
 * back in walk order by the counter next_: choose_in_order blocks until it reaches the cell's
 * index, and resolve moves it on. Every index therefore has to be named or passed over, or the
 * cells behind it wait until a stop. A named cell stays in at_work_ until work_done, which
 * releases later cells whose files could meet its own.
 */
#include "processing/naming.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/paths.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "core/url.h"

namespace processing {

std::string underscored_title(std::string_view title) { return core::replace_all(title, " ", "_"); }

namespace {

std::string without_path_special(std::string_view text) {
    static constexpr std::string_view kPathSpecial = "/\\:*?\"<>|";
    std::string out(text);
    for (char& c : out) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
        // would count as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || kPathSpecial.find(c) != std::string_view::npos) {
            c = '_';
        }
    }
    return out;
}

}  // namespace

std::string file_name_part(std::string_view text) {
    // Dots are harmless beside other characters, so only a text of nothing else is replaced: ".."
    // gives "_", "a.." stays. An empty text stays empty.
    if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos) {
        return "_";
    }
    return without_path_special(text);
}

std::string link_extension(std::string_view url) {
    // A link's last segment holds no "/", but on Windows "\\" and ":" would still reach outside
    // the file name.
    const std::string ext = core::extension_of(core::last_path_segment(url));
    return ext.empty() ? std::string(".jpg") : without_path_special(ext);
}

std::string planned_stem(std::uint32_t row, std::uint32_t column, std::string_view sheet_name) {
    return std::to_string(row) + "_" + std::to_string(column) + "_" + file_name_part(sheet_name);
}

namespace {

bool exists(const std::string& path) {
    // With the error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(core::to_path(path), ec);
}

// Files of a cell are its stem followed by a dot and more: the planned name, the name the
// download or the sniffer gave it, the debug and temporary files.
bool files_may_meet(const std::string& a, const std::string& b) {
    // "2_3_a.b" and "2_3_a" may meet, since the first continues the second with a dot; "2_3_ab"
    // and "2_3_a" may not. Equal stems give false: pick keeps those apart with its suffix.
    return (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '.') ||
           (b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '.');
}

}  // namespace

PlannedNames::PlannedNames(std::string downloaded_images_dir)
    : downloaded_images_dir_(std::move(downloaded_images_dir)) {}

std::string PlannedNames::pick(std::string stem, const std::string& ext) {
    // The disk is asked for the full name, the run's own set for the stem alone, so two cells with
    // the same stem differ even when their extensions do.
    if (exists(core::join_path(downloaded_images_dir_, stem + ext)) ||
        planned_stems_.count(core::ascii_lower(stem))) {
        std::int64_t ms = core::now_ms();
        const std::string plain = stem;
        stem = plain + "_" + std::to_string(ms);
        // Only a stem of this run can be taken still (two colliding sheets in one millisecond).
        while (planned_stems_.count(core::ascii_lower(stem))) {
            // Counts on from the plain stem, so suffixes never pile up: with "2_3_A_5000" taken,
            // the next try is "2_3_A_5001".
            stem = plain + "_" + std::to_string(++ms);
        }
    }
    planned_stems_.insert(core::ascii_lower(stem));
    return stem;
}

std::string PlannedNames::choose(std::uint32_t row, std::uint32_t column,
                                 std::string_view sheet_title, std::string_view url) {
    const std::string ext = link_extension(url);
    std::string plain = planned_stem(row, column, underscored_title(sheet_title));
    const std::lock_guard lock(mutex_);
    return pick(std::move(plain), ext) + ext;
}

void PlannedNames::wait_for_neighbours(std::unique_lock<std::mutex>& lock, std::size_t index,
                                       const std::string& stem,
                                       const std::function<bool()>& stopped,
                                       const std::function<void()>& stop_error) {
    const std::string lower = core::ascii_lower(stem);
    auto clear = [&] {
        for (const auto& [earlier, other] : at_work_) {
            // The stems in at_work_ are lower-cased, hence the lowered copy. Only earlier cells
            // are waited for, so two cells can never wait for each other.
            if (earlier < index && files_may_meet(lower, other)) {
                return false;
            }
        }
        return true;
    };
    while (!clear()) {
        if (stopped()) {
            stop_error();
        }
        // Gives up the mutex while waiting, so that work_done can get in. A stop notifies nobody
        // here, so it is polled every 100 ms.
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

std::string PlannedNames::choose_in_order(std::size_t index, std::uint32_t row,
                                          std::uint32_t column, std::string_view sheet_title,
                                          std::string_view url,
                                          const std::function<bool()>& stopped,
                                          const std::function<void()>& stop_error) {
    std::unique_lock lock(mutex_);
    while (next_ != index) {
        if (stopped()) {
            stop_error();
        }
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    // From here on it is this cell's turn, so any exception, such as a rejected link, must still
    // resolve the index or the later cells would be stuck.
    try {
        const std::string ext = link_extension(url);
        const std::string plain = planned_stem(row, column, underscored_title(sheet_title));
        // Comes before pick, so that its look at the disk finds the neighbours' files final.
        wait_for_neighbours(lock, index, plain, stopped, stop_error);
        const std::string stem = pick(plain, ext);
        // The suffixed stem is a new name that may meet other cells' files, so it is checked
        // again.
        if (stem != plain) {
            wait_for_neighbours(lock, index, stem, stopped, stop_error);
        }
        at_work_[index] = core::ascii_lower(stem);
        resolve(index);
        return stem + ext;
    } catch (...) {
        resolve(index);
        throw;
    }
}

void PlannedNames::pass_over(std::size_t index) {
    std::lock_guard lock(mutex_);
    resolve(index);
}

void PlannedNames::work_done(std::size_t index) {
    {
        std::lock_guard lock(mutex_);
        at_work_.erase(index);
    }
    changed_.notify_all();
}

void PlannedNames::resolve(std::size_t index) {
    if (index == next_) {
        ++next_;
        // Catches up over indices passed over early: with next_ at 3 and {4, 5, 7} waiting,
        // resolving 3 moves next_ to 6 and leaves {7}. An index below next_ changes nothing.
        while (!resolved_.empty() && *resolved_.begin() == next_) {
            resolved_.erase(resolved_.begin());
            ++next_;
        }
    } else if (index > next_) {
        resolved_.insert(index);
    }
    changed_.notify_all();
}

}  // namespace processing
