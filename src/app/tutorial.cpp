// The tutorial dialog: the four steps of a run and the way to the illustrated tutorial page.
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <exception>
#include <string>

#include "app/constants.h"
#include "app/excel_image_app.h"
#include "core/log.h"

// Runs the dialog modally and acts on the answer once it has closed. A standard exception raised
// on the way is reported in the run log and the program's log and goes no further.
void ExcelImageApp::show_tutorial() {
    try {
        QMessageBox box(this);
        box.setWindowTitle(QStringLiteral("使用教程"));
        // The text is read as HTML, so the title and the address are escaped before they are put
        // between the tags.
        box.setTextFormat(Qt::RichText);
        box.setText(QStringLiteral("<h3>") + app::TITLE.toHtmlEscaped() + QStringLiteral("</h3>") +
                    QStringLiteral("<p>1. 选择包含图片链接的Excel文件</p>"
                                   "<p>2. 选择导出位置</p>"
                                   "<p>3. 设置EXCEL中图片高度</p>"
                                   "<p>4. 点击开始按钮进行处理</p>") +
                    QStringLiteral("<p><br>教程: <a href=\"") + app::TUTORIAL_URL.toHtmlEscaped() +
                    QStringLiteral("\">点击查看图文教程</a></p>"));
        QPushButton* tutorial_button =
            box.addButton(QStringLiteral("图文教程"), QMessageBox::ActionRole);
        box.addButton(QStringLiteral("关闭"), QMessageBox::RejectRole);
        box.exec();
        // Compared by pointer, so the caption may change freely. Closing the dialog in another way
        // opens nothing here and adds no line to the run log.
        if (box.clickedButton() == tutorial_button) {
            QDesktopServices::openUrl(QUrl(app::TUTORIAL_URL));
            append_log(QStringLiteral("已打开教程页面"));
        }
    } catch (const std::exception& e) {
        append_log(QStringLiteral("打开教程出错: ") + QString::fromUtf8(e.what()));
        core::log_error(std::string("显示教程时出错: ") + e.what());
    }
}
