/*
 * Turns a MessageBoxLook into one style sheet string, appending the box and label rules, the push
 * button rule, and then the hover, pressed and accent rules that the look asks for. Nothing is
 * kept between calls, so the same look gives the same text.
 */
#include "app/message_box_style.h"

namespace app {

QString message_box_style(const MessageBoxLook& look) {
    const QString face =
        look.flat_buttons ? QStringLiteral(" font-family: \"Microsoft YaHei\";") : QString();
    QString style = QStringLiteral(
                        "QMessageBox { min-width: %1px; min-height: %2px; }"
                        "QMessageBox QLabel { font-size: %3px; padding: %4px;%5 }")
                        .arg(look.min_width)
                        .arg(look.min_height)
                        .arg(look.label_font_px)
                        .arg(look.label_padding_px)
                        .arg(face);
    // This rule stays open until its closing brace is added below, so the flat look's declarations
    // fall inside the same block.
    style += QStringLiteral(
        "QMessageBox QPushButton { font-size: 12px; min-width: 80px; min-height: 30px;"
        " margin: 8px;");
    if (look.flat_buttons) {
        style += QStringLiteral(
                     " padding: 5px 15px; background-color: #f0f0f0; border: 1px solid #c0c0c0;"
                     " border-radius: 4px;") +
                 face;
    }
    style += QStringLiteral(" }");
    if (look.flat_buttons) {
        style += QStringLiteral(
            "QMessageBox QPushButton:hover { background-color: #e0e0e0; }"
            "QMessageBox QPushButton:pressed { background-color: #d0d0d0; }");
    }
    // The selector matches a button by its text property: with "打开" only a button of exactly that
    // caption turns blue, and others keep the general look.
    if (!look.accent_button.isEmpty()) {
        const QString accent =
            QStringLiteral("QMessageBox QPushButton[text=\"%1\"]").arg(look.accent_button);
        style += accent +
                 QStringLiteral(" { background-color: #1890ff; color: white; border: none; }") +
                 accent + QStringLiteral(":hover { background-color: #40a9ff; }") + accent +
                 QStringLiteral(":pressed { background-color: #096dd9; }");
    }
    return style;
}

}  // namespace app
