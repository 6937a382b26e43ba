#include "frmquery.h"

#include "common/core/clock.h"
#include "common/core/prompt.h"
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
    Connection *cn = AppCn();
    if (!cn || !sheetIsOurs()) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QString path = newWorkbookPath(Clock::now());
    Error e;
    const auto rows = exportSummaryWorkbook(*cn, path, FromDate->date(), EndDate->date(), chosenOption(), &e);
    QApplication::restoreOverrideCursor();
    if (!rows) {
        prompt().show(Icon::None, QApplication::applicationName(), QStringLiteral("系統錯誤：\r\n") + e.text, Buttons::Ok);
        return;
    }
    const auto open = openWorkbook ? openWorkbook : &FrmQuery::openWithDesktop;
    if (!open(path))
        prompt().show(Icon::Information, QApplication::applicationName(),
                      QStringLiteral("找不到可開啟活頁簿的程式。活頁簿已儲存於：\n%1").arg(path), Buttons::Ok);
}

} // namespace att::ui
