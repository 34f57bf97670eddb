#include "app/excel_image_app.h"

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
#include <QScrollBar>
#include <QStatusBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "app/constants.h"
#include "app/disclaimer_dialog.h"
#include "app/startup.h"
#include "core/paths.h"
#include "core/timestamp.h"
#include "processing/display_heights.h"
#include "processing/placement.h"
#include "processing/run_settings.h"
#include "record/disclaimer_record.h"

namespace {

QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

const char* const START_BUTTON_STYLE =
    "QPushButton {"
    " background-color: #4CAF50;"
    " color: white;"
    " border: none;"
    " border-radius: 5px;"
    " font-size: 18px;"
    " font-weight: bold;"
    " padding: 10px;"
    "}"
    "QPushButton:hover {"
    " background-color: #45a049;"
    "}"
    "QPushButton:pressed {"
    " background-color: #3d8b40;"
    "}"
    "QPushButton:disabled {"
    " background-color: #cccccc;"
    "}";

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

const char* const COMPLETION_DIALOG_STYLE =
    "QMessageBox {"
    " min-width: 300px;"
    " min-height: 150px;"
    "}"
    "QMessageBox QLabel {"
    " font-size: 14px;"
    " padding: 15px;"
    " font-family: \"Microsoft YaHei\";"
    "}"
    "QMessageBox QPushButton {"
    " font-size: 12px;"
    " min-width: 80px;"
    " min-height: 30px;"
    " margin: 8px;"
    " padding: 5px 15px;"
    " background-color: #f0f0f0;"
    " border: 1px solid #c0c0c0;"
    " border-radius: 4px;"
    " font-family: \"Microsoft YaHei\";"
    "}"
    "QMessageBox QPushButton:hover {"
    " background-color: #e0e0e0;"
    "}"
    "QMessageBox QPushButton:pressed {"
    " background-color: #d0d0d0;"
    "}"
    "QMessageBox QPushButton[text=\"打开\"] {"
    " background-color: #1890ff;"
    " color: white;"
    " border: none;"
    "}"
    "QMessageBox QPushButton[text=\"打开\"]:hover {"
    " background-color: #40a9ff;"
    "}"
    "QMessageBox QPushButton[text=\"打开\"]:pressed {"
    " background-color: #096dd9;"
    "}";

const char* const FAILURE_DIALOG_STYLE =
    "QMessageBox {"
    " min-width: 300px;"
    " min-height: 150px;"
    "}"
    "QMessageBox QLabel {"
    " font-size: 14px;"
    " padding: 15px;"
    "}"
    "QMessageBox QPushButton {"
    " font-size: 12px;"
    " min-width: 80px;"
    " min-height: 30px;"
    " margin: 8px;"
    "}";

// Gives a widget its object name, the name of the member that holds it.
template <typename Widget>
Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// A path as the user sees it: with the platform's own separators.
QString as_shown(const QString& path) {
    return QString::fromStdString(core::display_path(path.toStdString()));
}

// A titled group box with a vertical layout, added as the next row of `main_layout`.
QVBoxLayout* add_group_row(QVBoxLayout* main_layout, const QString& title, QWidget* parent,
                           QGroupBox** box_out = nullptr) {
    auto* box = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(box);
    main_layout->addWidget(box);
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
        return QFileDialog::getOpenFileName(this, caption, QString(), filter);
    };
    folder_dialog = [this](const QString& caption) {
        return QFileDialog::getExistingDirectory(this, caption);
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
    process_thread->request_stop();
    return process_thread->wait(wait_ms);
}

ExcelImageApp::StatusFields ExcelImageApp::status_fields() const { return status; }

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
    auto* main_layout = new QVBoxLayout(central);

    // Row 1: the tutorial button.
    tutorial_btn = named(new QPushButton(QStringLiteral("使用教程"), central), "tutorial_btn");
    setWindowIcon(app::load_icon(QStringLiteral("favicon.ico")));
    tutorial_btn->setIcon(app::load_icon(QStringLiteral("tutorial_btn.png")));
    tutorial_btn->setFixedHeight(60);
    auto* tutorial_row = new QHBoxLayout();
    tutorial_row->addWidget(tutorial_btn);
    main_layout->addLayout(tutorial_row);

    // Row 2: workbook and output folder.
    QGroupBox* file_group = nullptr;
    QVBoxLayout* file_group_layout =
        add_group_row(main_layout, QStringLiteral("选择文件"), central, &file_group);
    add_path_row(file_group_layout, QStringLiteral("选择文件:"), file_group, file_path, "file_path",
                 file_btn, "file_btn");
    file_btn->setFixedHeight(30);
    add_path_row(file_group_layout, QStringLiteral("导出位置:"), file_group, output_path,
                 "output_path", output_btn, "output_btn");

    // Row 3: settings.
    QGroupBox* settings_group = nullptr;
    QVBoxLayout* settings_layout =
        add_group_row(main_layout, QStringLiteral("设置"), central, &settings_group);
    auto* form = new QFormLayout();
    // Where a label and its field do not fit side by side (the smallest window, wide fonts), the
    // field goes beneath its label instead of widening every row past the window.
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    height_combo = named(new QComboBox(settings_group), "height_combo");
    height_combo->setEditable(false);
    for (const int height : processing::DISPLAY_HEIGHTS) {
        height_combo->addItem(QString::number(height), height);
    }
    height_combo->setCurrentText(QString::number(processing::DEFAULT_DISPLAY_HEIGHT));
    form->addRow(QStringLiteral("嵌入Excel表格的图片高度(像素):"), height_combo);
    placement_combo = named(new QComboBox(settings_group), "placement_combo");
    placement_combo->setEditable(false);
    // Its entries are long: at the window's smallest width the closed combo shows their start
    // rather than widening the rows beyond the window.
    placement_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    placement_combo->setMinimumContentsLength(8);
    for (const xlsx::Placement placement : processing::PLACEMENTS) {
        placement_combo->addItem(to_qstring(processing::placement_label(placement)),
                                 to_qstring(processing::placement_name(placement)));
    }
    form->addRow(QStringLiteral("图片放置方式:"), placement_combo);
    placement_note = named(new QLabel(settings_group), "placement_note");
    // Grey as the style draws inactive text.
    QPalette note_palette = placement_note->palette();
    note_palette.setColor(QPalette::WindowText,
                          note_palette.color(QPalette::Disabled, QPalette::WindowText));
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
    settings_layout->addLayout(form);

    // Row 4: status labels.
    auto* status_group = new QGroupBox(QStringLiteral("处理状态"), central);
    auto* grid = new QGridLayout(status_group);
    current_row_label = named(new QLabel(QStringLiteral("当前处理Excel行数: 0"), status_group),
                              "current_row_label");
    current_sheet_label =
        named(new QLabel(QStringLiteral("当前Sheet名称: 无"), status_group), "current_sheet_label");
    success_count_label = named(new QLabel(QStringLiteral("下载图片成功数量: 0"), status_group),
                                "success_count_label");
    failed_count_label = named(new QLabel(QStringLiteral("下载图片失败数量: 0"), status_group),
                               "failed_count_label");
    total_count_label =
        named(new QLabel(QStringLiteral("共计处理图片链接: 0"), status_group), "total_count_label");
    grid->addWidget(current_row_label, 0, 0);
    grid->addWidget(current_sheet_label, 0, 1);
    grid->addWidget(success_count_label, 1, 0);
    grid->addWidget(failed_count_label, 1, 1);
    grid->addWidget(total_count_label, 2, 0, 1, 2);
    main_layout->addWidget(status_group);

    // Row 5: Start, centred.
    auto* start_row = new QHBoxLayout();
    start_btn = named(new QPushButton(QStringLiteral("开始"), central), "start_btn");
    start_btn->setFixedWidth(200);
    start_btn->setFixedHeight(60);
    start_btn->setStyleSheet(QString::fromLatin1(START_BUTTON_STYLE));
    start_row->addStretch();
    start_row->addWidget(start_btn);
    start_row->addStretch();
    main_layout->addLayout(start_row);

    // Row 6: run state.
    auto* state_row = new QHBoxLayout();
    state_row->addWidget(new QLabel(QStringLiteral("运行状态:"), central));
    status_label = named(new QLabel(QStringLiteral("就绪"), central), "status_label");
    state_row->addWidget(status_label);
    main_layout->addLayout(state_row);

    // Row 7: the run log.
    QVBoxLayout* result_layout = add_group_row(main_layout, QStringLiteral("运行结果"), central);
    result_text = named(new QTextEdit(central), "result_text");
    result_text->setReadOnly(true);
    result_layout->addWidget(result_text);

    // Row 8: the support panel.
    QGroupBox* support_group = nullptr;
    QVBoxLayout* support_layout =
        add_group_row(main_layout, QStringLiteral("售后支持"), central, &support_group);
    support_text = named(new QTextEdit(support_group), "support_text");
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
    support_layout->addWidget(support_text);
    support_group->setStyleSheet(QString::fromLatin1(SUPPORT_GROUP_STYLE));
    rows_area->setWidget(central);

    progress_bar = named(new QProgressBar(statusBar()), "progress_bar");
    progress_bar->setFormat(QStringLiteral("%v/%m"));
    progress_bar->setTextVisible(true);
    progress_bar->setFixedWidth(240);
    progress_bar->hide();
    statusBar()->addPermanentWidget(progress_bar);

    connect(file_btn, &QPushButton::clicked, this, &ExcelImageApp::select_file);
    connect(output_btn, &QPushButton::clicked, this, &ExcelImageApp::select_output_dir);
    connect(start_btn, &QPushButton::clicked, this, &ExcelImageApp::start_process);
    connect(tutorial_btn, &QPushButton::clicked, this, &ExcelImageApp::show_tutorial);
}

void ExcelImageApp::append_log(const QString& text) {
    QScrollBar* bar = result_text->verticalScrollBar();
    const bool at_end = bar->value() >= bar->maximum();
    QTextDocument* document = result_text->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // Like QTextEdit::append: the first line fills the empty first paragraph.
    if (!document->isEmpty()) {
        cursor.insertBlock();
    }
    cursor.insertText(text);
    if (at_end) {
        bar->setValue(bar->maximum());
    }
}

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

    status = StatusFields();
    update_status();  // changes no label: they keep the last run's values until the first report

    processing::RunSettings settings;
    settings.img_height = height_combo->currentData().toInt();
    settings.placement =
        processing::placement_by_name(placement_combo->currentData().toString().toStdString())
            .value_or(xlsx::Placement::Floating);

    // The previous worker sent its last signal before Start came back; let its thread end
    // before the object goes.
    if (process_thread) {
        process_thread->wait();
    }
    process_thread = std::make_unique<processing::ProcessThread>(input_file, output_file, settings);
    processing::ProcessThread* worker = process_thread.get();
    connect(worker, &processing::ProcessThread::progress_signal, this,
            &ExcelImageApp::update_progress);
    connect(worker, &processing::ProcessThread::finish_signal, this,
            &ExcelImageApp::process_finished);
    connect(worker, &processing::ProcessThread::status_signal, this,
            &ExcelImageApp::update_status_from_signal);
    if (prepare_worker) {
        prepare_worker(*worker);
    }
    // Busy until the run's first report gives a row and its total.
    progress_bar->setRange(0, 0);
    progress_bar->show();
    worker->start();
    start_btn->setEnabled(false);
}

void ExcelImageApp::update_progress(const QString& message) {
    append_log(QStringLiteral("[") + QString::fromStdString(core::stamp_for_run_log()) +
               QStringLiteral("] ") + message);
    QScrollBar* bar = result_text->verticalScrollBar();
    bar->setValue(bar->maximum());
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
}

void ExcelImageApp::update_status(const std::optional<QString>& row,
                                  const std::optional<QString>& sheet, std::optional<int> success,
                                  std::optional<int> failed, std::optional<int> total) {
    if (row) {
        status.row = *row;
        current_row_label->setText(QStringLiteral("当前处理行数: ") + status.row);
        show_row_progress(status.row);
    }
    if (sheet) {
        status.sheet = *sheet;
        current_sheet_label->setText(QStringLiteral("当前Sheet名称: ") + status.sheet);
    }
    if (success) {
        status.success = *success;
        success_count_label->setText(QStringLiteral("成功数量: ") +
                                     QString::number(status.success));
    }
    if (failed) {
        status.failed = *failed;
        failed_count_label->setText(QStringLiteral("失败数量: ") + QString::number(status.failed));
    }
    if (total) {
        status.total = *total;
        total_count_label->setText(QStringLiteral("共计: ") + QString::number(status.total));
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
    progress_bar->setRange(0, total);
    progress_bar->setValue(std::min(current, total));
}

void ExcelImageApp::closeEvent(QCloseEvent* event) {
    if (!run_active()) {
        event->accept();
        return;
    }
    QMessageBox box(this);
    box.setWindowTitle(app::TITLE);
    box.setIcon(QMessageBox::Question);
    box.setText(QStringLiteral("正在处理中，确定要退出吗？"));
    box.setInformativeText(QStringLiteral(
        "退出后，已下载的图片会保留在本次的输出文件夹中，但不会生成处理完成的Excel文件。"));
    QPushButton* quit_button = box.addButton(QStringLiteral("退出"), QMessageBox::AcceptRole);
    QPushButton* cancel_button = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel_button);
    box.exec();
    // The run may have ended while the question was open; the answer stands either way.
    if (box.clickedButton() == quit_button) {
        event->accept();  // the event loop ends and start-up ends the process
    } else {
        event->ignore();
    }
}

void ExcelImageApp::process_finished(bool success, const QString& message,
                                     const QString& output_dir) {
    progress_bar->hide();
    if (success) {
        status_label->setText(QStringLiteral("处理完成!"));
        append_log(QStringLiteral("\n✅ 处理完成!"));

        QMessageBox box(this);
        box.setWindowTitle(QStringLiteral("处理完成"));
        box.setText(QStringLiteral("文件处理已完成！"));
        box.setInformativeText(QStringLiteral("是否打开输出文件夹？"));
        box.addButton(QStringLiteral("取消"), QMessageBox::NoRole);
        QPushButton* open_button = box.addButton(QStringLiteral("打开"), QMessageBox::YesRole);
        box.setDefaultButton(open_button);
        box.setIcon(QMessageBox::Information);
        box.setStyleSheet(QString::fromUtf8(COMPLETION_DIALOG_STYLE));
        box.exec();
        if (box.clickedButton() == open_button && !output_dir.isEmpty() &&
            QFileInfo::exists(output_dir)) {
            // A shell that cannot open the folder leaves the window as it is.
            QDesktopServices::openUrl(QUrl::fromLocalFile(output_dir));
        }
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
        box.setStyleSheet(QString::fromLatin1(FAILURE_DIALOG_STYLE));
        box.exec();
    }
    start_btn->setEnabled(true);
}
