#pragma once
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

// The disclaimer, shown modally until its acceptance is on record. "同意" can be pressed only
// while the check box is ticked; pressing it writes the record.
class DisclaimerDialog : public QMessageBox {
    Q_OBJECT
  public:
    explicit DisclaimerDialog(QWidget* parent = nullptr);

    // Returns the base's result: 1 (QDialog::Accepted) for "同意", 0 for "不同意", Escape or
    // closing the window.
    int exec() override;

    QCheckBox* checkbox = nullptr;
    QPushButton* accept_button = nullptr;

  private slots:
    void on_checkbox_state_changed(int state);
};
