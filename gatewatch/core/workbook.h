#pragma once
// The summary as a formatted workbook: one sheet "職工進出記錄", A4 portrait,
// every cell 宋體 9 centred, rows 15 points, columns 5 characters wide.
#include "common/core/db.h"

#include <QDate>
#include <memory>

namespace att {

// The operations the export needs of a spreadsheet writer. Each setting
// reports whether it took; FormatSheet goes on after one that did not.
class WorkbookWriter {
public:
    virtual ~WorkbookWriter() = default;
    virtual bool setOrientationPortrait() = 0;
    virtual bool setPaperSize(int paper) = 0;
    virtual bool setPrintGridlines(bool on) = 0;
    virtual bool setPrintZoom(int percent) = 0;
    virtual bool setFontName(const QString &name) = 0;
    virtual bool setFontSize(double points) = 0;
    virtual bool setHorizontalCentre() = 0;
    virtual bool setVerticalCentre() = 0;
    virtual bool setRowHeight(double points) = 0;
    virtual bool setColumnWidth(double characters) = 0;
    virtual bool setSheetName(const QString &name) = 0;
    // Rows and columns count from 1; rows come in ascending order.
    virtual bool writeText(int row, int column, const QString &text) = 0;
    virtual bool writeDate(int row, int column, const QDate &day) = 0;
    // Writes the file; false (with the reason) when it cannot.
    virtual bool close(QString *why) = 0;
};

// A new .xlsx file at path, written with libxlsxwriter in constant memory.
std::unique_ptr<WorkbookWriter> createXlsxWriter(const QString &path, QString *why);

// The ten page and cell settings, each on its own.
void FormatSheet(WorkbookWriter &sheet);

inline QString exportSheetName()
{
    return QStringLiteral("職工進出記錄");
}

// Writes the export of EmpSheet (range and option as the main window has
// them) to a file, written beside it and moved over it at once when complete:
// on any failure the file stays as it was. Returns the number of summary rows.
std::optional<qint64> exportSummaryWorkbook(Connection &cn, const QString &path, const QDate &from, const QDate &to, int option, Error *err);

// Where a workbook the operator named goes: a symbolic link is followed to
// the file it names. Refused, before anything is written, when that is the
// database in use, a folder, a device, a pipe or anything but a regular file,
// or when its folder does not exist.
std::optional<QString> workbookTarget(const Connection &cn, const QString &path, Error *err);

// A new file name in the user's documents folder naming the range and the
// moment, e.g. 職工進出記錄_2026-11-01至2026-11-30_20261217-083000.xlsx.
QString newWorkbookPath(const QDateTime &now, const QDate &from, const QDate &to);
// Which days an export of the option holds: the chosen count of punches a
// day and fewer (the view shows the chosen count alone).
QString exportedDaysText(int option);

} // namespace att
