#pragma once
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "fetch/fetch.h"
#include "imaging/imaging.h"
#include "processing/placement.h"
#include "processing/status_report.h"
#include "processing/workbook_pass.h"

Q_DECLARE_METATYPE(processing::StatusReport)

namespace processing {

// Registers StatusReport with Qt's meta-type system; called by the constructor too.
void register_meta_types();

// One run's worker: runs the workbook pass once on its own thread and reports through signals:
// progress_signal and status_signal during the pass, then finish_signal exactly once, last.
class ProcessThread : public QThread {
    Q_OBJECT
  public:
    // `params`: "img_height" (the display height, 100 when absent) and "placement" (floating,
    // excel or wps; floating when absent).
    ProcessThread(QString input_file, QString output_file,
                  QMap<QString, QString> params = QMap<QString, QString>());

    const QString& input_file() const { return input_file_; }
    const QString& output_file() const { return output_file_; }
    const QMap<QString, QString>& params() const { return params_; }
    // The job folder, once the pass has chosen it; from any thread. The window takes it from
    // finish_signal instead.
    std::optional<QString> output_dir() const;

    // Set before start(). For tests: the network settings the pass uses (time-outs, an extra
    // trusted certificate).
    void set_fetch_config(const fetch::FetchConfig& config) { fetch_config_ = config; }
    const fetch::FetchConfig& fetch_config() const { return fetch_config_; }
    // Set before start(): how much of the pass runs side by side; the window keeps the default.
    void set_limits(const PassLimits& limits) { limits_ = limits; }

    // Asks a running pass to stop, from any thread: requests in flight end, no new work starts,
    // and the run ends with finish_signal(false, ...) soon after.
    void request_stop() { stop_requested_ = true; }

    // The operations of the pass, delegating to their subsystems.
    PassResult process_xlsx(const QString& input_file, const QString& output_file,
                            int img_height = DEFAULT_DISPLAY_HEIGHT);
    bool is_image_url(const std::string& url) const;
    bool check_if_image(const std::string& url) const;
    fetch::DownloadResult download_image(const std::string& url,
                                         const std::string& image_path) const;
    imaging::SniffResult detect_image_type_and_fix_extension(const std::string& image_path) const;
    imaging::CompressResult compress_image(const std::string& image_path,
                                           const std::string& output_path) const;
    PlacedPicture place_picture(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                                const std::string& compressed_path, int img_height,
                                ColumnWidths& column_widths,
                                const xlsx::PicturePlacement& placement = {}) const;

  signals:
    void progress_signal(QString line);
    void status_signal(processing::StatusReport report);
    void finish_signal(bool success, QString message, QString output_dir);

  protected:
    void run() override;

  private:
    const QString input_file_;
    const QString output_file_;
    const QMap<QString, QString> params_;
    fetch::FetchConfig fetch_config_ = fetch::default_config();
    PassLimits limits_;
    std::atomic<bool> stop_requested_{false};
    // Written on the worker's thread, read from others.
    mutable std::mutex output_dir_mutex_;
    std::optional<QString> output_dir_;
};

}  // namespace processing
