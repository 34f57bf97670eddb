#pragma once
// The workbook pass, free of Qt: the GUI worker and the command-line front end both run it.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "processing/status_report.h"

namespace processing {

class PassObserver {
public:
    virtual ~PassObserver() = default;
    virtual void progress(const std::string& line) = 0;
    virtual void status(const StatusReport& report) = 0;
};

struct PassResult {
    int processed_images = 0;
    int total_cells = 0;
    std::vector<std::string> error_messages;
};

class WorkbookPass {
public:
    explicit WorkbookPass(PassObserver& observer, fetch::FetchConfig config = fetch::default_config());

    // Failures outside the per-cell handlers are thrown (std::exception, what() is "{e}").
    PassResult process_xlsx(const std::string& input_file, const std::string& output_file,
                            int img_height = 100);

    // The job folder, once the pass has chosen it.
    const std::optional<std::string>& output_dir() const { return output_dir_; }

private:
    PassObserver& observer_;
    fetch::FetchConfig config_;
    std::optional<std::string> output_dir_;
};

}  // namespace processing
