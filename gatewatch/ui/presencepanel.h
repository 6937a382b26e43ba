#pragma once
// Who is in now: a panel beside the main window with today's punches of the
// selected unit's staff, read again whenever punches are stored (by the
// watch, a collection or an import, here or on another workstation), and
// nothing read while it is hidden.
#include "common/core/staff.h"
#include "gatewatch/core/presence.h"

#include <QDialog>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>

namespace att::ui {

class PresencePanel : public QDialog {
    Q_OBJECT
public:
    explicit PresencePanel(QWidget *parent = nullptr);
    // The unit whose staff are shown, and its name for the heading.
    // startMinutes: when the unit's working day starts (0: midnight).
    void setUnit(const StaffFilter &staff, const QString &name, int startMinutes);
    // Reads today's punches again now.
    void refresh();

    QLabel *heading;
    QTableWidget *table;

protected:
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;

private:
    StaffFilter m_staff;
    QString m_unit;
    int m_start = 0;
    bool m_hasUnit = false;
    PunchesStored m_stored;
    QTimer m_soon; // several stores in a burst: one read
};

} // namespace att::ui
