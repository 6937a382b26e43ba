#pragma once
// Who is in now: today's punches of a unit's staff as they arrive, whoever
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

// Today's punches of the staff the filter selects, by employee ID; only the
// staff who punched.
Result<QList<Presence>> presenceOf(Connection &cn, const StaffFilter &staff, const QDate &day);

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
