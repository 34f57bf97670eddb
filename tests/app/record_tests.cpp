// The disclaimer's acceptance record: where it lives, how it is read and how it is written.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/log.h"
#include "core/paths.h"
#include "record/disclaimer_record.h"

namespace {

// Through QFile: a QString path reaches the system intact on every platform.
void write_file(const QString& path, const std::string& bytes) {
    QFile out(path);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        out.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }
}

// Reads the raw bytes without newline translation, so that AppRecordSaveLayout can tell CRLF from
// LF. A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const QString& path) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        return {};
    }
    return in.readAll().toStdString();
}

// The program's own paths are in the platform's separators, Qt's in "/".
QString qt_form(const std::string& path) {
    return QDir::fromNativeSeparators(QString::fromStdString(path));
}

// Looks for an error that starts with the fixed prefix and goes on after it: rfind with position 0
// matches only at the start, and the size test turns down a message with no reason behind the
// prefix.
bool has_read_error(const core::LogCapture& capture) {
    for (const std::string& m : capture.messages(core::LogLevel::Error)) {
        if (m.rfind("读取免责声明配置失败: ", 0) == 0 &&
            m.size() > std::string("读取免责声明配置失败: ").size()) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Qt Test calls the private slots in the order they are declared, and the slot ending in _data
// supplies the rows for the slot it is named after. The program folder is state of the whole
// process and outlives the slot that set it, so each later slot that touches the record first
// points it at a temporary directory of its own.
class RecordTests : public QObject {
    Q_OBJECT
  private slots:
    // Runs first, before anything has fixed the folder: the working directory must not matter.
    void AppRecordBesideExecutable() {
        QTemporaryDir elsewhere;
        const QString cwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        const QString expected =
            QDir(QCoreApplication::applicationDirPath()).filePath("disclaimer_config.json");
        QCOMPARE(qt_form(DISCLAIMER_CONFIG()), expected);
        QCOMPARE(qt_form(program_folder()), QCoreApplication::applicationDirPath());
        // Restored while `elsewhere` still exists: Windows refuses to remove a directory that is a
        // process's working directory, and the later slots should start from the original one.
        QDir::setCurrent(cwd);
    }

    // Acceptance goes by truthiness: null, false, 0, 0.0 and an empty string, array or object
    // refuse, while other values accept, even the string "false". An error is logged only when the
    // content as a whole is unusable, that is not valid UTF-8, not valid JSON or not an object at
    // the top; a missing or false member is an ordinary refusal.
    void AppRecordReadRules_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("logged");
        QTest::newRow("true with time")
            << QByteArray(R"({"disclaimer_accepted": true, "accept_time": "2026-01-02 03:04:05"})")
            << true << false;
        QTest::newRow("true without time")
            << QByteArray(R"({"disclaimer_accepted": true})") << true << false;
        QTest::newRow("false") << QByteArray(
                                      R"({"disclaimer_accepted": false, "accept_time": "x"})")
                               << false << false;
        QTest::newRow("member missing")
            << QByteArray(R"({"accept_time": "2026-01-02 03:04:05"})") << false << false;
        QTest::newRow("null") << QByteArray(R"({"disclaimer_accepted": null})") << false << false;
        QTest::newRow("one") << QByteArray(R"({"disclaimer_accepted": 1})") << true << false;
        QTest::newRow("zero") << QByteArray(R"({"disclaimer_accepted": 0})") << false << false;
        QTest::newRow("zero float")
            << QByteArray(R"({"disclaimer_accepted": 0.0})") << false << false;
        QTest::newRow("negative float")
            << QByteArray(R"({"disclaimer_accepted": -0.5})") << true << false;
        QTest::newRow("empty string")
            << QByteArray(R"({"disclaimer_accepted": ""})") << false << false;
        QTest::newRow("string false")
            << QByteArray(R"({"disclaimer_accepted": "false"})") << true << false;
        QTest::newRow("empty array")
            << QByteArray(R"({"disclaimer_accepted": []})") << false << false;
        QTest::newRow("array") << QByteArray(R"({"disclaimer_accepted": [0]})") << true << false;
        QTest::newRow("empty object")
            << QByteArray(R"({"disclaimer_accepted": {}})") << false << false;
        QTest::newRow("object") << QByteArray(R"({"disclaimer_accepted": {"a": 0}})") << true
                                << false;
        // Valid JSON, yet logged as a read error: the member counts only in a top-level object,
        // not inside an array's elements.
        QTest::newRow("top-level array")
            << QByteArray(R"([{"disclaimer_accepted": true}])") << false << true;
        QTest::newRow("top-level true") << QByteArray("true") << false << true;
        QTest::newRow("not json") << QByteArray("disclaimer_accepted = true") << false << true;
        QTest::newRow("empty file") << QByteArray("") << false << true;
        QTest::newRow("truncated") << QByteArray(R"({"disclaimer_accepted": tr)") << false << true;
        // 0xFF and 0xFE occur nowhere in valid UTF-8. The bad bytes sit in the time, but they void
        // the whole record, so the true before them does not count.
        QTest::newRow("not utf-8")
            << QByteArray("{\"disclaimer_accepted\": true, \"accept_time\": \"\xff\xfe\"}") << false
            << true;
        QTest::newRow("crlf layout")
            << QByteArray("{\r\n  \"disclaimer_accepted\": true\r\n}") << true << false;
    }
    void AppRecordReadRules() {
        QFETCH(QByteArray, content);
        QFETCH(bool, accepted);
        QFETCH(bool, logged);
        QTemporaryDir dir;
        set_program_folder(dir.path().toStdString());
        write_file(dir.filePath("disclaimer_config.json"), content.toStdString());
        core::LogCapture capture;
        QCOMPARE(check_disclaimer_agreement(), accepted);
        QCOMPARE(has_read_error(capture), logged);
        if (!logged) {
            QVERIFY(capture.messages(core::LogLevel::Info).empty());
        }
    }

    // A missing record and one that cannot be read both refuse, but only the second logs an error.
    // Each case has a capture of its own, so that messages from one cannot affect the next.
    void AppRecordMissingOrUnreadable() {
        QTemporaryDir dir;
        set_program_folder(dir.path().toStdString());
        {
            core::LogCapture capture;
            QVERIFY(!check_disclaimer_agreement());  // no record: not accepted, nothing logged
            QVERIFY(capture.messages(core::LogLevel::Info).empty());
        }
        {
            // Something that exists but cannot be read as a file.
            QVERIFY(QDir(dir.path()).mkdir("disclaimer_config.json"));
            core::LogCapture capture;
            QVERIFY(!check_disclaimer_agreement());
            QVERIFY(has_read_error(capture));
            // Frees the name, since the next case writes a regular file at the same path.
            QDir(dir.path()).rmdir("disclaimer_config.json");
        }
#ifndef _WIN32
        if (geteuid() != 0) {  // root reads everything
            const QString path = dir.filePath("disclaimer_config.json");
            write_file(path, R"({"disclaimer_accepted": true})");
            // An empty permission set takes reading away from the owner too. Deleting the file
            // needs write access to the directory only, so the temporary directory can still be
            // removed.
            QFile::setPermissions(path, QFileDevice::Permissions());
            core::LogCapture capture;
            QVERIFY(!check_disclaimer_agreement());
            QVERIFY(has_read_error(capture));
        }
#endif
    }

    void AppRecordSaveLayout() {
        QTemporaryDir dir;
        set_program_folder(dir.path().toStdString());
        const QString path = dir.filePath("disclaimer_config.json");
        write_file(path, std::string(500, 'x'));  // longer than the record: must be replaced whole
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        core::LogCapture capture;
        save_disclaimer_agreement();
        const QDateTime after = QDateTime::currentDateTime().addSecs(1);
        QVERIFY(capture.messages(core::LogLevel::Info).empty());

        const std::string bytes = read_file(path);
#ifdef _WIN32
        const QString nl = "\r\n";
#else
        const QString nl = "\n";
#endif
        // The anchored pattern must match the file from first to last byte, so leftovers of the
        // 500 x characters or a line end after the closing brace would fail it. The one group
        // captures the time for the checks below.
        const QRegularExpression layout(QRegularExpression::anchoredPattern(
            "\\{" + nl + "  \"disclaimer_accepted\": true," + nl +
            "  \"accept_time\": \"(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\"" + nl + "\\}"));
        const QRegularExpressionMatch m = layout.match(QString::fromStdString(bytes));
        QVERIFY2(m.hasMatch(), bytes.c_str());
        const QDateTime stamp = QDateTime::fromString(m.captured(1), "yyyy-MM-dd HH:mm:ss");
        QVERIFY(stamp.isValid());
        // Drops the milliseconds of `before`, as the stamp has none. A save at 10:00:05.700 gives
        // `before` 10:00:04.700, cut to 10:00:04.000, and the stamp 10:00:05 lies inside the
        // range.
        QVERIFY(stamp >= before.addMSecs(-before.time().msec()) && stamp <= after);
        QVERIFY(check_disclaimer_agreement());

        // Non-ASCII text goes out as UTF-8, not as \u escapes.
        const std::string text = disclaimer_record_text("二〇二六年");
        QVERIFY(text.find("\"accept_time\": \"二〇二六年\"") != std::string::npos);
        QVERIFY(text.back() == '}');
    }

    void AppRecordSaveFailure() {
        QTemporaryDir dir;
        // The parent exists but this folder is never made, so the record's file cannot be created
        // in it.
        set_program_folder(dir.filePath("no such folder").toStdString());
        core::LogCapture capture;
        QVERIFY(!save_disclaimer_agreement());  // returns normally, saying it failed
        const auto errors = capture.messages(core::LogLevel::Error);
        QCOMPARE(errors.size(), size_t(1));
        QVERIFY(errors[0].rfind("保存免责声明配置失败: ", 0) == 0);
        QVERIFY(!check_disclaimer_agreement());
        QVERIFY(!QFileInfo::exists(dir.filePath("no such folder")));
        // What the user is told names the folder and where to move it.
        const std::string text = disclaimer_save_failure_text();
        QVERIFY(text.find(core::display_path(dir.filePath("no such folder").toStdString())) !=
                std::string::npos);
        QVERIFY(text.find("请把整个程序文件夹移到可以写入的位置") != std::string::npos);
    }

    // The dialogs' last folder lives in the record beside the acceptance, which it leaves whole.
    void AppRecordLastDialogFolder() {
        QTemporaryDir dir;
        set_program_folder(dir.path().toStdString());
        QCOMPARE(last_dialog_folder(), std::string());
        save_last_dialog_folder("D:\\表格");  // no record yet: nothing is written
        QVERIFY(!QFileInfo::exists(dir.filePath("disclaimer_config.json")));

        QVERIFY(save_disclaimer_agreement());
        save_last_dialog_folder("D:\\表格");
        QCOMPARE(last_dialog_folder(), std::string("D:\\表格"));
        QVERIFY(check_disclaimer_agreement());
        const std::string bytes = read_file(dir.filePath("disclaimer_config.json"));
        QVERIFY2(bytes.find("\"accept_time\": ") != std::string::npos, bytes.c_str());
        // Four backslashes in this literal are two in the file, JSON's escape for the single one
        // in the folder name.
        QVERIFY2(bytes.find("\"last_folder\": \"D:\\\\表格\"") != std::string::npos, bytes.c_str());

        // A record that no longer parses gives an empty folder, the same answer as no record at
        // all.
        write_file(dir.filePath("disclaimer_config.json"), "{broken");
        QCOMPARE(last_dialog_folder(), std::string());
    }

    void AppRecordDisclaimerTexts() {
        const QString html = QString::fromStdString(disclaimer_rich_text());
        QVERIFY(html.startsWith("<h3>免责声明</h3>"));
        const QStringList headings = {"用户责任", "工具限制", "风险自担", "禁止用途", "免责范围"};
        int at = 0;
        for (const QString& h : headings) {
            const int found = html.indexOf("<h4>" + h + "</h4>", at);
            // Each search starts at the previous heading, so `found > at` demands the given order.
            // A missing heading gives -1 and fails too, and the first one passes because the h3
            // title occupies position 0.
            QVERIFY2(found > at, qPrintable(h));
            at = found;
        }
        QCOMPARE(html.count("<h4>"), 5);
        QCOMPARE(html.count("<ul>"), 3);
        QCOMPARE(html.count("<li>"), 9);
        QVERIFY(html.endsWith("<p><b>继续使用本工具即视为已阅读并同意以上条款。</b></p>"));
        // Three items follow 用户责任's paragraph, 工具限制, and 禁止用途's paragraph.
        QRegularExpression lists(
            "<h4>(用户责任|工具限制|禁止用途)</h4>\\n(<p>[^<]+</p>\\n)?<ul>\\n(<li>[^<]+</"
            "li>\\n){3}</ul>");
        // The optional paragraph in the pattern lets one expression cover all three lists; with
        // three items each they account for the nine counted above.
        QCOMPARE(html.count(lists), 3);

        const QString plain = QString::fromStdString(disclaimer_plain_text());
        QVERIFY(!plain.contains('<'));
        QVERIFY(plain.startsWith("免责声明\n"));
        for (const QString& h : headings) {
            QVERIFY(plain.contains("\n\n" + h + "\n"));
        }
        QCOMPARE(plain.count("  • "), 9);
        QVERIFY(plain.endsWith("\n\n继续使用本工具即视为已阅读并同意以上条款。\n"));
    }
};

// Creates a QCoreApplication without a GUI, which is enough for applicationDirPath and lets these
// tests run without a display.
QTEST_GUILESS_MAIN(RecordTests)
#include "record_tests.moc"
