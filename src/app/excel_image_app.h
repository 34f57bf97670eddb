#pragma once
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <optional>

#include "app/run_log.h"
#include "processing/process_thread.h"
#include "processing/status_report.h"

// The main window: choose the workbook, the output folder and the picture height, start a run
// and follow it through the worker's signals.
class ExcelImageApp : public QMainWindow {
    Q_OBJECT
  public:
    // Runs the disclaimer gate first; declining ends the process with status 0.
    ExcelImageApp();
    ~ExcelImageApp() override;

    // True while the current worker's thread is still running.
    bool run_active() const;
    // The current worker, or nullptr before the first run.
    const processing::ProcessThread* current_worker() const { return process_thread.get(); }
    // Asks a running worker to end without saving and waits for it up to `wait_ms`; true when it
    // has ended.
    bool stop_run(unsigned long wait_ms);

    // What the status fields hold: the last status report's values.
    struct StatusFields {
        QString row = QStringLiteral("0");
        QString sheet;
        int success = 0;
        int failed = 0;
        int total = 0;
        int skipped = 0;
    };
    StatusFields status_fields() const;

    // The size at which every row has the height it asks for (the scroll area around the rows
    // asks for little of its own).
    QSize size_for_all_rows() const;

    // Seams over the two file dialogs (tests replace them); they default to Qt's own dialogs
    // with the window as parent. An empty result means the user cancelled.
    std::function<QString(const QString& caption, const QString& filter)> open_file_dialog;
    std::function<QString(const QString& caption)> folder_dialog;
    // Called with each new worker before it starts (tests and benchmarks set short time-outs).
    std::function<void(processing::ProcessThread&)> prepare_worker;

  public slots:
    void select_file();
    void select_output_dir();
    void start_process();
    void update_progress(const QString& message);
    void update_status_from_signal(const processing::StatusReport& report);
    void update_status(const std::optional<QString>& row = std::nullopt,
                       const std::optional<QString>& sheet = std::nullopt,
                       std::optional<int> success = std::nullopt,
                       std::optional<int> failed = std::nullopt,
                       std::optional<int> total = std::nullopt,
                       std::optional<int> skipped = std::nullopt);
    void process_finished(bool success, const QString& message, const QString& output_dir);
    void show_tutorial();
    // Asks the running pass to stop; it ends soon after and keeps what it has placed.
    void stop_process();

    // The worker's reports as they arrive: held and shown together at most every
    // REPORT_INTERVAL_MS, so that a burst of hundreds of cells finishing at once costs the event
    // loop one edit of the run log and one report's label texts, not hundreds.
    void queue_progress(const QString& message);
    void queue_status(const processing::StatusReport& report);
    // Shows what is held now: the lines in their order, the latest status report.
    void flush_reports();

  protected:
    // Closing while a run is going asks first; "取消" keeps the window and the run.
    void closeEvent(QCloseEvent* event) override;

  public:
    static constexpr int REPORT_INTERVAL_MS = 50;
    // A burst's lines go into the run log this many at a time, other events handled between.
    static constexpr int MAX_LINES_SHOWN_AT_ONCE = 32;

  private:
    // init_ui builds the rows top to bottom, one builder each, then the status bar.
    void init_ui();
    void build_tutorial_row(QVBoxLayout* rows, QWidget* central);
    void build_file_group(QVBoxLayout* rows, QWidget* central);
    void build_settings_group(QVBoxLayout* rows, QWidget* central);
    void build_status_group(QVBoxLayout* rows, QWidget* central);
    void build_start_row(QVBoxLayout* rows, QWidget* central);
    void build_state_row(QVBoxLayout* rows, QWidget* central);
    void build_log_group(QVBoxLayout* rows, QWidget* central);
    void build_support_group(QVBoxLayout* rows, QWidget* central);
    void build_status_bar();

    // The height's field with the resolution pictures are stored at beside it.
    QLayout* with_resolution(QWidget* height_field, QWidget* parent);
    // Appends paragraphs of plain text to the run log (never interpreted as HTML: lines carry
    // link text from the workbook).
    void append_log(const QString& text);
    // Sets the progress bar from a report's row text, "{row}/{total_rows}".
    void show_row_progress(const QString& row);
    // The timer's showing: the held reports, in slices of MAX_LINES_SHOWN_AT_ONCE lines.
    void show_some_reports();
    // Starts the timer of the next showing of held reports unless it is running.
    void schedule_reports();
    // Closes the dialogs of this window that are open (the close question, the tutorial): one
    // dialog at a time, so that a click meant for one never lands on the next.
    void close_open_dialogs();
    // The completion dialog, with the run's figures under its text (and `note` under them when
    // given); "打开" opens the job folder.
    void show_completion(const QString& title, const QString& text, const QString& note,
                         const QString& output_dir);

    // Widgets, owned through Qt's parent links; each carries its member's name as its object
    // name, which is how tests and tools find them.
    QPushButton* tutorial_btn = nullptr;
    QLineEdit* file_path = nullptr;
    QPushButton* file_btn = nullptr;
    QLineEdit* output_path = nullptr;
    QPushButton* output_btn = nullptr;
    QComboBox* height_combo = nullptr;
    // Where the pictures go (each item's data is the placement's name), and the grey note under
    // it that says where a picture in its cell does not show; hidden for the floating form.
    QComboBox* placement_combo = nullptr;
    QLabel* placement_note = nullptr;
    // The resolution pictures are stored at; each item's data is its name ("original", "220", ...).
    QComboBox* resolution_combo = nullptr;
    QLabel* current_row_label = nullptr;
    QLabel* current_sheet_label = nullptr;
    QLabel* success_count_label = nullptr;
    QLabel* failed_count_label = nullptr;
    QLabel* total_count_label = nullptr;
    // The links passed over, beside the failed count.
    QLabel* skipped_count_label = nullptr;
    QPushButton* start_btn = nullptr;
    // Beside Start; usable only while a run is going.
    QPushButton* stop_btn = nullptr;
    QLabel* status_label = nullptr;
    QTextEdit* result_text = nullptr;
    QTextEdit* support_text = nullptr;
    // The window's rows sit in a scroll area, so a window smaller than they need scrolls
    // instead of drawing them over each other.
    QScrollArea* rows_area = nullptr;
    // In the status bar: the current sheet's row out of its total, shown while a run is going.
    QProgressBar* progress_bar = nullptr;

    // Members other than the widgets end in an underscore.
    // The last status report's values.
    StatusFields status_;
    std::unique_ptr<app::RunLog> run_log_;
    // Reports held for the next showing, and when the last showing was.
    QStringList pending_lines_;
    std::optional<processing::StatusReport> pending_status_;
    QTimer report_timer_;
    QElapsedTimer since_reports_shown_;
    // The user chose "停止并保存已完成的部分" in the close question: the window closes once the
    // run has saved.
    bool close_when_stopped_ = false;

    // The current worker; absent until the first run, replaced by each new run.
    std::unique_ptr<processing::ProcessThread> process_thread;
};
