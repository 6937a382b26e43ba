#pragma once
// Who is in now: the working day's punches of a unit's staff as they arrive, whoever
// stores them (the watch, a collection, an import on another workstation).
#include "common/core/db.h"
#include "common/core/staff.h"

#include <QObject>
#include <QTimer>

namespace att {

// One staff member who punched today.
struct Presence {
    QString empId, name;
    QDateTime first, last;
    int punches = 0;
    bool in = false; // an odd number of punches: punched in, not yet out
};

// The working day that holds now, for a day that starts startMinutes after
// midnight (0: the calendar day): its first moment and the next day's.
struct WorkingDay {
    QDate day;
    QDateTime from, to;
};
WorkingDay workingDayOf(const QDateTime &now, int startMinutes);

// The punches of the working day of the staff the filter selects, by
// employee ID; only the staff who punched. A night shift that began
// yesterday evening is in today's working day until the day starts again.
Result<QList<Presence>> presenceOf(Connection &cn, const StaffFilter &staff, const WorkingDay &day);

// Tells when punches were stored, by this program or another: on PostgreSQL
// through the server's notification, on a database file by its change
// counter, looked at twice a second. Nothing runs while it is stopped.
class PunchesStored : public QObject {
    Q_OBJECT
public:
    explicit PunchesStored(QObject *parent = nullptr);
    void start(Connection &cn);
    void stop();
    bool running() const { return m_cn != nullptr; }
    const Connection *connection() const { return m_cn; }

signals:
    void stored();

private:
    void poll();
    Connection *m_cn = nullptr;
    QTimer m_poll;
    qint64 m_version = -1;
};

} // namespace att
