#include "app/disclaimer_dialog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

#include "app/message_box_style.h"
#include "app/startup.h"
#include "record/disclaimer_record.h"

namespace {

const char* const CHECKBOX_STYLE =
    "QCheckBox {"
    " font-weight: bold;"
    " color: #E74C3C;"
    "}";

// The least of the text that stays in view on the smallest screen.
constexpr int MIN_TEXT_HEIGHT = 60;

}  // namespace

DisclaimerDialog::DisclaimerDialog(QWidget* parent) : QMessageBox(parent) {
    setWindowTitle(QStringLiteral("免责声明"));
    setIcon(QMessageBox::Warning);
    setText(QString::fromStdString(disclaimer_rich_text()));
    setTextFormat(Qt::RichText);

    checkbox = new QCheckBox(QStringLiteral("我已阅读并同意以上免责声明"), this);
    checkbox->setStyleSheet(QString::fromLatin1(CHECKBOX_STYLE));

    // The order of adding is what makes exec() yield 0 for "不同意" and 1 for "同意"; the only
    // reject-role button is also what Escape and closing the window press.
    QPushButton* decline_button = addButton(QStringLiteral("不同意"), QMessageBox::RejectRole);
    // Not an auto-default button: focused (as it is while "同意" is disabled) it would take the
    // Enter key for itself, and Enter would decline and end the program.
    decline_button->setAutoDefault(false);
    accept_button = addButton(QStringLiteral("同意"), QMessageBox::AcceptRole);
    setDefaultButton(accept_button);

    setStyleSheet(app::message_box_style(app::disclaimer_look()));
}

int DisclaimerDialog::exec() {
    auto* row = new QWidget(this);
    auto* row_layout = new QVBoxLayout(row);
    row_layout->setContentsMargins(10, 10, 10, 10);
    row_layout->addWidget(checkbox);

    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
        // The box's own text label moves into a scroll area in its place. Done here, not in the
        // constructor: the box rebuilds its grid whenever its icon or style changes.
        auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        const int index = label ? grid->indexOf(label) : -1;
        if (index >= 0 && !text_area) {
            int label_row = 0, label_column = 0, row_span = 1, column_span = 1;
            grid->getItemPosition(index, &label_row, &label_column, &row_span, &column_span);
            grid->removeWidget(label);
            text_area = new QScrollArea(this);
            text_area->setFrameShape(QFrame::NoFrame);
            text_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            text_area->setWidgetResizable(true);
            text_area->setWidget(label);
            grid->addWidget(text_area, label_row, label_column, row_span, column_span);
        }
        // A new row of the message box's own grid, beneath the row of buttons.
        grid->addWidget(row, grid->rowCount(), 0, 1, grid->columnCount());
    }

    accept_button->setEnabled(false);
    connect(checkbox, &QCheckBox::stateChanged, this, &DisclaimerDialog::on_checkbox_state_changed,
            Qt::UniqueConnection);

    const int result = QMessageBox::exec();
    if (result == QDialog::Accepted && !save_disclaimer_agreement()) {
        // Once, now: otherwise the disclaimer would only come back at every start, unexplained.
        QMessageBox::warning(parentWidget(), QStringLiteral("免责声明"),
                             QString::fromStdString(disclaimer_save_failure_text()));
    }
    return result;
}

bool DisclaimerDialog::event(QEvent* event) {
    const bool handled = QMessageBox::event(event);  // sizes the box for an unscrolled label
    if ((event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest) && isVisible()) {
        fit_to_screen();
    }
    return handled;
}

void DisclaimerDialog::fit_to_screen() {
    if (!text_area) {
        return;
    }
    auto* label = qobject_cast<QLabel*>(text_area->widget());
    QLayout* grid = layout();
    if (!label || !grid) {
        return;
    }
    // The box unwraps its label while it measures it; the scroll area shows it wrapped.
    label->setWordWrap(true);

    const QRect free_area = free_area_.value_or(app::free_screen_area(*this));
    const QRect area = free_area.marginsRemoved(app::WINDOW_FRAME);
    // The width its style sheet asks for; narrower only on a narrower screen.
    const int width = std::min(app::disclaimer_look().min_width, area.width());

    // The text's width is what the grid leaves it at that width; its height follows.
    text_area->setMinimumSize(1, 1);
    setFixedSize(width, std::max(height(), 1));
    grid->activate();
    const int text_width = text_area->width();
    const int text_height = label->heightForWidth(text_width);
    const int rest = grid->totalMinimumSize().height() - 1;

    const int room = std::max(area.height() - rest, MIN_TEXT_HEIGHT);
    text_area->setMinimumHeight(std::min(text_height, room));
    grid->activate();
    setFixedSize(width, std::min(grid->totalMinimumSize().height(), area.height()));
    // Centred once, when shown; a box the user has moved stays where it is.
    if (!placed_) {
        app::centre_in(*this, free_area);
        placed_ = true;
    }
    // As the box does after sizing itself: the requests this fit caused are answered.
    QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
}

void DisclaimerDialog::on_checkbox_state_changed(int state) {
    accept_button->setEnabled(state == Qt::Checked);
}
