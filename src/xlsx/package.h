#pragma once
// The zip container of a workbook, held in memory as the file's bytes: parts are inflated on
// demand, streamed, and checked against the limits no real workbook reaches.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace xlsx::detail {

// The most one entry may inflate to, whatever its compressed size (sheets are streamed, but the
// shared strings are held whole, so this bounds their memory too), and the compression ratio
// above which a big entry is taken for a zip bomb (deflate itself cannot exceed about 1032:1;
// real sheets stay below 100:1).
constexpr std::uint64_t MAX_ENTRY_SIZE = 2ull << 30;
constexpr std::uint64_t MAX_RATIO = 500;
constexpr std::uint64_t RATIO_FLOOR = 32ull << 20;
// Parts that are read whole into memory (relationships, workbook, content types, drawings).
constexpr std::uint64_t MAX_SMALL_PART = 256ull << 20;

class Package {
  public:
    // Reads the file whole (the file is opened for reading only) and opens it as a zip archive.
    explicit Package(const std::filesystem::path& path);
    // Opens bytes already in memory; `label` names them in messages.
    Package(std::string bytes, std::string label);
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    const std::string& label() const { return label_; }
    zip_t* archive() const { return archive_.get(); }
    std::size_t entry_count() const { return names_.size(); }
    // Entry names with "/" between folders, also where the zip wrote backslashes.
    const std::string& name(std::size_t index) const { return names_[index]; }
    // Exact name first, then ignoring case (part names are case-insensitive).
    std::optional<std::size_t> find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name).has_value(); }

    // Whole content of a part, at most `limit` bytes inflated.
    std::string read(std::size_t index, std::uint64_t limit = MAX_SMALL_PART) const;

    // Reads one entry in chunks, enforcing the limits as the bytes come.
    class Reader {
      public:
        Reader(const Package& package, std::size_t index);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // Bytes read into `buffer` (0 at the end).
        std::size_t read(char* buffer, std::size_t size);
        const std::string& part() const { return part_; }

      private:
        zip_file_t* file_ = nullptr;
        std::string part_;
        std::uint64_t declared_ = 0;
        std::uint64_t compressed_ = 0;
        std::uint64_t total_ = 0;
    };

  private:
    void open();
    [[noreturn]] void throw_duplicate(const std::string& name) const;
    [[noreturn]] void refuse_duplicate() const;

    std::string bytes_;
    std::string label_;
    struct Discard {
        void operator()(zip_t* archive) const { zip_discard(archive); }
    };
    // After bytes_, which it reads from; held here so a failure while opening cannot leak it.
    std::unique_ptr<zip_t, Discard> archive_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::size_t> by_name_;        // first entry of each name
    std::unordered_map<std::string, std::size_t> by_lower_name_;  // the same, names in lower case
};

// Resolves a relationship target against the folder of the part that holds the relationship;
// percent escapes ("%20") are decoded unless `decode` is false.
std::string resolve_target(std::string_view source_part, std::string_view target,
                           bool decode = true);
// The entry a relationship target names: decoded first, then as written.
std::optional<std::size_t> find_target(const Package& package, std::string_view source_part,
                                       std::string_view target);
// The relationships part of a part: "xl/worksheets/sheet1.xml" ->
// "xl/worksheets/_rels/sheet1.xml.rels".
std::string rels_part_of(std::string_view part);
// A target for `to` written relative to the folder of `from` ("../drawings/drawing1.xml").
std::string relative_target(std::string_view from, std::string_view to);

}  // namespace xlsx::detail
