#pragma once
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QRect>
#include <QScrollArea>

#include <optional>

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
    // Holds the long text once the modal run begins, so that the box never outgrows the screen
    // and the check box and the buttons stay in view.
    QScrollArea* text_area = nullptr;

    // The free area the box must fit in; by default that of the screen it stands on.
    void set_free_area(const QRect& free_area) { free_area_ = free_area; }

  protected:
    // The box sizes itself anew when shown and at every layout request; the fit follows it.
    bool event(QEvent* event) override;

  private:
    // Sizes the box for its screen: the width its style sheet asks for, as tall as the text needs
    // within the screen's free area, the text scrolling beyond that; then centres it there.
    void fit_to_screen();
    bool placed_ = false;
    std::optional<QRect> free_area_;

  private slots:
    void on_checkbox_state_changed(int state);
};
