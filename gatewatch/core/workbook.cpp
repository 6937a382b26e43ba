/*
 * Streams the punch summary from the database into an .xlsx file through libxlsxwriter, and picks
 * or checks the file names such an export may use. exportSummaryWorkbook counts the rows, opens a
 * writer on a side file, names the sheet, applies FormatSheet, writes the rows, closes the writer
 * and renames the side file over the target. The writer makes its one sheet on first use, so the
 * name must come before the page settings. Rows must arrive in ascending order, because constant
 * memory mode lets go of a row once a later one begins.
 */
#include "workbook.h"
#include "summary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace att {

namespace {

// libxlsxwriter leaves a height equal to its own default (15 points) out of
// the file, and a spreadsheet program then sizes the rows to the font. The
// next representable height above it is written as "15" with the custom
// height mark, so the rows keep exactly the height asked for.
double pinnedHeight(double points)
{
    // 15 comes back as the double just above it, about 1.8e-15 higher; 18 comes back unchanged.
    return points == LXW_DEF_ROW_HEIGHT ? std::nextafter(points, points + 1) : points;
}

// Owns one workbook with one sheet and two formats. Font and alignment calls change the formats
// and need no sheet; page, row and column settings go through ws(), which makes it.
class XlsxWriter : public WorkbookWriter {
public:
    // Takes over wb. tmpdir shares its buffer with the bytes whose pointer went into the library's
    // options, so keeping it here keeps that pointer valid until the workbook is closed.
    XlsxWriter(lxw_workbook *wb, QByteArray tmpdir) : m_wb(wb), m_tmpdir(std::move(tmpdir))
    {
        m_cell = workbook_add_format(m_wb);
        m_date = workbook_add_format(m_wb);
        format_set_num_format_index(m_date, 14); // the reader's short-date form
    }
    ~XlsxWriter() override
    {
        // workbook_close also writes the file, so dropping a writer that was never closed can
        // still leave one at its path; exportSummaryWorkbook removes it afterwards.
        if (m_wb) workbook_close(m_wb);
    }

    bool setOrientationPortrait() override
    {
        return settle([this] { worksheet_set_portrait(ws()); });
    }
    bool setPaperSize(int paper) override
    {
        return settle([this, paper] { worksheet_set_paper(ws(), uint8_t(paper)); });
    }
    bool setPrintGridlines(bool on) override
    {
        return settle([this, on] { worksheet_gridlines(ws(), on ? LXW_SHOW_ALL_GRIDLINES : LXW_SHOW_SCREEN_GRIDLINES); });
    }
    bool setPrintZoom(int percent) override
    {
        if (percent < 10 || percent > 400) return false;
        return settle([this, percent] { worksheet_set_print_scale(ws(), uint16_t(percent)); });
    }
    bool setFontName(const QString &name) override
    {
        const QByteArray n = name.toUtf8();
        // Both formats get every font and alignment change, or the date column would look
        // different from the rest.
        for (lxw_format *f : {m_cell, m_date})
            format_set_font_name(f, n.constData());
        return true;
    }
    bool setFontSize(double points) override
    {
        for (lxw_format *f : {m_cell, m_date})
            format_set_font_size(f, points);
        return true;
    }
    bool setHorizontalCentre() override
    {
        for (lxw_format *f : {m_cell, m_date})
            format_set_align(f, LXW_ALIGN_CENTER);
        return true;
    }
    bool setVerticalCentre() override
    {
        for (lxw_format *f : {m_cell, m_date})
            format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
        return true;
    }
    bool setRowHeight(double points) override
    {
        m_rowHeight = points;
        return settle([this, points] { worksheet_set_default_row(ws(), pinnedHeight(points), LXW_FALSE); });
    }
    bool setColumnWidth(double characters) override
    {
        m_columnWidth = characters;
        if (!ws()) return false;
        // Columns count from 0 here, so this spans the whole sheet. m_cell becomes the columns'
        // format, which also covers cells never written.
        return worksheet_set_column(ws(), 0, LXW_COL_MAX - 1, characters, m_cell) == LXW_NO_ERROR;
    }
    bool setSheetName(const QString &name) override
    {
        // The name is given only when the sheet is made, so a call after that is refused. A name
        // the library rejects gives no sheet and false.
        if (m_ws) return false;
        m_name = name.toUtf8();
        return ws() != nullptr;
    }
    bool writeText(int row, int column, const QString &text) override
    {
        if (!startRow(row)) return false;
        const QByteArray t = text.toUtf8();
        // Callers count from 1, the library from 0: row 2, column 1 is cell A2, passed as 1 and 0.
        return worksheet_write_string(ws(), lxw_row_t(row - 1), lxw_col_t(column - 1), t.constData(), m_cell) == LXW_NO_ERROR;
    }
    bool writeDate(int row, int column, const QDate &day) override
    {
        if (!day.isValid()) return writeText(row, column, QString());
        if (!startRow(row)) return false;
        lxw_datetime dt = {day.year(), day.month(), day.day(), 0, 0, 0.0};
        return worksheet_write_datetime(ws(), lxw_row_t(row - 1), lxw_col_t(column - 1), &dt, m_date) == LXW_NO_ERROR;
    }
    bool close(QString *why) override
    {
        ws();
        const lxw_error e = workbook_close(m_wb);
        // The workbook is freed whether or not the file could be written, so the pointer is
        // cleared to stop the destructor closing it again.
        m_wb = nullptr;
        if (e != LXW_NO_ERROR) {
            if (why) *why = QString::fromUtf8(lxw_strerror(e));
            return false;
        }
        return true;
    }

private:
    // Page settings act on the sheet, which is made on first use.
    bool settle(const std::function<void()> &fn)
    {
        if (!ws()) return false;
        fn();
        return true;
    }
    lxw_worksheet *ws()
    {
        if (!m_ws && m_wb) {
            m_ws = workbook_add_worksheet(m_wb, m_name.isEmpty() ? nullptr : m_name.constData());
        }
        return m_ws;
    }
    bool startRow(int row)
    {
        if (!ws() || row < 1) return false;
        // Height and format are set once, before the row's first cell, since a row already passed
        // cannot be reached again. m_lastRow starts at 0, so row 1 counts as new.
        if (row != m_lastRow) {
            m_lastRow = row;
            worksheet_set_row(ws(), lxw_row_t(row - 1), pinnedHeight(m_rowHeight > 0 ? m_rowHeight : LXW_DEF_ROW_HEIGHT), m_cell);
        }
        return true;
    }

    lxw_workbook *m_wb;
    lxw_worksheet *m_ws = nullptr;
    lxw_format *m_cell, *m_date;
    QByteArray m_name, m_tmpdir;
    double m_rowHeight = 0, m_columnWidth = 0;
    int m_lastRow = 0;
};

} // namespace

std::unique_ptr<WorkbookWriter> createXlsxWriter(const QString &path, QString *why)
{
    QByteArray tmp = QFile::encodeName(QDir::tempPath());
    lxw_workbook_options options = {};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmp.data();
    const QByteArray file = QFile::encodeName(path);
    lxw_workbook *wb = workbook_new_opt(file.constData(), &options);
    if (!wb) {
        if (why) *why = QStringLiteral("無法建立活頁簿 %1").arg(path);
        return nullptr;
    }
    return std::make_unique<XlsxWriter>(wb, tmp);
}

void FormatSheet(WorkbookWriter &sheet)
{
    sheet.setOrientationPortrait();
    sheet.setPaperSize(9);
    sheet.setPrintGridlines(false);
    sheet.setPrintZoom(100);
    sheet.setFontName(QStringLiteral("宋體"));
    sheet.setFontSize(9);
    sheet.setHorizontalCentre();
    sheet.setVerticalCentre();
    sheet.setRowHeight(15);
    sheet.setColumnWidth(5);
}

std::optional<qint64> exportSummaryWorkbook(Connection &cn, const QString &path, const QDate &from, const QDate &to, int option, Error *err)
{
    // A worksheet holds 1,048,576 rows, the headings' row among them: a range
    // past that is refused before anything is written.
    constexpr qint64 kSheetRows = 1048576;
    const auto tooMany = [](qint64 rows) {
        return Error(ErrWorkbook, QStringLiteral("這次匯出有 %1 列，活頁簿的一頁最多容納 %2 列（含標題列）：請縮小日期範圍或人員，分次匯出；沒有寫出任何檔案")
                                      .arg(rows)
                                      .arg(kSheetRows - 1));
    };
    // An option of 0 means 4 in both the count and the read below, so the two ask for the same
    // rows.
    const auto rows = countSheetRows(cn, from, to, option ? option : 4, SheetSelect::Export);
    if (!rows.report(err)) return std::nullopt;
    // The headings take one row: 1,048,575 summary rows fit, 1,048,576 do not.
    if (*rows > kSheetRows - 1) {
        if (err) *err = tooMany(*rows);
        return std::nullopt;
    }
    // Written next to its final name and moved there only when complete.
    const QString part = path + QStringLiteral(".part");
    // A part file left by a run that broke off goes first. It lies in the target's own folder, so
    // the closing rename stays within one file system.
    QFile::remove(part);
    QString why;
    auto sheet = createXlsxWriter(part, &why);
    if (!sheet) {
        if (err) *err = Error(ErrWorkbook, why);
        return std::nullopt;
    }
    // The writer goes before the file: its destructor writes the workbook, and the other order
    // could leave the part file behind.
    const auto fail = [&](const Error &e) -> std::optional<qint64> {
        sheet.reset();
        QFile::remove(part);
        if (err) *err = e;
        return std::nullopt;
    };
    // The sheet takes its name when it is made, so the name comes first here;
    // the formats then apply to every cell written after them.
    sheet->setSheetName(exportSheetName());
    FormatSheet(*sheet);

    static const char *const headings[] = {"用戶ID", "姓名", "部門", "日期", "打卡記錄", "次數"};
    for (int c = 0; c < 6; ++c)
        sheet->writeText(1, c + 1, QString::fromUtf8(headings[c]));
    qint64 row = 1;
    bool written = true;
    Error e;
    const auto n = forEachSheetRow(
        cn, from, to, option ? option : 4, SheetSelect::Export,
        [&](const SheetRow &r) {
            if (++row > kSheetRows) return; // rows another run added since the count: told below
            const int at = int(row);
            // written comes last in the chain, so one failed cell keeps it false to the end while
            // later rows are still tried. The callback returns nothing and so cannot stop the
            // read.
            written = sheet->writeText(at, 1, r.empId) && sheet->writeText(at, 2, r.empName) && sheet->writeText(at, 3, r.empDept) &&
                      sheet->writeDate(at, 4, r.day) && sheet->writeText(at, 5, r.inOut) && sheet->writeText(at, 6, r.ioSum) && written;
        },
        &e);
    if (!n) return fail(e);
    if (row > kSheetRows) return fail(tooMany(row - 1));
    if (!written) return fail(Error(ErrWorkbook, QStringLiteral("無法寫入活頁簿的儲存格")));
    if (!sheet->close(&why)) return fail(Error(ErrWorkbook, QStringLiteral("無法寫入 %1：%2").arg(path, why)));
    sheet.reset();
    // Staff names and punches: for the owner's eyes only.
    QFile::setPermissions(part, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // One step: a reader sees the old file or the new one, never neither.
    if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0) {
        // Read before the remove, which may set errno itself.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(part);
        if (err) *err = Error(ErrWorkbook, QStringLiteral("無法寫入 %1：%2").arg(path, why));
        return std::nullopt;
    }
    return *n;
}

// Gives the absolute name to export to. Links are resolved here because the export's rename would
// replace the link itself and leave the file it names untouched.
std::optional<QString> workbookTarget(const Connection &cn, const QString &path, Error *err)
{
    const auto refuse = [&](const QString &why) -> std::optional<QString> {
        if (err) *err = Error(ErrWorkbook, QStringLiteral("無法寫入 %1：%2；未寫入任何東西").arg(oneLine(path), why));
        return std::nullopt;
    };
    if (path.isEmpty()) return refuse(QStringLiteral("沒有檔名"));
    QString target = QFileInfo(path).absoluteFilePath();
    // Follow links to the file they name, a dangling one included.
    for (int hops = 0; QFileInfo(target).isSymLink(); ++hops) {
        if (hops > 40) return refuse(QStringLiteral("符號連結太多層"));
        const QString next = QFileInfo(target).symLinkTarget();
        // A target that comes back relative is taken from the link's folder, not the working
        // directory: ../y in /a/b becomes /a/b/../y.
        target = QFileInfo(next).isAbsolute() ? next : QFileInfo(target).absoluteDir().filePath(next);
    }
    const QFileInfo t(target);
    if (t.exists()) {
        if (!t.isFile()) return refuse(QStringLiteral("%1 不是一般檔案（資料夾、裝置或管道）").arg(oneLine(target)));
        // Device and inode are compared, not names, so another spelling or a hard link to the
        // database is recognised too. The journal, wal and shm side files count as the database;
        // one that does not exist fails its stat and matches nothing.
        if (cn.engine().traits.fileDatabase) {
            struct stat a {
            }, b{};
            const QByteArray db = QFile::encodeName(cn.url().path);
            for (const QByteArray &f : {db, db + "-journal", db + "-wal", db + "-shm"})
                if (::stat(QFile::encodeName(target).constData(), &a) == 0 && ::stat(f.constData(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
                    return refuse(QStringLiteral("那是正在使用的資料庫"));
        }
    } else if (!QFileInfo(t.absolutePath()).isDir()) {
        return refuse(QStringLiteral("資料夾 %1 不存在").arg(oneLine(t.absolutePath())));
    }
    return t.absoluteFilePath();
}

QString newWorkbookPath(const QDateTime &now, const QDate &from, const QDate &to)
{
    // Where the clerk keeps documents (not the temporary folder, which others
    // may read and which is emptied at reboot); the home folder without one.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) dir = QDir::homePath();
    const QString base = dir + QLatin1Char('/') + exportSheetName() + QLatin1Char('_') + isoDayText(from) + QStringLiteral("至") + isoDayText(to) +
                         QLatin1Char('_') + now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString path = base + QStringLiteral(".xlsx");
    // For two exports of one range within the same second, the later name ends in -2.xlsx, the
    // next in -3.xlsx.
    for (int i = 2; QFileInfo::exists(path); ++i)
        path = base + QStringLiteral("-%1.xlsx").arg(i);
    return path;
}

QString exportedDaysText(int option)
{
    switch (option) {
    case 1:
        return QStringLiteral("每天打卡 1 次的記錄");
    case 2:
        return QStringLiteral("每天打卡 1 至 2 次的記錄");
    case 3:
        return QStringLiteral("每天打卡 1 至 3 次的記錄");
    // Takes in 0 and 4, which exportSummaryWorkbook also treats alike.
    default:
        return QStringLiteral("每天打卡 1 次以上的所有記錄");
    }
}

} // namespace att
