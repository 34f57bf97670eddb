#include "processing/process_thread.h"

#include <map>
#include <utility>

#include "core/thread.h"

namespace processing {
namespace {

// Turns the pass's reports into the worker's signals; they cross to the GUI thread as copies.
class SignalObserver final : public PassObserver {
  public:
    explicit SignalObserver(ProcessThread& thread) : thread_(thread) {}
    void progress(const std::string& line) override {
        emit thread_.progress_signal(QString::fromStdString(line));
    }
    void status(const StatusReport& report) override { emit thread_.status_signal(report); }

  private:
    ProcessThread& thread_;
};

std::map<std::string, std::string> to_std(const QMap<QString, QString>& params) {
    std::map<std::string, std::string> out;
    for (auto it = params.begin(); it != params.end(); ++it) {
        out.emplace(it.key().toStdString(), it.value().toStdString());
    }
    return out;
}

}  // namespace

void register_meta_types() {
    static const bool registered = [] {
        qRegisterMetaType<processing::StatusReport>("processing::StatusReport");
        qRegisterMetaType<processing::StatusReport>("StatusReport");
        return true;
    }();
    (void)registered;
}

ProcessThread::ProcessThread(QString input_file, QString output_file, QMap<QString, QString> params)
    : QThread(nullptr),
      input_file_(std::move(input_file)),
      output_file_(std::move(output_file)),
      params_(std::move(params)) {
    register_meta_types();
    // The same stack on every platform (a Windows thread gets 1 MiB by default): the pass and the
    // libraries it calls must not depend on the platform's choice.
    setStackSize(static_cast<uint>(core::THREAD_STACK_SIZE));
}

std::optional<QString> ProcessThread::output_dir() const {
    const std::lock_guard lock(output_dir_mutex_);
    return output_dir_;
}

void ProcessThread::run() {
    const RunOutcome outcome = run_pass(to_std(params_), [this](int img_height) {
        process_xlsx(input_file_, output_file_, img_height);
        const std::optional<QString> dir = output_dir();
        return dir ? dir->toStdString() : std::string();
    });
    emit finish_signal(outcome.success, QString::fromStdString(outcome.message),
                       QString::fromStdString(outcome.output_dir));
}

PassResult ProcessThread::process_xlsx(const QString& input_file, const QString& output_file,
                                       int img_height) {
    SignalObserver observer(*this);
    WorkbookPass pass(observer, fetch_config_);
    pass.set_limits(limits_);
    pass.set_placement(placement_from_params(to_std(params_)));
    pass.set_stop_request(&stop_requested_);
    // The pass calls the worker's own operations.
    pass.set_steps(PassSteps{
        [this](const std::string& url) { return is_image_url(url); },
        [this](const std::string& url) { return check_if_image(url); },
        [this](const std::string& url, const std::string& path) {
            return download_image(url, path);
        },
        [this](const std::string& path, const std::string& output) {
            return compress_image(path, output);
        },
        [this](xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& path, int height,
               ColumnWidths& widths, const xlsx::PicturePlacement& placement) {
            return place_picture(ws, cell, path, height, widths, placement);
        },
    });
    // output_dir keeps the job folder also when the pass fails after choosing it.
    struct KeepJobFolder {
        ProcessThread& thread;
        const WorkbookPass& pass;
        ~KeepJobFolder() {
            if (pass.output_dir()) {
                const std::lock_guard lock(thread.output_dir_mutex_);
                thread.output_dir_ = QString::fromStdString(*pass.output_dir());
            }
        }
    } keep{*this, pass};
    return pass.process_xlsx(input_file.toStdString(), output_file.toStdString(), img_height);
}

bool ProcessThread::is_image_url(const std::string& url) const { return fetch::is_image_url(url); }

bool ProcessThread::check_if_image(const std::string& url) const {
    return fetch::check_if_image(url, fetch_config_);
}

fetch::DownloadResult ProcessThread::download_image(const std::string& url,
                                                    const std::string& image_path) const {
    return fetch::download_image(url, image_path, fetch_config_);
}

imaging::SniffResult ProcessThread::detect_image_type_and_fix_extension(
    const std::string& image_path) const {
    return imaging::detect_image_type_and_fix_extension(image_path);
}

imaging::CompressResult ProcessThread::compress_image(const std::string& image_path,
                                                      const std::string& output_path) const {
    return imaging::compress_image(image_path, output_path);
}

PlacedPicture ProcessThread::place_picture(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                                           const std::string& compressed_path, int img_height,
                                           ColumnWidths& column_widths,
                                           const xlsx::PicturePlacement& placement) const {
    return processing::place_picture(ws, cell, compressed_path, img_height, column_widths,
                                     placement);
}

}  // namespace processing
