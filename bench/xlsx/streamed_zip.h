#pragma once
// Zip files for the workbook benchmarks, with entries produced piece by piece as libzip writes
// them, so that a part of a gigabyte never sits in the benchmark's memory, and read back.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Appends the next piece of an entry to `chunk`; false once there is no more.
using Producer = std::function<bool(std::string& chunk)>;

struct Entry {
    std::string name;
    std::string content;  // when `produce` is empty
    Producer produce;
};

// Writes the entries, each deflated at level 6.
void write_zip(const std::string& path, std::vector<Entry>& entries);

// A part of about `bytes` made as it is written: `open`, then what `fill` adds to each chunk
// until the size is reached, then `close`.
Producer streamed_part(std::string open, std::string close, std::uint64_t bytes,
                       std::function<void(std::string& chunk)> fill);

// The inflated size of an entry of the zip at `path`, 0 when there is none.
std::uint64_t entry_size(const std::string& path, const std::string& name);

}  // namespace bench
