/*
 * Works out who is in from the punches stored for one working day, and signals when punches may
 * have been added. workingDayOf turns a moment into the span that presenceOf then queries, giving
 * one entry per person who punched. PunchesStored stands apart from both: start chooses between a
 * database notification and a polling timer, and stop undoes either one through the Connection
 * given to start, which must therefore still exist when stop runs.
 */
#include "presence.h"

#include "common/core/daystart.h"

#include <QSqlDriver>

namespace att {

WorkingDay workingDayOf(const QDateTime &now, int startMinutes)
{
    const QTime start = QTime(0, 0).addSecs(startMinutes * 60);
    const QDate day = workingDayOfPunch(now, startMinutes);
    // The span leaves out its end: with startMinutes 360, 5 March runs from 06:00 that day up to,
    // not including, 06:00 on the 6th.
    return {day, QDateTime(day, start), QDateTime(day.addDays(1), start)};
}

Result<QList<Presence>> presenceOf(Connection &cn, const StaffFilter &staff, const WorkingDay &day)
{
    // The unit's conditions name PersInfo's own columns; the punches join on
    // the card, through the (card, day) index, then keep to the working day.
    // A voided punch does not count.
    const auto marked = cn.hasTable(QStringLiteral("PunchMark"));
    if (!marked.ok()) return Failure{marked.error()};
    const QString notVoided = *marked ? QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM PunchMark v WHERE v.cardid = r.cardid AND v.datatime = r.datatime "
                                                       "AND v.Kind = 'void')")
                                      : QString();
    const auto rs =
        cn.query(QStringLiteral("SELECT s.EmpID, s.Employee, count(*), min(r.datatime), max(r.datatime) FROM "
                                "(SELECT EmpID, Employee, CardID FROM PersInfo WHERE %1) s "
                                "JOIN InOutReco r ON r.cardid = s.CardID AND r.datadate BETWEEN ? AND ? AND r.datatime >= ? AND r.datatime < ?%2 "
                                "GROUP BY s.EmpID, s.Employee ORDER BY s.EmpID")
                     .arg(staff.where, notVoided),
                 staff.params + QVariantList{cn.dayParam(day.from.date()), cn.dayParam(day.to.date()), cn.momentParam(day.from), cn.momentParam(day.to)});
    if (!rs) return Failure{rs.error()};
    QList<Presence> out;
    for (const auto &r : rs->rows()) {
        Presence p{r[0].toString(), r[1].toString(), momentFromVariant(r[3]), momentFromVariant(r[4]), r[2].toInt(), false};
        p.in = p.punches % 2 == 1;
        out << p;
    }
    return out;
}

PunchesStored::PunchesStored(QObject *parent) : QObject(parent)
{
    m_poll.setInterval(500);
    connect(&m_poll, &QTimer::timeout, this, &PunchesStored::poll);
}

void PunchesStored::start(Connection &cn)
{
    stop();
    m_cn = &cn;
    const QString channel = cn.engine().punchesChannel();
    QSqlDriver *driver = cn.db().driver();
    if (!channel.isEmpty() && driver->subscribeToNotification(channel)) {
        connect(driver, &QSqlDriver::notification, this, [this, channel](const QString &name) {
            if (name == channel) emit stored();
        });
        return;
    }
    // A database file: the counter SQLite moves when another connection commits.
    m_version = -1;
    // With m_version at -1 this first look only records the counter, so commits made before start
    // raise no signal.
    poll();
    m_poll.start();
}

void PunchesStored::stop()
{
    m_poll.stop();
    if (m_cn) {
        QSqlDriver *driver = m_cn->db().driver();
        const QString channel = m_cn->engine().punchesChannel();
        if (!channel.isEmpty() && driver) {
            driver->unsubscribeFromNotification(channel);
            // Without this, a second start on the same driver would emit stored twice for one
            // notification.
            disconnect(driver, nullptr, this, nullptr);
        }
    }
    m_cn = nullptr;
}

void PunchesStored::poll()
{
    if (!m_cn) return;
    const auto rs = m_cn->query(QStringLiteral("PRAGMA data_version"));
    if (!rs) return; // looked at again shortly; the panel's own read tells a lasting failure
    const qint64 v = rs->field(0).toLongLong();
    // The counter moves for a commit to any table, so stored can come with no new punch.
    if (m_version >= 0 && v != m_version) emit stored();
    m_version = v;
}

} // namespace att
