#include "frmquery.h"
#include "presencepanel.h"
#include "terminal/collect.h"
#include "common/core/daystart.h"
#include "common/core/dbcheck.h"
#include "layout.h"
#include "frmread.h"

#include "common/core/clock.h"
#include "common/core/days.h"
#include "common/core/prompt.h"
#include "common/core/staff.h"
#include "common/ui/reconnect.h"
#include "common/ui/treefill.h"
#include "gatewatch/core/records.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProgressDialog>
#include <QSet>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <QHeaderView>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>
#include <QScrollBar>
#include <QWindow>

namespace att::ui {

namespace {

// How long the window waits for the spare's lock when it frees what its run
// put aside (a run elsewhere holds it for its whole transaction).
constexpr int kTidyLockWaitMs = 200;

const QStringList &headings()
{
    static const QStringList h = {QStringLiteral("用戶ID"), QStringLiteral("姓名"),     QStringLiteral("部門"),
                                  QStringLiteral("日期"),   QStringLiteral("打卡記錄"), QStringLiteral("次數")};
    return h;
}

// The box that says another workstation's summary holds the sheet, with a
// button to give up.
std::unique_ptr<QProgressDialog> sheetWaitBox(QWidget *parent)
{
    auto box = std::make_unique<QProgressDialog>(parent);
    box->setObjectName(QStringLiteral("SheetWait"));
    box->setWindowTitle(QApplication::applicationName());
    box->setCancelButtonText(QStringLiteral("取消"));
    box->setRange(0, 0);
    box->setMinimumDuration(0);
    box->setWindowModality(Qt::WindowModal);
    QApplication::setOverrideCursor(Qt::ArrowCursor); // the button must be seen to be pressable
    return box;
}

} // namespace

FrmQuery::FrmQuery(QWidget *parent) : QWidget(parent), m_grid(nullptr)
{
    setObjectName(QStringLiteral("FrmQuery"));
    setWindowTitle(QStringLiteral("員工進出查詢繫統"));
    if (const QScreen *s = QGuiApplication::primaryScreen()) m_dpi = s->logicalDotsPerInch();
    buildToolbar();
    buildDayStrip();
    buildPanes();
    buildOptions();
    buildGrid();
    buildStatusBar();
    placeControls();
    // The tree is drawn over the left edge of the strip.
    ValuePic->lower();
    // Tab goes from the toolbar's tools to the days, the tree, the list and
    // the grid.
    QWidget *previous = nullptr;
    for (QAction *a : toolBar->actions())
        if (QWidget *b = a->isSeparator() ? nullptr : toolBar->widgetForAction(a); b && b->focusPolicy() != Qt::NoFocus) {
            if (previous) setTabOrder(previous, b);
            previous = b;
        }
    for (QWidget *w : {static_cast<QWidget *>(FromDate), static_cast<QWidget *>(EndDate), static_cast<QWidget *>(TV_Dept), static_cast<QWidget *>(ListPers),
                       static_cast<QWidget *>(onePunchOption), static_cast<QWidget *>(QueryGridTable)}) {
        if (previous) setTabOrder(previous, w);
        previous = w;
    }
}

void FrmQuery::buildToolbar()
{
    toolBar = new QToolBar(QStringLiteral("工具栏"), this);
    toolBar->setObjectName(QStringLiteral("ActiveBar21"));
    toolBar->setIconSize(QSize(14, 14));
    // The band shares its row with the option buttons: captions only, so all
    // ten tools fit in front of them.
    toolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    toolBar->setMovable(false);
    toolBar->setFloatable(false);
    toolBar->setStyleSheet(QStringLiteral("QToolBar { spacing: 0px; padding: 0px; border: none; }"
                                          "QToolButton { padding: 1px 4px; margin: 0px; }"));
    // Each tool has its keys, told in its tooltip; the tools take the focus
    // by Tab like every other control.
    const auto addTool = [this](const QString &name, const QString &caption, const QList<QKeySequence> &keys, void (FrmQuery::*slot)()) {
        QAction *a = toolBar->addAction(caption);
        connect(a, &QAction::triggered, this, slot);
        a->setObjectName(name);
        a->setShortcuts(keys);
        QStringList said;
        for (const QKeySequence &k : keys)
            said << k.toString(QKeySequence::NativeText);
        a->setToolTip(QStringLiteral("%1（%2）").arg(caption, said.join(QStringLiteral("、"))));
        toolBar->widgetForAction(a)->setFocusPolicy(Qt::TabFocus);
        return a;
    };
    addTool(QStringLiteral("Que"), QStringLiteral("查詢"), {QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_Return)}, &FrmQuery::RunQuery);
    addTool(QStringLiteral("Resh"), QStringLiteral("刷新"), {QKeySequence(Qt::SHIFT | Qt::Key_F5)}, &FrmQuery::refreshTree);
    toolBar->addSeparator()->setObjectName(QStringLiteral("Tool301"));
    addTool(QStringLiteral("Tool302"), QStringLiteral("輸出"), {QKeySequence(Qt::CTRL | Qt::Key_E)}, &FrmQuery::PrintExcel);
    toolBar->addSeparator()->setObjectName(QStringLiteral("Tool303"));
    addTool(QStringLiteral("Tool304"), QStringLiteral("讀取記錄"), {QKeySequence(Qt::CTRL | Qt::Key_R)}, &FrmQuery::ShowReadWindow);
    addTool(QStringLiteral("Tool306"), QStringLiteral("刪除歷史記錄"), {QKeySequence(Qt::Key_Delete), QKeySequence(Qt::CTRL | Qt::Key_D)},
            &FrmQuery::DeleteHistory);
    toolBar->addSeparator()->setObjectName(QStringLiteral("Tool305"));
    {
        // A tool of another kind with no action: an empty gap in the band.
        auto *gap = new QWidget(toolBar);
        gap->setFixedWidth(4);
        QAction *a = toolBar->addWidget(gap);
        a->setObjectName(QStringLiteral("Tool216"));
        a->setText(QStringLiteral("Tool216"));
    }
    addTool(QStringLiteral("exit"), QStringLiteral("退出"), {QKeySequence(Qt::CTRL | Qt::Key_Q)}, &FrmQuery::exitRequested);
}

void FrmQuery::buildPanes()
{
    // The tree and the list share the left pane; the clerk moves the line
    // between them, and the window keeps it for the next run.
    Panes = new QSplitter(Qt::Vertical, this);
    Panes->setObjectName(QStringLiteral("Panes"));
    Panes->setChildrenCollapsible(false);
    Panes->setHandleWidth(2);
    TV_Dept = new QTreeWidget(Panes);
    TV_Dept->setObjectName(QStringLiteral("TV_Dept"));
    TV_Dept->setHeaderHidden(true);
    TV_Dept->setColumnCount(1);
    TV_Dept->setIconSize(QSize(16, 16));
    // Long unit names scroll sideways instead of being cut short.
    TV_Dept->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    TV_Dept->header()->setStretchLastSection(false);
    // The staff list follows the current unit, moved by mouse or keyboard.
    followCurrentUnit(TV_Dept, [this](QTreeWidgetItem *item) { TV_Dept_NodeClick(item); });

    ListPers = new QListWidget(Panes);
    ListPers->setObjectName(QStringLiteral("ListPers"));
    ListPers->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListPers->setUniformItemSizes(true);
    ListPers->installEventFilter(this);
    Panes->addWidget(TV_Dept);
    Panes->addWidget(ListPers);
    Panes->setStretchFactor(0, 0);
    Panes->setStretchFactor(1, 1);
}

// Punches per day: the grid's filter.
void FrmQuery::buildOptions()
{
    onePunchOption = new QRadioButton(QStringLiteral("一次打卡點"), this);
    twoPunchOption = new QRadioButton(QStringLiteral("二次打卡點"), this);
    threePunchOption = new QRadioButton(QStringLiteral("三次打卡點"), this);
    manyPunchOption = new QRadioButton(QStringLiteral("多次打卡點"), this);
    onePunchOption->setObjectName(QStringLiteral("Option1"));
    twoPunchOption->setObjectName(QStringLiteral("Option2"));
    threePunchOption->setObjectName(QStringLiteral("Option3"));
    manyPunchOption->setObjectName(QStringLiteral("Option4"));
    manyPunchOption->setChecked(true);
    connect(onePunchOption, &QRadioButton::clicked, this, &FrmQuery::onOnePunchOption);
    connect(twoPunchOption, &QRadioButton::clicked, this, &FrmQuery::onTwoPunchOption);
    connect(threePunchOption, &QRadioButton::clicked, this, &FrmQuery::onThreePunchOption);
    connect(manyPunchOption, &QRadioButton::clicked, this, &FrmQuery::onManyPunchOption);
}

void FrmQuery::buildGrid()
{
    QueryGridTable = new SheetView(this);
    QueryGridTable->setObjectName(QStringLiteral("QueryGrid"));
    QueryGridTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QueryGridTable->setAlternatingRowColors(true);
    QueryGridTable->verticalHeader()->setDefaultSectionSize(20);
    // A page scrolled to that cannot be read: the view goes, the cause is told.
    connect(QueryGridTable->sheet(), &SheetModel::pageFailed, this, [this](const Error &cause) {
        const int rows = m_grid.RowExtent(), cols = m_grid.ColumnExtent();
        if (rows >= 1 && cols >= 1) m_grid.clearBlock(1, 1, rows, cols);
        ViewPanel->setText(cause.number == ErrSheetRebuilt ? cause.text : QStringLiteral("%1：無法讀取彙總，沒有資料").arg(chosenOptionCaption()));
        if (cause.number != ErrSheetRebuilt) reportActionError(cause);
    });
    // Every column can be sized by the clerk; the punch text starts with the
    // width the window has to spare.
    QueryGridTable->horizontalHeader()->setStretchLastSection(false);
    QueryGridTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    connect(QueryGridTable->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int) {
        if (!m_fittingPunch) m_widthsSetByClerk = true;
    });
    m_grid = QueryGrid(QueryGridTable);
    // A row's day opens its punches, to mend them (Enter or a double click).
    connect(QueryGridTable, &QAbstractItemView::activated, this, [this](const QModelIndex &i) { openDayOf(i.row() + 1); });
}

void FrmQuery::buildStatusBar()
{
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(true);
    ViewPanel = new QLabel(StatusBar1);
    ViewPanel->setObjectName(QStringLiteral("ViewPanel"));
    ViewPanel->setTextFormat(Qt::PlainText);
    StatusBar1->addWidget(ViewPanel, 1);
    ReadOnlyPanel = new QLabel(QStringLiteral("資料庫唯讀"), StatusBar1);
    ReadOnlyPanel->setObjectName(QStringLiteral("ReadOnlyPanel"));
    StatusBar1->addPermanentWidget(ReadOnlyPanel);
    ReadOnlyPanel->hide();
}

bool FrmQuery::eventFilter(QObject *watched, QEvent *e)
{
    // Enter in the staff list runs the query for the staff marked.
    if (watched == ListPers && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            RunQuery();
            return true;
        }
    }
    // A click in a date picker selects the part of the day under it, as Tab
    // does, so digits typed next replace the year, month or day.
    if (e->type() == QEvent::MouseButtonRelease)
        for (QDateEdit *picker : {FromDate, EndDate})
            if (watched == picker->findChild<QLineEdit *>()) QTimer::singleShot(0, picker, [picker] { picker->setSelectedSection(picker->currentSection()); });
    return QWidget::eventFilter(watched, e);
}

FrmQuery::~FrmQuery()
{
    QSettings().setValue(QStringLiteral("FrmQuery/panes"), Panes->saveState());
}

void FrmQuery::placeControls()
{
    const double d = m_dpi;
    resize(twipsToPx(11685, d), twipsToPx(7875, d));
    toolBar->setGeometry(0, 0, twipsToPx(5640, d), twipsToPx(400, d));
    Panes->setGeometry(twipsRect(0, 400, 2415, 5500, d));
    Panes->setSizes({twipsToPx(3615, d), twipsToPx(1860, d)});
    onePunchOption->setGeometry(twipsRect(5640, 80, 1215, 255, d));
    twoPunchOption->setGeometry(twipsRect(7080, 80, 1215, 255, d));
    threePunchOption->setGeometry(twipsRect(8520, 80, 1215, 255, d));
    manyPunchOption->setGeometry(twipsRect(9960, 80, 1215, 255, d));
    ValuePic->setGeometry(twipsRect(2160, 400, 9735, 855, d));
    Label1->setGeometry(twipsRect(480, 360, 540, 180, d));
    FromDate->setGeometry(twipsRect(960, 300, 1335, 300, d));
    Label2->setGeometry(twipsRect(2400, 360, 180, 180, d));
    EndDate->setGeometry(twipsRect(2640, 300, 1335, 300, d));
    PersBar->setGeometry(twipsRect(4080, 360, 3015, 255, d));
    DayStartLabel->setGeometry(twipsRect(7200, 330, 2400, 255, d));
    PresenceButton->setGeometry(twipsRect(4080, 300, 1215, 300, d));
    ExceptionsButton->setGeometry(twipsRect(5400, 300, 1215, 300, d));
    // A font wider than the design's (Latin digits in a C locale) would cut
    // the day: the pickers grow to their text and what follows moves along.
    int shift = 0;
    for (QWidget *w : {static_cast<QWidget *>(FromDate), static_cast<QWidget *>(Label2), static_cast<QWidget *>(EndDate), static_cast<QWidget *>(PersBar),
                       static_cast<QWidget *>(PresenceButton), static_cast<QWidget *>(ExceptionsButton), static_cast<QWidget *>(DayStartLabel)}) {
        w->move(w->x() + shift, w->y());
        if (auto *picker = qobject_cast<QDateEdit *>(w)) {
            const int need = picker->sizeHint().width();
            if (need > picker->width()) {
                shift += need - picker->width();
                picker->resize(need, picker->height());
            }
        }
    }
    QueryGridTable->setGeometry(twipsRect(2445, 1275, 9135, 6255, d));
    StatusBar1->setGeometry(twipsRect(0, 7575, 11685, 300, d));
}

void FrmQuery::loadForm()
{
    Connection *cn = AppCn();
    if (cn) LoadDeptTree(*cn, TV_Dept, TreeMode::Gatewatch);
    // Said from the start: a database that cannot be written.
    // A check that cannot be made says nothing here: each write then tells its own failure.
    m_readOnly = AppCn() ? readOnlyReason(*AppCn()).valueOr(QString()) : QString();
    ReadOnlyPanel->setVisible(!m_readOnly.isEmpty());
    ReadOnlyPanel->setToolTip(m_readOnly.isEmpty()
                                  ? QString()
                                  : QStringLiteral("資料庫無法寫入：%1。查詢與刪除歷史記錄都需要寫入資料庫，請通知管理員開放寫入權限。").arg(m_readOnly));
    SetGridHeadings();
    // Room for a day's punches; the clerk may widen any column.
    static const int widths[] = {60, 66, 66, 80, 270, 40};
    m_fittingPunch = true;
    for (int c = 0; c < 6; ++c)
        QueryGridTable->setColumnWidth(c, widths[c]);
    m_fittingPunch = false;
    fitPunchColumn();
    FromDate->setDate(Clock::today());
    EndDate->setDate(Clock::today());
    // The line between the tree and the list where the clerk left it.
    const QVariant panes = QSettings().value(QStringLiteral("FrmQuery/panes"));
    if (panes.isValid()) Panes->restoreState(panes.toByteArray());
}

void FrmQuery::SetGridHeadings()
{
    for (int c = 1; c <= 6; ++c)
        m_grid.HeadingText(c, headings()[c - 1]);
    m_grid.ColumnCount(6);
}

void FrmQuery::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    Form_Resize();
}

void FrmQuery::changeEvent(QEvent *e)
{
    QWidget::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange) Form_Resize();
}

void FrmQuery::Form_Resize()
{
    if (isMinimized()) return;
    const QueryLayout l = queryLayout(frameGeometry().size(), m_dpi);
    // The left pane takes the design's share of a wider window (its names
    // are long); what it gains the grid and the strip give up.
    const int paneWidth = std::max(twipsToPx(2415, m_dpi), width() * 2415 / 11685);
    const int gained = paneWidth - twipsToPx(2415, m_dpi);
    Panes->resize(paneWidth, Panes->height() - ListPers->height() + l.listPersHeight);
    const int gridWidth = std::max(1, l.gridWidth - gained);
    QueryGridTable->setGeometry(twipsToPx(2445, m_dpi) + gained, QueryGridTable->y(), gridWidth, l.gridHeight);
    // The strip keeps the right edge the rules give it (its left edge moved
    // with the pane); the bar is the grid's width as now set less 4,000 twips.
    ValuePic->setGeometry(twipsToPx(2160, m_dpi) + gained, ValuePic->y(), std::max(1, l.valuePicWidth - gained), ValuePic->height());
    PersBar->resize(std::max(1, gridWidth - twipsToPx(4000, m_dpi)), PersBar->height());
    // The status bar stays on the bottom edge, the toolbar band on the top.
    StatusBar1->setGeometry(0, height() - StatusBar1->height(), width(), StatusBar1->height());
    fitPunchColumn();
}

void FrmQuery::fitPunchColumn(bool toContents)
{
    if (m_widthsSetByClerk || QueryGridTable->columnCount() < 6) return;
    QHeaderView *h = QueryGridTable->horizontalHeader();
    m_fittingPunch = true;
    // The short columns take what their texts need (the first rows tell),
    // never less than their headings.
    if (toContents && QueryGridTable->rowCount() > 0) {
        h->setResizeContentsPrecision(200);
        for (const int c : {0, 1, 2, 3, 5})
            QueryGridTable->resizeColumnToContents(c);
    }
    int others = 0;
    for (int c = 0; c < QueryGridTable->columnCount(); ++c)
        if (c != 4) others += h->sectionSize(c);
    // The view first lays out its row numbers and scroll bars for the rows
    // it now holds; the viewport is then the room the columns share.
    QMetaObject::invokeMethod(QueryGridTable, "updateGeometries");
    int room = QueryGridTable->viewport()->width();
    // The scroll bar a long view is about to show.
    const QScrollBar *bar = QueryGridTable->verticalScrollBar();
    if (!bar->isVisible() && QueryGridTable->rowCount() * QueryGridTable->verticalHeader()->defaultSectionSize() > QueryGridTable->viewport()->height())
        room -= QueryGridTable->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, bar);
    QueryGridTable->setColumnWidth(4, std::max(160, room - others));
    m_fittingPunch = false;
}

QAction *FrmQuery::tool(const QString &name) const
{
    for (QAction *a : toolBar->actions())
        if (a->objectName() == name) return a;
    return nullptr;
}

void FrmQuery::refreshTree()
{
    if (Connection *cn = AppCn()) LoadDeptTree(*cn, TV_Dept, TreeMode::Gatewatch);
}

void FrmQuery::reportActionError(const Error &e)
{
    showError(Icon::Critical, QApplication::applicationName(), e);
}

void FrmQuery::ShowReadWindow()
{
    Frm_Read dlg(this);
    Error e;
    if (!dlg.loadForm(&e)) {
        reportActionError(e);
        return;
    }
    dlg.exec();
}

bool FrmQuery::refusedReadOnly(const QString &what)
{
    if (m_readOnly.isEmpty()) return false;
    prompt().show(Icon::Information, QApplication::applicationName(),
                  QStringLiteral("資料庫無法寫入：%1。%2。\n請通知管理員開放寫入權限。").arg(m_readOnly, what), Buttons::Ok);
    return true;
}

void FrmQuery::DeleteHistory()
{
    // Refused before the question: its answer could change nothing.
    if (refusedReadOnly(QStringLiteral("無法刪除歷史記錄"))) return;
    const QDate from = FromDate->date(), to = EndDate->date();
    QString question = QStringLiteral("確定要刪除 {") + shortDateText(from) + QStringLiteral("---") + shortDateText(to) + QStringLiteral("} 的歷史記錄嗎？");
    Error e;
    // One line more: whose records and how many. The deletion is for every
    // employee, whatever the list or the grid shows.
    const auto count = readReconnecting([&](Connection &cn, Error *err) { return countRawRecords(cn, from, to, err); }, &e);
    if (count)
        question += QStringLiteral("\n將刪除這段期間「所有員工」的打卡記錄（不只選取的員工），共 %1 筆。").arg(*count);
    else
        question += QStringLiteral("\n將刪除這段期間「所有員工」的打卡記錄（不只選取的員工）。");
    // Some units' working days end the next morning: the deletion keeps to calendar days.
    const auto latest = readReconnecting(
        [](Connection &cn, Error *err) -> std::optional<int> {
            const auto r = latestDayStart(cn);
            if (!r.report(err)) return std::nullopt;
            return *r;
        },
        &e);
    if (const QString longRange = longRangeText(from, to); !longRange.isEmpty()) question += QStringLiteral("\n%1：日期是否打錯了？").arg(longRange);
    if (latest && *latest > 0)
        question += QStringLiteral("\n刪除以日曆日（00:00 至 24:00）為準；有些單位的工作日不由 00:00 起，它們跨到次日清晨的打卡不在這段期間之內。");
    if (prompt().show(Icon::Question, QStringLiteral("刪除歷史記錄"), question, Buttons::YesNo) != Answer::Yes) return;
    Connection *cn = AppCn();
    if (!cn) {
        reportActionError(Error(ErrDbOpen, QStringLiteral("資料庫未開啟")));
        return;
    }
    e = Error();
    // A wait cursor over work the clerk must wait for (a deliberate choice:
    // the deletion could run without one), since a pointer that stays an
    // arrow reads as a window that hung.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const auto n = deleteRawRecords(*cn, from, to, &e);
    QApplication::restoreOverrideCursor();
    if (!n) {
        if (!toldReconnected(e)) reportActionError(e);
        return;
    }
    // The rows on screen may hold the deleted punches: they go too.
    const int rows = m_grid.RowExtent(), cols = m_grid.ColumnExtent();
    if (rows >= 1 && cols >= 1) m_grid.clearBlock(1, 1, rows, cols);
    const QString done = QStringLiteral("已刪除 %1---%2 所有員工的 %3 筆打卡記錄：請重新「查詢」").arg(shortDateText(from), shortDateText(to)).arg(*n);
    ViewPanel->setText(done);
    ViewPanel->setToolTip(done);
    prompt().show(Icon::Information, QStringLiteral("系統提示'  "), QStringLiteral("歷史記錄刪除成功！\n已刪除 %1 筆打卡記錄。").arg(*n), Buttons::Ok);
}

void FrmQuery::TV_Dept_NodeClick(QTreeWidgetItem *node)
{
    m_persCount = 0;
    if (!node || !AppCn()) return;
    const int dayStart = showDayStart(node);
    const auto filter = nodeFilterOrReport(node);
    // Who is in now follows the unit chosen, and its working day.
    if (filter) {
        m_selectedUnit = SelectedUnit{*filter, node->text(0), dayStart, node->parent() == nullptr};
        if (m_presence) m_presence->setUnit(*filter, node->text(0), dayStart);
    }
    const auto n = filter ? refillStaffList(*filter, ListPers) : std::nullopt;
    // A unit that could not be read leaves no other unit's staff behind.
    if (!n) {
        ListPers->clear();
        return;
    }
    m_persCount = qint32(*n);
}

QString FrmQuery::chosenOptionCaption() const
{
    for (const QRadioButton *o : {onePunchOption, twoPunchOption, threePunchOption, manyPunchOption})
        if (o->isChecked()) return o->text();
    return {};
}

void FrmQuery::optionChanged()
{
    SetGridHeadings();
    // The rows on screen belong to the option of the last run.
    if (m_grid.RowExtent() > 0 || !ViewPanel->text().isEmpty()) ViewPanel->setText(QStringLiteral("已選「%1」：按「查詢」顯示").arg(chosenOptionCaption()));
}

void FrmQuery::onOnePunchOption()
{
    optionChanged();
}
void FrmQuery::onTwoPunchOption()
{
    optionChanged();
}
void FrmQuery::onThreePunchOption()
{
    optionChanged();
}
void FrmQuery::onManyPunchOption()
{
    optionChanged();
}

// Beside the count, when some terminal may still hold punches of the days
// shown: up to when the data is complete, and which terminal holds it back.
QString FrmQuery::provisionalNote(const QDate &to)
{
    Error e;
    const auto complete = readReconnecting([](Connection &cn, Error *err) { return siteCompleteTo(cn, err); }, &e);
    const QString missing = complete ? complete->missingText(to) : QString();
    return missing.isEmpty() ? QString() : QStringLiteral("（暫定：%1）").arg(missing);
}

void FrmQuery::tellView(int staffChosen, const QDate &from, const QDate &to)
{
    const QString view = chosenOptionCaption();
    const int rows = m_grid.RowExtent();
    QString text;
    if (rows > 0)
        text = QStringLiteral("%1：共 %2 筆%3").arg(view).arg(rows).arg(provisionalNote(to));
    else if (staffChosen == 0)
        text = QStringLiteral("%1：沒有資料，因為沒有選取員工（請先點選單位或員工）").arg(view);
    else if (from > to)
        text = QStringLiteral("%1：沒有資料，因為開始日期晚於結束日期").arg(view);
    else
        text = QStringLiteral("%1：所選 %2 位員工在這段期間沒有這種打卡記錄").arg(view).arg(staffChosen);
    ViewPanel->setText(text);
    ViewPanel->setToolTip(text);
}

} // namespace att::ui

#include "gatewatch/core/summary.h"

#include <QElapsedTimer>

namespace att::ui {

int FrmQuery::chosenOption() const
{
    if (onePunchOption->isChecked()) return 1;
    if (twoPunchOption->isChecked()) return 2;
    if (threePunchOption->isChecked()) return 3;
    if (manyPunchOption->isChecked()) return 4;
    return 0;
}

QStringList FrmQuery::chosenEntries() const
{
    QStringList chosen;
    for (int i = 0; i < ListPers->count(); ++i)
        if (ListPers->item(i)->isSelected()) chosen << ListPers->item(i)->text();
    if (!chosen.isEmpty()) return chosen;
    for (int i = 0; i < m_persCount && i < ListPers->count(); ++i)
        chosen << ListPers->item(i)->text();
    return chosen;
}

void FrmQuery::RunQuery()
{
    // A year typed wrong would build years of rows: asked first.
    if (const QString longRange = longRangeText(FromDate->date(), EndDate->date());
        !longRange.isEmpty() && prompt().show(Icon::Question, QStringLiteral("查詢"),
                                              longRange + QStringLiteral("：日期是否打錯了？\n確定要查詢這麼長的期間嗎？"), Buttons::YesNo) != Answer::Yes)
        return;
    const QStringList chosen = chosenEntries();
    const int rowExtent = m_grid.RowExtent(), colExtent = m_grid.ColumnExtent();
    if (rowExtent >= 1 && colExtent >= 1)
        m_grid.clearBlock(1, 1, rowExtent, colExtent);
    else if (colExtent >= 1)
        m_grid.clearBlock(1, 1, 1, colExtent);

    if (!AppCn()) return;
    // The summary is built in EmpSheet: without writing, no query.
    if (refusedReadOnly(QStringLiteral("無法查詢：查詢要先把每日打卡彙總寫入資料庫（EmpSheet），再顯示出來"))) return;
    const QDate from = FromDate->date(), to = EndDate->date();
    PersBar->setRange(0, std::max<int>(1, int(chosen.size())));
    PersBar->setValue(0);
    PersBar->show();
    // A wait cursor beside the progress bar, on purpose: the desktop's sign
    // that the window is busy, not hung.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QElapsedTimer sinceRepaint;
    sinceRepaint.start();
    Error e;
    // Another workstation's summary holds the sheet: the clerk sees whose and
    // since when, and may give up.
    std::unique_ptr<QProgressDialog> waitBox;
    const LockWaitFn waiting = sheetWaiter(waitBox, QStringLiteral("查詢會在它完成後開始"), QStringLiteral("放棄這次查詢"));
    // The summary is built anew each time: after a lost connection it is
    // simply built again on a new one.
    const auto result = readReconnecting(
        [&](Connection &cn, Error *err) {
            return buildSummary(
                cn, chosen, from, to,
                [&](qint64 done, qint64) {
                    if (waitBox) {
                        waitBox.reset();
                        QApplication::restoreOverrideCursor();
                    }
                    PersBar->setValue(int(done));
                    if (sinceRepaint.elapsed() > 50) {
                        PersBar->repaint();
                        sinceRepaint.restart();
                    }
                },
                err, waiting);
        },
        &e);
    if (waitBox) {
        waitBox.reset();
        QApplication::restoreOverrideCursor();
    }
    PersBar->hide();
    if (!result && e.number == ErrCancelled) {
        QApplication::restoreOverrideCursor();
        ViewPanel->setText(QStringLiteral("%1：已取消查詢，沒有資料").arg(chosenOptionCaption()));
        ViewPanel->setToolTip(e.text);
        return;
    }
    if (!result) {
        QApplication::restoreOverrideCursor();
        // The panel tells what the grid shows: nothing.
        ViewPanel->setText(QStringLiteral("%1：查詢失敗，沒有資料").arg(chosenOptionCaption()));
        ViewPanel->setToolTip(clerkReport(e).description);
        reportActionError(e);
        return;
    }
    m_runId = result->runId;
    if (ShowView(from, to)) tellView(int(chosen.size()), from, to);
    QApplication::restoreOverrideCursor();
    // What the run put aside is freed once the grid is on screen; when that
    // fails the next run frees it first, so nothing is told. The window waits
    // only a moment for the spare: another workstation's run that holds it
    // empties it itself, and the clerk's grid must not stand still meanwhile.
    if (sheetNeedsTidy(result->sheet))
        QTimer::singleShot(0, this, [sheet = result->sheet] {
            Error ignored;
            if (Connection *cn = AppCn()) (void)tidySheetSpare(*cn, sheet, kTidyLockWaitMs, &ignored);
        });
}

bool FrmQuery::sheetIsOurs()
{
    Connection *cn = AppCn();
    if (!cn || m_runId == 0) return true;
    const auto last = lastSummaryRun(*cn);
    // A table that cannot be read now is told by the read of the sheet that follows.
    if (!last || last->runId == 0 || last->runId == m_runId) return true;
    QApplication::restoreOverrideCursor();
    prompt().show(Icon::Information, QApplication::applicationName(), rebuiltElsewhereText(*last), Buttons::Ok);
    return false;
}

LockWaitFn FrmQuery::sheetWaiter(std::unique_ptr<QProgressDialog> &box, const QString &then, const QString &cancel)
{
    auto waited = std::make_shared<QElapsedTimer>();
    return [this, &box, waited, then, cancel](const QString &holder) {
        if (!box) {
            box = sheetWaitBox(this);
            waited->start();
        }
        box->setLabelText(QStringLiteral("另一個工作站正在建立每日打卡彙總：%1。\n%2（已等候 %3 秒）；按「取消」%4。")
                              .arg(holder, then)
                              .arg(waited->elapsed() / 1000)
                              .arg(cancel));
        box->show();
        QCoreApplication::processEvents();
        return !box->wasCanceled();
    };
}

bool FrmQuery::sheetFree()
{
    // Where a summary holds the sheet until it commits and a read waits for
    // it, the clerk sees whose and may give up, as before a query.
    Connection *cn = AppCn();
    if (!cn || !cn->engine().traits.readersWaitForWriters) return true;
    std::unique_ptr<QProgressDialog> box;
    const bool free = waitWhileSheetHeld(*cn, sheetWaiter(box, QStringLiteral("顯示會在它完成後開始"), QStringLiteral("放棄")));
    if (box) QApplication::restoreOverrideCursor();
    if (!free) ViewPanel->setText(QStringLiteral("%1：已取消顯示，沒有資料").arg(chosenOptionCaption()));
    return free;
}

bool FrmQuery::ShowView(const QDate &from, const QDate &to)
{
    const int option = chosenOption();
    if (!option || !AppCn() || !sheetFree()) return false;
    // The view is read as it is scrolled to: the count and the first page
    // now, the other pages when shown, each through a read that reconnects a
    // lost session. A page of another workstation's run is refused.
    const auto reader = [](const SheetPages::Work &work) {
        Error e;
        const bool done = readReconnecting(
            [&](Connection &cn, Error *err) {
                *err = work(cn);
                return !err->isSet();
            },
            &e);
        return done ? Error() : e;
    };
    auto pages = std::make_unique<SheetPages>(reader, option, from, to, m_runId);
    const auto read = pages->open();
    if (!read) {
        // A failed read is told, never shown as an empty view; a run of
        // another workstation as such.
        const int shown = m_grid.RowExtent(), cols = m_grid.ColumnExtent();
        if (shown >= 1 && cols >= 1) m_grid.clearBlock(1, 1, shown, cols);
        if (read.error().number == ErrSheetRebuilt && !sheetIsOurs()) {
            ViewPanel->setText(read.error().text);
            return false;
        }
        ViewPanel->setText(QStringLiteral("%1：無法讀取彙總，沒有資料").arg(chosenOptionCaption()));
        QApplication::restoreOverrideCursor();
        reportActionError(read.error());
        return false;
    }
    m_grid.SetPages(std::move(pages));
    fitPunchColumn(true);
    // Read after the rows: a run of another workstation in between is told.
    if (!sheetIsOurs()) {
        const int rows = m_grid.RowExtent(), cols = m_grid.ColumnExtent();
        if (rows >= 1 && cols >= 1) m_grid.clearBlock(1, 1, rows, cols);
        ViewPanel->setText(QStringLiteral("另一個工作站已重新產生彙總：請再按「查詢」"));
        return false;
    }
    return true;
}

} // namespace att::ui
