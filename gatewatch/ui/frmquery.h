#pragma once
// The query main window: organisation tree, staff list, range of days,
// punch-count options, toolbar and result grid.
#include "querygrid.h"

#include "common/core/db.h"
#include "common/core/staff.h"

#include <QDateEdit>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QListWidget>
#include <QProgressBar>
#include <QRadioButton>
#include <QSplitter>
#include <QStatusBar>
#include "querygrid.h"
#include <QToolBar>
#include <QTreeWidget>
#include <QWidget>
#include "gatewatch/core/summary.h"

#include <memory>

class QProgressDialog;

namespace att::ui {

class PresencePanel;
class ExceptionsWindow;

// The query window: the organisation tree and its staff, the days, the
// punches-per-day options and the grid of the daily punch summary, with the
// tools that collect, export and delete records.
class FrmQuery : public QWidget {
    Q_OBJECT
public:
    explicit FrmQuery(QWidget *parent = nullptr);
    ~FrmQuery() override;

    // Runs the load sequence over the open AppCn.
    void loadForm();

    // A tool of the toolbar by its object name.
    QAction *tool(const QString &name) const;
    // The tree again from the database as it is now (刷新).
    void refreshTree();

    void TV_Dept_NodeClick(QTreeWidgetItem *node);
    void onOnePunchOption();
    void onTwoPunchOption();
    void onThreePunchOption();
    void onManyPunchOption();

    void RunQuery();
    // Writes the rows of the chosen option's view into the grid from row 1.
    // False when another workstation rebuilt the summary meanwhile.
    bool ShowView(const QDate &from, const QDate &to);
    // The first selected option, 1 to 4; 0 when none is.
    int chosenOption() const;
    // The chosen option's caption, as its button shows it.
    QString chosenOptionCaption() const;
    // Beside the date pickers: the selected unit's working day when it does not start at midnight.
    // Shows when the node's working day starts; the start (0: midnight, or unreadable).
    int showDayStart(QTreeWidgetItem *node);
    PresencePanel *m_presence = nullptr;
    ExceptionsWindow *m_exceptions = nullptr;
    // The unit last chosen in the tree, its name and when its working day starts.
    struct SelectedUnit {
        StaffFilter staff;
        QString name;
        int dayStart = 0;
        bool root = false; // the whole site
    };
    std::optional<SelectedUnit> m_selectedUnit;
    // The selected entries in list order, or the first PersCount entries.
    QStringList chosenEntries() const;
    void PrintExcel();
    void DeleteHistory();
    // Shows the read-records window modally; a load failure is reported instead.
    void ShowReadWindow();

    int PersCount() const { return m_persCount; }
    QueryGrid &grid() { return m_grid; }

    // Controls, named as the window names them.
    QToolBar *toolBar;
    QSplitter *Panes; // the tree above the staff list
    QTreeWidget *TV_Dept;
    QListWidget *ListPers;
    QRadioButton *onePunchOption, *twoPunchOption, *threePunchOption, *manyPunchOption;
    QFrame *ValuePic;
    QLabel *Label1, *Label2;
    QLabel *DayStartLabel;       // the selected unit's working day, when it does not start at midnight
    QPushButton *PresenceButton; // opens who is in now for the selected unit
    PresencePanel *presencePanel();
    QPushButton *ExceptionsButton; // opens the days that need a look, of the unit and dates chosen
    ExceptionsWindow *exceptionsWindow();
    void openExceptions();
    // The punches of the grid row's employee and day (1-based), to mend them.
    void openDayOf(int row);
    // "（暫定：…）" when the days up to `to` may still miss a terminal's punches.
    static QString provisionalNote(const QDate &to);
    QDateEdit *FromDate, *EndDate;
    QProgressBar *PersBar;
    SheetView *QueryGridTable;
    QStatusBar *StatusBar1;
    // What the grid shows: its row count and view, or why it is empty.
    QLabel *ViewPanel;
    // Shown when the database cannot be written; its tooltip says why.
    QLabel *ReadOnlyPanel;

    // Hands a written workbook to the operator; the desktop's default
    // application unless a test sets its own.
    std::function<bool(const QString &)> openWorkbook;
    static bool openWithDesktop(const QString &path);

signals:
    void exitRequested();

protected:
    void resizeEvent(QResizeEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;
    void changeEvent(QEvent *e) override;

public:
    void Form_Resize();
    // Tells the clerk that the database cannot be written, so what (an
    // action's words) cannot be done; false when it can be written.
    bool refusedReadOnly(const QString &what);
    void SetGridHeadings();

private:
    // The window's parts, built in this order by the constructor.
    void buildToolbar();
    void buildDayStrip();
    void buildPanes();
    void buildOptions();
    void buildGrid();
    void buildStatusBar();
    // False when the clerk gave up waiting for another workstation's summary.
    bool sheetFree();
    // The box that tells of another workstation's summary while it holds
    // the sheet (made in box on the first call); then: what follows it.
    LockWaitFn sheetWaiter(std::unique_ptr<QProgressDialog> &box, const QString &then, const QString &cancel);
    void placeControls();
    void reportActionError(const Error &e);

    QueryGrid m_grid;
    qint64 m_runId = 0; // this window's last summary run
    // False (and says so) when another workstation rebuilt EmpSheet since.
    bool sheetIsOurs();
    qint32 m_persCount = 0;
    double m_dpi = 96.0;
    // The punch column takes the spare width until the clerk sizes a column;
    // with toContents the other columns first fit the rows shown.
    void fitPunchColumn(bool toContents = false);
    bool m_widthsSetByClerk = false;
    QString m_readOnly; // why the database cannot be written; empty when it can
    bool m_fittingPunch = false;
    void optionChanged();
    // Tells what the grid shows after a run over chosen staff from..to.
    void tellView(int staffChosen, const QDate &from, const QDate &to);
};

} // namespace att::ui
