#include "app/excel_image_app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QMessageBox>
#include <QPalette>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "app/constants.h"
#include "app/dialog_folders.h"
#include "app/disclaimer_dialog.h"
#include "app/message_box_style.h"
#include "app/run_log.h"
#include "app/startup.h"
#include "core/paths.h"
#include "core/timestamp.h"
#include "imaging/imaging.h"
#include "processing/display_heights.h"
#include "processing/placement.h"
#include "processing/run_settings.h"
#include "record/disclaimer_record.h"

namespace {

QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Start's look; Stop shares it in a neutral grey.
QString run_button_style(const char* colour, const char* hover, const char* pressed) {
    return QStringLiteral(
               "QPushButton {"
               " background-color: %1;"
               " color: white;"
               " border: none;"
               " border-radius: 5px;"
               " font-size: 18px;"
               " font-weight: bold;"
               " padding: 10px;"
               "}"
               "QPushButton:hover {"
               " background-color: %2;"
               "}"
               "QPushButton:pressed {"
               " background-color: %3;"
               "}"
               "QPushButton:disabled {"
               " background-color: #cccccc;"
               "}")
        .arg(QLatin1String(colour), QLatin1String(hover), QLatin1String(pressed));
}

const char* const SUPPORT_TEXT_STYLE =
    "QTextEdit {"
    " background-color: transparent;"
    " border: none;"
    " selection-background-color: #B3D4FC;"
    " selection-color: black;"
    "}";

const char* const SUPPORT_GROUP_STYLE =
    "QGroupBox {"
    " background-color: #F8F9FA;"
    " border: 2px solid #E74C3C;"
    " border-radius: 5px;"
    " margin-top: 10px;"
    " padding: 10px;"
    "}"
    "QGroupBox::title {"
    " color: #E74C3C;"
    " subcontrol-origin: margin;"
    " left: 10px;"
    " padding: 0 5px;"
    "}";

// How the worker's message of a run that was stopped begins.
const QString STOPPED_PREFIX = QStringLiteral("已停止");

// WCAG AA for normal text.
constexpr double NOTE_CONTRAST = 4.5;

// Gives a widget its object name, the name of the member that holds it.
template <typename Widget>
Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// A fixed choice with long entries: at the window's smallest width the closed combo shows their
// start rather than widening the rows beyond the window.
QComboBox* long_choice(QWidget* parent, const char* name) {
    auto* combo = named(new QComboBox(parent), name);
    combo->setEditable(false);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(8);
    return combo;
}

// A path as the user sees it: with the platform's own separators.
QString as_shown(const QString& path) {
    return QString::fromStdString(core::display_path(path.toStdString()));
}

// A titled group box with a vertical layout, added as the next row of `rows`.
QVBoxLayout* add_group_row(QVBoxLayout* rows, const QString& title, QWidget* parent,
                           QGroupBox** box_out = nullptr) {
    auto* box = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(box);
    rows->addWidget(box);
    if (box_out) {
        *box_out = box;
    }
    return layout;
}

// One row of a label, a read-only path field and its "浏览..." button.
void add_path_row(QVBoxLayout* layout, const QString& label, QWidget* parent, QLineEdit*& field,
                  const char* field_name, QPushButton*& button, const char* button_name) {
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(label, parent));
    field = named(new QLineEdit(parent), field_name);
    field->setReadOnly(true);
    row->addWidget(field);
    button = named(new QPushButton(QStringLiteral("浏览..."), parent), button_name);
    row->addWidget(button);
    layout->addLayout(row);
}

}  // namespace

ExcelImageApp::ExcelImageApp() : QMainWindow(nullptr) {
    // The disclaimer gate comes before any widget of the window exists.
    if (!check_disclaimer_agreement()) {
        DisclaimerDialog dialog(this);
        // The window has no icon yet; without one the title bar would show the system's
        // generic program icon on the program's first screen.
        dialog.setWindowIcon(app::load_icon(QStringLiteral("favicon.ico")));
        if (dialog.exec() != QDialog::Accepted) {
            app::end_process_now(0);
        }
    }

    open_file_dialog = [this](const QString& caption, const QString& filter) {
        QString file =
            QFileDialog::getOpenFileName(this, caption, app::dialog_start_folder(), filter);
        app::remember_dialog_choice(file, false);
        return file;
    };
    folder_dialog = [this](const QString& caption) {
        QString folder =
            QFileDialog::getExistingDirectory(this, caption, app::dialog_start_folder());
        app::remember_dialog_choice(folder, true);
        return folder;
    };

    init_ui();
}

ExcelImageApp::~ExcelImageApp() {
    // The program itself never gets here with a run active (start-up ends the process first);
    // an embedding such as a test must not destroy a running QThread.
    if (process_thread) {
        process_thread->wait();
    }
}

bool ExcelImageApp::run_active() const { return process_thread && process_thread->isRunning(); }

bool ExcelImageApp::stop_run(unsigned long wait_ms) {
    if (!process_thread) {
        return true;
    }
    process_thread->request_abort();
    return process_thread->wait(wait_ms);
}

ExcelImageApp::StatusFields ExcelImageApp::status_fields() const { return status_; }

QSize ExcelImageApp::size_for_all_rows() const {
    return sizeHint() + rows_area->widget()->sizeHint() - rows_area->sizeHint();
}

void ExcelImageApp::init_ui() {
    setWindowTitle(app::TITLE);
    setMinimumSize(500, 300);
    setStatusBar(new QStatusBar(this));

    // The rows need more height than the smallest window (and than some laptop screens) has;
    // below what they need the rows scroll rather than overlap.
    rows_area = named(new QScrollArea(this), "rows_area");
    rows_area->setWidgetResizable(true);
    rows_area->setFrameShape(QFrame::NoFrame);
    setCentralWidget(rows_area);
    auto* central = new QWidget(rows_area);
    auto* rows = new QVBoxLayout(central);

    build_tutorial_row(rows, central);    // 1
    build_file_group(rows, central);      // 2: workbook and output folder
    build_settings_group(rows, central);  // 3
    build_status_group(rows, central);    // 4: status labels
    build_start_row(rows, central);       // 5: Start and Stop, centred
    build_state_row(rows, central);       // 6: run state
    build_log_group(rows, central);       // 7: the run log
    build_support_group(rows, central);   // 8: the support panel
    rows_area->setWidget(central);
    build_status_bar();

    connect(file_btn, &QPushButton::clicked, this, &ExcelImageApp::select_file);
    connect(output_btn, &QPushButton::clicked, this, &ExcelImageApp::select_output_dir);
    connect(start_btn, &QPushButton::clicked, this, &ExcelImageApp::start_process);
    connect(stop_btn, &QPushButton::clicked, this, &ExcelImageApp::stop_process);
    connect(tutorial_btn, &QPushButton::clicked, this, &ExcelImageApp::show_tutorial);

    report_timer_.setSingleShot(true);
    connect(&report_timer_, &QTimer::timeout, this, &ExcelImageApp::show_some_reports);
}

void ExcelImageApp::build_tutorial_row(QVBoxLayout* rows, QWidget* central) {
    tutorial_btn = named(new QPushButton(QStringLiteral("使用教程"), central), "tutorial_btn");
    setWindowIcon(app::load_icon(QStringLiteral("favicon.ico")));
    tutorial_btn->setIcon(app::load_icon(QStringLiteral("tutorial_btn.png")));
    tutorial_btn->setFixedHeight(60);
    auto* row = new QHBoxLayout();
    row->addWidget(tutorial_btn);
    rows->addLayout(row);
}

void ExcelImageApp::build_file_group(QVBoxLayout* rows, QWidget* central) {
    QGroupBox* group = nullptr;
    QVBoxLayout* layout = add_group_row(rows, QStringLiteral("选择文件"), central, &group);
    add_path_row(layout, QStringLiteral("选择文件:"), group, file_path, "file_path", file_btn,
                 "file_btn");
    file_btn->setFixedHeight(30);
    add_path_row(layout, QStringLiteral("导出位置:"), group, output_path, "output_path", output_btn,
                 "output_btn");
}

void ExcelImageApp::build_settings_group(QVBoxLayout* rows, QWidget* central) {
    QGroupBox* group = nullptr;
    QVBoxLayout* layout = add_group_row(rows, QStringLiteral("设置"), central, &group);
    auto* form = new QFormLayout();
    // Where a label and its field do not fit side by side (the smallest window, wide fonts), the
    // field goes beneath its label instead of widening every row past the window.
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    height_combo = named(new QComboBox(group), "height_combo");
    height_combo->setEditable(false);
    for (const int height : processing::DISPLAY_HEIGHTS) {
        height_combo->addItem(QString::number(height), height);
    }
    height_combo->setCurrentText(QString::number(processing::DEFAULT_DISPLAY_HEIGHT));
    form->addRow(QStringLiteral("嵌入Excel表格的图片高度(像素):"),
                 with_resolution(height_combo, group));
    placement_combo = long_choice(group, "placement_combo");
    for (const xlsx::Placement placement : processing::PLACEMENTS) {
        placement_combo->addItem(to_qstring(processing::placement_label(placement)),
                                 to_qstring(processing::placement_name(placement)));
    }
    form->addRow(QStringLiteral("图片放置方式:"), placement_combo);
    placement_note = named(new QLabel(group), "placement_note");
    // Grey as the style draws inactive text, darkened where that grey is too faint to read.
    QPalette note_palette = placement_note->palette();
    note_palette.setColor(
        QPalette::WindowText,
        app::readable_on(note_palette.color(QPalette::Disabled, QPalette::WindowText),
                         note_palette.color(QPalette::Active, QPalette::WindowText),
                         note_palette.color(QPalette::Window), NOTE_CONTRAST));
    placement_note->setPalette(note_palette);
    form->addRow(placement_note);
    const auto show_note = [this](int index) {
        const auto placement = processing::placement_by_name(
            placement_combo->itemData(index).toString().toStdString());
        const std::string_view note =
            processing::placement_note(placement.value_or(xlsx::Placement::Floating));
        placement_note->setText(to_qstring(note));
        placement_note->setVisible(!note.empty());
    };
    connect(placement_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, show_note);
    show_note(placement_combo->currentIndex());
    layout->addLayout(form);
}

void ExcelImageApp::build_status_group(QVBoxLayout* rows, QWidget* central) {
    auto* group = new QGroupBox(QStringLiteral("处理状态"), central);
    auto* grid = new QGridLayout(group);
    current_row_label =
        named(new QLabel(QStringLiteral("当前处理Excel行数: 0"), group), "current_row_label");
    current_sheet_label =
        named(new QLabel(QStringLiteral("当前Sheet名称: 无"), group), "current_sheet_label");
    success_count_label =
        named(new QLabel(QStringLiteral("下载图片成功数量: 0"), group), "success_count_label");
    failed_count_label =
        named(new QLabel(QStringLiteral("下载图片失败数量: 0"), group), "failed_count_label");
    total_count_label =
        named(new QLabel(QStringLiteral("共计处理图片链接: 0"), group), "total_count_label");
    skipped_count_label =
        named(new QLabel(QStringLiteral("跳过链接数量: 0"), group), "skipped_count_label");
    grid->addWidget(current_row_label, 0, 0);
    grid->addWidget(current_sheet_label, 0, 1);
    grid->addWidget(success_count_label, 1, 0);
    grid->addWidget(failed_count_label, 1, 1);
    grid->addWidget(skipped_count_label, 1, 2);
    grid->addWidget(total_count_label, 2, 0, 1, 3);
    rows->addWidget(group);
}

void ExcelImageApp::build_start_row(QVBoxLayout* rows, QWidget* central) {
    auto* row = new QHBoxLayout();
    start_btn = named(new QPushButton(QStringLiteral("开始"), central), "start_btn");
    start_btn->setFixedWidth(200);
    start_btn->setFixedHeight(60);
    start_btn->setStyleSheet(run_button_style("#4CAF50", "#45a049", "#3d8b40"));
    stop_btn = named(new QPushButton(QStringLiteral("停止"), central), "stop_btn");
    stop_btn->setFixedWidth(200);
    stop_btn->setFixedHeight(60);
    stop_btn->setStyleSheet(run_button_style("#78909C", "#607D8B", "#546E7A"));
    stop_btn->setEnabled(false);
    row->addStretch();
    row->addWidget(start_btn);
    row->addWidget(stop_btn);
    row->addStretch();
    rows->addLayout(row);
}

void ExcelImageApp::build_state_row(QVBoxLayout* rows, QWidget* central) {
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(QStringLiteral("运行状态:"), central));
    status_label = named(new QLabel(QStringLiteral("就绪"), central), "status_label");
    row->addWidget(status_label);
    rows->addLayout(row);
}

void ExcelImageApp::build_log_group(QVBoxLayout* rows, QWidget* central) {
    QVBoxLayout* layout = add_group_row(rows, QStringLiteral("运行结果"), central);
    result_text = named(new QTextEdit(central), "result_text");
    result_text->setReadOnly(true);
    // Nobody undoes a log; recording every appended line would only cost time and memory.
    result_text->setUndoRedoEnabled(false);
    layout->addWidget(result_text);
    run_log_ = std::make_unique<app::RunLog>(*result_text);
}

void ExcelImageApp::build_support_group(QVBoxLayout* rows, QWidget* central) {
    QGroupBox* group = nullptr;
    QVBoxLayout* layout = add_group_row(rows, QStringLiteral("售后支持"), central, &group);
    support_text = named(new QTextEdit(group), "support_text");
    support_text->setReadOnly(true);
    support_text->setFrameStyle(QFrame::NoFrame);
    support_text->setFixedHeight(40);
    // A text box asks for height of its own; fixed, the panel leaves the new height of a taller
    // window to the run log.
    support_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    support_text->setHtml(
        QStringLiteral("<p style=\"font-weight: bold; color: #E74C3C;\">"
                       "如有问题或需开票，请联系客服微信：<span style=\"color: #2980B9;\">") +
        app::WEIXIN.toHtmlEscaped() + QStringLiteral("</span></p>"));
    support_text->setStyleSheet(QString::fromLatin1(SUPPORT_TEXT_STYLE));
    layout->addWidget(support_text);
    group->setStyleSheet(QString::fromLatin1(SUPPORT_GROUP_STYLE));
}

void ExcelImageApp::build_status_bar() {
    progress_bar = named(new QProgressBar(statusBar()), "progress_bar");
    progress_bar->setFormat(QStringLiteral("%v/%m"));
    progress_bar->setTextVisible(true);
    progress_bar->setFixedWidth(240);
    progress_bar->hide();
    statusBar()->addPermanentWidget(progress_bar);
}

QLayout* ExcelImageApp::with_resolution(QWidget* height_field, QWidget* parent) {
    resolution_combo = long_choice(parent, "resolution_combo");
    for (const imaging::Resolution resolution : imaging::RESOLUTIONS) {
        resolution_combo->addItem(to_qstring(imaging::resolution_label(resolution)),
                                  to_qstring(imaging::resolution_name(resolution)));
    }
    // Beside the height it belongs with: a row of its own would cost the run log its last lines
    // on a laptop screen at 150 %.
    auto* row = new QHBoxLayout();
    row->addWidget(height_field);
    row->addSpacing(12);
    row->addWidget(new QLabel(QStringLiteral("图片分辨率:"), parent));
    row->addWidget(resolution_combo, 1);
    return row;
}

void ExcelImageApp::append_log(const QString& text) { run_log_->append(text); }

void ExcelImageApp::select_file() {
    const QString chosen =
        open_file_dialog(QStringLiteral("选择Excel文件"), QStringLiteral("Excel文件 (*.xlsx)"));
    if (chosen.isEmpty()) {
        return;
    }
    file_path->setText(as_shown(chosen));
    output_path->setText(as_shown(QFileInfo(chosen).path()));
}

void ExcelImageApp::select_output_dir() {
    const QString chosen = folder_dialog(QStringLiteral("选择输出目录"));
    if (!chosen.isEmpty()) {
        output_path->setText(as_shown(chosen));
    }
}

void ExcelImageApp::start_process() {
    const QString input_file = file_path->text();
    const QString output_file = output_path->text();
    if (input_file.isEmpty()) {
        append_log(QStringLiteral("错误: 请选择Excel文件"));
        return;
    }
    if (output_file.isEmpty()) {
        append_log(QStringLiteral("错误: 请选择输出位置"));
        return;
    }

    result_text->clear();
    status_label->setText(QStringLiteral("处理中..."));

    status_ = StatusFields();
    update_status();  // changes no label: they keep the last run's values until the first report
    pending_lines_.clear();
    pending_status_.reset();

    processing::RunSettings settings;
    settings.img_height = height_combo->currentData().toInt();
    settings.placement =
        processing::placement_by_name(placement_combo->currentData().toString().toStdString())
            .value_or(xlsx::Placement::Floating);
    settings.resolution =
        imaging::resolution_by_name(resolution_combo->currentData().toString().toStdString())
            .value_or(imaging::Resolution::Original);

    // The previous worker sent its last signal before Start came back; let its thread end
    // before the object goes.
    if (process_thread) {
        process_thread->wait();
    }
    process_thread = std::make_unique<processing::ProcessThread>(input_file, output_file, settings);
    processing::ProcessThread* worker = process_thread.get();
    connect(worker, &processing::ProcessThread::progress_signal, this,
            &ExcelImageApp::queue_progress);
    connect(worker, &processing::ProcessThread::finish_signal, this,
            &ExcelImageApp::process_finished);
    connect(worker, &processing::ProcessThread::status_signal, this, &ExcelImageApp::queue_status);
    if (prepare_worker) {
        prepare_worker(*worker);
    }
    // Busy until the run's first report gives a row and its total.
    progress_bar->setRange(0, 0);
    progress_bar->show();
    worker->start();
    start_btn->setEnabled(false);
    resolution_combo->setEnabled(false);
    stop_btn->setEnabled(true);
}

void ExcelImageApp::stop_process() {
    if (!run_active()) {
        return;
    }
    stop_btn->setEnabled(false);
    status_label->setText(QStringLiteral("正在停止..."));
    process_thread->request_stop();
}

void ExcelImageApp::update_progress(const QString& message) {
    append_log(QStringLiteral("[") + QString::fromStdString(core::stamp_for_run_log()) +
               QStringLiteral("] ") + message);
}

void ExcelImageApp::queue_progress(const QString& message) {
    // Stamped as the window takes the line, not when it is shown.
    pending_lines_.append(QStringLiteral("[") + QString::fromStdString(core::stamp_for_run_log()) +
                          QStringLiteral("] ") + message);
    schedule_reports();
}

void ExcelImageApp::queue_status(const processing::StatusReport& report) {
    // The labels show the latest value of each field.
    processing::StatusReport merged = pending_status_.value_or(processing::StatusReport());
    const auto take = [](auto& into, const auto& from) {
        if (from) {
            into = from;
        }
    };
    take(merged.row, report.row);
    take(merged.sheet, report.sheet);
    take(merged.success, report.success);
    take(merged.failed, report.failed);
    take(merged.total, report.total);
    take(merged.skipped, report.skipped);
    pending_status_ = merged;
    schedule_reports();
}

void ExcelImageApp::schedule_reports() {
    if (report_timer_.isActive()) {
        return;
    }
    // Right away after a quiet spell; else when the interval since the last showing is over.
    const qint64 since =
        since_reports_shown_.isValid() ? since_reports_shown_.elapsed() : REPORT_INTERVAL_MS;
    report_timer_.start(static_cast<int>(std::max<qint64>(0, REPORT_INTERVAL_MS - since)));
}

void ExcelImageApp::flush_reports() {
    report_timer_.stop();
    if (!pending_lines_.isEmpty()) {
        run_log_->append(pending_lines_);
        pending_lines_.clear();
    }
    if (pending_status_) {
        const processing::StatusReport report = *pending_status_;
        pending_status_.reset();
        update_status_from_signal(report);
    }
    since_reports_shown_.start();
}

void ExcelImageApp::show_some_reports() {
    // A burst is shown in slices, the events that wait between them handled in between.
    if (pending_lines_.size() > MAX_LINES_SHOWN_AT_ONCE) {
        run_log_->append(pending_lines_.mid(0, MAX_LINES_SHOWN_AT_ONCE));
        pending_lines_.erase(pending_lines_.begin(),
                             pending_lines_.begin() + MAX_LINES_SHOWN_AT_ONCE);
        report_timer_.start(0);
        return;
    }
    flush_reports();
}

void ExcelImageApp::update_status_from_signal(const processing::StatusReport& report) {
    if (report.row) {
        update_status(QString::fromStdString(*report.row));
    }
    if (report.sheet) {
        update_status(std::nullopt, QString::fromStdString(*report.sheet));
    }
    if (report.success) {
        update_status(std::nullopt, std::nullopt, report.success);
    }
    if (report.failed) {
        update_status(std::nullopt, std::nullopt, std::nullopt, report.failed);
    }
    if (report.total) {
        update_status(std::nullopt, std::nullopt, std::nullopt, std::nullopt, report.total);
    }
    if (report.skipped) {
        update_status(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      report.skipped);
    }
}

void ExcelImageApp::update_status(const std::optional<QString>& row,
                                  const std::optional<QString>& sheet, std::optional<int> success,
                                  std::optional<int> failed, std::optional<int> total,
                                  std::optional<int> skipped) {
    if (row) {
        status_.row = *row;
        current_row_label->setText(QStringLiteral("当前处理行数: ") + status_.row);
        show_row_progress(status_.row);
    }
    if (sheet) {
        status_.sheet = *sheet;
        current_sheet_label->setText(QStringLiteral("当前Sheet名称: ") + status_.sheet);
    }
    if (success) {
        status_.success = *success;
        success_count_label->setText(QStringLiteral("成功数量: ") +
                                     QString::number(status_.success));
    }
    if (failed) {
        status_.failed = *failed;
        failed_count_label->setText(QStringLiteral("失败数量: ") + QString::number(status_.failed));
    }
    if (total) {
        status_.total = *total;
        total_count_label->setText(QStringLiteral("共计: ") + QString::number(status_.total));
    }
    if (skipped) {
        status_.skipped = *skipped;
        skipped_count_label->setText(QStringLiteral("跳过数量: ") +
                                     QString::number(status_.skipped));
    }
}

void ExcelImageApp::show_row_progress(const QString& row) {
    // "{row}/{total_rows}"; anything else leaves the bar as it was.
    const QStringList parts = row.split(QLatin1Char('/'));
    if (parts.size() != 2) {
        return;
    }
    bool row_ok = false;
    bool total_ok = false;
    const int current = parts[0].toInt(&row_ok);
    const int total = parts[1].toInt(&total_ok);
    if (!row_ok || !total_ok || total <= 0 || current < 0) {
        return;
    }
    // setValue paints the bar at once, which costs the event loop milliseconds per report; it
    // is drawn with the window's next paint instead.
    progress_bar->setUpdatesEnabled(false);
    progress_bar->setRange(0, total);
    progress_bar->setValue(std::min(current, total));
    progress_bar->setUpdatesEnabled(true);
}

void ExcelImageApp::closeEvent(QCloseEvent* event) {
    if (!run_active() || close_when_stopped_) {
        event->accept();
        return;
    }
    QMessageBox box(this);
    box.setWindowTitle(app::TITLE);
    box.setIcon(QMessageBox::Question);
    box.setText(QStringLiteral("正在处理中，确定要退出吗？"));
    box.setInformativeText(QStringLiteral(
        "停止并保存：已放入单元格的图片保存到结果文件中，其余单元格保持原样。\n"
        "直接退出：已下载的图片会保留在本次的输出文件夹中，但不会生成处理完成的Excel文件。"));
    QPushButton* stop_button =
        box.addButton(QStringLiteral("停止并保存已完成的部分"), QMessageBox::AcceptRole);
    QPushButton* quit_button =
        box.addButton(QStringLiteral("直接退出"), QMessageBox::DestructiveRole);
    QPushButton* cancel_button = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel_button);
    box.setStyleSheet(app::message_box_style(app::failure_look()));
    box.exec();
    // A run that ended while the question was open closed it first: no button was clicked.
    if (box.clickedButton() == quit_button) {
        event->accept();  // the event loop ends and start-up ends the process
    } else if (box.clickedButton() == stop_button && run_active()) {
        close_when_stopped_ = true;
        stop_process();
        event->ignore();  // closed once the run has saved what it placed
    } else {
        event->ignore();
    }
}

void ExcelImageApp::close_open_dialogs() {
    // Innermost first; a dialog that is not ours (or that will not close) ends the search.
    for (int guard = 0; guard < 8; ++guard) {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || !isAncestorOf(dialog)) {
            return;
        }
        dialog->reject();
    }
}

void ExcelImageApp::process_finished(bool success, const QString& message,
                                     const QString& output_dir) {
    close_open_dialogs();
    flush_reports();
    progress_bar->hide();
    stop_btn->setEnabled(false);
    const bool stopped = success && message.startsWith(STOPPED_PREFIX);
    if (close_when_stopped_) {
        // The user asked to stop, save and leave: the run has saved; no dialog stands between.
        status_label->setText(stopped ? QStringLiteral("已停止") : QStringLiteral("处理失败"));
        process_thread->wait();
        close();
        return;
    }
    if (stopped) {
        status_label->setText(QStringLiteral("已停止"));
        append_log(QStringLiteral("\n") + message);
        show_completion(QStringLiteral("已停止"), message, QString(), output_dir);
    } else if (success) {
        status_label->setText(QStringLiteral("处理完成!"));
        append_log(QStringLiteral("\n✅ 处理完成!"));
        // A run that found no link cell says so, and what counts as one.
        const QString note = message == QStringLiteral("任务完成") ? QString() : message;
        show_completion(QStringLiteral("处理完成"), QStringLiteral("文件处理已完成！"), note,
                        output_dir);
    } else {
        // The worker's message may already open with "处理失败: "; say it once.
        QString reason = message;
        static const QString FAILED_PREFIX = QStringLiteral("处理失败: ");
        while (reason.startsWith(FAILED_PREFIX)) {
            reason.remove(0, FAILED_PREFIX.size());
        }
        status_label->setText(QStringLiteral("处理失败"));
        append_log(QStringLiteral("\n❌ 处理失败: ") + reason);

        QMessageBox box(this);
        box.setWindowTitle(QStringLiteral("处理失败"));
        box.setText(QStringLiteral("处理过程中出现错误：\n") + reason);
        box.setIcon(QMessageBox::Critical);
        box.setStyleSheet(app::message_box_style(app::failure_look()));
        box.exec();
    }
    start_btn->setEnabled(true);
    resolution_combo->setEnabled(true);
}

void ExcelImageApp::show_completion(const QString& title, const QString& text, const QString& note,
                                    const QString& output_dir) {
    // Failures, passed-over links or a stop: the figures under the text say how many, the icon
    // warns.
    const bool trouble =
        status_.failed > 0 || status_.skipped > 0 || title != QStringLiteral("处理完成");
    QString shown = text + QStringLiteral("\n") +
                    QStringLiteral("成功 %1 张，失败 %2 张，跳过 %3 个")
                        .arg(status_.success)
                        .arg(status_.failed)
                        .arg(status_.skipped);
    if (!note.isEmpty()) {
        shown += QStringLiteral("\n") + note;
    }
    QMessageBox box(this);
    box.setWindowTitle(title);
    box.setText(shown);
    box.setInformativeText(QStringLiteral("是否打开输出文件夹？"));
    box.addButton(QStringLiteral("取消"), QMessageBox::NoRole);
    QPushButton* open_button = box.addButton(QStringLiteral("打开"), QMessageBox::YesRole);
    box.setDefaultButton(open_button);
    box.setIcon(trouble || !note.isEmpty() ? QMessageBox::Warning : QMessageBox::Information);
    box.setStyleSheet(app::message_box_style(app::completion_look()));
    box.exec();
    if (box.clickedButton() == open_button && !output_dir.isEmpty() &&
        QFileInfo::exists(output_dir)) {
        // A shell that cannot open the folder leaves the window as it is.
        QDesktopServices::openUrl(QUrl::fromLocalFile(output_dir));
    }
}
