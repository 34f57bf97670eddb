// Renders the main window offscreen into a PNG for the README:
//   veltrano-screenshot [out.png]        (default: docs/screenshot.png under the source tree)
// The window is shown as a user sees it after a run: a workbook chosen, run-log lines and
// status counters. No run is started and nothing is written besides the picture.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QTemporaryDir>

#include <cstdio>

#include "record/disclaimer_record.h"
#include "app/excel_image_app.h"
#include "app/startup.h"
#include "core/log.h"

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app::set_high_dpi_attributes();
    core::init_log();
    QApplication application(argc, argv);
    app::set_application_font();

    // A program folder of its own, holding an acceptance record and the icons, so the gate
    // stays closed and the build's own folder is not touched.
    QTemporaryDir folder;
    {
        QFile record(folder.filePath("disclaimer_config.json"));
        if (!record.open(QIODevice::WriteOnly)) return 1;
        record.write(R"({"disclaimer_accepted": true})");
    }
    QDir(folder.path()).mkdir("icons");
    for (const char* name : {"favicon.ico", "tutorial_btn.png"}) {
        QFile::copy(QStringLiteral(VELTRANO_ICONS_DIR "/") + name,
                    folder.filePath(QStringLiteral("icons/") + name));
    }
    set_program_folder(folder.path().toStdString());

    ExcelImageApp window;
    window.open_file_dialog = [](const QString&, const QString&) {
        return QStringLiteral("D:/商品资料/2024新品清单.xlsx");
    };
    window.select_file();
    window.height_combo->setCurrentText(QStringLiteral("100"));
    for (const char* line :
         {"判断URL是否为图片https://img.example.com/sku/10288.jpg", "确认为图片URL准备下载",
          "下载图片成功", "成功压缩图片", "\n开始保存Excel文件...",
          "Excel文件已保存为: 2024新品清单_处理完成_20260315_101542.xlsx",
          "\n处理完成:\n- 成功处理图片: 126 张\n- 处理失败: 1 张\n- 总计处理: 127 张\n- 输出目录: "
          "D:/商品资料/2024新品清单_20260315_101206"}) {
        window.update_progress(QString::fromUtf8(line));
    }
    processing::StatusReport report{"128/128", "商品列表", 126, 1, 127};
    window.update_status_from_signal(report);
    window.status_label->setText(QStringLiteral("处理完成!"));
    window.result_text->append(QStringLiteral("\n✅ 处理完成!"));

    window.resize(660, 820);
    window.show();
    QApplication::processEvents();
    const QPixmap picture = window.grab();

    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                 : QStringLiteral(VELTRANO_SOURCE_DIR "/docs/screenshot.png");
    QDir().mkpath(QFileInfo(out).absolutePath());
    if (!picture.save(out, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        return 1;
    }
    std::printf("%s\n", qPrintable(out));
    return 0;
}
