/*
 * Shows the desktop's message boxes and open-file dialog with Qt widgets and hands the result back
 * in the program's own terms. Short messages take the same path as detailed ones: show() calls
 * showDetailed(), which turns the icon and button choices into a QMessageBox and its result into
 * an Answer. chooseOpenFile() has its filter rewritten by dialogFilter() and puts a
 * ClerkFileColumns proxy between the file model and the dialog's view. Both dialogs block until
 * the user closes them, so these calls belong on the GUI thread.
 */
#include "qtprompt.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QMessageBox>
#include <QTreeView>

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
        // Same buttons as OkCancel, but Enter gives Cancel.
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
        return buttons == Buttons::YesNo ? Answer::No : buttons == Buttons::Ok ? Answer::Ok : Answer::Cancel;
    }
}

// Joins the pairs into Qt's list: "Text|*.txt|All|*.*" splits into four parts and gives "Text
// (*.txt);;All (*)". A last part without a partner is dropped.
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
        // A description that already shows its pattern in brackets is kept, so "Text
        // (*.txt)|*.txt" does not come out with the pattern twice.
        out << (desc.contains(QLatin1Char('(') + pattern + QLatin1Char(')')) ? desc : desc + QStringLiteral(" (") + pattern + QLatin1Char(')'));
    }
    return out.join(QStringLiteral(";;"));
}

QVariant ClerkFileColumns::data(const QModelIndex &index, int role) const
{
    const auto *files = qobject_cast<const QFileSystemModel *>(sourceModel());
    if (role != Qt::DisplayRole || !files) return QIdentityProxyModel::data(index, role);
    // The view's index belongs to this proxy; the file model answers only for its own indexes.
    const QModelIndex source = mapToSource(index);
    switch (index.column()) {
    case 1: { // the size, in the clerk's units
        if (files->isDir(source)) return QString();
        const qint64 n = files->size(source);
        if (n < 1024) return QStringLiteral("%1 位元組").arg(n);
        // 1536 bytes give "1.5 KB"; 1048576 bytes are the first size shown in MB, as "1.0 MB".
        return n < 1024 * 1024 ? QStringLiteral("%1 KB").arg(n / 1024.0, 0, 'f', 1) : QStringLiteral("%1 MB").arg(n / (1024.0 * 1024.0), 0, 'f', 1);
    }
    case 2: { // the kind
        if (files->isDir(source)) return QStringLiteral("資料夾");
        const QString suffix = files->fileInfo(source).suffix();
        return suffix.isEmpty() ? QStringLiteral("檔案") : suffix.toUpper() + QStringLiteral(" 檔案");
    }
    case 3: { // the modification time, 上午/下午 spelt out
        // The C locale would write AM and PM, so the Taiwan locale takes its place; another locale
        // is used as it is.
        const QLocale locale = QLocale().language() == QLocale::C ? QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan) : QLocale();
        return locale.toString(files->lastModified(source), QStringLiteral("yyyy/M/d aph:mm"));
    }
    default:
        return QIdentityProxyModel::data(index, role);
    }
}

QString QtPrompt::chooseOpenFile(const QString &title, const QString &filter, const QString &startPath)
{
    // The toolkit's own dialog, so that its columns can speak the clerk's language.
    QFileDialog dialog(QApplication::activeWindow(), title, startPath, dialogFilter(filter));
    // The proxy and the search for "treeView" below work only on Qt's own widget dialog, so this
    // option must stay.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Owned by the dialog and destroyed with it.
    dialog.setProxyModel(new ClerkFileColumns(&dialog));
    // startPath may also be a folder; then nothing is selected beforehand.
    if (QFileInfo(startPath).isFile()) dialog.selectFile(startPath);
    // Room for the whole time ("2026/12/18 上午9:45") in the detail view.
    if (auto *details = dialog.findChild<QTreeView *>(QStringLiteral("treeView")))
        details->header()->resizeSection(3, details->fontMetrics().horizontalAdvance(QStringLiteral("2026/12/18 下午12:59")) + 24);
    // A cancelled dialog gives a null string, which callers must take as no choice.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

} // namespace att::ui
