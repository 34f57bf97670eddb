#pragma once
// The run log: stamped lines in the window's text box, failures in red and passed-over links in
// orange, with a short reason in plain words after the technical text of the common failures.
#include <QColor>
#include <QString>
#include <QStringList>
#include <QTextEdit>

namespace app {

enum class LineKind { Plain, Failure, PassedOver };

// What a run-log line reports, by the words it begins with.
LineKind line_kind(const QString& line);

// A short reason in plain words for a failure's or a passed-over link's technical text
// ("找不到图片" for a 404), or empty when the text is none of the common cases.
QString plain_reason(const QString& technical);

// The colour of a line of that kind; invalid for plain lines, which keep the box's own colour.
QColor line_colour(LineKind kind);

// WCAG contrast ratio of two colours, 1 to 21.
double contrast_ratio(const QColor& a, const QColor& b);

// `wanted` moved toward `text` just as far as needed for `min_ratio` against `background`.
QColor readable_on(const QColor& wanted, const QColor& text, const QColor& background,
                   double min_ratio);

class RunLog {
  public:
    explicit RunLog(QTextEdit& view) : view_(view) {}

    // Appends the lines as new paragraphs in one edit of the document (plain text, never HTML:
    // lines carry link text from the workbook), each coloured by its kind, failure and
    // passed-over lines followed by their plain reason. The view follows the end only while it
    // was showing the end, as a terminal does, so a user reading further up is left there.
    void append(const QStringList& lines);
    void append(const QString& line) { append(QStringList{line}); }

  private:
    QTextEdit& view_;
};

}  // namespace app
