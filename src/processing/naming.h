#pragma once
// How the pass names the files of one link cell.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace processing {

// The current sheet name after the naming step: each blank becomes "_".
std::string underscored_title(std::string_view title);

// A text that becomes part of a file name, made harmless: characters that change what a path
// does on some platform ("/", "\\", ":", "*", "?", "\"", "<", ">", "|", control characters)
// become "_", and a text made only of dots becomes "_". Real titles and extensions pass
// unchanged.
std::string file_name_part(std::string_view text);

// {ext} of the planned file name: the extension of the last segment of the link's path, case
// kept, ".jpg" when it has none; path-special characters become "_" as in file_name_part.
// Throws core::UrlError for a link the URL splitter rejects.
std::string link_extension(std::string_view url);

// "{row}_{column}_{sheet}" with the sheet part made harmless.
std::string planned_stem(std::uint32_t row, std::uint32_t column, std::string_view sheet_name);

// The planned file names of one run: "{row}_{column}_{sheet}{ext}", with the millisecond suffix
// when the name exists in the originals folder already or when the run planned the same stem
// before (two sheets whose titles give the same file-name part). Names are compared as Windows
// compares them, without regard to ASCII case.
class PlannedNames {
  public:
    explicit PlannedNames(std::string downloaded_images_dir);

    // One cell after another, or a cell whose work ahead ended before its name was chosen; safe
    // beside choose_in_order on other threads. Throws core::UrlError for a link the URL
    // splitter rejects.
    std::string choose(std::uint32_t row, std::uint32_t column, std::string_view sheet_title,
                       std::string_view url);

    // Cells prepared side by side, numbered 0, 1, 2 ... in walk order: each cell's name is chosen
    // once every earlier cell has been named or passed over, so the choices are the ones the
    // cells would get one after another. A cell whose files could meet those of an earlier cell
    // still at work (a stem that is the other's followed by a dot and more) waits for that cell
    // to finish first. `stopped` ends the waiting by throwing `stop_error()`.
    std::string choose_in_order(std::size_t index, std::uint32_t row, std::uint32_t column,
                                std::string_view sheet_title, std::string_view url,
                                const std::function<bool()>& stopped,
                                const std::function<void()>& stop_error);
    // The cell gets no name (no picture, or its link test failed).
    void pass_over(std::size_t index);
    // The named cell's files are final.
    void work_done(std::size_t index);

  private:
    // Every change of the planned names; called with `mutex_` held.
    std::string pick(std::string stem, const std::string& ext);
    void wait_for_neighbours(std::unique_lock<std::mutex>& lock, std::size_t index,
                             const std::string& stem, const std::function<bool()>& stopped,
                             const std::function<void()>& stop_error);
    void resolve(std::size_t index);

    std::string downloaded_images_dir_;

    std::mutex mutex_;
    std::set<std::string> planned_stems_;  // lower-cased
    std::condition_variable changed_;
    std::size_t next_ = 0;                        // the next index to be named or passed over
    std::set<std::size_t> resolved_;              // later indices passed over early
    std::map<std::size_t, std::string> at_work_;  // named cells still at work: lower-cased stems
};

}  // namespace processing
