/*
 * Sorts run-log lines into kinds by their wording, finds a short reason for the technical text,
 * and writes both into the text box. The append method drives the rest: for each line it takes the
 * kind, then the colour, then the reason, and inserts them with one cursor. The matching depends
 * on the exact Chinese phrases and library texts listed here, so a message reworded elsewhere
 * loses its colour or reason without any error. The contrast functions stand apart from this path
 * and work on colours alone.
 */
#include "app/run_log.h"

#include <QRegularExpression>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace app {

namespace {

// The window's own red (the support panel's), and an orange dark enough to read on white.
const QColor FAILURE_COLOUR(0xE7, 0x4C, 0x3C);
const QColor PASSED_OVER_COLOUR(0xAF, 0x60, 0x1A);

// The message of a line without its time stamp and the line breaks before it.
QString message_of(const QString& line) {
    // Each part of the pattern is optional, so it matches any line, if need be with length 0.
    // "\n[12:34:56] ❌ x" becomes "❌ x", and an unstamped "❌ x" stays as it is.
    static const QRegularExpression stamp(QStringLiteral(R"(^\s*(\[\d\d:\d\d:\d\d\] )?\s*)"));
    return line.mid(stamp.match(line).capturedLength());
}

// The part of a message that says why: after "原因: " when there is one, without the links that
// the network texts quote (a link may hold any words).
QString technical_part(const QString& message) {
    static const QString BECAUSE = QStringLiteral("原因: ");
    const int because = message.indexOf(BECAUSE);
    QString text = because >= 0 ? message.mid(because + BECAUSE.size()) : message;
    // Cuts from the marker to the next white space. Otherwise a link containing "timeout" would be
    // explained as a timeout.
    static const QRegularExpression quoted_link(QStringLiteral(R"(( for url: | \(url: )\S*)"));
    text.remove(quoted_link);
    return text;
}

// Gives an empty string for a status without a phrase of its own: 502 falls in the 5xx range and
// gets the server error text, while 418 gets nothing.
QString status_reason(int status) {
    switch (status) {
        case 400:
            return QStringLiteral("请求无效");
        case 401:
            return QStringLiteral("需要登录才能访问");
        case 403:
            return QStringLiteral("服务器拒绝访问");
        case 404:
            return QStringLiteral("找不到图片");
        case 410:
            return QStringLiteral("图片已被删除");
        case 429:
            return QStringLiteral("请求过于频繁");
        default:
            break;
    }
    if (status >= 500 && status < 600) {
        return QStringLiteral("服务器出错");
    }
    return QString();
}

// WCAG relative luminance, from 0 for black to 1 for white. The channels are made linear before
// they are weighted, as the weights hold for linear light only.
double luminance(const QColor& colour) {
    const auto channel = [](double c) {
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

}  // namespace

LineKind line_kind(const QString& line) {
    const QString message = message_of(line);
    static const std::array<QString, 4> failures = {
        QStringLiteral("下载图片失败"), QStringLiteral("处理图片时出错"),
        QStringLiteral("图片处理出错"), QStringLiteral("❌")};
    // Failures are looked for first and only at the start of the message, so a failure line that
    // also contains "跳过处理" still counts as a failure.
    for (const QString& start : failures) {
        if (message.startsWith(start)) {
            return LineKind::Failure;
        }
    }
    if (message.contains(QStringLiteral("跳过处理"))) {
        return LineKind::PassedOver;
    }
    return LineKind::Plain;
}

QString plain_reason(const QString& technical) {
    const QString text = technical_part(technical);
    // The status lands in group 2 for "404 Client Error" and in group 5 for "HTTP状态码: 404"; the
    // group of the other form stays empty.
    static const QRegularExpression status(
        QStringLiteral(R"((\b([1-5]\d\d) (Client|Server) Error\b)|(HTTP状态码: ?([1-5]\d\d)))"));
    const auto m = status.match(text);
    // A status found here settles the answer, even an empty one: a text with status 418 is not
    // searched for the words below.
    if (m.hasMatch()) {
        return status_reason((m.captured(2).isEmpty() ? m.captured(5) : m.captured(2)).toInt());
    }
    // The first that occurs decides; lower-cased libcurl, Schannel and decoder texts.
    static const std::array<std::pair<const char*, const char*>, 24> cases = {{
        {"certificate", "证书无效"},
        {"sec_e_untrusted_root", "证书无效"},
        {"sec_e_wrong_principal", "证书无效"},
        {"sec_e_cert", "证书无效"},
        {"cert_e_", "证书无效"},
        {"resolv", "找不到服务器"},
        {"timed out", "超时"},
        {"timeout", "超时"},
        {"connection refused", "无法连接服务器"},
        {"failed to connect", "无法连接服务器"},
        {"couldn't connect", "无法连接服务器"},
        {"could not connect", "无法连接服务器"},
        {"connection reset", "连接中断"},
        {"recv failure", "连接中断"},
        {"empty reply", "连接中断"},
        {"transfer closed", "下载不完整"},
        {"partial file", "下载不完整"},
        {"不是图片", "不是图片"},
        {"cannot identify image", "图片已损坏"},
        {"premature end", "图片已损坏"},
        {"corrupt", "图片已损坏"},
        {"truncated", "图片已损坏"},
        {"image size (", "图片过大"},
        {"larger than", "图片过大"},
    }};
    const QString lower = text.toLower();
    // Table order decides, not the position in the text: "timed out reading certificate" gives
    // "证书无效". The words must be lower case, since they are compared with the lowered text.
    for (const auto& [words, reason] : cases) {
        if (lower.contains(QString::fromUtf8(words))) {
            return QString::fromUtf8(reason);
        }
    }
    return QString();
}

QColor line_colour(LineKind kind) {
    switch (kind) {
        case LineKind::Failure:
            return FAILURE_COLOUR;
        case LineKind::PassedOver:
            return PASSED_OVER_COLOUR;
        case LineKind::Plain:
            break;
    }
    return QColor();
}

// The order of the two colours does not matter. Black and white give 1.05 / 0.05 = 21, and equal
// colours give 1.
double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readable_on(const QColor& wanted, const QColor& text, const QColor& background,
                   double min_ratio) {
    // Moves in steps of 5 %, starting with the wanted colour itself, and stops at the first mix
    // that is readable. At step 5 a red of 0.8 moving toward 0 has become 0.6. After the 95 % step
    // the text colour is returned without a check of its ratio.
    constexpr int STEPS = 20;
    for (int step = 0; step < STEPS; ++step) {
        const double t = static_cast<double>(step) / STEPS;
        QColor mixed = QColor::fromRgbF(wanted.redF() + (text.redF() - wanted.redF()) * t,
                                        wanted.greenF() + (text.greenF() - wanted.greenF()) * t,
                                        wanted.blueF() + (text.blueF() - wanted.blueF()) * t);
        if (contrast_ratio(mixed, background) >= min_ratio) {
            return mixed;
        }
    }
    return text;
}

void RunLog::append(const QStringList& lines) {
    if (lines.isEmpty()) {
        return;
    }
    QScrollBar* bar = view_.verticalScrollBar();
    // Must be read before the insertion, which raises the maximum. A box with nothing to scroll
    // has 0 >= 0 and counts as being at its end.
    const bool at_end = bar->value() >= bar->maximum();
    QTextDocument* document = view_.document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (const QString& line : lines) {
        // Like QTextEdit::append: the first line fills the empty first paragraph.
        if (!document->isEmpty()) {
            cursor.insertBlock();
        }
        const LineKind kind = line_kind(line);
        QTextCharFormat format;
        // A plain line is inserted with an empty format, so it does not take over the colour of
        // the line before it.
        if (kind != LineKind::Plain) {
            format.setForeground(line_colour(kind));
        }
        // A line that says its reason in plain words already gets it once.
        QString reason = kind == LineKind::Plain ? QString() : plain_reason(line);
        // An empty reason is contained in every string, so it passes through here and stays empty.
        if (line.contains(reason)) {
            reason.clear();
        }
        cursor.insertText(
            reason.isEmpty() ? line : line + QStringLiteral("（") + reason + QStringLiteral("）"),
            format);
    }
    cursor.endEditBlock();
    if (at_end) {
        bar->setValue(bar->maximum());
    }
}

}  // namespace app
