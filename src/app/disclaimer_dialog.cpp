#include "app/disclaimer_dialog.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "record/disclaimer_record.h"

namespace {

const char* const CHECKBOX_STYLE =
    "QCheckBox {"
    " font-weight: bold;"
    " color: #E74C3C;"
    "}";

const char* const DIALOG_STYLE =
    "QMessageBox {"
    " min-width: 600px;"
    " min-height: 400px;"
    "}"
    "QMessageBox QLabel {"
    " font-size: 12px;"
    " padding: 10px;"
    "}"
    "QMessageBox QPushButton {"
    " font-size: 12px;"
    " min-width: 80px;"
    " min-height: 30px;"
    " margin: 8px;"
    "}";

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

    setStyleSheet(QString::fromLatin1(DIALOG_STYLE));
}

int DisclaimerDialog::exec() {
    auto* row = new QWidget(this);
    auto* row_layout = new QVBoxLayout(row);
    row_layout->setContentsMargins(10, 10, 10, 10);
    row_layout->addWidget(checkbox);

    // A new row of the message box's own grid, beneath the row of buttons.
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
        grid->addWidget(row, grid->rowCount(), 0, 1, grid->columnCount());
    }

    accept_button->setEnabled(false);
    connect(checkbox, &QCheckBox::stateChanged, this, &DisclaimerDialog::on_checkbox_state_changed,
            Qt::UniqueConnection);

    const int result = QMessageBox::exec();
    if (result == QDialog::Accepted) save_disclaimer_agreement();
    return result;
}

void DisclaimerDialog::on_checkbox_state_changed(int state) {
    accept_button->setEnabled(state == Qt::Checked);
}
