// The strip of days above the grid: the date pickers, the working day of
// the unit chosen, and who is in now.
#include "frmquery.h"
#include "presencepanel.h"
#include "exceptionswindow.h"

#include "common/core/daystart.h"
#include "common/core/days.h"
#include "common/ui/reconnect.h"
#include "common/ui/treefill.h"
#include "layout.h"

#include <QLineEdit>

namespace att::ui {

namespace {

// A date picker that Tab leaves, as a clerk's date pickers do: the arrow
// keys and typing move through the year, month and day.
class DayPicker : public QDateEdit {
public:
    using QDateEdit::QDateEdit;

protected:
    bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }
};

QDateEdit *makeDatePicker(QWidget *parent, const QString &name)
{
    auto *d = new DayPicker(parent);
    d->setObjectName(name);
    d->setCalendarPopup(true);
    d->setDisplayFormat(dayFormat(QLocale()));
    // A locale that says nothing (C, POSIX) would name the calendar's months
    // and weekdays in English: traditional Chinese, like every other text.
    if (QLocale().language() == QLocale::C) d->setLocale(QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan));
    return d;
}

} // namespace

// The strip of days above the grid.
void FrmQuery::buildDayStrip()
{
    ValuePic = new QFrame(this);
    ValuePic->setObjectName(QStringLiteral("ValuePic"));
    ValuePic->setAutoFillBackground(true);
    {
        QPalette p = ValuePic->palette();
        p.setColor(QPalette::Window, QColor(0xc0, 0xc0, 0xc0));
        ValuePic->setPalette(p);
    }
    Label1 = new QLabel(QStringLiteral("日期："), ValuePic);
    Label1->setObjectName(QStringLiteral("Label1"));
    FromDate = makeDatePicker(ValuePic, QStringLiteral("FromDate"));
    FromDate->findChild<QLineEdit *>()->installEventFilter(this);
    Label2 = new QLabel(QStringLiteral("到"), ValuePic);
    Label2->setObjectName(QStringLiteral("Label2"));
    EndDate = makeDatePicker(ValuePic, QStringLiteral("EndDate"));
    EndDate->findChild<QLineEdit *>()->installEventFilter(this);
    // Under the progress bar, which covers it while work goes on.
    PresenceButton = new QPushButton(QStringLiteral("在場人員"), ValuePic);
    PresenceButton->setObjectName(QStringLiteral("PresenceButton"));
    PresenceButton->setShortcut(QKeySequence(Qt::Key_F8));
    PresenceButton->setToolTip(QStringLiteral("在場人員（F8）：選取單位的員工今天的打卡，新的打卡一存入就顯示"));
    connect(PresenceButton, &QPushButton::clicked, this, [this] {
        PresencePanel *p = presencePanel();
        p->show();
        p->raise();
        p->activateWindow();
    });
    ExceptionsButton = new QPushButton(QStringLiteral("待處理"), ValuePic);
    ExceptionsButton->setObjectName(QStringLiteral("ExceptionsButton"));
    ExceptionsButton->setShortcut(QKeySequence(Qt::Key_F9));
    ExceptionsButton->setToolTip(QStringLiteral(
        "待處理（F9）：選取單位、所選日期中要看一看的日子（只打一次卡、單數次、重複刷卡、工時過長、未知卡號、保留的記錄），在這裡補登、作廢或接受"));
    connect(ExceptionsButton, &QPushButton::clicked, this, &FrmQuery::openExceptions);
    PersBar = new QProgressBar(ValuePic);
    PersBar->setObjectName(QStringLiteral("PersBar"));
    PersBar->hide();
    DayStartLabel = new QLabel(ValuePic);
    DayStartLabel->setObjectName(QStringLiteral("DayStartLabel"));
    DayStartLabel->setToolTip(QStringLiteral("這個單位的每一天由這個時刻起算，到次日同一時刻為止：夜班跨過午夜的打卡算在同一天。"));
    DayStartLabel->hide();
}

PresencePanel *FrmQuery::presencePanel()
{
    if (!m_presence) {
        m_presence = new PresencePanel(this);
        // The unit already chosen, when there is one.
        if (m_selectedUnit) m_presence->setUnit(m_selectedUnit->staff, m_selectedUnit->name, m_selectedUnit->dayStart);
    }
    return m_presence;
}

ExceptionsWindow *FrmQuery::exceptionsWindow()
{
    if (!m_exceptions) m_exceptions = new ExceptionsWindow(this);
    return m_exceptions;
}

void FrmQuery::openExceptions()
{
    ExceptionsWindow *w = exceptionsWindow();
    // The staff the list shows (the unit chosen), the whole site without a choice.
    QStringList entries;
    for (int i = 0; i < ListPers->count(); ++i)
        entries << ListPers->item(i)->text();
    const bool whole = !m_selectedUnit || m_selectedUnit->root;
    w->setChoice(entries, whole, m_selectedUnit ? m_selectedUnit->name : QStringLiteral("全部"), FromDate->date(), EndDate->date());
    w->show();
    w->raise();
    w->activateWindow();
}

void FrmQuery::openDayOf(int row)
{
    const QString empId = m_grid.cell(row, 1).trimmed();
    const QDate day = QDate::fromString(m_grid.cell(row, 4).trimmed(), dayFormat(QLocale()));
    if (empId.isEmpty() || !day.isValid()) return;
    DayPunchesDialog d(empId, m_grid.cell(row, 2).trimmed(), day, this);
    d.exec();
    if (!d.changed) return;
    // The grid shows the summary as it was built: told to build it again.
    const QString told = QStringLiteral("已更正 %1 在 %2 的打卡：請重新「查詢」").arg(empId, shortDateText(day));
    ViewPanel->setText(told);
    ViewPanel->setToolTip(told);
    if (m_exceptions && m_exceptions->isVisible()) m_exceptions->refresh();
}

int FrmQuery::showDayStart(QTreeWidgetItem *node)
{
    Error e;
    const QString key = nodePath(node).isEmpty() ? QString() : nodePath(node).last().key;
    const auto start = readReconnecting(
        [&](Connection &cn, Error *err) -> std::optional<int> {
            const auto r = dayStartOfNode(cn, key);
            if (!r.report(err)) return std::nullopt;
            return *r;
        },
        &e);
    // A setting that cannot be read shows nothing here: the summary tells its own failure.
    DayStartLabel->setVisible(start && *start > 0);
    if (start && *start > 0) DayStartLabel->setText(QStringLiteral("工作日由 %1 起").arg(dayStartText(*start)));
    return start ? *start : 0;
}

} // namespace att::ui
