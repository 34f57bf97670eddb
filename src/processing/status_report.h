#pragma once
#include <optional>
#include <string>

namespace processing {

// Sent after each link cell the pass has counted. Every field may be absent; the receiver applies
// those present.
struct StatusReport {
    std::optional<std::string> row;  // "{row}/{total_rows}"
    std::optional<std::string> sheet;
    std::optional<int> success;
    std::optional<int> failed;
    std::optional<int> total;
    // Link cells passed over so far (not pictures, several links, a link written so that it is
    // not taken): sent with every report once the pass counts them.
    std::optional<int> skipped = std::nullopt;

    bool operator==(const StatusReport&) const = default;
};

}  // namespace processing
