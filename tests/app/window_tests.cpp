// The main window as built, its two file choices, Start's checks, the run log and status
// labels, the end-of-run dialogs and the tutorial dialog. No pass runs here.
#include <QCheckBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLibraryInfo>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTime>
#include <QUrl>
#include <QtTest>

#include <memory>

#include "app/constants.h"
#include "app/excel_image_app.h"
#include "app/startup.h"
#include "core/log.h"
#include "gui_helpers.h"

// Catches "open this URL" requests.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    explicit UrlCatcher(const QString& scheme) : scheme_(scheme) {
        QDesktopServices::setUrlHandler(scheme_, this, "open");
    }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(scheme_); }
    QList<QUrl> urls;
  public slots:
    void open(const QUrl& url) { urls.append(url); }

  private:
    QString scheme_;
};

namespace {

QStringList log_lines(const ExcelImageApp& w) { return w.result_text->toPlainText().split('\n'); }

QStringList labels_of(const ExcelImageApp& w) {
    return {w.current_row_label->text(), w.current_sheet_label->text(),
            w.success_count_label->text(), w.failed_count_label->text(),
            w.total_count_label->text()};
}

const QStringList BUILT_LABELS = {"当前处理Excel行数: 0", "当前Sheet名称: 无",
                                  "下载图片成功数量: 0", "下载图片失败数量: 0",
                                  "共计处理图片链接: 0"};

bool fixed(QWidget* w, int width, int height) {
    const bool h = height < 0 || (w->minimumHeight() == height && w->maximumHeight() == height);
    const bool wd = width < 0 || (w->minimumWidth() == width && w->maximumWidth() == width);
    return h && wd;
}

QList<QWidget*> widgets_in(QLayout* layout) {
    QList<QWidget*> out;
    for (int i = 0; i < layout->count(); ++i) {
        if (QWidget* w = layout->itemAt(i)->widget()) out.append(w);
    }
    return out;
}

}  // namespace

class WindowTests : public QObject {
    Q_OBJECT
  private slots:
    void AppWindowAsBuilt() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        QCOMPARE(w.windowTitle(), QString("Veltrano v3.0"));
        QCOMPARE(w.minimumSize(), QSize(500, 300));
        QVERIFY(!w.windowIcon().isNull());
        QVERIFY(!w.tutorial_btn->icon().isNull());
        QVERIFY(w.statusBar() != nullptr);
        QVERIFY(w.statusBar()->currentMessage().isEmpty());

        QVERIFY(w.progress_bar && w.progress_bar->parentWidget() == w.statusBar());
        QVERIFY(w.progress_bar->isHidden());

        // Eight rows, top to bottom, in the scroll area that fills the window.
        QCOMPARE(w.centralWidget(), w.rows_area);
        auto* main_layout = qobject_cast<QVBoxLayout*>(w.rows_area->widget()->layout());
        QVERIFY(main_layout);
        QCOMPARE(main_layout->count(), 8);
        QCOMPARE(widgets_in(main_layout->itemAt(0)->layout()), QList<QWidget*>{w.tutorial_btn});
        const QStringList groups = {"选择文件", "设置", "处理状态", "运行结果", "售后支持"};
        const int group_rows[] = {1, 2, 3, 6, 7};
        for (int i = 0; i < groups.size(); ++i) {
            auto* box = qobject_cast<QGroupBox*>(main_layout->itemAt(group_rows[i])->widget());
            QVERIFY2(box, qPrintable(groups[i]));
            QCOMPARE(box->title(), groups[i]);
            QVERIFY(box->styleSheet().isEmpty() == (groups[i] != "售后支持"));
        }
        QCOMPARE(main_layout->itemAt(4)->layout()->count(), 3);  // stretch, Start, stretch
        QCOMPARE(main_layout->itemAt(4)->layout()->itemAt(1)->widget(), w.start_btn);
        QVERIFY(main_layout->itemAt(4)->layout()->itemAt(0)->spacerItem());
        QVERIFY(main_layout->itemAt(4)->layout()->itemAt(2)->spacerItem());
        auto row6 = widgets_in(main_layout->itemAt(5)->layout());
        QCOMPARE(row6.size(), 2);
        QCOMPARE(qobject_cast<QLabel*>(row6[0])->text(), QString("运行状态:"));
        QCOMPARE(row6[1], w.status_label);

        // Row 2: the two path rows.
        auto* file_group = qobject_cast<QGroupBox*>(main_layout->itemAt(1)->widget());
        QLayout* file_rows = file_group->layout();
        QCOMPARE(file_rows->count(), 2);
        auto first = widgets_in(file_rows->itemAt(0)->layout());
        auto second = widgets_in(file_rows->itemAt(1)->layout());
        QCOMPARE(first.size(), 3);
        QCOMPARE(qobject_cast<QLabel*>(first[0])->text(), QString("选择文件:"));
        QCOMPARE(first[1], w.file_path);
        QCOMPARE(first[2], w.file_btn);
        QCOMPARE(qobject_cast<QLabel*>(second[0])->text(), QString("导出位置:"));
        QCOMPARE(second[1], w.output_path);
        QCOMPARE(second[2], w.output_btn);
        QCOMPARE(w.file_btn->text(), QString("浏览..."));
        QCOMPARE(w.output_btn->text(), QString("浏览..."));
        QVERIFY(fixed(w.file_btn, -1, 30));
        QVERIFY(!fixed(w.output_btn, -1, 30));
        QVERIFY(w.file_path->isReadOnly() && w.output_path->isReadOnly());
        QVERIFY(w.file_path->text().isEmpty() && w.output_path->text().isEmpty());

        // Row 3: the height, the placement and the placement's note.
        auto* settings = qobject_cast<QGroupBox*>(main_layout->itemAt(2)->widget());
        auto* form = qobject_cast<QFormLayout*>(settings->layout()->itemAt(0)->layout());
        QVERIFY(form);
        QCOMPARE(form->rowCount(), 3);
        QCOMPARE(qobject_cast<QLabel*>(form->itemAt(0, QFormLayout::LabelRole)->widget())->text(),
                 QString("嵌入Excel表格的图片高度(像素):"));
        QCOMPARE(form->itemAt(0, QFormLayout::FieldRole)->widget(), w.height_combo);
        QStringList items;
        for (int i = 0; i < w.height_combo->count(); ++i) items << w.height_combo->itemText(i);
        QCOMPARE(items, (QStringList{"20", "30", "50", "100", "200", "300", "400", "500"}));
        QCOMPARE(w.height_combo->currentText(), QString("100"));
        QVERIFY(!w.height_combo->isEditable());
        QCOMPARE(qobject_cast<QLabel*>(form->itemAt(1, QFormLayout::LabelRole)->widget())->text(),
                 QString("图片放置方式:"));
        QCOMPARE(form->itemAt(1, QFormLayout::FieldRole)->widget(), w.placement_combo);
        QCOMPARE(form->itemAt(2, QFormLayout::SpanningRole)->widget(), w.placement_note);
        QVERIFY(!w.placement_combo->isEditable());
        // Each entry, the note it shows under the row (none for the default) and its run
        // parameter.
        const struct {
            const char* entry;
            const char* note;
            const char* parameter;
        } placements[] = {
            {"浮动在单元格上（默认）", "", "floating"},
            {"嵌入单元格（Excel 365）", "Excel 2021 及更早版本、LibreOffice 中显示为 #VALUE!",
             "excel"},
            {"嵌入单元格（WPS）", "Microsoft Excel 中显示为公式", "wps"},
        };
        QCOMPARE(w.placement_combo->count(), 3);
        QCOMPARE(w.placement_combo->currentIndex(), 0);
        w.show();
        for (int i : {1, 2, 0}) {
            w.placement_combo->setCurrentIndex(i);
            QCOMPARE(w.placement_combo->itemText(i), QString(placements[i].entry));
            QCOMPARE(w.placement_combo->currentData().toString(), QString(placements[i].parameter));
            QCOMPARE(w.placement_note->isVisible(), *placements[i].note != 0);
            if (*placements[i].note)
                QCOMPARE(w.placement_note->text(), QString(placements[i].note));
        }
        w.hide();

        // Row 4: the status grid.
        auto* grid = qobject_cast<QGridLayout*>(
            qobject_cast<QGroupBox*>(main_layout->itemAt(3)->widget())->layout());
        QVERIFY(grid);
        QCOMPARE(grid->itemAtPosition(0, 0)->widget(), w.current_row_label);
        QCOMPARE(grid->itemAtPosition(0, 1)->widget(), w.current_sheet_label);
        QCOMPARE(grid->itemAtPosition(1, 0)->widget(), w.success_count_label);
        QCOMPARE(grid->itemAtPosition(1, 1)->widget(), w.failed_count_label);
        int row, column, row_span, column_span;
        grid->getItemPosition(grid->indexOf(w.total_count_label), &row, &column, &row_span,
                              &column_span);
        QCOMPARE((QList<int>{row, column, row_span, column_span}), (QList<int>{2, 0, 1, 2}));
        QCOMPARE(labels_of(w), BUILT_LABELS);

        QCOMPARE(w.tutorial_btn->text(), QString("使用教程"));
        QVERIFY(fixed(w.tutorial_btn, -1, 60));
        QCOMPARE(w.start_btn->text(), QString("开始"));
        QVERIFY(fixed(w.start_btn, 200, 60));
        QVERIFY(w.start_btn->isEnabled());
        QCOMPARE(w.status_label->text(), QString("就绪"));
        QVERIFY(w.result_text->isReadOnly());
        QVERIFY(w.result_text->toPlainText().isEmpty());
        QVERIFY(!w.process_thread);
        QCOMPARE(w.current_row, QString("0"));
        QVERIFY(w.current_sheet.isEmpty());
        QCOMPARE(w.success_count + w.failed_count + w.total_count, 0);

        // No other widget but the support panel's two carries a style sheet of its own.
        for (QWidget* child : w.findChildren<QWidget*>()) {
            if (child == w.start_btn || child == w.support_text || child == file_group) continue;
            if (auto* box = qobject_cast<QGroupBox*>(child); box && box->title() == "售后支持")
                continue;
            QVERIFY2(child->styleSheet().isEmpty(), child->metaObject()->className());
        }
    }

    void AppSupportPanel() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        QTextEdit* t = w.support_text;
        QVERIFY(t->isReadOnly());
        QCOMPARE(t->frameShape(), QFrame::NoFrame);
        QVERIFY(fixed(t, -1, 40));
        QCOMPARE(t->toPlainText(), QString("如有问题或需开票，请联系客服微信：") + app::WEIXIN);
        QCOMPARE(app::WEIXIN, QString("veltrano_service"));
        // Bold red paragraph, the account in blue.
        QTextCursor c(t->document());
        c.setPosition(1);
        QCOMPARE(c.charFormat().foreground().color(), QColor("#E74C3C"));
        QVERIFY(c.charFormat().fontWeight() >= QFont::Bold);
        c.setPosition(t->toPlainText().size());
        QCOMPARE(c.charFormat().foreground().color(), QColor("#2980B9"));
        auto* box = qobject_cast<QGroupBox*>(t->parentWidget());
        QCOMPARE(box->title(), QString("售后支持"));
        QVERIFY(!box->styleSheet().isEmpty());
    }

    void AppOpensAtASizeItsRowsFit() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        app::set_initial_size(w);
        // Every row gets what it needs, unless the screen's free area is smaller still; the
        // window and its frame stay on the screen's free area.
        const QRect free = w.screen()->availableGeometry();
        const QSize needed = w.rows_area->widget()->minimumSizeHint();
        const QRect usable = app::usable_screen_area(w);
        QVERIFY(w.width() >= std::min(std::max(needed.width(), 660), usable.width()));
        QVERIFY(w.height() >= std::min(needed.height(), usable.height()));
        QVERIFY2(free.contains(QRect(w.pos(), w.size().grownBy(app::WINDOW_FRAME))),
                 qPrintable(
                     QString("%1,%2 %3x%4").arg(w.x()).arg(w.y()).arg(w.width()).arg(w.height())));
    }

    // Only the run log takes the height of a taller window; at the smallest size the rows keep
    // their heights and scroll instead of overlapping.
    void AppRowsAtEverySize() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        w.show();
        auto* main_layout = w.rows_area->widget()->layout();
        auto row_heights = [&](QSize size) {
            w.resize(size);
            QCoreApplication::processEvents();
            w.rows_area->widget()->layout()->activate();
            QList<int> heights;
            for (int i = 0; i < main_layout->count(); ++i)
                heights << main_layout->itemAt(i)->geometry().height();
            return heights;
        };
        // From a height at which every row has what it asks for, up to 1100 x 1040.
        const int natural =
            w.rows_area->widget()->sizeHint().height() + w.statusBar()->sizeHint().height() + 10;
        QVERIFY(natural < 1040);
        const QList<int> normal = row_heights({1100, natural});
        const QList<int> tall = row_heights({1100, 1040});
        for (int i = 0; i < normal.size(); ++i) {
            if (i == 6) continue;
            QCOMPARE(tall[i], normal[i]);
        }
        QCOMPARE(tall[6] - normal[6], 1040 - natural);
        QVERIFY2(w.result_text->height() > 280,
                 qPrintable(QString::number(w.result_text->height())));

        const QList<int> smallest = row_heights(w.minimumSize());
        QCOMPARE(w.size(), QSize(500, 300));
        for (int i = 0; i < main_layout->count(); ++i) {
            QLayoutItem* item = main_layout->itemAt(i);
            QVERIFY2(smallest[i] >= item->minimumSize().height(), qPrintable(QString::number(i)));
            if (i > 0) {
                QVERIFY2(item->geometry().top() >= main_layout->itemAt(i - 1)->geometry().bottom(),
                         qPrintable(QString::number(i)));
            }
        }
        // The status text stands beneath Start, not over it.
        const QRect start(w.start_btn->mapTo(w.rows_area->widget(), QPoint()), w.start_btn->size());
        const QRect state(w.status_label->mapTo(w.rows_area->widget(), QPoint()),
                          w.status_label->size());
        QCOMPARE(w.start_btn->height(), 60);
        QVERIFY(!start.intersects(state));
        // Every row can be scrolled into view, the support panel last.
        QScrollBar* bar = w.rows_area->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        w.rows_area->ensureWidgetVisible(w.support_text);
        QCoreApplication::processEvents();
        const QRect support(w.support_text->mapTo(w.rows_area->viewport(), QPoint()),
                            w.support_text->size());
        QVERIFY(w.rows_area->viewport()->rect().contains(support));
    }

    void AppMissingIconsMeanNoIcon() {
        test::ProgramFolder folder(true, false);
        core::LogCapture capture;
        ExcelImageApp w;
        QVERIFY(w.windowIcon().isNull());
        QVERIFY(w.tutorial_btn->icon().isNull());
        QVERIFY(capture.records().empty());
    }

    void AppSelectFileAndFolder() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        QStringList asked;
        QString file_answer, folder_answer;
        w.open_file_dialog = [&](const QString& caption, const QString& filter) {
            asked << caption + "|" + filter;
            return file_answer;
        };
        w.folder_dialog = [&](const QString& caption) {
            asked << caption;
            return folder_answer;
        };

        QTest::mouseClick(w.file_btn, Qt::LeftButton);  // cancelled
        QVERIFY(w.file_path->text().isEmpty() && w.output_path->text().isEmpty());
        QTest::mouseClick(w.output_btn, Qt::LeftButton);  // cancelled
        QVERIFY(w.output_path->text().isEmpty());
        QCOMPARE(asked, (QStringList{"选择Excel文件|Excel文件 (*.xlsx)", "选择输出目录"}));

        folder_answer = "/data/导出";
        w.select_output_dir();
        QCOMPARE(w.output_path->text(), QString("/data/导出"));
        // The workbook's folder replaces the chosen output folder.
        file_answer = "/data/输入/账册 2024.xlsx";
        w.select_file();
        QCOMPARE(w.file_path->text(), file_answer);
        QCOMPARE(w.output_path->text(), QString("/data/输入"));
        // An output folder chosen afterwards overrides it again; cancelling keeps everything.
        folder_answer = "/tmp/out";
        w.select_output_dir();
        QCOMPARE(w.output_path->text(), QString("/tmp/out"));
        folder_answer.clear();
        file_answer.clear();
        w.select_output_dir();
        w.select_file();
        QCOMPARE(w.file_path->text(), QString("/data/输入/账册 2024.xlsx"));
        QCOMPARE(w.output_path->text(), QString("/tmp/out"));
        file_answer = "/book.xlsx";
        w.select_file();
        QCOMPARE(w.output_path->text(), QString("/"));
    }

    void AppStartChecks() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        w.update_progress("earlier line");
        const QString before = w.result_text->toPlainText();
        QTest::mouseClick(w.start_btn, Qt::LeftButton);
        QCOMPARE(log_lines(w).last(), QString("错误: 请选择Excel文件"));
        QCOMPARE(w.result_text->toPlainText(), before + "\n错误: 请选择Excel文件");
        w.open_file_dialog = [](const QString&, const QString&) { return QString("/x/a.xlsx"); };
        w.select_file();
        w.output_path->clear();  // read-only for the user, not for the test
        w.start_process();
        QCOMPARE(w.result_text->toPlainText(),
                 before + "\n错误: 请选择Excel文件\n错误: 请选择输出位置");
        QCOMPARE(w.status_label->text(), QString("就绪"));
        QVERIFY(w.start_btn->isEnabled());
        QVERIFY(!w.process_thread);
        QCOMPARE(labels_of(w), BUILT_LABELS);
    }

    void AppRunLogLines() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        w.resize(600, 400);
        w.show();
        const QTime before = QTime::currentTime();
        w.update_progress("开始处理");
        w.update_progress("\n第二行");
        w.update_progress("链接 <b>不是HTML</b> &amp; 原样");
        const QTime after = QTime::currentTime();
        const QStringList lines = log_lines(w);
        QCOMPARE(lines.size(), 4);
        static const QRegularExpression stamped(R"(^\[(\d\d:\d\d:\d\d)\] (.*)$)");
        const auto m = stamped.match(lines[0]);
        QVERIFY(m.hasMatch());
        QCOMPARE(m.captured(2), QString("开始处理"));
        const QTime t = QTime::fromString(m.captured(1), "HH:mm:ss");
        // The stamp comes from the C library's clock, which may read up to a tick behind Qt's:
        // a second's slack before, none after (and no check across midnight).
        if (after >= before) {
            QVERIFY(t >= before.addMSecs(-before.msec() - 1000) && t <= after);
        }
        QVERIFY(stamped.match(lines[1]).hasMatch());
        QVERIFY(lines[1].endsWith("] "));  // a line break first: the stamp stands alone
        QCOMPARE(lines[2], QString("第二行"));
        QVERIFY(lines[3].endsWith("] 链接 <b>不是HTML</b> &amp; 原样"));

        for (int i = 0; i < 200; ++i) w.update_progress(QString("line %1").arg(i));
        QScrollBar* bar = w.result_text->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
    }

    void AppStatusReports() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        processing::StatusReport partial;
        partial.row = "12/340";
        partial.success = 3;
        w.update_status_from_signal(partial);
        QCOMPARE(labels_of(w),
                 (QStringList{"当前处理行数: 12/340", "当前Sheet名称: 无", "成功数量: 3",
                              "下载图片失败数量: 0", "共计处理图片链接: 0"}));
        processing::StatusReport full{"13/340", "表 1", 4, 2, 6};
        w.update_status_from_signal(full);
        QCOMPARE(labels_of(w), (QStringList{"当前处理行数: 13/340", "当前Sheet名称: 表 1",
                                            "成功数量: 4", "失败数量: 2", "共计: 6"}));
        QCOMPARE(w.current_row, QString("13/340"));
        QCOMPARE(w.current_sheet, QString("表 1"));
        QCOMPARE((QList<int>{w.success_count, w.failed_count, w.total_count}),
                 (QList<int>{4, 2, 6}));
        w.update_status();  // nothing given, nothing changes
        QCOMPARE(labels_of(w).last(), QString("共计: 6"));
        // The progress bar follows the row of each report, shown or not.
        QCOMPARE(w.progress_bar->maximum(), 340);
        QCOMPARE(w.progress_bar->value(), 13);
        QCOMPARE(w.progress_bar->text(), QString("13/340"));
        w.update_status(QString("7/9"));
        QCOMPARE((QList<int>{w.progress_bar->value(), w.progress_bar->maximum()}),
                 (QList<int>{7, 9}));
        w.update_status(QString("no row"));
        QCOMPARE(w.progress_bar->value(), 7);
        QVERIFY(w.progress_bar->isHidden());
    }

    void AppCompletionDialog_data() {
        QTest::addColumn<QString>("answer");  // button text, or "escape"
        QTest::addColumn<bool>("folder_exists");
        QTest::addColumn<bool>("opened");
        QTest::newRow("打开") << "打开" << true << true;
        QTest::newRow("取消") << "取消" << true << false;
        QTest::newRow("escape") << "escape" << true << false;
        QTest::newRow("打开, folder gone") << "打开" << false << false;
        QTest::newRow("打开, no path") << "打开-empty" << true << false;
    }
    void AppCompletionDialog() {
        QFETCH(QString, answer);
        QFETCH(bool, folder_exists);
        QFETCH(bool, opened);
        test::ProgramFolder folder;
        QTemporaryDir out;
        const QString job = out.filePath("book_20260101_000000");
        if (folder_exists) QDir().mkpath(job);
        UrlCatcher catcher("file");
        ExcelImageApp w;
        w.start_btn->setEnabled(false);
        w.update_progress("x");
        bool checked = false;
        test::when_modal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            QCOMPARE(box->parentWidget(), &w);
            QCOMPARE(box->windowTitle(), QString("处理完成"));
            QCOMPARE(box->text(), QString("文件处理已完成！"));
            QCOMPARE(box->informativeText(), QString("是否打开输出文件夹？"));
            QCOMPARE(box->icon(), QMessageBox::Information);
            QCOMPARE(box->buttons().size(), 2);
            auto* open = qobject_cast<QPushButton*>(test::button_with_text(box, "打开"));
            auto* cancel = test::button_with_text(box, "取消");
            QVERIFY(open && cancel);
            QCOMPARE(box->buttonRole(open), QMessageBox::YesRole);
            QCOMPARE(box->buttonRole(cancel), QMessageBox::NoRole);
            QCOMPARE(box->defaultButton(), open);
            QCOMPARE(w.status_label->text(), QString("处理完成!"));
            QVERIFY(
                !w.start_btn->isEnabled());  // Reporting: Start stays off while the dialog is up
            checked = true;
            if (answer == "escape")
                QTest::keyClick(box, Qt::Key_Escape);
            else
                test::button_with_text(box, answer.startsWith("打开") ? "打开" : answer)->click();
        });
        w.process_finished(true, QString(), answer == "打开-empty" ? QString() : job);
        QVERIFY(checked);
        QCOMPARE(w.status_label->text(), QString("处理完成!"));
        QVERIFY(w.result_text->toPlainText().endsWith("x\n\n✅ 处理完成!"));
        QVERIFY(w.start_btn->isEnabled());
        QCOMPARE(catcher.urls.size(), opened ? 1 : 0);
        if (opened) QCOMPARE(catcher.urls[0], QUrl::fromLocalFile(job));
    }

    // The worker's message may or may not open with "处理失败: "; the window says it once.
    void AppFailureDialog_data() {
        QTest::addColumn<QString>("message");
        QTest::newRow("with the prefix") << "处理失败: 工作簿无法打开: bad zip";
        QTest::newRow("reason alone") << "工作簿无法打开: bad zip";
    }
    void AppFailureDialog() {
        QFETCH(QString, message);
        test::ProgramFolder folder;
        ExcelImageApp w;
        w.start_btn->setEnabled(false);
        w.progress_bar->show();
        UrlCatcher catcher("file");
        QTemporaryDir out;
        bool checked = false;
        test::when_modal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            QCOMPARE(box->windowTitle(), QString("处理失败"));
            QCOMPARE(box->text(), QString("处理过程中出现错误：\n工作簿无法打开: bad zip"));
            QCOMPARE(box->icon(), QMessageBox::Critical);
            QCOMPARE(box->buttons().size(), 1);  // Qt's own OK
            QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
            QCOMPARE(w.status_label->text(), QString("处理失败"));
            QVERIFY(w.progress_bar->isHidden());
            checked = true;
            box->buttons().first()->click();
        });
        w.process_finished(false, message, out.path());
        QVERIFY(checked);
        QCOMPARE(w.result_text->toPlainText(), QString("\n❌ 处理失败: 工作簿无法打开: bad zip"));
        QVERIFY(w.start_btn->isEnabled());
        QVERIFY(catcher.urls.isEmpty());  // the path that comes with a failure is not used
    }

    void AppTutorialDialog_data() {
        QTest::addColumn<QString>("answer");
        QTest::newRow("图文教程") << "图文教程";
        QTest::newRow("关闭") << "关闭";
        QTest::newRow("escape") << "escape";
    }
    void AppTutorialDialog() {
        QFETCH(QString, answer);
        test::ProgramFolder folder;
        ExcelImageApp w;
        UrlCatcher catcher("https");
        w.update_progress("before");
        const QString log_before = w.result_text->toPlainText();
        bool checked = false;
        test::when_modal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            QCOMPARE(box->parentWidget(), &w);
            QCOMPARE(box->windowTitle(), QString("使用教程"));
            QCOMPARE(box->textFormat(), Qt::RichText);
            QVERIFY(box->text().startsWith("<h3>Veltrano v3.0</h3>"));
            for (const char* step :
                 {"<p>1. 选择包含图片链接的Excel文件</p>", "<p>2. 选择导出位置</p>",
                  "<p>3. 设置EXCEL中图片高度</p>", "<p>4. 点击开始按钮进行处理</p>"}) {
                QVERIFY2(box->text().contains(QString::fromUtf8(step)), step);
            }
            QVERIFY(
                box->text().endsWith("<p><br>教程: <a "
                                     "href=\"https://veltrano.example.com/excel/"
                                     "tutorial.html\">点击查看图文教程</a></p>"));
            // The link in the text is the message box's own: it opens the page itself.
            bool link_label = false;
            for (QLabel* label : box->findChildren<QLabel*>()) {
                if (label->text().contains("<a href")) link_label = label->openExternalLinks();
            }
            QVERIFY(link_label);
            QCOMPARE(box->buttons().size(), 2);
            QCOMPARE(box->buttonRole(test::button_with_text(box, "图文教程")),
                     QMessageBox::ActionRole);
            QCOMPARE(box->buttonRole(test::button_with_text(box, "关闭")), QMessageBox::RejectRole);
            QCOMPARE(box->icon(), QMessageBox::NoIcon);
            QVERIFY(box->styleSheet().isEmpty());
            checked = true;
            if (answer == "escape")
                QTest::keyClick(box, Qt::Key_Escape);
            else
                test::button_with_text(box, answer)->click();
        });
        QTest::mouseClick(w.tutorial_btn, Qt::LeftButton);
        QVERIFY(checked);
        if (answer == "图文教程") {
            QCOMPARE(catcher.urls, QList<QUrl>{QUrl(app::TUTORIAL_URL)});
            QCOMPARE(w.result_text->toPlainText(), log_before + "\n已打开教程页面");
        } else {
            QVERIFY(catcher.urls.isEmpty());
            QCOMPARE(w.result_text->toPlainText(), log_before);
        }
    }

    // Qt's own texts (here a standard button) are Chinese whatever the system's language; the
    // copy beside the program comes first. Runs last: the translation stays installed.
    void AppQtTextsInChinese_data() {
        QTest::addColumn<bool>("beside_program");
        QTest::newRow("Qt's own folder") << false;
        QTest::newRow("beside the program") << true;
    }
    void AppQtTextsInChinese() {
        QFETCH(bool, beside_program);
        test::ProgramFolder folder;
        const QString qt_copy = QDir(QLibraryInfo::location(QLibraryInfo::TranslationsPath))
                                    .filePath("qtbase_zh_CN.qm");
        QVERIFY2(QFileInfo::exists(qt_copy), "qttranslations5-l10n is not installed");
        QString beside = QDir(folder.path()).filePath("translations/qtbase_zh_CN.qm");
        if (beside_program) {
            QDir(folder.path()).mkdir("translations");
            QVERIFY(QFile::copy(qt_copy, beside));
        }
        const QString loaded = app::install_qt_translation(*qApp);
        QCOMPARE(QFileInfo(loaded).canonicalFilePath(),
                 QFileInfo(beside_program ? beside : qt_copy).canonicalFilePath());
        QMessageBox box;
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Ok)->text(), QString("确定"));
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), QString("取消"));
    }
};

QTEST_MAIN(WindowTests)
#include "window_tests.moc"
