#pragma once
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include "fetch/fetch.h"
#include "processing/display_heights.h"
#include "processing/pass_types.h"
#include "processing/run_settings.h"
#include "processing/status_report.h"

Q_DECLARE_METATYPE(processing::StatusReport)

namespace processing {

// Registers StatusReport with Qt's meta-type system; called by the constructor too.
void register_meta_types();

// One run's worker: runs the workbook pass once on its own thread and reports through signals:
// progress_signal and status_signal during the pass, then finish_signal exactly once, last.
class ProcessThread : public QThread {
    Q_OBJECT
  public:
    ProcessThread(QString input_file, QString output_file, const RunSettings& settings);
    // The run parameters as text: "img_height" (the display height, 100 when absent) and
    // "placement" (floating, excel or wps; floating when absent). A text that names no valid
    // value ends the run with finish_signal(false, ...).
    ProcessThread(QString input_file, QString output_file,
                  QMap<QString, QString> params = QMap<QString, QString>());

    const QString& input_file() const { return input_file_; }
    const QString& output_file() const { return output_file_; }
    // As given to the constructor; empty when the run was given its settings typed.
    const QMap<QString, QString>& params() const { return params_; }
    // The settings of the run (their defaults when the parameters' texts name no valid value).
    const RunSettings& settings() const { return settings_; }
    // The job folder, once the pass has chosen it; from any thread. The window takes it from
    // finish_signal instead.
    std::optional<QString> output_dir() const;

    // Set before start(). For tests: the network settings the pass uses (time-outs, an extra
    // trusted certificate).
    void set_fetch_config(const fetch::FetchConfig& config) { fetch_config_ = config; }
    const fetch::FetchConfig& fetch_config() const { return fetch_config_; }

    // Asks a running pass to stop, from any thread: requests in flight end, no new work starts,
    // the cells placed so far are saved and the run ends with finish_signal(true,
    // "已停止：...") soon after.
    void request_stop() { stop_requested_ = true; }
    // Asks a running pass to end without saving anything: the run ends with
    // finish_signal(false, "处理已停止").
    void request_abort() {
        abort_requested_ = true;
        stop_requested_ = true;
    }

    // The pass, at the run's settings with `img_height`; on the worker's thread.
    PassResult process_xlsx(const QString& input_file, const QString& output_file,
                            int img_height = DEFAULT_DISPLAY_HEIGHT);

  signals:
    void progress_signal(QString line);
    void status_signal(processing::StatusReport report);
    void finish_signal(bool success, QString message, QString output_dir);

  protected:
    void run() override;

  private:
    void set_up();

    const QString input_file_;
    const QString output_file_;
    const QMap<QString, QString> params_;
    RunSettings settings_;
    std::exception_ptr settings_error_;  // the parameters' texts name no valid value
    fetch::FetchConfig fetch_config_ = fetch::default_config();
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> abort_requested_{false};
    // Written on the worker's thread, read from others.
    mutable std::mutex output_dir_mutex_;
    std::optional<QString> output_dir_;
};

}  // namespace processing
