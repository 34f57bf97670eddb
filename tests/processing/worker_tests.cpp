/*
 * Runs real worker threads over a small workbook whose pictures come from a loopback site, and
 * checks what they emit: the progress lines, two status reports and a single closing finish
 * signal. One helper records the signals directly on the emitting thread, so their order is the
 * order of emission; another test lets them cross to the main thread through an event loop.
 * Connections are made before start(), since a signal emitted earlier would be lost, and recorded
 * results are read after wait() has returned. The last test checks the height parameter without
 * any thread.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <mutex>

#include "core/log.h"
#include "core/paths.h"
#include "pass_support.h"
#include "processing/process_thread.h"

namespace processing {
namespace {

using pass_test::PictureSite;
using pass_test::TempDir;
namespace fs = std::filesystem;

// What a worker sent, in order, recorded on the worker's own thread.
struct SignalLog {
    // Taken by the three slots, which run on the worker's thread. The tests read the fields
    // without it, which holds only because they do so after wait() has joined that thread.
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<StatusReport> reports;
    bool success = false;
    QString message, output_dir;

    // Call before start(). Direct connections run the lambdas inside the emit itself, so no event
    // loop is needed, and the log must stay alive until the worker has ended.
    void attach(ProcessThread& worker) {
        QObject::connect(
            &worker, &ProcessThread::progress_signal, &worker,
            [this](const QString& line) {
                std::lock_guard lock(mutex);
                events.push_back("progress " + line.toStdString());
            },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &ProcessThread::status_signal, &worker,
            [this](const StatusReport& report) {
                std::lock_guard lock(mutex);
                events.push_back("status");
                reports.push_back(report);
            },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &ProcessThread::finish_signal, &worker,
            [this](bool ok, const QString& text, const QString& dir) {
                std::lock_guard lock(mutex);
                events.push_back("finish");
                success = ok;
                message = text;
                output_dir = dir;
            },
            Qt::DirectConnection);
    }
};

class WorkerTest : public ::testing::Test {
  protected:
    TempDir dir{"veltrano-worker"};
    PictureSite site;

    // The worker writes below "out" in the test's temporary folder. With params left empty the
    // height falls back to its default.
    std::unique_ptr<ProcessThread> worker(const fs::path& input,
                                          const QMap<QString, QString>& params = {}) {
        auto thread = std::make_unique<ProcessThread>(
            QString::fromStdString(input.string()),
            QString::fromStdString((dir.path() / "out").string()), params);
        thread->set_fetch_config(pass_test::quick_fetch_config());
        return thread;
    }
    fs::path sample_workbook() {
        site.add("/a.jpg", {200, "image/jpeg", pass_test::jpeg_bytes(80, 40)});
        fs::path path = dir.path() / "book.xlsx";
        // The same picture is linked from rows 2 and 3, so a full run handles two cells, and the
        // last one stands on row 3 of 3.
        pass_test::write_workbook(
            path, {{"S", {{2, 1, site.url("/a.jpg")}, {3, 1, site.url("/a.jpg")}}}});
        return path;
    }
};

TEST_F(WorkerTest, RunSendsProgressThenStatusAndFinishesOnceLast) {
    auto thread = worker(sample_workbook(), {{"img_height", "20"}});
    SignalLog log;
    log.attach(*thread);
    core::LogCapture capture;
    thread->start();
    // A hanging worker fails the test after 60 seconds instead of blocking the whole run.
    ASSERT_TRUE(thread->wait(60000));
    // An assertion, not an expectation: front() and back() below must not be called on an empty
    // vector.
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events.front(),
              "progress 开始处理Excel文件: " + (dir.path() / "book.xlsx").string());
    EXPECT_EQ(log.events.back(), "finish");
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "finish"), 1);
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "status"), 2);
    EXPECT_TRUE(log.success);
    EXPECT_EQ(log.message, "任务完成");
    ASSERT_TRUE(thread->output_dir().has_value());
    EXPECT_EQ(log.output_dir, *thread->output_dir());
    EXPECT_TRUE(fs::is_directory(core::to_path(log.output_dir.toStdString())));
    ASSERT_EQ(log.reports.size(), 2u);
    EXPECT_EQ(log.reports[1].row, "3/3");
    EXPECT_EQ(log.reports[1].success, 2);
    // The width follows the height in proportion: 80x40 shown 20 high is 80 * 20 / 40 = 40 wide.
    EXPECT_TRUE(capture.contains(core::LogLevel::Info, "成功处理图片(2/2): " + site.url("/a.jpg") +
                                                           ", 显示尺寸: 40x20, 原始尺寸: 80x40"));
}

TEST_F(WorkerTest, MissingHeightMeansOneHundred) {
    auto thread = worker(sample_workbook());
    core::LogCapture capture;
    thread->start();
    ASSERT_TRUE(thread->wait(60000));
    // With no "img_height" the height is 100, so the width becomes 80 * 100 / 40 = 200.
    EXPECT_TRUE(
        capture.contains(core::LogLevel::Info, "计算显示尺寸: 原始 80x40 -> 显示尺寸 200x100"));
}

TEST_F(WorkerTest, FailuresEndWithFinishFalseAndAnEmptyPath) {
    const fs::path broken = dir.path() / "broken.xlsx";
    // Begins with the signature of a zip entry but has no package behind it, so the file looks
    // like a workbook only in its first bytes.
    pass_test::write_file(broken, "PK\x03\x04 truncated");
    struct Case {
        fs::path input;
        QMap<QString, QString> params;
        std::string prefix;
        bool job_folder_chosen;
    };
    // The window puts "处理失败" before the message: the message does not say it again.
    const Case cases[] = {
        // The job folder was chosen, and removed again: nothing was written into it.
        {broken, {}, "Excel文件已损坏或不完整。", false},
        {broken, {{"img_height", "abc"}}, "无效的图片高度: 'abc'", false},
        {broken, {{"img_height", ""}}, "无效的图片高度: ''", false},
    };
    for (const Case& c : cases) {
        auto thread = worker(c.input, c.params);
        SignalLog log;
        log.attach(*thread);
        thread->start();
        ASSERT_TRUE(thread->wait(60000));
        EXPECT_EQ(log.events.back(), "finish");
        EXPECT_FALSE(log.success);
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the prefix.
        EXPECT_EQ(log.message.toStdString().rfind(c.prefix, 0), 0u) << log.message.toStdString();
        EXPECT_FALSE(log.message.contains("处理失败"));
        EXPECT_TRUE(log.output_dir.isEmpty());
        EXPECT_EQ(thread->output_dir().has_value(), c.job_folder_chosen);
    }
}

TEST_F(WorkerTest, SignalsCrossToTheMainThreadAsCopies) {
    // QCoreApplication keeps using argc and argv after its constructor returns, so they are locals
    // that outlive it.
    int argc = 1;
    char name[] = "worker_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto thread = worker(sample_workbook());
    std::vector<StatusReport> reports;
    QStringList lines;
    bool finished = false;
    QEventLoop loop;
    // Automatic connections to an object of the main thread are queued.
    QObject receiver;
    QObject::connect(thread.get(), &ProcessThread::progress_signal, &receiver,
                     [&](const QString& line) { lines << line; });
    QObject::connect(thread.get(), &ProcessThread::status_signal, &receiver,
                     [&](const StatusReport& report) {
                         // Shows that the slot ran on the main thread: a queued call carries its
                         // own copy of the report there.
                         EXPECT_EQ(QThread::currentThread(), app.thread());
                         reports.push_back(report);
                     });
    QObject::connect(thread.get(), &ProcessThread::finish_signal, &receiver,
                     [&](bool ok, const QString&, const QString&) {
                         finished = ok;
                         // Queued calls from one thread to one receiver arrive in the order they
                         // were posted, so the lines and reports sent before finish are already
                         // stored when the loop ends.
                         loop.quit();
                     });
    // If finish never arrives, this ends the loop and `finished` stays false.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    // The finish signal can be delivered while the worker is still returning from its run, so the
    // thread is joined before the results are checked and it is destroyed.
    thread->wait();
    EXPECT_TRUE(finished);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (StatusReport{"2/3", "S", 1, 0, 1, 0}));
    EXPECT_EQ(lines.front(),
              QString::fromStdString("开始处理Excel文件: " + (dir.path() / "book.xlsx").string()));
}

TEST(WorkerHeight, ParsesTheWindowTextsAndRejectsTheRest) {
    EXPECT_EQ(img_height_from_params({}), 100);
    for (const char* text : {"20", "30", "50", "100", "200", "300", "400", "500"}) {
        EXPECT_EQ(img_height_from_params({{"img_height", text}}), std::stoi(text));
    }
    EXPECT_EQ(img_height_from_params({{"img_height", " 75 "}}), 75);
    // The whole text must be a positive number: "12px" and "1e2" fail for what follows the digits,
    // "0" and "-20" for their value. "99999999999" does not fit a 32-bit int and must give the
    // same exception type as the others.
    for (const char* text : {"", "abc", "12px", "-20", "0", "1e2", "99999999999"}) {
        EXPECT_THROW(img_height_from_params({{"img_height", text}}), std::invalid_argument) << text;
    }
}

}  // namespace
}  // namespace processing
