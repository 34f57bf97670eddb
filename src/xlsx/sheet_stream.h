#pragma once
// Streaming readers of worksheet and shared-string parts: memory stays flat whatever the number
// of cells.
#include <deque>
#include <string>
#include <vector>

#include "xlsx/model.h"
#include "xlsx/package.h"
#include "xlsx/shared_strings.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

SharedStrings read_shared_strings(const Package& package, std::size_t index);

// One pass over a worksheet at load: used range of the stored cells, hyperlinks, drawing, first
// sheet view. Checks cell references and shared-string indexes on the way.
SheetScan scan_sheet(const Package& package, std::size_t index, std::size_t shared_count);

// Pulls the stored cells of a worksheet one by one, in stored order.
class CellStream {
  public:
    CellStream(const Package& package, std::size_t index, const SharedStrings& shared);
    ~CellStream();
    CellStream(const CellStream&) = delete;
    CellStream& operator=(const CellStream&) = delete;
    bool next(Cell& cell);

    struct State;

  private:
    Package::Reader reader_;
    std::unique_ptr<State> state_;
    std::vector<char> buffer_;
    bool done_ = false;
};

}  // namespace xlsx::detail
