#include "frmquery.h"

#include "common/core/clock.h"
#include "common/core/prompt.h"
#include "common/ui/reconnect.h"
#include "gatewatch/core/workbook.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

namespace att::ui {

bool FrmQuery::openWithDesktop(const QString &path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void FrmQuery::PrintExcel()
{
    // Another workstation's summary first ends (or the clerk gives up), then
    // the sheet is checked to be this query's.
    if (!AppCn() || !sheetFree() || !sheetIsOurs()) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QDate from = FromDate->date(), to = EndDate->date();
    const QString path = newWorkbookPath(Clock::now(), from, to);
    Error e;
    const auto rows = readReconnecting([&](Connection &cn, Error *err) { return exportSummaryWorkbook(cn, path, from, to, chosenOption(), err); }, &e);
    QApplication::restoreOverrideCursor();
    if (!rows) {
        // The window's own prefix, then the clerk's sentence; the driver's
        // words are one click away.
        const ClerkReport c = clerkReport(e);
        prompt().showDetailed(Icon::None, QApplication::applicationName(), QStringLiteral("系統錯誤：\r\n") + c.description, c.details, Buttons::Ok);
        return;
    }
    const auto open = openWorkbook ? openWorkbook : &FrmQuery::openWithDesktop;
    const bool opened = open(path);
    // Where the file is and what it holds, also when a program shows it: the
    // export holds the chosen count of punches a day and fewer.
    QString text = (opened ? QStringLiteral("活頁簿已開啟，並已儲存於：\n%1") : QStringLiteral("找不到可開啟活頁簿的程式。活頁簿已儲存於：\n%1")).arg(path);
    text += QStringLiteral("\n共 %1 列：%2；畫面上的「%3」共 %4 筆。")
                .arg(*rows)
                .arg(exportedDaysText(chosenOption()), chosenOptionCaption())
                .arg(m_grid.RowExtent());
    ViewPanel->setToolTip(text);
    prompt().show(Icon::Information, QApplication::applicationName(), text, Buttons::Ok);
}

} // namespace att::ui
