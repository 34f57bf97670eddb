#pragma once
// The style sheet of the program's message boxes: the end-of-run dialogs, the close question and
// the disclaimer differ only in the measures and accents set here.
#include <QString>

namespace app {

struct MessageBoxLook {
    int min_width = 300;
    int min_height = 150;
    int label_font_px = 14;
    int label_padding_px = 15;
    // The completion dialog's look: the "Microsoft YaHei" face, flat light buttons and the one
    // button of this text in blue.
    bool flat_buttons = false;
    QString accent_button;
};

QString message_box_style(const MessageBoxLook& look);

// The end-of-run dialogs and the close question.
inline MessageBoxLook completion_look() {
    MessageBoxLook look;
    look.flat_buttons = true;
    look.accent_button = QStringLiteral("打开");
    return look;
}
inline MessageBoxLook failure_look() { return MessageBoxLook(); }
// The disclaimer: wide enough for its long text, in the smaller face.
inline MessageBoxLook disclaimer_look() {
    MessageBoxLook look;
    look.min_width = 600;
    look.min_height = 400;
    look.label_font_px = 12;
    look.label_padding_px = 10;
    return look;
}

}  // namespace app
