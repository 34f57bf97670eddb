// The window's real file dialogs: the first opens in the user's Documents folder, later ones in
// the folder last used, which the acceptance record beside the program keeps across starts.
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QtTest>

#include "app/excel_image_app.h"
#include "gui_helpers.h"
#include "record/disclaimer_record.h"

class DialogFolderTests : public QObject {
    Q_OBJECT

    QTemporaryDir home;

    // Clicks `button`, checks the dialog's folder, and answers with `answer` (empty: cancel).
    static void pick(QPushButton* button, const QString& expected_folder, const QString& answer) {
        bool seen = false;
        test::when_modal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog);
            seen = true;
            QCOMPARE(QDir(dialog->directory()).canonicalPath(),
                     QDir(expected_folder).canonicalPath());
            if (answer.isEmpty()) {
                dialog->reject();
                return;
            }
            // Typed into the dialog's name field, as a user may (its list fills later).
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            QVERIFY(name);
            name->setText(answer);
            static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, checking the choice
        });
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(seen);
    }

  private slots:
    void initTestCase() {
        // On Linux the user's home, with its Documents folder, is one of the test's own; Windows
        // names Documents itself (the Wine prefix's, under Wine).
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home.filePath(".config").toUtf8());
        QDir(home.path()).mkpath("Documents");
        QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
        QDir(home.path()).mkpath("表格 文件夹");
        QDir(home.path()).mkpath("导出");
        QFile file(home.filePath("表格 文件夹/清单.xlsx"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    void AppDialogsStartInDocumentsThenInTheFolderLastUsed() {
        const QString documents =
            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        const QString tables = home.filePath("表格 文件夹");
        {
            test::ProgramFolder folder;
            ExcelImageApp w;
            const test::WindowUi ui(w);
            pick(ui.file_btn, documents, "");  // cancelled: nothing remembered
            pick(ui.output_btn, documents, "");
            pick(ui.file_btn, documents, home.filePath("表格 文件夹/清单.xlsx"));
            QCOMPARE(ui.file_path->text(), QDir::toNativeSeparators(tables + "/清单.xlsx"));
            pick(ui.output_btn, tables, home.filePath("导出"));
            pick(ui.file_btn, home.filePath("导出"), "");

            // The next start of the program opens where this one left off.
            ExcelImageApp again;
            pick(test::WindowUi(again).file_btn, home.filePath("导出"), "");

            // A remembered folder that is gone: Documents again.
            QVERIFY(QDir(home.filePath("导出")).removeRecursively());
            pick(ui.output_btn, documents, "");
        }
    }
};

QTEST_MAIN(DialogFolderTests)
#include "dialog_folder_tests.moc"
