/*
 * Lists the days that need a look for a chosen set of staff and a date range, and lets the
 * operator correct or accept them. setChoice stores the choice and refresh reads the rows into the
 * table; openDay then opens a DayPunchesDialog on one row, which adds, voids or restores punches
 * and reports back through its changed flag. In both dialogs the table row is the index into the
 * list last read, so list and table are filled together. Every write asks for a reason and a Yes
 * first, and a refresh follows once it succeeds.
 */
#include "exceptionswindow.h"

#include "common/core/days.h"
#include "common/core/prompt.h"
#include "common/ui/reconnect.h"
#include "terminal/collect.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QShortcut>
#include <QVBoxLayout>

namespace att::ui {

// A kind without an entry here is shown as it came, so a new one still appears in the table,
// untranslated.
QString exceptionKindText(const QString &kind)
{
    static const QHash<QString, QString> text{{QStringLiteral("single"), QStringLiteral("只打一次卡")},
                                              {QStringLiteral("odd"), QStringLiteral("打卡次數為單數")},
                                              {QStringLiteral("burst"), QStringLiteral("重複刷卡")},
                                              {QStringLiteral("long-day"), QStringLiteral("工時過長")},
                                              {QStringLiteral("unknown-card"), QStringLiteral("無人持有的卡號")},
                                              {QStringLiteral("held-back"), QStringLiteral("考勤機保留的記錄")}};
    return text.value(kind, kind);
}

QString exceptionStateText(const QString &state)
{
    static const QHash<QString, QString> text{{QStringLiteral("open"), QStringLiteral("待處理")},
                                              {QStringLiteral("resolved"), QStringLiteral("已更正")},
                                              {QStringLiteral("accepted"), QStringLiteral("已接受")},
                                              {QStringLiteral("provisional"), QStringLiteral("暫定")}};
    return text.value(state, state);
}

namespace {

// Read-only, with one whole row selected at a time, so currentRow() names the entry the buttons
// act on.
QTableWidget *makeTable(QWidget *parent, const QString &name, const QStringList &headings)
{
    auto *t = new QTableWidget(0, int(headings.size()), parent);
    t->setObjectName(name);
    t->setHorizontalHeaderLabels(headings);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->verticalHeader()->hide();
    t->verticalHeader()->setDefaultSectionSize(t->fontMetrics().height() + 6);
    t->horizontalHeader()->setStretchLastSection(true);
    return t;
}

// The row must already exist, so callers set the row count first. The table owns each new item and
// deletes the one it replaces.
void setRow(QTableWidget *t, int row, const QStringList &cells)
{
    for (int c = 0; c < cells.size(); ++c)
        t->setItem(row, c, new QTableWidgetItem(cells[c]));
}

// A correction's failure in the clerk's words; a lost session is told once.
void tell(const Error &e)
{
    if (toldReconnected(e)) return;
    showErrorText(e.number == ErrUsage ? Icon::Warning : Icon::Critical, QStringLiteral("更正打卡"), e);
}

} // namespace

// Reads the day at once, so a failure to read is told before the dialog shows. Its owner looks at
// changed, not at the dialog's result, since the close button accepts whether or not anything was
// corrected.
DayPunchesDialog::DayPunchesDialog(const QString &empId, const QString &name, const QDate &day, QWidget *parent)
    : QDialog(parent), m_emp(empId), m_name(name), m_day(day)
{
    setObjectName(QStringLiteral("DayPunches"));
    setWindowTitle(QStringLiteral("當天的打卡"));
    resize(640, 360);
    heading = new QLabel(this);
    table = makeTable(this, QStringLiteral("DayPunchesTable"),
                      {QStringLiteral("時間"), QStringLiteral("機器"), QStringLiteral("更正"), QStringLiteral("原因"), QStringLiteral("更正者")});
    time = new QTimeEdit(this);
    time->setObjectName(QStringLiteral("AddTime"));
    time->setDisplayFormat(QStringLiteral("HH:mm"));
    reason = new QLineEdit(this);
    reason->setObjectName(QStringLiteral("Reason"));
    reason->setPlaceholderText(QStringLiteral("原因（必填）"));
    addButton = new QPushButton(QStringLiteral("補登(&A)"), this);
    voidButton = new QPushButton(QStringLiteral("作廢(&V)"), this);
    unvoidButton = new QPushButton(QStringLiteral("恢復(&R)"), this);
    auto *close = new QPushButton(QStringLiteral("關閉"), this);
    connect(addButton, &QPushButton::clicked, this, &DayPunchesDialog::addPunch);
    connect(voidButton, &QPushButton::clicked, this, [this] { voidSelected(false); });
    connect(unvoidButton, &QPushButton::clicked, this, [this] { voidSelected(true); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto *fields = new QHBoxLayout;
    fields->addWidget(new QLabel(QStringLiteral("補登時間："), this));
    fields->addWidget(time);
    fields->addWidget(new QLabel(QStringLiteral("原因："), this));
    fields->addWidget(reason, 1);
    auto *buttons = new QHBoxLayout;
    for (QPushButton *b : {addButton, voidButton, unvoidButton})
        buttons->addWidget(b);
    buttons->addStretch();
    buttons->addWidget(close);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(table, 1);
    layout->addLayout(fields);
    layout->addLayout(buttons);
    refresh();
}

void DayPunchesDialog::refresh()
{
    heading->setText(QStringLiteral("%1 %2　%3 的打卡").arg(m_emp, m_name, shortDateText(m_day)));
    Error e;
    // The working day may reach into the next morning: both calendar days.
    const auto lines = readReconnecting(
        [&](Connection &cn, Error *err) -> std::optional<QList<PunchLine>> {
            // For 3 November this asks for 3 and 4 November, the next afternoon included.
            const auto r = listPunches(cn, m_emp, m_day, m_day.addDays(1));
            if (!r.ok()) {
                if (err) *err = r.error();
                return std::nullopt;
            }
            return *r;
        },
        &e);
    // After a failed read the list and the table are emptied, so no button can act on lines that
    // are out of date.
    m_lines = lines ? *lines : QList<PunchLine>();
    table->setRowCount(int(m_lines.size()));
    for (int i = 0; i < m_lines.size(); ++i) {
        const PunchLine &p = m_lines[i];
        // A punch of the next calendar day gets a mark before its time, as 01:10 would otherwise
        // pass for the start of this day. Voided wins over added: an added punch that was voided
        // shows as voided.
        setRow(table, i,
               {p.at.date() == m_day ? p.at.toString(QStringLiteral("HH:mm:ss")) : QStringLiteral("次日 ") + p.at.toString(QStringLiteral("HH:mm:ss")),
                p.added ? addedPunchMark() : QString::number(p.addr),
                p.voided  ? QStringLiteral("已作廢")
                : p.added ? QStringLiteral("補登")
                          : QString(),
                p.reason, p.by});
    }
    if (!lines) tell(e);
}

void DayPunchesDialog::addPunch()
{
    // Whole minutes on m_day itself: 01:30 means that morning, not the next one, and the question
    // below shows the full date.
    const QDateTime at = wallClock(m_day, QTime(time->time().hour(), time->time().minute()));
    if (reason->text().trimmed().isEmpty()) {
        prompt().show(Icon::Warning, QStringLiteral("補登打卡"), QStringLiteral("請先寫明補登的原因。"), Buttons::Ok);
        reason->setFocus();
        return;
    }
    // All values go into one arg call, which fills the places in a single pass: a %1 typed in the
    // reason stays as typed.
    if (prompt().show(Icon::Question, QStringLiteral("補登打卡"),
                      QStringLiteral("確定要為 %1 %2 補登 %3 的打卡嗎？\n原因：%4")
                          .arg(m_emp, m_name, at.toString(QStringLiteral("yyyy/M/d HH:mm")), reason->text().trimmed()),
                      Buttons::YesNo) != Answer::Yes)
        return;
    Connection *cn = AppCn();
    if (!cn) return;
    // The att:: is needed: inside the class the plain name finds this method, not the function
    // that writes.
    const auto done = att::addPunch(*cn, m_emp, at, reason->text());
    // On failure the time and reason stay in their fields for another try, and changed keeps its
    // value.
    if (!done.ok()) return tell(done.error());
    // Set before the refresh, so the owner learns of the write even when reading the day again
    // fails.
    changed = true;
    reason->clear();
    refresh();
}

void DayPunchesDialog::voidSelected(bool unvoid)
{
    const int row = table->currentRow();
    if (row < 0 || row >= m_lines.size()) {
        prompt().show(Icon::Warning, QStringLiteral("作廢打卡"), QStringLiteral("請先選取一筆打卡。"), Buttons::Ok);
        return;
    }
    if (reason->text().trimmed().isEmpty()) {
        prompt().show(Icon::Warning, unvoid ? QStringLiteral("恢復打卡") : QStringLiteral("作廢打卡"), QStringLiteral("請先寫明原因。"), Buttons::Ok);
        reason->setFocus();
        return;
    }
    // A copy rather than a reference, as m_lines is replaced whenever the day is read again.
    const PunchLine p = m_lines[row];
    const QString what = unvoid ? QStringLiteral("恢復") : QStringLiteral("作廢");
    if (prompt().show(Icon::Question, what + QStringLiteral("打卡"),
                      QStringLiteral("確定要%1 %2 %3 在 %4 的打卡嗎？\n原因：%5")
                          .arg(what, m_emp, m_name, p.at.toString(QStringLiteral("yyyy/M/d HH:mm:ss")), reason->text().trimmed()),
                      Buttons::YesNo) != Answer::Yes)
        return;
    Connection *cn = AppCn();
    if (!cn) return;
    // The punch is named by employee and exact time, seconds included; the table row plays no part
    // in the write.
    const auto done = voidPunch(*cn, m_emp, p.at, reason->text(), unvoid);
    if (!done.ok()) return tell(done.error());
    changed = true;
    reason->clear();
    refresh();
}

// Not modal, so the main window stays usable. No read happens here: the heading asks for a choice,
// and setChoice does the first read.
ExceptionsWindow::ExceptionsWindow(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("ExceptionsWindow"));
    setWindowTitle(QStringLiteral("待處理的日子"));
    setModal(false);
    resize(820, 460);
    heading = new QLabel(this);
    heading->setObjectName(QStringLiteral("ExceptionsHeading"));
    heading->setWordWrap(true);
    table = makeTable(this, QStringLiteral("ExceptionsTable"),
                      {QStringLiteral("用戶ID"), QStringLiteral("姓名"), QStringLiteral("部門"), QStringLiteral("日期"), QStringLiteral("情形"),
                       QStringLiteral("說明"), QStringLiteral("狀態")});
    reason = new QLineEdit(this);
    reason->setObjectName(QStringLiteral("AcceptReason"));
    reason->setPlaceholderText(QStringLiteral("接受的原因（必填）"));
    dayButton = new QPushButton(QStringLiteral("當天的打卡(&D)…"), this);
    acceptButton = new QPushButton(QStringLiteral("接受(&C)"), this);
    refreshButton = new QPushButton(QStringLiteral("重新整理(F5)"), this);
    connect(dayButton, &QPushButton::clicked, this, &ExceptionsWindow::openDay);
    connect(acceptButton, &QPushButton::clicked, this, &ExceptionsWindow::acceptSelected);
    connect(refreshButton, &QPushButton::clicked, this, &ExceptionsWindow::refresh);
    connect(table, &QTableWidget::cellActivated, this, [this] { openDay(); });
    auto *f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
    connect(f5, &QShortcut::activated, this, &ExceptionsWindow::refresh);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(dayButton);
    buttons->addWidget(new QLabel(QStringLiteral("原因："), this));
    buttons->addWidget(reason, 1);
    buttons->addWidget(acceptButton);
    buttons->addWidget(refreshButton);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(table, 1);
    layout->addLayout(buttons);
    heading->setText(QStringLiteral("請在組織樹中選取單位，並選好日期。"));
}

// The choice is kept so that F5, the button and the refresh after a correction or acceptance read
// the same staff and dates again.
void ExceptionsWindow::setChoice(const QStringList &entries, bool wholeSite, const QString &unit, const QDate &from, const QDate &to)
{
    m_entries = entries;
    m_whole = wholeSite;
    m_unit = unit;
    m_from = from;
    m_to = to;
    refresh();
}

void ExceptionsWindow::refresh()
{
    // Before the first setChoice the dates are invalid and F5 does nothing.
    if (!m_from.isValid()) return;
    Error e;
    SiteComplete complete;
    const auto rows = readReconnecting(
        [&](Connection &cn, Error *err) -> std::optional<QList<ExceptionRow>> {
            // Read first, and in the same step, because findExceptions needs complete.to; if this
            // reading runs again, both values are fresh.
            const auto c = siteCompleteTo(cn, err);
            if (!c) return std::nullopt;
            complete = *c;
            const auto r = findExceptions(cn, m_entries, m_whole, m_from, m_to, {}, complete.to);
            if (!r.ok()) {
                if (err) *err = r.error();
                return std::nullopt;
            }
            return *r;
        },
        &e);
    m_rows = rows ? *rows : QList<ExceptionRow>();
    qsizetype open = 0;
    // Only open rows count as waiting: five rows with two open, two accepted and one resolved give
    // a total of 5 and 2 waiting.
    for (const ExceptionRow &r : std::as_const(m_rows))
        open += r.state == QLatin1String("open") ? 1 : 0;
    // Days some terminal may still hold punches of are provisional: said with
    // the terminal that holds them back.
    const QString missing = complete.missingText(m_to);
    const QString completeText = missing.isEmpty() ? QString() : QStringLiteral("；暫定：%1").arg(missing);
    // A failed read is told in the heading, with no message box here; the empty list alone would
    // look like nothing to do.
    heading->setText(rows ? QStringLiteral("%1　%2---%3：%4 項，待處理 %5 項%6")
                                .arg(m_unit, shortDateText(m_from), shortDateText(m_to))
                                .arg(m_rows.size())
                                .arg(open)
                                .arg(completeText)
                          : QStringLiteral("%1：無法讀取（%2）").arg(m_unit, oneLine(e.text)));
    table->setRowCount(int(m_rows.size()));
    for (int i = 0; i < m_rows.size(); ++i) {
        const ExceptionRow &r = m_rows[i];
        // A row for a card nobody holds has no employee, so the card number stands in its place.
        setRow(table, i,
               {r.empId.isEmpty() ? QStringLiteral("卡號 ") + r.card : r.empId, r.name, r.dept, shortDateText(r.day), exceptionKindText(r.kind), r.detail,
                exceptionStateText(r.state)});
    }
    table->resizeColumnsToContents();
    // The detail takes what is left of the width.
    table->horizontalHeader()->setSectionResizeMode(5, QHeaderView::Stretch);
    // A row already current stays current by its position; the first is chosen only when there is
    // none, so the buttons have a row to act on.
    if (!m_rows.isEmpty() && table->currentRow() < 0) table->selectRow(0);
}

void ExceptionsWindow::openDay()
{
    const int row = table->currentRow();
    if (row < 0 || row >= m_rows.size()) return;
    const ExceptionRow r = m_rows[row];
    // An unknown card has no employee whose day could be opened; acceptSelected still takes such a
    // row.
    if (r.empId.isEmpty()) {
        prompt().show(Icon::Information, QStringLiteral("待處理的日子"),
                      QStringLiteral("卡號 %1 還沒有員工持有：在 badgefix 或人事資料中把這張卡給員工後，它的打卡就是那位員工的。").arg(r.card), Buttons::Ok);
        return;
    }
    DayPunchesDialog day(r.empId, r.name, r.day, this);
    // When set, the handler gets the dialog in place of the modal run. The dialog lives on this
    // stack, so the handler must be done with it before returning.
    if (onDayOpened) {
        onDayOpened(day);
    } else {
        day.exec();
    }
    if (day.changed) refresh();
}

void ExceptionsWindow::acceptSelected()
{
    const int row = table->currentRow();
    if (row < 0 || row >= m_rows.size()) return;
    const ExceptionRow r = m_rows[row];
    if (reason->text().trimmed().isEmpty()) {
        prompt().show(Icon::Warning, QStringLiteral("接受"), QStringLiteral("請先寫明接受的原因。"), Buttons::Ok);
        reason->setFocus();
        return;
    }
    if (prompt().show(Icon::Question, QStringLiteral("接受"),
                      QStringLiteral("確定 %1 %2 在 %3 的「%4」照現狀接受嗎？\n原因：%5")
                          .arg(r.empId.isEmpty() ? QStringLiteral("卡號 ") + r.card : r.empId, r.name, shortDateText(r.day), exceptionKindText(r.kind),
                               reason->text().trimmed()),
                      Buttons::YesNo) != Answer::Yes)
        return;
    Connection *cn = AppCn();
    if (!cn) return;
    // Card and employee both go along: for an unknown card the employee is empty, and the card,
    // day and kind describe the row.
    const auto done = acceptException(*cn, r.empId, r.card, r.day, r.kind, reason->text());
    if (!done.ok()) return tell(done.error());
    // Cleared only after success, so the next row needs a reason of its own.
    reason->clear();
    refresh();
}

} // namespace att::ui
