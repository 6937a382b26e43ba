/*
 * Shows which staff of one unit are in today and keeps that current while the panel is visible.
 * setUnit stores what to read, and refresh reads it and fills the table and heading. Showing the
 * panel starts m_stored listening on the application's connection and reads once; each stored
 * signal then restarts the m_soon timer, whose timeout calls refresh. Hiding stops both, so
 * setUnit on a hidden panel just records the unit for the next show.
 */
#include "presencepanel.h"

#include "common/core/clock.h"
#include "common/core/days.h"
#include "common/core/daystart.h"
#include "common/ui/reconnect.h"

#include <QHeaderView>
#include <QVBoxLayout>

namespace att::ui {

PresencePanel::PresencePanel(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("PresencePanel"));
    setWindowTitle(QStringLiteral("在場人員"));
    setModal(false);
    resize(600, 400);
    heading = new QLabel(this);
    heading->setObjectName(QStringLiteral("PresenceHeading"));
    heading->setWordWrap(true);
    table = new QTableWidget(0, 6, this);
    table->setObjectName(QStringLiteral("PresenceTable"));
    table->setHorizontalHeaderLabels({QStringLiteral("用戶ID"), QStringLiteral("姓名"), QStringLiteral("首次打卡"), QStringLiteral("最後打卡"),
                                      QStringLiteral("次數"), QStringLiteral("狀態")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 6);
    table->horizontalHeader()->setStretchLastSection(true);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(table);
    m_soon.setSingleShot(true);
    // Starting a running timer begins the 100 ms again, so the read comes 100 ms after the last
    // store of a burst: stores at 0, 60 and 120 ms give one read at 220 ms.
    m_soon.setInterval(100);
    connect(&m_soon, &QTimer::timeout, this, &PresencePanel::refresh);
    connect(&m_stored, &PunchesStored::stored, this, [this] { m_soon.start(); });
    heading->setText(QStringLiteral("請在組織樹中選取單位。"));
}

void PresencePanel::setUnit(const StaffFilter &staff, const QString &name, int startMinutes)
{
    m_staff = staff;
    m_unit = name;
    m_start = startMinutes;
    m_hasUnit = true;
    if (isVisible()) refresh();
}

void PresencePanel::refresh()
{
    // Before the first setUnit there is no filter to read by, and the heading keeps the
    // constructor's request to select a unit.
    if (!m_hasUnit) return;
    const WorkingDay today = workingDayOf(Clock::now(), m_start);
    // A unit whose day starts later names it a working day, and when it began.
    const QString dayText = m_start > 0 ? QStringLiteral("工作日（%1，由 %2 起）").arg(shortDateText(today.day), dayStartText(m_start))
                                        : QStringLiteral("今天（%1）").arg(shortDateText(today.day));
    Error e;
    const auto rows = readReconnecting(
        [&](Connection &cn, Error *err) -> std::optional<QList<Presence>> {
            auto r = presenceOf(cn, m_staff, today);
            if (!r.report(err)) return std::nullopt;
            return *r;
        },
        &e);
    // A connection opened again is the one to listen on.
    if (AppCn() && m_stored.running() && m_stored.connection() != AppCn()) m_stored.start(*AppCn());
    if (!rows) {
        heading->setText(QStringLiteral("「%1」%2的打卡無法讀取：%3").arg(m_unit, dayText, clerkReport(e).description));
        return;
    }
    table->setRowCount(int(rows->size()));
    int in = 0;
    for (int i = 0; i < rows->size(); ++i) {
        const Presence &p = rows->at(i);
        in += p.in ? 1 : 0;
        const QStringList cells{p.empId,
                                p.name,
                                p.first.toString(QStringLiteral("HH:mm:ss")),
                                p.last.toString(QStringLiteral("HH:mm:ss")),
                                QString::number(p.punches),
                                p.in ? QStringLiteral("在場") : QStringLiteral("已離開")};
        // setItem hands the item to the table, which deletes the one it replaces, so repeated
        // reads pile up no items.
        for (int c = 0; c < cells.size(); ++c)
            table->setItem(i, c, new QTableWidgetItem(cells[c]));
    }
    table->resizeColumnsToContents();
    heading->setText(QStringLiteral("「%1」%2在場 %3 人，已打卡 %4 人；新的打卡一存入就會顯示。").arg(m_unit, dayText).arg(in).arg(rows->size()));
}

void PresencePanel::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    // Listening starts before the read, so a punch stored while the read runs still leads to
    // another one.
    if (AppCn()) m_stored.start(*AppCn());
    refresh();
}

void PresencePanel::hideEvent(QHideEvent *e)
{
    // Hidden, it costs nothing: no listening, no reading.
    m_stored.stop();
    // A read still pending from the last burst would run for a hidden panel; the next showEvent
    // reads anyway.
    m_soon.stop();
    QDialog::hideEvent(e);
}

} // namespace att::ui
