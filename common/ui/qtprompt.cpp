/*
 * Shows the program's messages and its open-file dialog with Qt widgets. A message's icon and
 * button set are translated to Qt's, the box runs until the user closes it, and the result is
 * translated back to an Answer. Both kinds of dialog are placed over the active window.
 */
#include "qtprompt.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace att::ui {

Answer QtPrompt::show(Icon icon, const QString &title, const QString &text, Buttons buttons)
{
    return showDetailed(icon, title, text, QString(), buttons);
}

Answer QtPrompt::showDetailed(Icon icon, const QString &title, const QString &text, const QString &details, Buttons buttons)
{
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(title.isEmpty() ? QApplication::applicationName() : title);
    box.setText(text);
    // The toolkit's translated "顯示詳細資料…" button opens the driver's words.
    if (!details.isEmpty()) box.setDetailedText(details);
    switch (icon) {
    case Icon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case Icon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    case Icon::Question:
        box.setIcon(QMessageBox::Question);
        break;
    case Icon::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case Icon::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    switch (buttons) {
    case Buttons::Ok:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case Buttons::OkCancel:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
    case Buttons::OkCancelSafe:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        // Makes Enter cancel, which is the only difference from OkCancel.
        box.setDefaultButton(QMessageBox::Cancel);
        break;
    case Buttons::YesNo:
        // Enter must never confirm a question by accident: No is the default.
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::No);
        break;
    }
    switch (box.exec()) {
    case QMessageBox::Ok:
        return Answer::Ok;
    case QMessageBox::Cancel:
        return Answer::Cancel;
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::No:
        return Answer::No;
    // Closed without a button (the window's close box): the safe answer.
    default:
        // A box with only OK has nothing to refuse, so closing it counts as Ok; the others give No
        // or Cancel.
        return buttons == Buttons::YesNo ? Answer::No : buttons == Buttons::Ok ? Answer::Ok : Answer::Cancel;
    }
}

// Converts "description|pattern" pairs to Qt's form: "Text|*.txt|All|*.*" becomes "Text
// (*.txt);;All (*)". A last part without a partner is dropped, and an empty filter gives an empty
// string.
QString dialogFilter(const QString &pipeFilter)
{
    const QStringList parts = pipeFilter.split(QLatin1Char('|'));
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const QString desc = parts[i], pattern = parts[i + 1];
        // "*.*" means every file, names without a dot too.
        if (pattern == QLatin1String("*.*")) {
            out << desc + QStringLiteral(" (*)");
            continue;
        }
        // Qt takes the pattern from the parentheses, so it is added unless the description already
        // ends in or contains it, as "Text (*.txt)" does.
        out << (desc.contains(QLatin1Char('(') + pattern + QLatin1Char(')')) ? desc : desc + QStringLiteral(" (") + pattern + QLatin1Char(')'));
    }
    return out.join(QStringLiteral(";;"));
}

// Returns an empty string when the user cancels.
QString QtPrompt::chooseOpenFile(const QString &title, const QString &filter, const QString &startPath)
{
    return QFileDialog::getOpenFileName(QApplication::activeWindow(), title, startPath, dialogFilter(filter));
}

} // namespace att::ui
