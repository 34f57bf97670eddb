// The disclaimer dialog and the gate in the window's constructor. Declining ends the process, so
// those cases run this executable again as a child: `<self> --child <mode> <program folder>`.
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "app/disclaimer_dialog.h"
#include "app/excel_image_app.h"
#include "app/startup.h"
#include "core/log.h"
#include "gui_helpers.h"
#include "record/disclaimer_record.h"

namespace {

// Presses the given answer on a showing disclaimer: "agree", "agree-enter", "decline", "escape"
// or "close". Agreeing ticks the box first.
void answer_disclaimer(QWidget* modal, const QString& how) {
    // Any other modal, such as a plain warning box, gives a null pointer here and is left open and
    // unanswered.
    auto* box = qobject_cast<DisclaimerDialog*>(modal);
    if (!box) {
        return;
    }
    // The prefix covers both "agree" and "agree-enter". The tick has to come first, because the
    // accept button is disabled while the box is unticked and a disabled button ignores clicks and
    // Enter.
    if (how.startsWith("agree")) {
        box->checkbox->setChecked(true);
    }
    if (how == "agree") {
        box->accept_button->click();
    } else if (how == "agree-enter") {
        // The key goes to the widget that has the focus, as a real key press would, and to the box
        // itself when nothing has it.
        QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Return);
    } else if (how == "decline") {
        test::button_with_text(box, "不同意")->click();
    } else if (how == "escape") {
        QTest::keyClick(box, Qt::Key_Escape);
    } else if (how == "close") {
        box->close();
    }
}

// Through QFile: a QString path reaches the system intact on every platform.
std::string read_bytes(const QString& path) {
    QFile in(path);
    // A record that cannot be opened reads as an empty string, which then fails the pattern in
    // verify_record_layout.
    if (!in.open(QIODevice::ReadOnly)) {
        return {};
    }
    return in.readAll().toStdString();
}

// Matches the whole file, so an extra key, other indentation or a trailing line break fails. A
// failed check returns from this helper only; the calling test carries on, already marked as
// failed.
void verify_record_layout(const QString& path) {
    const QString text = QString::fromStdString(read_bytes(path));
#ifdef _WIN32
    // The doubled backslashes leave \r\n for the regular expression to interpret. read_bytes opens
    // the file without text translation, so the line ends are compared exactly as stored.
    const QString nl = "\\r\\n";
#else
    const QString nl = "\\n";
#endif
    const QRegularExpression layout(QRegularExpression::anchoredPattern(
        "\\{" + nl + "  \"disclaimer_accepted\": true," + nl +
        "  \"accept_time\": \"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\"" + nl + "\\}"));
    QVERIFY2(layout.match(text).hasMatch(), qPrintable(text));
}

// Runs in the child process, with the mode in argv[2] and the program folder in argv[3]. Exit code
// 2 means too few arguments, and 3 means the window was built in a mode other than "fit". A
// refusal has to end the process inside the window's constructor, so it never gets as far as the
// 3.
int child_main(int argc, char** argv) {
    if (argc < 4) {
        return 2;
    }
    QApplication application(argc, argv);
    // From Qt's own copy of the arguments: argv is in the ANSI code page on Windows.
    set_program_folder(QCoreApplication::arguments().at(3).toStdString());
    if (std::strcmp(argv[2], "fit") == 0) {
        // Reports how the box fits this process's screen, then agrees.
        test::when_modal([](QWidget* modal) {
            auto* box = qobject_cast<DisclaimerDialog*>(modal);
            if (!box) {
                return;
            }
            const QString problems =
                test::fit_problems(*box, box->screen()->availableGeometry(), true);
            // Printed before the box is answered, so this line comes ahead of "WINDOW BUILT" in
            // the output the parent reads.
            std::printf("FIT %s\n", problems.isEmpty() ? "OK" : qPrintable(problems));
            answer_disclaimer(modal, "agree");
        });
        ExcelImageApp window;
        std::printf("WINDOW BUILT\n");
        std::fflush(stdout);
        return 0;
    }
    // Set up before the window exists, because the constructor blocks in the modal dialog until
    // something answers it. The mode is copied into the lambda, which runs later.
    test::when_modal([how = QString(argv[2])](QWidget* modal) { answer_disclaimer(modal, how); });
    ExcelImageApp window;
    std::printf("WINDOW BUILT\n");
    std::fflush(stdout);
    return 3;
}

}  // namespace

class DisclaimerTests : public QObject {
    Q_OBJECT
  private slots:
    void AppDisclaimerDialogAsBuilt() {
        DisclaimerDialog box;
        QCOMPARE(box.windowTitle(), QString("免责声明"));
        QCOMPARE(box.icon(), QMessageBox::Warning);
        QCOMPARE(box.textFormat(), Qt::RichText);
        QCOMPARE(box.text(), QString::fromStdString(disclaimer_rich_text()));
        QCOMPARE(box.checkbox->text(), QString("我已阅读并同意以上免责声明"));
        QCOMPARE(box.buttons().size(), 2);
        QCOMPARE(box.accept_button->text(), QString("同意"));
        QCOMPARE(box.buttonRole(box.accept_button), QMessageBox::AcceptRole);
        QCOMPARE(box.buttonRole(test::button_with_text(&box, "不同意")), QMessageBox::RejectRole);
        QCOMPARE(box.defaultButton(), box.accept_button);
        QVERIFY(box.accept_button->isEnabled());  // disabled only once the modal run begins
    }

    // Ticking and unticking, Enter on the disabled default button, then the answer.
    void AppDisclaimerModalRun_data() {
        QTest::addColumn<QString>("how");
        // What exec() must return: 1 for agreement, 0 for each of the three ways to refuse.
        QTest::addColumn<int>("result");
        QTest::newRow("agree") << "agree" << 1;
        QTest::newRow("agree by Enter") << "agree-enter" << 1;
        QTest::newRow("decline") << "decline" << 0;
        QTest::newRow("escape") << "escape" << 0;
        QTest::newRow("close") << "close" << 0;
    }
    void AppDisclaimerModalRun() {
        QFETCH(QString, how);
        QFETCH(int, result);
        test::ProgramFolder folder(false, false);
        DisclaimerDialog box;
        // Set only after the checks in the handler. A failing check there returns from the lambda
        // alone, so this stays false and the test notices that the handler did not finish.
        bool checked = false;
        test::when_modal([&](QWidget* modal) {
            QCOMPARE(modal, &box);
            // The check box sits in a new grid row beneath the buttons, across all columns.
            auto* grid = qobject_cast<QGridLayout*>(box.layout());
            QVERIFY(grid);
            int row, col, rspan, cspan;
            // The grid holds the check box's parent widget, not the check box itself, so the
            // parent is what has to be looked up.
            grid->getItemPosition(grid->indexOf(box.checkbox->parentWidget()), &row, &col, &rspan,
                                  &cspan);
            QCOMPARE(row, grid->rowCount() - 1);
            QCOMPARE(col, 0);
            QCOMPARE(cspan, grid->columnCount());
            auto* buttons = box.findChild<QDialogButtonBox*>();
            int brow, bcol, brspan, bcspan;
            grid->getItemPosition(grid->indexOf(buttons), &brow, &bcol, &brspan, &bcspan);
            QVERIFY(row > brow);
            QCOMPARE(box.checkbox->parentWidget()->layout()->contentsMargins(),
                     QMargins(10, 10, 10, 10));

            // Disabled by now because exec() is running; the same button is still enabled on a box
            // that has only been constructed, as AppDisclaimerDialogAsBuilt checks.
            QVERIFY(!box.accept_button->isEnabled());
            // The default button is disabled: Enter does nothing, wherever the focus is.
            QVERIFY(box.focusWidget());
            QTest::keyClick(box.focusWidget(), Qt::Key_Return);
            QTest::keyClick(box.focusWidget(), Qt::Key_Enter);
            QTest::keyClick(&box, Qt::Key_Return);
            // With the focus on the refusing button, Enter must not count as pressing it. If any
            // of the four key presses were taken as an answer, the box would have closed and the
            // visibility check below would fail.
            test::button_with_text(&box, "不同意")->setFocus();
            QTest::keyClick(box.focusWidget(), Qt::Key_Return);
            QVERIFY(box.isVisible());
            box.checkbox->setChecked(true);
            QVERIFY(box.accept_button->isEnabled());
            box.checkbox->setChecked(false);
            QVERIFY(!box.accept_button->isEnabled());
            // A half-ticked box is not agreement: only the fully checked state may enable the
            // button.
            box.checkbox->setCheckState(Qt::PartiallyChecked);
            QVERIFY(!box.accept_button->isEnabled());
            // Back to unticked, so that the refusing rows answer an unticked box and the agreeing
            // rows make a real change when they tick it.
            box.checkbox->setChecked(false);
            checked = true;
            answer_disclaimer(modal, how);
        });
        QCOMPARE(box.exec(), result);
        QVERIFY(checked);
        // Agreeing must have written a complete record by the time exec() returns, and refusing
        // must leave no file at all.
        if (result == 1) {
            verify_record_layout(folder.record());
        } else {
            QVERIFY(!QFileInfo::exists(folder.record()));
        }
    }

    // The text is taller than these screens: it scrolls, and the tick box and the buttons stay
    // on screen (800 x 600 here; 533 x 400 for a child at 150 % scaling).
    void AppDisclaimerFitsSmallScreens() {
        test::ProgramFolder folder(false, false);
        {
            DisclaimerDialog box;
            // Starts as a non-empty text, so the comparison with an empty string also fails when
            // the handler never ran.
            QString problems = "not shown";
            test::when_modal([&](QWidget* modal) {
                problems = test::fit_problems(box, box.screen()->availableGeometry(), true);
                QCOMPARE(modal, &box);
                answer_disclaimer(modal, "agree");
            });
            QCOMPARE(box.exec(), 1);
            QCOMPARE(problems, QString());
        }
        QTemporaryDir dir;
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Qt reads the scale factor as the application starts, so another scaling needs another
        // process. At 1.5, 800 x 600 becomes 533 x 400 logical pixels.
        env.insert("QT_SCALE_FACTOR", "1.5");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--child", "fit", dir.path()});
        QVERIFY(child.waitForFinished(30000));
        // A text-mode standard output ends its lines with CR LF on Windows.
        const QByteArray out = child.readAllStandardOutput().replace("\r\n", "\n");
        // One search for both lines together shows that the box fitted and that the constructor
        // went on once it was agreed to. On failure the message carries everything the child
        // printed.
        QVERIFY2(out.contains("FIT OK\nWINDOW BUILT"),
                 (out + child.readAllStandardError()).constData());
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(QFileInfo::exists(QDir(dir.path()).filePath("disclaimer_config.json")));
    }

    void AppDisclaimerGateAccepted() {
        test::ProgramFolder folder(true, false);
        const std::string before = read_bytes(folder.record());
        bool shown = false;
        // The guarded pointer becomes null if the timer is deleted elsewhere, which makes the
        // delete below harmless in either case.
        QPointer<QTimer> watch =
            test::when_modal([&](QWidget* modal) { shown = modal != nullptr; }, 100000);
        {
            ExcelImageApp window;
            QVERIFY(window.centralWidget());
        }
        // Lets pending events run while the watch is still in place, so a late dialog would be
        // noticed. The watch is then deleted before `shown`, which its lambda refers to, goes out
        // of scope.
        QCoreApplication::processEvents();
        delete watch.data();
        QVERIFY(!shown);
        QCOMPARE(read_bytes(folder.record()), before);  // read, never rewritten
    }

    void AppDisclaimerGateAgree() {
        test::ProgramFolder folder(false, true);
        bool checked = false;
        test::when_modal([&](QWidget* modal) {
            auto* box = qobject_cast<DisclaimerDialog*>(modal);
            QVERIFY(box);
            // The gate runs before any widget of the window exists.
            auto* window = qobject_cast<ExcelImageApp*>(box->parentWidget());
            // The cast works although the window is still under construction: inside its own
            // constructor the object already has its ExcelImageApp type.
            QVERIFY(window);
            QVERIFY(!window->centralWidget());
            QVERIFY(!window->findChild<QPushButton*>("start_btn"));
            // The search is recursive and so also returns the dialog's own labels and buttons;
            // these are allowed, any other widget is not.
            for (QWidget* child : window->findChildren<QWidget*>()) {
                QVERIFY(child == box || box->isAncestorOf(child));
            }
            checked = true;
            answer_disclaimer(modal, "agree");
        });
        ExcelImageApp window;
        QVERIFY(checked);
        QVERIFY(window.findChild<QPushButton*>("start_btn"));
        verify_record_layout(folder.record());
        // Reads the new record back through the program's own check, so what was written is also
        // what the next start accepts.
        QVERIFY(check_disclaimer_agreement());
    }

    void AppDisclaimerGateRecordNotWritable() {
        QTemporaryDir dir;
        // This subfolder is never created, so saving the record in it fails.
        set_program_folder(dir.filePath("missing").toStdString());
        core::LogCapture capture;
        // Said once, with the folder and the way out; then the window starts all the same.
        QStringList warnings;
        test::when_modal([&](QWidget* modal) {
            answer_disclaimer(modal, "agree");
            // Set up only after the disclaimer has been answered, so that this handler meets the
            // next modal, the warning, and not the disclaimer again.
            test::when_modal([&](QWidget* warning) {
                auto* box = qobject_cast<QMessageBox*>(warning);
                QVERIFY(box);
                warnings << box->text();
                box->accept();
            });
        });
        ExcelImageApp window;
        QVERIFY(window.findChild<QPushButton*>("start_btn"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(
            warnings[0].startsWith("无法保存免责声明的确认记录，下次启动时还会再次显示免责声明。"));
        QVERIFY(warnings[0].contains(QDir::toNativeSeparators(dir.filePath("missing"))));
        QVERIFY(warnings[0].contains("请把整个程序文件夹移到可以写入的位置"));
        QVERIFY(capture.messages(core::LogLevel::Error).size() == 1);
        // Finding the text at position 0 with rfind is a "starts with" test; the rest of the
        // message may vary.
        QVERIFY(capture.messages(core::LogLevel::Error)[0].rfind("保存免责声明配置失败: ", 0) == 0);
        QVERIFY(!check_disclaimer_agreement());  // shown again at the next start
    }

    void AppDisclaimerDeclineEndsProcess_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("不同意") << "decline";
        QTest::newRow("escape") << "escape";
        QTest::newRow("close") << "close";
    }
    void AppDisclaimerDeclineEndsProcess() {
        QFETCH(QString, how);
        QTemporaryDir dir;
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--child", how, dir.path()});
        QVERIFY(child.waitForFinished(30000));
        const QByteArray out = child.readAllStandardOutput();
        const QByteArray err = child.readAllStandardError();
        // Tells a crash from an orderly exit. The code 0 checked next also differs from the 2 and
        // 3 that child_main returns.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, err.constData());
        QVERIFY(!out.contains("WINDOW BUILT"));
        // The "." and ".." entries are left out, since they would make even an empty folder look
        // filled.
        QVERIFY(QDir(dir.path())
                    .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                    .isEmpty());  // nothing written
    }
};

int main(int argc, char** argv) {
    // Decided before any application object is created, because child_main makes its own and a
    // process may have only one.
    if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) {
        return child_main(argc, argv);
    }
    QApplication application(argc, argv);
    DisclaimerTests tests;
    // The result is the number of failed tests, so the process exits with 0 only when all passed.
    return QTest::qExec(&tests, argc, argv);
}
#include "disclaimer_tests.moc"
