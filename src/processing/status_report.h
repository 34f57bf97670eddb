#pragma once
#include <optional>
#include <string>

namespace processing {

// Sent after each placed picture. Every field may be absent; the receiver applies those present.
struct StatusReport {
    std::optional<std::string> row;  // "{row}/{total_rows}"
    std::optional<std::string> sheet;
    std::optional<int> success;
    std::optional<int> failed;
    std::optional<int> total;

    bool operator==(const StatusReport&) const = default;
};

}  // namespace processing
