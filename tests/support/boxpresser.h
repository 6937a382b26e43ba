#pragma once
// Presses the real message boxes a window shows, as a clerk would: each box
// that opens gets the next button of the queue clicked, and its text is kept.
// Used with the desktop's own prompt (ui::QtPrompt) installed, so that what a
// button returns is what the window acts on.
#include "common/core/prompt.h"
#include "common/ui/qtprompt.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

namespace att::test {

class BoxPresser {
public:
    explicit BoxPresser(QList<QMessageBox::StandardButton> buttons) : m_buttons(std::move(buttons))
    {
        setPrompt(&m_real);
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { pressOpenBox(); });
        m_timer.start();
    }
    ~BoxPresser() { setPrompt(nullptr); }
    BoxPresser(const BoxPresser &) = delete;
    BoxPresser &operator=(const BoxPresser &) = delete;

    void press(QList<QMessageBox::StandardButton> buttons) { m_buttons = std::move(buttons); }
    // The texts of the boxes pressed so far, and the buttons not yet used.
    QStringList texts;
    QList<QMessageBox::StandardButton> left() const { return m_buttons; }

private:
    void pressOpenBox()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box || !box->isVisible() || box == m_pressed) continue;
            QAbstractButton *b = m_buttons.isEmpty() ? nullptr : box->button(m_buttons.takeFirst());
            if (!b) {
                // A box nobody expected, or without the button asked for:
                // kept for the test to see, and closed so that it ends.
                texts << QStringLiteral("unexpected: ") + box->text();
                m_pressed = box;
                box->reject();
                return;
            }
            texts << box->text();
            m_pressed = box;
            b->click();
            return;
        }
    }

    ui::QtPrompt m_real;
    QList<QMessageBox::StandardButton> m_buttons;
    QTimer m_timer;
    QPointer<QMessageBox> m_pressed;
};

} // namespace att::test
