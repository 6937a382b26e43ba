#pragma once
// The days that need a look, beside the main window: the exceptions of the
// staff the tree shows, in the dates the pickers give, and a day's punches
// to mend them (補登, 作廢, 恢復) or the exception to accept, each confirmed
// and audited. Keyboard-driven: Enter opens the day, F5 reads again.
#include "gatewatch/core/corrections.h"
#include "gatewatch/core/exceptions.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimeEdit>

namespace att::ui {

// The clerk's word for a kind and a state.
QString exceptionKindText(const QString &kind);
QString exceptionStateText(const QString &state);

// One employee's punches of one day, with what mends them.
class DayPunchesDialog : public QDialog {
    Q_OBJECT
public:
    DayPunchesDialog(const QString &empId, const QString &name, const QDate &day, QWidget *parent = nullptr);
    void refresh();
    // The corrections, as the buttons make them (each asks first).
    void addPunch();
    void voidSelected(bool unvoid);

    QLabel *heading;
    QTableWidget *table;
    QTimeEdit *time; // the moment of a punch to add
    QLineEdit *reason;
    QPushButton *addButton, *voidButton, *unvoidButton;
    bool changed = false; // a correction was made

private:
    QString m_emp, m_name;
    QDate m_day;
    QList<PunchLine> m_lines;
};

class ExceptionsWindow : public QDialog {
    Q_OBJECT
public:
    explicit ExceptionsWindow(QWidget *parent = nullptr);
    // The staff entries and days to list; wholeSite: the unknown cards and
    // held-back records too.
    void setChoice(const QStringList &entries, bool wholeSite, const QString &unit, const QDate &from, const QDate &to);
    void refresh();
    // The selected row's day's punches; a correction there reads the list again.
    void openDay();
    void acceptSelected();

    QLabel *heading;
    QTableWidget *table;
    QLineEdit *reason; // why an exception is accepted
    QPushButton *dayButton, *acceptButton, *refreshButton;
    // The last day dialog opened (tests drive it).
    std::function<void(DayPunchesDialog &)> onDayOpened;

private:
    QStringList m_entries;
    bool m_whole = false;
    QString m_unit;
    QDate m_from, m_to;
    QList<ExceptionRow> m_rows;
};

} // namespace att::ui
