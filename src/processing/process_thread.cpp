#include "processing/process_thread.h"

#include <map>
#include <string>
#include <utility>

#include "core/thread.h"
#include "processing/workbook_pass.h"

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

ProcessThread::ProcessThread(QString input_file, QString output_file, const RunSettings& settings)
    : QThread(nullptr),
      input_file_(std::move(input_file)),
      output_file_(std::move(output_file)),
      settings_(settings) {
    set_up();
}

ProcessThread::ProcessThread(QString input_file, QString output_file, QMap<QString, QString> params)
    : QThread(nullptr),
      input_file_(std::move(input_file)),
      output_file_(std::move(output_file)),
      params_(std::move(params)) {
    set_up();
    try {
        settings_ = settings_from_params(to_std(params_));
    } catch (...) {
        settings_error_ = std::current_exception();  // reported by the run
    }
}

void ProcessThread::set_up() {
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
    PassResult result;
    const RunOutcome outcome = run_pass([this, &result] {
        if (settings_error_) {
            std::rethrow_exception(settings_error_);
        }
        result = process_xlsx(input_file_, output_file_, settings_.img_height);
        const std::optional<QString> dir = output_dir();
        return dir ? dir->toStdString() : std::string();
    });
    // A stopped run saved what it placed: it ends as a run that completed, saying so.
    const std::string message = outcome.success ? finish_message(result) : outcome.message;
    emit finish_signal(outcome.success, QString::fromStdString(message),
                       QString::fromStdString(outcome.output_dir));
}

PassResult ProcessThread::process_xlsx(const QString& input_file, const QString& output_file,
                                       int img_height) {
    SignalObserver observer(*this);
    WorkbookPass pass(observer, fetch_config_);
    pass.set_stop_request(&stop_requested_, &abort_requested_);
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
    RunSettings settings = settings_;
    settings.img_height = img_height;
    return pass.process_xlsx(input_file.toStdString(), output_file.toStdString(), settings);
}

}  // namespace processing
