// The main window as built, its two file choices, Start's checks, the run log and status
// labels, the end-of-run dialogs and the tutorial dialog. No pass runs here.
#include <QCheckBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLayout>
#include <QLibraryInfo>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextBlock>
#include <QTime>
#include <QUrl>
#include <QtTest>

#include <memory>

#include "app/constants.h"
#include "app/excel_image_app.h"
#include "app/run_log.h"
#include "app/startup.h"
#include "core/log.h"
#include "gui_helpers.h"

// Catches "open this URL" requests.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    // Registers this object for one scheme, so that a QDesktopServices::openUrl call with it lands
    // in the slot here instead of starting a browser or file manager. Qt finds the slot by the
    // name "open", so renaming it or taking it out of the slots breaks the catching without a
    // compile error.
    explicit UrlCatcher(const QString& scheme) : scheme_(scheme) {
        QDesktopServices::setUrlHandler(scheme_, this, "open");
    }
    // The handler table belongs to the whole process. Giving the scheme back keeps one test's
    // catcher from taking the requests of the next, and a catcher has to stay alive across the
    // click it is meant to watch.
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(scheme_); }
    // Requests in the order they came. Tests read the size as well as the content: an empty list
    // shows that nothing was opened, and one entry that it was opened just once.
    QList<QUrl> urls;
  public slots:
    void open(const QUrl& url) { urls.append(url); }

  private:
    QString scheme_;
};

namespace {

// Splitting an empty log gives a list holding one empty string, not an empty list, so last() may
// be called on the result at any time. A message that contains a line break counts as several
// lines.
QStringList log_lines(const test::WindowUi& ui) {
    return ui.result_text->toPlainText().split('\n');
}

// What status_labels() returns before any report: row, sheet, success, failed, total, in that
// order. The passed-over figure is not among them and is checked on its own label. Once a figure
// has been reported its label changes wording too, for example from "下载图片成功数量: 0" to "成功数量: 3".
const QStringList BUILT_LABELS = {"当前处理Excel行数: 0", "当前Sheet名称: 无",
                                  "下载图片成功数量: 0", "下载图片失败数量: 0",
                                  "共计处理图片链接: 0"};

// A negative width or height means "do not look at this side": fixed(btn, -1, 30) only asks for a
// height held at 30. Equal minimum and maximum are what make a side fixed, whatever size the
// widget has at the moment.
bool fixed(QWidget* w, int width, int height) {
    const bool h = height < 0 || (w->minimumHeight() == height && w->maximumHeight() == height);
    const bool wd = width < 0 || (w->minimumWidth() == width && w->maximumWidth() == width);
    return h && wd;
}

// Where a widget stands among the window's rows.
QRect rect_in(const QWidget* widget, const test::WindowUi& ui) {
    // Coordinates are those of the widget inside the scroll area, not of its viewport, so two such
    // rectangles compare the same way however far the rows are scrolled. The widget must be a
    // descendant of that inner widget for the mapping to work.
    return QRect(widget->mapTo(ui.rows_area->widget(), QPoint()), widget->size());
}

// The row that holds a widget: its ancestor (or itself) directly among the rows.
QWidget* row_of(QWidget* widget, const test::WindowUi& ui) {
    // Climbs until the parent is the widget that holds the rows. A widget that stands there
    // directly is its own row; one that is not among the rows ends as null.
    while (widget && widget->parentWidget() != ui.rows_area->widget()) {
        widget = widget->parentWidget();
    }
    return widget;
}

// The window's eight rows from top to bottom, each found through a widget it holds.
QList<QWidget*> rows_of(const test::WindowUi& ui) {
    QList<QWidget*> rows;
    // The order is part of the contract, as tests pick rows by index: 0 is the tutorial button, 4
    // Start, 5 the run state, 6 the run log, 7 the support panel. The explicit list type is needed
    // because the pointers are of different widget classes and would not deduce to one.
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui.tutorial_btn, ui.file_path, ui.height_combo, ui.current_row_label, ui.start_btn,
             ui.status_label, ui.result_text, ui.support_text}) {
        rows << row_of(w, ui);
    }
    return rows;
}

// Finds a label the window offers no pointer for by its exact text, colon included. The first
// match wins. With no match qFatal ends the whole test program, so callers use the result without
// a null check.
QLabel* label_with_text(const QWidget& window, const QString& text) {
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (label->text() == text) {
            return label;
        }
    }
    qFatal("no label reads %s", qPrintable(text));
}

// Left to right on one line: each widget beside the one before, their middles level.
bool in_line(const QList<QWidget*>& widgets, const test::WindowUi& ui) {
    for (int i = 1; i < widgets.size(); ++i) {
        const QRect before = rect_in(widgets[i - 1], ui);
        const QRect after = rect_in(widgets[i], ui);
        // QRect::right() is the last pixel inside, so widgets that touch still pass: one at x 10,
        // 50 wide, ends at 59, and a neighbour starting at 60 is beside it while one at 59
        // overlaps. Middles may differ by 3 pixels, since a label and a button of unlike heights
        // rarely centre on the same pixel.
        if (after.left() <= before.right() ||
            std::abs(after.center().y() - before.center().y()) > 3) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Each test sets up its own ProgramFolder, so they share only what Qt keeps for the process, such
// as URL handlers and installed translations. Dialogs block in their own event loop, so a test
// hands test::when_modal its checks and its closing click first and only then makes the call that
// opens the dialog. A slot ending in _data supplies the rows for the test of the same name, which
// then runs once per row.
class WindowTests : public QObject {
    Q_OBJECT
  private slots:
    void AppWindowAsBuilt() {
        // Declared ahead of the window here and in the other tests: locals are destroyed in
        // reverse order, so the folder outlasts the window that was built on it.
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        QCOMPARE(w.windowTitle(), QString("Veltrano v3.0"));
        QCOMPARE(w.minimumSize(), QSize(500, 300));
        QVERIFY(!w.windowIcon().isNull());
        QVERIFY(!ui.tutorial_btn->icon().isNull());
        QVERIFY(w.statusBar() != nullptr);
        QVERIFY(w.statusBar()->currentMessage().isEmpty());

        QVERIFY(ui.progress_bar && ui.progress_bar->parentWidget() == w.statusBar());
        // isHidden() is asked rather than isVisible(), because the window has not been shown yet
        // and isVisible() would be false for every child, hidden on purpose or not.
        QVERIFY(ui.progress_bar->isHidden());

        // Eight rows, top to bottom, in the scroll area that fills the window; found by what
        // they show, not by how their layouts nest.
        QCOMPARE(w.centralWidget(), ui.rows_area);
        w.resize(700, 1000);
        // Positions mean nothing until the layouts have run, which takes a shown window and a
        // round of the event loop. The checks on rectangles below depend on both.
        w.show();
        QCoreApplication::processEvents();
        const QList<QWidget*> rows = rows_of(ui);
        for (int i = 1; i < rows.size(); ++i) {
            // bottom() is the last pixel inside the upper row, so a strictly greater top means no
            // shared pixel; rows that touch without a gap still pass.
            QVERIFY2(rect_in(rows[i], ui).top() > rect_in(rows[i - 1], ui).bottom(),
                     qPrintable(QString::number(i)));
        }
        QCOMPARE(rows[0], static_cast<QWidget*>(ui.tutorial_btn));
        QCOMPARE(rows[4], static_cast<QWidget*>(ui.start_btn));
        QCOMPARE(rows[5], static_cast<QWidget*>(ui.status_label));
        const QStringList groups = {"选择文件", "设置", "处理状态", "运行结果", "售后支持"};
        // The place among the eight rows of each title in the list above. Indexes 0, 4 and 5 are
        // missing because those rows are a bare button or label with no group box round them; the
        // three lines before check them.
        const int group_rows[] = {1, 2, 3, 6, 7};
        for (int i = 0; i < groups.size(); ++i) {
            auto* box = qobject_cast<QGroupBox*>(rows[group_rows[i]]);
            QVERIFY2(box, qPrintable(groups[i]));
            QCOMPARE(box->title(), groups[i]);
            // Compares two truths at once: the style sheet must be empty for every group except
            // the support panel, and must not be empty for that one.
            QVERIFY(box->styleSheet().isEmpty() == (groups[i] != "售后支持"));
        }
        QWidget* file_group = rows[1];
        // Start and Stop stand side by side, alike in size, centred together; the run state
        // follows its label on one line.
        const QRect start = rect_in(ui.start_btn, ui);
        const QRect stop = rect_in(ui.stop_btn, ui);
        QVERIFY(in_line({ui.start_btn, ui.stop_btn}, ui));
        QCOMPARE(stop.size(), start.size());
        // The middle of the rectangle spanning both buttons is held against the middle of the
        // rows. QRect::center() rounds to whole pixels, so an odd width on one side and an even
        // one on the other can differ by 1 without being off centre.
        QVERIFY(std::abs(start.united(stop).center().x() -
                         ui.rows_area->widget()->rect().center().x()) <= 1);
        QCOMPARE(ui.stop_btn->text(), QString("停止"));
        QVERIFY(!ui.stop_btn->isEnabled());
        QVERIFY(in_line({label_with_text(w, "运行状态:"), ui.status_label}, ui));

        // Row 2: the two path rows, each a label, its field and its button.
        QVERIFY(in_line({label_with_text(w, "选择文件:"), ui.file_path, ui.file_btn}, ui));
        QVERIFY(in_line({label_with_text(w, "导出位置:"), ui.output_path, ui.output_btn}, ui));
        QVERIFY(rect_in(ui.output_path, ui).top() > rect_in(ui.file_path, ui).bottom());
        QVERIFY(file_group->isAncestorOf(ui.file_btn) && file_group->isAncestorOf(ui.output_btn));
        QCOMPARE(ui.file_btn->text(), QString("浏览..."));
        QCOMPARE(ui.output_btn->text(), QString("浏览..."));
        QVERIFY(fixed(ui.file_btn, -1, 30));
        // The two browse buttons are not alike: the first is held at 30 pixels, the second is not.
        // A change that gives both the same fixed height fails here.
        QVERIFY(!fixed(ui.output_btn, -1, 30));
        QVERIFY(ui.file_path->isReadOnly() && ui.output_path->isReadOnly());
        QVERIFY(ui.file_path->text().isEmpty() && ui.output_path->text().isEmpty());

        // Row 3: the height, the placement with their labels, the placement's note under them.
        QVERIFY(
            in_line({label_with_text(w, "嵌入Excel表格的图片高度(像素):"), ui.height_combo}, ui));
        QVERIFY(in_line({label_with_text(w, "图片放置方式:"), ui.placement_combo}, ui));
        QVERIFY(ui.placement_combo->mapTo(&w, QPoint()).y() >
                ui.height_combo->mapTo(&w, QPoint()).y());
        QStringList items;
        for (int i = 0; i < ui.height_combo->count(); ++i) {
            items << ui.height_combo->itemText(i);
        }
        QCOMPARE(items, (QStringList{"20", "30", "50", "100", "200", "300", "400", "500"}));
        QCOMPARE(ui.height_combo->currentText(), QString("100"));
        QVERIFY(!ui.height_combo->isEditable());
        QVERIFY(!ui.placement_combo->isEditable());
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
        QCOMPARE(ui.placement_combo->count(), 3);
        QCOMPARE(ui.placement_combo->currentIndex(), 0);
        // isVisible() on the note is only true while its window is shown too, so the loop below
        // needs the window on screen.
        w.show();
        // Index 0 is already current, and choosing the current entry again signals no change.
        // Starting at 1 makes every step a real change, and ending at 0 checks that the note goes
        // away again after having been shown.
        for (int i : {1, 2, 0}) {
            ui.placement_combo->setCurrentIndex(i);
            QCOMPARE(ui.placement_combo->itemText(i), QString(placements[i].entry));
            QCOMPARE(ui.placement_combo->currentData().toString(),
                     QString(placements[i].parameter));
            // The first character of the note decides: an empty string starts with the terminating
            // zero, so for the default entry the note must be hidden, and for the other two it
            // must be visible.
            QCOMPARE(ui.placement_note->isVisible(), *placements[i].note != 0);
            if (*placements[i].note) {
                QCOMPARE(ui.placement_note->text(), QString(placements[i].note));
                QVERIFY(ui.placement_note->mapTo(&w, QPoint()).y() >
                        ui.placement_combo->mapTo(&w, QPoint()).y());
            }
        }
        w.hide();
        // The resolution, beside the height on a wide window (on a narrow one it goes beneath:
        // AppRowsAtEverySize): each entry and its run parameter.
        w.resize(1100, 1000);
        w.show();
        QCoreApplication::processEvents();
        QVERIFY(in_line({label_with_text(w, "嵌入Excel表格的图片高度(像素):"), ui.height_combo,
                         label_with_text(w, "图片分辨率:"), ui.resolution_combo},
                        ui));
        w.hide();
        w.resize(700, 1000);
        QVERIFY(!ui.resolution_combo->isEditable());
        QCOMPARE(ui.resolution_combo->currentIndex(), 0);
        // Both lists are filled in one pass, so the same index pairs an entry with what a run is
        // given for it: entry 1, the 220 ppi one, carries "220", and the default at 0 carries
        // "original".
        QStringList resolutions, parameters;
        for (int i = 0; i < ui.resolution_combo->count(); ++i) {
            resolutions << ui.resolution_combo->itemText(i);
            parameters << ui.resolution_combo->itemData(i).toString();
        }
        QCOMPARE(resolutions, (QStringList{"原始尺寸（最大 1920×2600，默认）", "高清（220 ppi）",
                                           "网页（150 ppi）", "电子邮件（96 ppi）"}));
        QCOMPARE(parameters, (QStringList{"original", "220", "150", "96"}));

        // Row 4: the status labels in two columns (the passed-over links in a third beside the
        // failures), the total across them.
        QVERIFY(in_line({ui.current_row_label, ui.current_sheet_label}, ui));
        QVERIFY(
            in_line({ui.success_count_label, ui.failed_count_label, ui.skipped_count_label}, ui));
        QCOMPARE(ui.skipped_count_label->text(), QString("跳过链接数量: 0"));
        const QRect row_label = rect_in(ui.current_row_label, ui);
        const QRect sheet_label = rect_in(ui.current_sheet_label, ui);
        const QRect success_label = rect_in(ui.success_count_label, ui);
        const QRect failed_label = rect_in(ui.failed_count_label, ui);
        const QRect total_label = rect_in(ui.total_count_label, ui);
        QVERIFY(success_label.top() > row_label.bottom());
        QVERIFY(total_label.top() > success_label.bottom());
        // Equal left edges show that labels share a column: success under row, failed under sheet.
        // The total starts in the first column and has to reach at least as far right as the
        // passed-over label, which shows it spans all three.
        QCOMPARE(success_label.left(), row_label.left());
        QCOMPARE(failed_label.left(), sheet_label.left());
        QCOMPARE(total_label.left(), row_label.left());
        QVERIFY(total_label.right() >= rect_in(ui.skipped_count_label, ui).right());
        QCOMPARE(ui.status_labels(), BUILT_LABELS);

        QCOMPARE(ui.tutorial_btn->text(), QString("使用教程"));
        QVERIFY(fixed(ui.tutorial_btn, -1, 60));
        QCOMPARE(ui.start_btn->text(), QString("开始"));
        QVERIFY(fixed(ui.start_btn, 200, 60));
        QVERIFY(ui.start_btn->isEnabled());
        QCOMPARE(ui.status_label->text(), QString("就绪"));
        QVERIFY(ui.result_text->isReadOnly());
        QVERIFY(ui.result_text->toPlainText().isEmpty());
        QVERIFY(!w.current_worker());
        const ExcelImageApp::StatusFields fields = w.status_fields();
        QCOMPARE(fields.row, QString("0"));
        QVERIFY(fields.sheet.isEmpty());
        // One sum stands for three checks: as counts are not negative, it is 0 only when each of
        // them is.
        QCOMPARE(fields.success + fields.failed + fields.total, 0);

        // No other widget but the support panel's two carries a style sheet of its own.
        for (QWidget* child : w.findChildren<QWidget*>()) {
            // Start and Stop are passed over, so this loop does not judge what style they carry.
            // The file group needs no second look, as the loop over the groups already found its
            // style sheet empty. The support panel is known by its title, because the window
            // offers no pointer to its box.
            if (child == ui.start_btn || child == ui.stop_btn || child == ui.support_text ||
                child == file_group) {
                continue;
            }
            if (auto* box = qobject_cast<QGroupBox*>(child); box && box->title() == "售后支持") {
                continue;
            }
            QVERIFY2(child->styleSheet().isEmpty(), child->metaObject()->className());
        }
    }

    void AppSupportPanel() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        QTextEdit* t = ui.support_text;
        QVERIFY(t->isReadOnly());
        QCOMPARE(t->frameShape(), QFrame::NoFrame);
        QVERIFY(fixed(t, -1, 40));
        QCOMPARE(t->toPlainText(), QString("如有问题或需开票，请联系客服微信：") + app::WEIXIN);
        QCOMPARE(app::WEIXIN, QString("veltrano_service"));
        // Bold red paragraph, the account in blue.
        QTextCursor c(t->document());
        // QTextCursor::charFormat() describes the character before the cursor. Position 1
        // therefore reads the first character of the text, and a position equal to the text's
        // length reads the last one, which belongs to the account name.
        c.setPosition(1);
        QCOMPARE(c.charFormat().foreground().color(), QColor("#E74C3C"));
        QVERIFY(c.charFormat().fontWeight() >= QFont::Bold);
        c.setPosition(t->toPlainText().size());
        QCOMPARE(c.charFormat().foreground().color(), QColor("#2980B9"));
        // The text box must sit directly in its group box: with another widget between them the
        // cast gives null and the next line would go through a null pointer.
        auto* box = qobject_cast<QGroupBox*>(t->parentWidget());
        QCOMPARE(box->title(), QString("售后支持"));
        QVERIFY(!box->styleSheet().isEmpty());
    }

    void AppOpensAtASizeItsRowsFit() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        app::set_initial_size(w);
        // Every row gets what it needs, unless the screen's free area is smaller still; the
        // window and its frame stay on the screen's free area.
        const QRect free = w.screen()->availableGeometry();
        const QSize needed = ui.rows_area->widget()->minimumSizeHint();
        const QRect usable = app::usable_screen_area(w);
        // The width wanted is what the rows need but at least 660, cut to what the screen offers.
        // With rows needing 620 and 1300 usable that is 660; with only 600 usable it is 600. The
        // height on the next line has no such floor.
        QVERIFY(w.width() >= std::min(std::max(needed.width(), 660), usable.width()));
        QVERIFY(w.height() >= std::min(needed.height(), usable.height()));
        // pos() is the corner of the frame while size() leaves the frame out, so the size is grown
        // by the frame's margins before the whole is held against the free area.
        QVERIFY2(free.contains(QRect(w.pos(), w.size().grownBy(app::WINDOW_FRAME))),
                 qPrintable(test::rect_text(QRect(w.pos(), w.size()))));
    }

    // Only the run log takes the height of a taller window; at the smallest size the rows keep
    // their heights and scroll instead of overlapping.
    void AppRowsAtEverySize() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        w.show();
        const QList<QWidget*> rows = rows_of(ui);
        // Brings the window to a size and returns the heights of the eight rows in their order.
        // Activating the layout after the events makes any pending arrangement happen now, so the
        // heights belong to this size and not to the one before.
        auto row_heights = [&](QSize size) {
            w.resize(size);
            QCoreApplication::processEvents();
            ui.rows_area->widget()->layout()->activate();
            QList<int> heights;
            for (QWidget* row : rows) {
                heights << row->height();
            }
            return heights;
        };
        // From a height at which every row has what it asks for, up to 1100 x 1040.
        const int natural =
            ui.rows_area->widget()->sizeHint().height() + w.statusBar()->sizeHint().height() + 10;
        // If the natural height reached 1040 there would be no taller window to compare with, and
        // the difference taken below would be zero or negative.
        QVERIFY(natural < 1040);
        const QList<int> normal = row_heights({1100, natural});
        const QList<int> tall = row_heights({1100, 1040});
        for (int i = 0; i < normal.size(); ++i) {
            // Index 6 is the run log's group, the one row allowed to grow; it gets its own check
            // after the loop.
            if (i == 6) {
                continue;
            }
            QCOMPARE(tall[i], normal[i]);
        }
        // The log must take the extra height to the pixel. Were the natural height 900, it would
        // have to be exactly 140 taller at 1040.
        QCOMPARE(tall[6] - normal[6], 1040 - natural);
        // What the other rows leave (设置 holds two rows): still a log of many lines.
        QVERIFY2(ui.result_text->height() > 280,
                 qPrintable(QString::number(ui.result_text->height())));

        const QList<int> smallest = row_heights(w.minimumSize());
        // Confirms that the window really shrank to its minimum. Had the layout forced it larger,
        // the checks that follow would pass without having tried the narrow case.
        QCOMPARE(w.size(), QSize(500, 300));
        for (int i = 0; i < rows.size(); ++i) {
            // The window is far lower than its rows together, so a layout without scrolling would
            // squeeze them. Each must keep at least its minimum height, and the next check makes
            // sure none overlaps the one above.
            QVERIFY2(smallest[i] >= rows[i]->minimumSizeHint().height(),
                     qPrintable(QString::number(i)));
            if (i > 0) {
                QVERIFY2(rect_in(rows[i], ui).top() > rect_in(rows[i - 1], ui).bottom(),
                         qPrintable(QString::number(i)));
            }
        }
        // The resolution stays inside the window: beside the height where both fit, else
        // beneath it, starting where it starts.
        QLabel* resolution_label = label_with_text(w, "图片分辨率:");
        const QRect height_rect = rect_in(ui.height_combo, ui);
        const int view_width = ui.rows_area->viewport()->width();
        // Pixels count from 0, so in a viewport 480 wide the last column is 479, and right() has
        // to be below the width, not equal to it.
        QVERIFY(rect_in(ui.resolution_combo, ui).right() < view_width);
        // The status figures too: in their columns, or one beneath the other where those do
        // not fit, each wholly shown.
        for (QLabel* label :
             {ui.current_row_label, ui.current_sheet_label, ui.success_count_label,
              ui.failed_count_label, ui.skipped_count_label, ui.total_count_label}) {
            QVERIFY2(rect_in(label, ui).right() < view_width, qPrintable(label->text()));
            // A label narrower than its size hint would show its text cut off, even though its
            // rectangle lies inside the window.
            QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
        }
        // Two arrangements are accepted, because which one applies depends on font widths: all on
        // one line, or the resolution's label below the height box, starting at the same left
        // edge, with its own box beside it.
        QVERIFY(in_line({ui.height_combo, resolution_label, ui.resolution_combo}, ui) ||
                (rect_in(resolution_label, ui).top() > height_rect.bottom() &&
                 rect_in(resolution_label, ui).left() == height_rect.left() &&
                 in_line({resolution_label, ui.resolution_combo}, ui)));
        // The status text stands beneath Start, not over it.
        QCOMPARE(ui.start_btn->height(), 60);
        QVERIFY(!rect_in(ui.start_btn, ui).intersects(rect_in(ui.status_label, ui)));
        // Every row can be scrolled into view, the support panel last.
        QScrollBar* bar = ui.rows_area->verticalScrollBar();
        // A scroll range above zero means the rows are taller than the viewport. Without it, the
        // support panel would be in view from the start and the scrolling below would prove
        // nothing.
        QVERIFY(bar->maximum() > 0);
        ui.rows_area->ensureWidgetVisible(ui.support_text);
        QCoreApplication::processEvents();
        // Mapped to the viewport, unlike rect_in, because here the scrolled position is the point:
        // contains() on the next line is true only when the whole panel is in view.
        const QRect support(ui.support_text->mapTo(ui.rows_area->viewport(), QPoint()),
                            ui.support_text->size());
        QVERIFY(ui.rows_area->viewport()->rect().contains(support));
    }

    void AppMissingIconsMeanNoIcon() {
        test::ProgramFolder folder(true, false);
        // Capturing starts before the window is built, so anything logged during construction
        // counts. The empty record list at the end shows that missing icons are passed over
        // without a message.
        core::LogCapture capture;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        QVERIFY(w.windowIcon().isNull());
        QVERIFY(ui.tutorial_btn->icon().isNull());
        QVERIFY(capture.records().empty());
    }

    // The fields show paths with the platform's own separators (backslashes on Windows).
    void AppSelectFileAndFolder() {
        const auto shown = [](const QString& path) { return QDir::toNativeSeparators(path); };
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        QStringList asked;
        QString file_answer, folder_answer;
        // The window asks for paths through replaceable functions, so no real dialog opens. Both
        // captures are by reference: setting file_answer or folder_answer later changes what the
        // next call returns, and an empty answer stands for a cancelled dialog.
        w.open_file_dialog = [&](const QString& caption, const QString& filter) {
            asked << caption + "|" + filter;
            return file_answer;
        };
        w.folder_dialog = [&](const QString& caption) {
            asked << caption;
            return folder_answer;
        };

        QTest::mouseClick(ui.file_btn, Qt::LeftButton);  // cancelled
        QVERIFY(ui.file_path->text().isEmpty() && ui.output_path->text().isEmpty());
        QTest::mouseClick(ui.output_btn, Qt::LeftButton);  // cancelled
        QVERIFY(ui.output_path->text().isEmpty());
        // One entry per click, in click order: this shows that each button opens its own dialog
        // exactly once, with the caption and filter the user sees.
        QCOMPARE(asked, (QStringList{"选择Excel文件|Excel文件 (*.xlsx)", "选择输出目录"}));

        folder_answer = "/data/导出";
        w.select_output_dir();
        QCOMPARE(ui.output_path->text(), shown("/data/导出"));
        // The workbook's folder replaces the chosen output folder.
        file_answer = "/data/输入/账册 2024.xlsx";
        w.select_file();
        QCOMPARE(ui.file_path->text(), shown(file_answer));
        QCOMPARE(ui.output_path->text(), shown("/data/输入"));
        // An output folder chosen afterwards overrides it again; cancelling keeps everything.
        folder_answer = "/tmp/out";
        w.select_output_dir();
        QCOMPARE(ui.output_path->text(), shown("/tmp/out"));
        folder_answer.clear();
        file_answer.clear();
        w.select_output_dir();
        w.select_file();
        QCOMPARE(ui.file_path->text(), shown("/data/输入/账册 2024.xlsx"));
        QCOMPARE(ui.output_path->text(), shown("/tmp/out"));
        file_answer = "/book.xlsx";
        w.select_file();
        // A workbook in the root folder is an edge case: its folder is "/" itself and must not
        // come out as an empty path, which Start would refuse as a missing output folder.
        QCOMPARE(ui.output_path->text(), shown("/"));
    }

    void AppStartChecks() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        // With a line already in the log, the exact comparisons below show that a refused start
        // appends its message instead of clearing the log, and that this message carries no time
        // stamp.
        w.update_progress("earlier line");
        const QString before = ui.result_text->toPlainText();
        QTest::mouseClick(ui.start_btn, Qt::LeftButton);
        QCOMPARE(log_lines(ui).last(), QString("错误: 请选择Excel文件"));
        QCOMPARE(ui.result_text->toPlainText(), before + "\n错误: 请选择Excel文件");
        w.open_file_dialog = [](const QString&, const QString&) { return QString("/x/a.xlsx"); };
        w.select_file();
        // Choosing the workbook has just filled in its folder as the output, so the second check
        // can only be reached by emptying that field by hand.
        ui.output_path->clear();  // read-only for the user, not for the test
        w.start_process();
        QCOMPARE(ui.result_text->toPlainText(),
                 before + "\n错误: 请选择Excel文件\n错误: 请选择输出位置");
        // A refused start must leave no trace besides its log line: state, Start button and labels
        // are as built, and no worker exists.
        QCOMPARE(ui.status_label->text(), QString("就绪"));
        QVERIFY(ui.start_btn->isEnabled());
        QVERIFY(!w.current_worker());
        QCOMPARE(ui.status_labels(), BUILT_LABELS);
    }

    void AppRunLogLines() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        w.resize(600, 400);
        w.show();
        const QTime before = QTime::currentTime();
        w.update_progress("开始处理");
        w.update_progress("\n第二行");
        w.update_progress("链接 <b>不是HTML</b> &amp; 原样");
        const QTime after = QTime::currentTime();
        const QStringList lines = log_lines(ui);
        // Three messages give four lines, because the second one begins with a line break: its
        // stamp stands on a line of its own and the text follows unstamped on the next.
        QCOMPARE(lines.size(), 4);
        static const QRegularExpression stamped(R"(^\[(\d\d:\d\d:\d\d)\] (.*)$)");
        const auto m = stamped.match(lines[0]);
        QVERIFY(m.hasMatch());
        QCOMPARE(m.captured(2), QString("开始处理"));
        const QTime t = QTime::fromString(m.captured(1), "HH:mm:ss");
        // The stamp comes from the C library's clock, which may read up to a tick behind Qt's:
        // a second's slack before, none after (and no check across midnight).
        if (after >= before) {
            // The stamp has whole seconds, so the lower bound is cut to a whole second as well,
            // then moved back one more. With before at 10:00:05.300 the bound is 10:00:04.000, and
            // a stamp of 10:00:05 passes although it is earlier than before itself.
            QVERIFY(t >= before.addMSecs(-before.msec() - 1000) && t <= after);
        }
        QVERIFY(stamped.match(lines[1]).hasMatch());
        QVERIFY(lines[1].endsWith("] "));  // a line break first: the stamp stands alone
        QCOMPARE(lines[2], QString("第二行"));
        // The markup has to appear letter for letter. If the log took lines as HTML, the tags
        // would vanish and the entity would turn into a plain ampersand.
        QVERIFY(lines[3].endsWith("] 链接 <b>不是HTML</b> &amp; 原样"));

        for (int i = 0; i < 200; ++i) {
            w.update_progress(QString("line %1").arg(i));
        }
        QScrollBar* bar = ui.result_text->verticalScrollBar();
        // Without a scroll range, value and maximum would both be 0 and the next check would hold
        // for a log that never scrolls.
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
    }

    void AppStatusReports() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        // Only row and success are set. The labels of the fields left out have to keep the wording
        // and value they had, which shows that a report updates just what it brings.
        processing::StatusReport partial;
        partial.row = "12/340";
        partial.success = 3;
        w.update_status_from_signal(partial);
        QCOMPARE(ui.status_labels(),
                 (QStringList{"当前处理行数: 12/340", "当前Sheet名称: 无", "成功数量: 3",
                              "下载图片失败数量: 0", "共计处理图片链接: 0"}));
        // The fields are given in order: row, sheet, success, failed, total. Here 4 placed and 2
        // failed make the total of 6.
        processing::StatusReport full{"13/340", "表 1", 4, 2, 6};
        w.update_status_from_signal(full);
        QCOMPARE(ui.status_labels(), (QStringList{"当前处理行数: 13/340", "当前Sheet名称: 表 1",
                                                  "成功数量: 4", "失败数量: 2", "共计: 6"}));
        const ExcelImageApp::StatusFields fields = w.status_fields();
        QCOMPARE(fields.row, QString("13/340"));
        QCOMPARE(fields.sheet, QString("表 1"));
        QCOMPARE((QList<int>{fields.success, fields.failed, fields.total}), (QList<int>{4, 2, 6}));
        w.update_status();  // nothing given, nothing changes
        QCOMPARE(ui.status_labels().last(), QString("共计: 6"));
        // The progress bar follows the row of each report, shown or not.
        QCOMPARE(ui.progress_bar->maximum(), 340);
        QCOMPARE(ui.progress_bar->value(), 13);
        QCOMPARE(ui.progress_bar->text(), QString("13/340"));
        // A row alone in the form "done/total" moves both ends of the bar: "7/9" sets the value to
        // 7 and the maximum to 9, replacing 13 and 340.
        w.update_status(QString("7/9"));
        QCOMPARE((QList<int>{ui.progress_bar->value(), ui.progress_bar->maximum()}),
                 (QList<int>{7, 9}));
        // A text without the two numbers must not move the bar, so it stays at 7. None of these
        // reports shows the bar either; it remains hidden with no run going on.
        w.update_status(QString("no row"));
        QCOMPARE(ui.progress_bar->value(), 7);
        QVERIFY(ui.progress_bar->isHidden());
    }

    // Failure lines red, passed-over lines orange, both with a plain reason after the technical
    // text of the common cases; other lines as they come.
    void AppRunLogColoursAndReasons_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("colour");  // empty: the box's own
        QTest::addColumn<QString>("reason");
        // The link comes before "原因: " and the technical text after it. The rows build on this
        // prefix to check that the reason is drawn from the text after the link; the row "unknown"
        // puts a misleading word in the link itself.
        const QString failed = "下载图片失败: http://h/x.png, 原因: ";
        QTest::newRow("404") << failed +
                                    "下载图片时出错: 404 Client Error: Not Found for url: "
                                    "http://h/x.png"
                             << "#e74c3c"
                             << "找不到图片";
        QTest::newRow("403") << failed + "下载图片失败，HTTP状态码: 403"
                             << "#e74c3c"
                             << "服务器拒绝访问";
        QTest::newRow("502") << failed + "下载图片时出错: 502 Server Error: Bad Gateway for url: x"
                             << "#e74c3c"
                             << "服务器出错";
        QTest::newRow("time-out")
            << failed + "下载图片时出错: read timed out: no data from the server for 30 s (url: x)"
            << "#e74c3c"
            << "超时";
        QTest::newRow("refused") << failed +
                                        "下载图片时出错: Failed to connect to 127.0.0.1 port "
                                        "9: Connection refused (url: x)"
                                 << "#e74c3c"
                                 << "无法连接服务器";
        QTest::newRow("no such host")
            << failed + "下载图片时出错: Could not resolve host: nowhere.invalid (url: x)"
            << "#e74c3c"
            << "找不到服务器";
        QTest::newRow("certificate")
            << failed + "下载图片时出错: SSL certificate problem: self-signed certificate (url: x)"
            << "#e74c3c"
            << "证书无效";
        QTest::newRow("Schannel certificate")
            << failed + "下载图片时出错: schannel: SEC_E_UNTRUSTED_ROOT (0x80090325) (url: x)"
            << "#e74c3c"
            << "证书无效";
        // Said in plain words already: not twice.
        QTest::newRow("not a picture") << failed + "下载的内容不是图片"
                                       << "#e74c3c"
                                       << "";
        // Colour and reason are decided separately: a passed-over line is orange even when an HTTP
        // error is behind it, yet gets the same plain reason as a failed download with that
        // status.
        QTest::newRow("passed over at 404")
            << "非图片URL，跳过处理，原因: HEAD请求失败，HTTP状态码: 404 Not Found"
            << "#af601a"
            << "找不到图片";
        QTest::newRow("damaged") << "图片处理出错: cannot identify image file 'a.png'"
                                 << "#e74c3c"
                                 << "图片已损坏";
        // A link's own words never count: here the link reads like a time-out.
        QTest::newRow("unknown") << "下载图片失败: http://h/timeout.png, 原因: 禁止下载"
                                 << "#e74c3c"
                                 << "";
        QTest::newRow("passed over") << "非图片URL，跳过处理"
                                     << "#af601a"
                                     << "";
        QTest::newRow("several links") << "检测到单元格含有多个图片链接，跳过处理"
                                       << "#af601a"
                                       << "";
        QTest::newRow("plain") << "下载图片成功"
                               << ""
                               << "";
    }
    void AppRunLogColoursAndReasons() {
        QFETCH(QString, line);
        QFETCH(QString, colour);
        QFETCH(QString, reason);
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        w.update_progress("before");
        w.update_progress(line);
        w.update_progress("after");
        const QStringList lines = log_lines(ui);
        QCOMPARE(lines.size(), 3);
        // Removes the stamp by length, which works because "[hh:mm:ss] " has the same width at any
        // time of day. What is left must be the line as given, with the reason, if there is one,
        // added in full-width brackets.
        const QString shown = lines[1].mid(QString("[00:00:00] ").size());
        QCOMPARE(shown, reason.isEmpty() ? line : line + "（" + reason + "）");
        // Blocks count from 0, so number 1 is the line under test, between the plain lines before
        // and after it.
        const QTextBlock block = ui.result_text->document()->findBlockByNumber(1);
        const QColor drawn = block.begin().fragment().charFormat().foreground().color();
        // A format without a colour of its own still answers foreground() with a default brush,
        // which reads as black. Only the missing property tells "the box's own colour" from a line
        // deliberately drawn in some colour, and the data marks that case with an empty string.
        const bool own =
            !block.begin().fragment().charFormat().hasProperty(QTextFormat::ForegroundBrush);
        // QColor::name() gives lower-case hex digits, so the colours in the data have to be
        // written that way to compare equal.
        QCOMPARE(own ? QString() : drawn.name(), colour);
        // The line after a coloured one is drawn in the box's own colour again.
        QVERIFY(!ui.result_text->document()
                     ->findBlockByNumber(2)
                     .begin()
                     .fragment()
                     .charFormat()
                     .hasProperty(QTextFormat::ForegroundBrush));
    }

    // New lines keep the end in view only while the end was in view, as terminals do.
    void AppRunLogFollowsTheEndOnlyFromTheEnd() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        w.resize(600, 400);
        w.show();
        for (int i = 0; i < 200; ++i) {
            w.update_progress(QString("line %1").arg(i));
        }
        QScrollBar* bar = ui.result_text->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        // Scrolls away from the end, as a user reading older lines would. The lines that follow
        // arrive both ways, queued and flushed as a batch and then directly, and neither may move
        // the view from 10.
        bar->setValue(10);
        for (int i = 0; i < 50; ++i) {
            w.queue_progress(QString("more %1").arg(i));
        }
        w.flush_reports();
        w.update_progress("one more");
        QCOMPARE(bar->value(), 10);
        // Going back to the end switches the following on again; no other action is needed for it.
        bar->setValue(bar->maximum());
        w.update_progress("last");
        QCOMPARE(bar->value(), bar->maximum());
    }

    // Reports that arrive together are shown together: the lines in few edits, in order, every
    // one; the labels with the latest report.
    void AppReportsShownInBatches() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        int edits = 0;
        // contentsChange is emitted per edit of the document, not per line, so the count shows how
        // many times the log was really changed for the 500 lines.
        connect(ui.result_text->document(), &QTextDocument::contentsChange, this,
                [&](int, int, int) { ++edits; });
        for (int i = 0; i < 500; ++i) {
            w.queue_progress(QString("line %1").arg(i));
            w.queue_status(processing::StatusReport{QString("%1/500").arg(i + 1).toStdString(), "S",
                                                    i + 1, 0, i + 1});
        }
        // The last report names only a sheet. Held reports have to be merged field by field: the
        // labels checked below take "T" from this one and the figures 500 from the one before,
        // which would be lost if only the last report were kept whole.
        processing::StatusReport sheet_only;
        sheet_only.sheet = "T";
        w.queue_status(sheet_only);
        // Queueing alone shows nothing. The lines and labels appear once the event loop runs, and
        // that first happens in the waiting check below.
        QVERIFY(ui.result_text->toPlainText().isEmpty());
        QCOMPARE(ui.status_labels(), BUILT_LABELS);
        // In slices of a few dozen lines, each slice one edit.
        QTRY_COMPARE_WITH_TIMEOUT(ui.result_text->document()->blockCount(), 500, 2000);
        // Division rounded up: the number of slices needed for 500 lines. Were the limit 40, this
        // would be 539 / 40 = 13, twelve full slices and one of 20 lines. More edits would mean
        // lines were added singly, fewer that a slice went over its limit.
        QCOMPARE(edits, (500 + ExcelImageApp::MAX_LINES_SHOWN_AT_ONCE - 1) /
                            ExcelImageApp::MAX_LINES_SHOWN_AT_ONCE);
        const QStringList lines = log_lines(ui);
        QCOMPARE(lines.size(), 500);
        for (int i = 0; i < 500; ++i) {
            QVERIFY(lines[i].endsWith(QString("] line %1").arg(i)));
        }
        QCOMPARE(ui.status_labels(), (QStringList{"当前处理行数: 500/500", "当前Sheet名称: T",
                                                  "成功数量: 500", "失败数量: 0", "共计: 500"}));
        // Held lines come before the end of the run's own lines.
        w.queue_progress("held");
        ui.start_btn->setEnabled(false);
        test::when_modal([](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                box->reject();
            }
        });
        w.process_finished(true, "任务完成", QString());
        QVERIFY(ui.result_text->toPlainText().endsWith("] held\n\n✅ 处理完成!"));
    }

    // The note under the placement reads at WCAG AA contrast against its background.
    void AppPlacementNoteReadable() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        // Entry 1 is one that has a note; the default shows none, and there would be nothing to
        // read.
        ui.placement_combo->setCurrentIndex(1);
        QVERIFY(!ui.placement_note->text().isEmpty());
        const QPalette palette = ui.placement_note->palette();
        const double ratio = app::contrast_ratio(palette.color(QPalette::WindowText),
                                                 palette.color(QPalette::Window));
        // 4.5 to 1 is the WCAG AA limit for normal text. The colours come from the label's
        // palette, so the ratio is that of the note as it is drawn with the current theme.
        QVERIFY2(ratio >= 4.5, qPrintable(QString::number(ratio)));
        // Still a grey beside the labels, not their black.
        QVERIFY(palette.color(QPalette::WindowText) !=
                ui.current_row_label->palette().color(QPalette::WindowText));
        // The rule itself: a faint grey darkens just enough; a dark one stays.
        const QColor faint = app::readable_on(QColor("#bebebe"), Qt::black, QColor("#efefef"), 4.5);
        QVERIFY(app::contrast_ratio(faint, QColor("#efefef")) >= 4.5);
        QVERIFY(app::contrast_ratio(faint, QColor("#efefef")) < 6.0);
        QCOMPARE(app::readable_on(QColor("#333333"), Qt::black, Qt::white, 4.5), QColor("#333333"));
    }

    // A window the disclaimer made known to the window system (as its parent) but that is not
    // yet framed opens with its title bar on the screen.
    void AppOpensBelowTheTopEdgeAfterTheDisclaimer() {
        test::ProgramFolder folder;
        ExcelImageApp w;
        w.winId();  // what showing the disclaimer with the window as its parent does
        // What a screen of 1366 x 768 at 100 % leaves above a task bar 40 pixels high: 768 - 40 =
        // 728. Passing the area in makes the result independent of the screen the test runs on.
        const QRect free_area(0, 0, 1366, 728);
        app::set_initial_size(w, free_area);
        // geometry() leaves the frame out, so the content has to start at least one title bar's
        // height below the top. At 0 the title bar would be above the screen and the window could
        // not be dragged by it.
        QVERIFY2(w.geometry().top() >= free_area.top() + app::WINDOW_FRAME.top(),
                 qPrintable(test::rect_text(w.geometry())));
        QVERIFY(free_area.contains(w.geometry().marginsAdded(app::WINDOW_FRAME)));
    }

    // A run that ends while one of the window's dialogs is open closes that dialog first, so the
    // end-of-run dialog is the only one and no click meant for the first lands on it.
    void AppOneDialogAtATime() {
        test::ProgramFolder folder;
        UrlCatcher catcher("https");
        ExcelImageApp w;
        const test::WindowUi ui(w);
        // Puts the window in the state of a running job, so that the last check shows the end of
        // the run switching Start on again.
        ui.start_btn->setEnabled(false);
        QString second;
        test::when_modal([&](QWidget* modal) {
            QCOMPARE(qobject_cast<QMessageBox*>(modal)->windowTitle(), QString("使用教程"));
            // Set up inside the first dialog's callback and ahead of process_finished, which
            // blocks until the second dialog closes. Placed after that call, it would come too
            // late and the test would hang.
            test::when_modal([&](QWidget* next) {
                second = qobject_cast<QMessageBox*>(next)->windowTitle();
                qobject_cast<QMessageBox*>(next)->reject();
            });
            w.process_finished(true, "任务完成", QString());
        });
        QTest::mouseClick(ui.tutorial_btn, Qt::LeftButton);
        QCOMPARE(second, QString("处理完成"));
        QVERIFY(catcher.urls.isEmpty());
        QVERIFY(ui.start_btn->isEnabled());
    }

    void AppCompletionDialog_data() {
        QTest::addColumn<QString>("answer");  // button text, or "escape"
        QTest::addColumn<bool>("folder_exists");
        QTest::addColumn<bool>("opened");
        QTest::newRow("打开") << "打开" << true << true;
        QTest::newRow("取消") << "取消" << true << false;
        QTest::newRow("escape") << "escape" << true << false;
        QTest::newRow("打开, folder gone") << "打开" << false << false;
        // The suffix only tells the test to pass an empty path; the button pressed is still "打开".
        // Nothing may be opened then, just as when the folder no longer exists.
        QTest::newRow("打开, no path") << "打开-empty" << true << false;
    }
    void AppCompletionDialog() {
        QFETCH(QString, answer);
        QFETCH(bool, folder_exists);
        QFETCH(bool, opened);
        test::ProgramFolder folder;
        QTemporaryDir out;
        const QString job = out.filePath("book_20260101_000000");
        if (folder_exists) {
            QDir().mkpath(job);
        }
        UrlCatcher catcher("file");
        ExcelImageApp w;
        const test::WindowUi ui(w);
        ui.start_btn->setEnabled(false);
        w.update_progress("x");
        // Set inside the callback and checked after the call, so that the test fails if the dialog
        // never appeared instead of passing with none of the checks in it made.
        bool checked = false;
        test::when_modal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            QCOMPARE(box->parentWidget(), &w);
            QCOMPARE(box->windowTitle(), QString("处理完成"));
            // No report was given in this test, so all three figures are 0.
            QCOMPARE(box->text(), QString("文件处理已完成！\n成功 0 张，失败 0 张，跳过 0 个"));
            QCOMPARE(box->informativeText(), QString("是否打开输出文件夹？"));
            QCOMPARE(box->icon(), QMessageBox::Information);
            QCOMPARE(box->buttons().size(), 2);
            auto* open = qobject_cast<QPushButton*>(test::button_with_text(box, "打开"));
            auto* cancel = test::button_with_text(box, "取消");
            QVERIFY(open && cancel);
            QCOMPARE(box->buttonRole(open), QMessageBox::YesRole);
            QCOMPARE(box->buttonRole(cancel), QMessageBox::NoRole);
            // As the default button, "打开" is what the Enter key presses. Escape has to count as
            // "取消", which the "escape" row checks by expecting no request.
            QCOMPARE(box->defaultButton(), open);
            QCOMPARE(ui.status_label->text(), QString("处理完成!"));
            QVERIFY(
                !ui.start_btn->isEnabled());  // Reporting: Start stays off while the dialog is up
            checked = true;
            if (answer == "escape") {
                QTest::keyClick(box, Qt::Key_Escape);
            } else {
                test::button_with_text(box, answer.startsWith("打开") ? "打开" : answer)->click();
            }
        });
        // Returns only after the dialog has closed. Start was still off inside the callback and
        // must be on in the checks below, so it is the closing of the dialog that marks the end of
        // the run.
        w.process_finished(true, QString(), answer == "打开-empty" ? QString() : job);
        QVERIFY(checked);
        QCOMPARE(ui.status_label->text(), QString("处理完成!"));
        QVERIFY(ui.result_text->toPlainText().endsWith("x\n\n✅ 处理完成!"));
        QVERIFY(ui.start_btn->isEnabled());
        QCOMPARE(catcher.urls.size(), opened ? 1 : 0);
        if (opened) {
            // The request must be the job's own folder as a file URL, not the output folder above
            // it.
            QCOMPARE(catcher.urls[0], QUrl::fromLocalFile(job));
        }
    }

    // The end-of-run dialog under the figures of the last report: a warning with failures or
    // passed-over links, the reason of a run without link cells, a stopped run said as such.
    void AppCompletionFigures_data() {
        QTest::addColumn<int>("success");
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("skipped");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("warns");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("last_line");
        const QString done = "文件处理已完成！\n";
        QTest::newRow("all placed")
            << 5 << 0 << 0 << "任务完成"
            << "处理完成" << done + "成功 5 张，失败 0 张，跳过 0 个" << false << "处理完成!"
            << "✅ 处理完成!";
        QTest::newRow("failures") << 3 << 2 << 0 << "任务完成"
                                  << "处理完成" << done + "成功 3 张，失败 2 张，跳过 0 个" << true
                                  << "处理完成!"
                                  << "✅ 处理完成!";
        QTest::newRow("passed over")
            << 3 << 0 << 4 << "任务完成"
            << "处理完成" << done + "成功 3 张，失败 0 张，跳过 4 个" << true << "处理完成!"
            << "✅ 处理完成!";
        const QString none =
            "未找到图片链接：只有以 http:// 或 https:// 开头的单元格文字或超链接"
            "才会被当作图片链接处理（每个单元格一个链接）。";
        // No failures and nothing passed over, yet a warning: a run that found no links is not a
        // plain success. The message that explains it becomes a further line below the figures.
        QTest::newRow("no link cell")
            << 0 << 0 << 0 << none << "处理完成"
            << done + "成功 0 张，失败 0 张，跳过 0 个\n" + none << true << "处理完成!"
            << "✅ 处理完成!";
        const QString stopped = "已停止：已处理 7 个单元格，其余单元格保持原样";
        // A stopped run changes four things at once: title, run state and last log line say so,
        // and the dialog's text opens with the message instead of the usual first line. The
        // figures agree with it: 6 placed and 1 failed are the 7 cells processed.
        QTest::newRow("stopped") << 6 << 1 << 0 << stopped << "已停止"
                                 << stopped + "\n成功 6 张，失败 1 张，跳过 0 个" << true
                                 << "已停止" << stopped;
    }
    void AppCompletionFigures() {
        QFETCH(int, success);
        QFETCH(int, failed);
        QFETCH(int, skipped);
        QFETCH(QString, message);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(bool, warns);
        QFETCH(QString, state);
        QFETCH(QString, last_line);
        test::ProgramFolder folder;
        ExcelImageApp w;
        const test::WindowUi ui(w);
        // The total is success plus failed; passed-over links are set on their own and do not
        // count in it. In the row "passed over", with 3 placed and 4 skipped, the total is 3.
        processing::StatusReport report{"1/9", "S", success, failed, success + failed};
        report.skipped = skipped;
        w.queue_status(report);  // still held when the end arrives: shown first
        // Copied out in the callback and compared afterwards, because the message box is only up
        // while process_finished is waiting for it.
        QString seen_title, seen_text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        test::when_modal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            seen_title = box->windowTitle();
            seen_text = box->text();
            icon = box->icon();
            QVERIFY(test::button_with_text(box, "打开") && test::button_with_text(box, "取消"));
            test::button_with_text(box, "取消")->click();
        });
        w.process_finished(true, message, QString());
        QCOMPARE(seen_title, title);
        QCOMPARE(seen_text, text);
        QCOMPARE(icon, warns ? QMessageBox::Warning : QMessageBox::Information);
        QCOMPARE(ui.status_label->text(), state);
        QCOMPARE(log_lines(ui).last(), last_line);
        // The label's wording changes with the first report, from "跳过链接数量" as built to "跳过数量".
        QCOMPARE(ui.skipped_count_label->text(), QString("跳过数量: %1").arg(skipped));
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
        const test::WindowUi ui(w);
        ui.start_btn->setEnabled(false);
        // Shown by hand to imitate a run under way; the callback then checks that the bar is
        // already gone when the failure dialog is up, not only after it has closed.
        ui.progress_bar->show();
        UrlCatcher catcher("file");
        QTemporaryDir out;
        bool checked = false;
        test::when_modal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            QCOMPARE(box->windowTitle(), QString("处理失败"));
            // Both data rows must give this same text. The prefix is therefore taken off a message
            // that has it, since the dialog's title says it already, and the log line puts it
            // there exactly once.
            QCOMPARE(box->text(), QString("处理过程中出现错误：\n工作簿无法打开: bad zip"));
            QCOMPARE(box->icon(), QMessageBox::Critical);
            QCOMPARE(box->buttons().size(), 1);  // Qt's own OK
            QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
            QCOMPARE(ui.status_label->text(), QString("处理失败"));
            QVERIFY(ui.progress_bar->isHidden());
            checked = true;
            box->buttons().first()->click();
        });
        w.process_finished(false, message, out.path());
        QVERIFY(checked);
        // The text starts with a line break although the log was empty: the end of a run sets
        // itself apart with a blank line in any case, and neither that line nor the message has a
        // time stamp.
        QCOMPARE(ui.result_text->toPlainText(), QString("\n❌ 处理失败: 工作簿无法打开: bad zip"));
        QVERIFY(ui.start_btn->isEnabled());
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
        const test::WindowUi ui(w);
        UrlCatcher catcher("file");
        w.update_progress("before");
        const QString log_before = ui.result_text->toPlainText();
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
            QVERIFY(box->text().endsWith("<p><br>教程: <a href=\"" +
                                         app::TUTORIAL_URL.toHtmlEscaped() +
                                         "\">点击查看图文教程</a></p>"));
            // The link in the text is the message box's own: it opens the page itself.
            bool link_label = false;
            // The message box shows its text in a label of its own, known here by the anchor in
            // its text. With openExternalLinks() set, that label opens a clicked link without any
            // code in the window.
            for (QLabel* label : box->findChildren<QLabel*>()) {
                if (label->text().contains("<a href")) {
                    link_label = label->openExternalLinks();
                }
            }
            QVERIFY(link_label);
            QCOMPARE(box->buttons().size(), 2);
            QCOMPARE(box->buttonRole(test::button_with_text(box, "图文教程")),
                     QMessageBox::ActionRole);
            QCOMPARE(box->buttonRole(test::button_with_text(box, "关闭")), QMessageBox::RejectRole);
            QCOMPARE(box->icon(), QMessageBox::NoIcon);
            QVERIFY(box->styleSheet().isEmpty());
            checked = true;
            if (answer == "escape") {
                QTest::keyClick(box, Qt::Key_Escape);
            } else {
                test::button_with_text(box, answer)->click();
            }
        });
        // The click returns only when the dialog has closed, so the checks after it see the final
        // state.
        QTest::mouseClick(ui.tutorial_btn, Qt::LeftButton);
        QVERIFY(checked);
        if (answer == "图文教程") {
            // Exactly one request, for the tutorial page. Closing by button or by Escape must open
            // nothing and leave the log as it was, while opening the page adds one line without a
            // time stamp.
            QCOMPARE(catcher.urls, QList<QUrl>{QUrl(app::TUTORIAL_URL)});
            // The page shipped beside the program.
            const QUrl page(app::TUTORIAL_URL);
            // The page has to be a local file in the folder of the running executable, so the
            // tutorial can be read without a network connection.
            QVERIFY(page.isLocalFile());
            QCOMPARE(QFileInfo(page.toLocalFile()).fileName(), QString("使用说明.html"));
            QCOMPARE(QFileInfo(page.toLocalFile()).absolutePath(),
                     QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
            QCOMPARE(ui.result_text->toPlainText(), log_before + "\n已打开教程页面");
        } else {
            QVERIFY(catcher.urls.isEmpty());
            QCOMPARE(ui.result_text->toPlainText(), log_before);
        }
    }

    // Qt's own texts (here a standard button) are Chinese whatever the system's language; the
    // copy beside the program comes first. Runs last: the translation stays installed.
    void AppQtTextsInChinese_data() {
        QTest::addColumn<bool>("beside_program");
        // The first row's translation is still installed when the second runs, so the button texts
        // alone could not show that the copy beside the program was loaded. The path returned by
        // the loader is what tells the two rows apart.
        QTest::newRow("Qt's own folder") << false;
        QTest::newRow("beside the program") << true;
    }
    void AppQtTextsInChinese() {
        QFETCH(bool, beside_program);
        test::ProgramFolder folder;
        const QString qt_copy = QDir(QLibraryInfo::location(QLibraryInfo::TranslationsPath))
                                    .filePath("qtbase_zh_CN.qm");
        // The copy from Qt's own folder is needed by both rows, as the file to load in the first
        // and as the source to copy from in the second. Its absence is reported as such instead of
        // as a wrong text further down.
        QVERIFY2(QFileInfo::exists(qt_copy), "qttranslations5-l10n is not installed");
        QString beside = QDir(folder.path()).filePath("translations/qtbase_zh_CN.qm");
        if (beside_program) {
            QDir(folder.path()).mkdir("translations");
            QVERIFY(QFile::copy(qt_copy, beside));
        }
        const QString loaded = app::install_qt_translation(*qApp);
        // Canonical paths have links and relative parts resolved, so one file reached by two
        // routes compares equal. The expected file exists in both rows, so its path is not empty,
        // and a loader that found nothing cannot match it.
        QCOMPARE(QFileInfo(loaded).canonicalFilePath(),
                 QFileInfo(beside_program ? beside : qt_copy).canonicalFilePath());
        // Built after the translation is installed, because standard buttons get their texts when
        // they are created. The box is never shown; its buttons exist without that.
        QMessageBox box;
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Ok)->text(), QString("确定"));
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), QString("取消"));
    }
};

// Supplies main() with a QApplication and runs the private slots in the order they are declared.
// The translation test relies on that order: moved further up, it would leave Chinese Qt texts
// behind for the tests after it.
QTEST_MAIN(WindowTests)
#include "window_tests.moc"
