/*
 * Window for changing one employee's ID and card number. Choosing a unit in the tree fills the
 * staff list; clicking a person there, or pressing Enter in the ID box, runs lookup, which fills
 * the boxes and remembers the employee in m_lookedUp. onChange accepts just that employee, asks
 * for confirmation and leaves the work to changeKey, whose hooks bring back clash questions and
 * progress. FormCn is fetched again from AppCn after steps that may reconnect, because the earlier
 * pointer may no longer be the current connection.
 */
#include "frmupdata.h"

#include "common/core/prompt.h"
#include "common/core/staff.h"
#include "common/ui/reconnect.h"
#include "common/ui/treefill.h"

#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QScreen>
#include <QSignalBlocker>

namespace att::ui {

namespace {

// A twip is 1/1440 inch, so 5280 twips at 96 dpi are 352 pixels. Adding 0.5 before the cut to int
// rounds positive sizes to the nearest pixel.
int px(double twips, double dpi)
{
    return int(twips * dpi / 1440.0 + 0.5);
}

// Enter in the ID box reaches the window as character code 13.
class EnterFilter : public QObject {
public:
    // The window is the parent as well as the target, so Qt deletes the filter together with the
    // window m_w points to.
    explicit EnterFilter(Frm_UpdataEmpIDCardID *w) : QObject(w), m_w(w) {}
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress) {
            const auto *k = static_cast<QKeyEvent *>(e);
            // Qt has separate codes for the main and the keypad Enter. Returning true ends the
            // event here; other keys go on to the box.
            if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
                m_w->TxtEmpID_KeyPress(13);
                return true;
            }
        }
        return false;
    }

private:
    Frm_UpdataEmpIDCardID *m_w;
};

QLineEdit *box(QWidget *parent, const QString &name)
{
    auto *e = new QLineEdit(parent);
    e->setObjectName(name);
    return e;
}

QLabel *label(QWidget *parent, const QString &name, const QString &text)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

} // namespace

Frm_UpdataEmpIDCardID::Frm_UpdataEmpIDCardID(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Frm_UpdataEmpIDCardID"));
    setWindowTitle(QString());
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    if (const QScreen *s = QGuiApplication::primaryScreen()) m_dpi = s->logicalDotsPerInch();
    const double d = m_dpi;
    const int W = px(5280, d), H = px(5625, d);
    setFixedSize(W, H);
    // setStatus works from this height, growing the window for a long message and coming back to
    // it for a short one.
    m_baseHeight = H;

    Tvw_Cha = new QTreeWidget(this);
    Tvw_Cha->setObjectName(QStringLiteral("Tvw_Cha"));
    Tvw_Cha->setHeaderHidden(true);
    Tvw_Cha->setGeometry(0, 0, px(2490, d), px(3420, d));
    List_Pinfo = new QListWidget(this);
    List_Pinfo->setObjectName(QStringLiteral("List_Pinfo"));
    // In this mode a click toggles one row and leaves other marks standing, so List_Pinfo_Click
    // has to search for a marked row.
    List_Pinfo->setSelectionMode(QAbstractItemView::MultiSelection);
    List_Pinfo->setFont(QFont(QStringLiteral("Tahoma"), 9));
    List_Pinfo->setGeometry(W - px(2625, d), 0, px(2625, d), px(3420, d));

    Label8 = new QLabel(QStringLiteral("注意： 　新用戶ID和新卡號都必須填，如果不變就填相同的。"), this);
    Label8->setObjectName(QStringLiteral("Label8"));
    {
        QPalette p = Label8->palette();
        p.setColor(QPalette::WindowText, Qt::red);
        Label8->setPalette(p);
    }
    Label8->setWordWrap(true);
    Label8->setGeometry(4, px(3420, d) + 2, W - 8, 20);

    Frame1 = new QFrame(this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setFrameShape(QFrame::StyledPanel);
    Frame1->setGeometry(2, px(3420, d) + 24, W - 4, 88);
    auto *grid = new QGridLayout(Frame1);
    grid->setContentsMargins(6, 4, 6, 4);
    grid->setVerticalSpacing(3);
    Label1 = label(Frame1, QStringLiteral("Label1"), QStringLiteral("用戶ID："));
    Label2 = label(Frame1, QStringLiteral("Label2"), QStringLiteral("卡號："));
    Label7 = label(Frame1, QStringLiteral("Label7"), QStringLiteral("姓名："));
    Label3 = label(Frame1, QStringLiteral("Label3"), QStringLiteral("新用戶ID："));
    Label4 = label(Frame1, QStringLiteral("Label4"), QStringLiteral("新卡號："));
    TxtEmpID = box(Frame1, QStringLiteral("TxtEmpID"));
    TxtCardID = box(Frame1, QStringLiteral("TxtCardID"));
    TxtName = box(Frame1, QStringLiteral("TxtName"));
    TxtNewEmpID = box(Frame1, QStringLiteral("TxtNewEmpID"));
    TxtNewCardID = box(Frame1, QStringLiteral("TxtNewCardID"));
    TxtCardID->setReadOnly(true);
    TxtName->setReadOnly(true);
    TxtNewEmpID->setMaxLength(8);
    TxtNewCardID->setMaxLength(8);
    changeButton = new QPushButton(QStringLiteral("修改"), Frame1);
    changeButton->setObjectName(QStringLiteral("Command1"));
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(TxtEmpID, 0, 1);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(TxtCardID, 1, 1);
    grid->addWidget(Label7, 2, 0);
    grid->addWidget(TxtName, 2, 1);
    grid->addWidget(Label3, 0, 2);
    grid->addWidget(TxtNewEmpID, 0, 3);
    grid->addWidget(Label4, 1, 2);
    grid->addWidget(TxtNewCardID, 1, 3);
    grid->addWidget(changeButton, 2, 3);
    // Without these calls Tab would follow the order of creation, which puts the name box before
    // the new values.
    setTabOrder(TxtEmpID, TxtCardID);
    setTabOrder(TxtCardID, TxtNewEmpID);
    setTabOrder(TxtNewEmpID, TxtNewCardID);
    setTabOrder(TxtNewCardID, changeButton);
    setTabOrder(changeButton, TxtName);

    ProgressBar = new QProgressBar(this);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setGeometry(4, H - 46, W - 8, 18);
    ProgressBar->hide();
    Sta_info = new QStatusBar(this);
    Sta_info->setObjectName(QStringLiteral("Sta_info"));
    Sta_info->setSizeGripEnabled(false);
    m_panel1 = new QLabel(Sta_info);
    m_panel2 = new QLabel(Sta_info);
    m_panel2->setWordWrap(true);
    Sta_info->addWidget(m_panel1);
    Sta_info->addWidget(m_panel2, 1);
    Sta_info->setGeometry(0, H - 24, W, 24);

    createPermission = [] { return std::make_unique<Permission>(); };
    // The staff list follows the current unit, moved by mouse or keyboard.
    followCurrentUnit(Tvw_Cha, [this](QTreeWidgetItem *it) { Tvw_Cha_NodeClick(it); });
    // itemClicked comes from the mouse, not from setSelected, so marking a row in
    // refreshAfterChange does not start a look-up.
    connect(List_Pinfo, &QListWidget::itemClicked, this, [this] { List_Pinfo_Click(); });
    connect(changeButton, &QPushButton::clicked, this, &Frm_UpdataEmpIDCardID::onChange);
    TxtEmpID->installEventFilter(new EnterFilter(this));
}

Frm_UpdataEmpIDCardID::~Frm_UpdataEmpIDCardID() = default;

// Extends the window downwards by what the text needs beyond one line. A text 40 pixels high needs
// 48, so a base height of 375 becomes 399 and the status bar starts at 351, just where it starts
// with one line. The progress bar stays in place for the same reason.
void Frm_UpdataEmpIDCardID::setStatus(const QString &text)
{
    m_panel2->setText(text);
    m_panel2->setToolTip(text);
    // The design's one line, or as many as the text needs at the window's width.
    const int oneLine = 24;
    const int textWidth = std::max(40, width() - m_panel1->sizeHint().width() - 24);
    const int need = text.isEmpty() ? oneLine : std::max(oneLine, m_panel2->heightForWidth(textWidth) + 8);
    const int H = m_baseHeight + need - oneLine;
    // The window's minimum and maximum size are equal, so a plain resize would have no effect; the
    // limits themselves must move.
    setFixedSize(width(), H);
    Sta_info->setGeometry(0, H - need, width(), need);
    ProgressBar->move(ProgressBar->x(), H - need - 22);
}

void Frm_UpdataEmpIDCardID::loadForm()
{
    FormCn = AppCn();
    if (FormCn) LoadDeptTree(*FormCn, Tvw_Cha, TreeMode::Badgefix);
    FormCn = AppCn(); // opened again when the server's connection was lost
}

void Frm_UpdataEmpIDCardID::Tvw_Cha_NodeClick(QTreeWidgetItem *node)
{
    if (!node || !AppCn()) return;
    const auto filter = nodeFilterOrReport(node);
    if (!filter) return;
    // A named copy, because CheckDataValue takes a non-const reference. The list is filled from
    // the filter, not from this text.
    QString sql = staffQuerySql(*filter);
    auto permission = createPermission ? createPermission() : nullptr;
    if (!permission) {
        prompt().info(errorReportTitle(), Error(ErrUsage, QStringLiteral("無法建立權限元件")).report());
        return;
    }
    const auto n = refillStaffList(*filter, List_Pinfo);
    FormCn = AppCn(); // opened again when the server's connection was lost
    if (!n || !FormCn) return;
    if (*n > 0) {
        setStatus(QStringLiteral("信息提示:查詢完成."));
    } else {
        // CheckDataValue takes the pointer by reference, so it gets a local one and cannot
        // redirect FormCn.
        Connection *c = FormCn;
        setStatus(permission->CheckDataValue(c, sql).toString());
    }
}

void Frm_UpdataEmpIDCardID::List_Pinfo_Click()
{
    // Takes the topmost marked row, which need not be the one just clicked. The text before the
    // first space is used as the ID.
    for (int i = 0; i < List_Pinfo->count(); ++i) {
        if (List_Pinfo->item(i)->isSelected()) {
            lookup(List_Pinfo->item(i)->text().section(QLatin1Char(' '), 0, 0));
            return;
        }
    }
    // No item is marked: nothing to look up.
}

void Frm_UpdataEmpIDCardID::TxtEmpID_KeyPress(int keyAscii)
{
    if (keyAscii == 13) lookup(TxtEmpID->text());
}

// id is passed on as given, blanks included, while the boxes receive trimmed values. The boxes and
// m_lookedUp are filled from the same employee, because onChange compares them.
void Frm_UpdataEmpIDCardID::lookup(const QString &id)
{
    Error e;
    // No employee of that ID is an empty answer, not a failure: the look-up
    // is wrapped so that only a failure is read again.
    const auto found = readReconnecting(
        [&](Connection &cn, Error *err) -> std::optional<std::optional<Employee>> {
            auto emp = lookupEmployee(cn, id, err);
            // The outer nullopt means a failed read. A result whose inner value is empty means the
            // query worked but did not find exactly one employee.
            if (*err) return std::nullopt;
            return emp;
        },
        &e);
    FormCn = AppCn();
    const std::optional<Employee> emp = found ? *found : std::nullopt;
    if (e) {
        showError(Icon::Information, errorReportTitle(), e);
        return;
    }
    // m_lookedUp still holds the earlier employee. If the ID box now shows another ID, onChange
    // sees the mismatch and refuses.
    if (!emp) {
        // Nothing changes (no one, or more than one, has the ID); said so.
        setStatus(QStringLiteral("信息提示:找不到用戶ID為「%1」的唯一員工，欄位仍是先前的內容。").arg(id));
        return;
    }
    setStatus(QString()); // an earlier "not found" no longer holds
    TxtEmpID->setText(emp->empId);
    TxtCardID->setText(emp->cardId);
    TxtName->setText(emp->name);
    // New values typed for the previous employee must not carry over to this one.
    TxtNewEmpID->clear();
    TxtNewCardID->clear();
    m_lookedUp = emp;
}

// Checks that need no database come first, then the confirmation, then changeKey. The request is
// built once, so the values confirmed are the values written.
void Frm_UpdataEmpIDCardID::onChange()
{
    const QString title = QStringLiteral("提示");
    if (const QString problem = newKeysProblem(TxtNewEmpID->text(), TxtNewCardID->text()); !problem.isEmpty()) {
        prompt().show(Icon::None, title, problem, Buttons::Ok);
        return;
    }
    // The change applies to the employee looked up, and to nobody else.
    if (!m_lookedUp || TxtEmpID->text() != m_lookedUp->empId || TxtCardID->text() != m_lookedUp->cardId) {
        // Reached, for example, when 000003 was looked up and 000004 then typed without Enter: the
        // card and name shown still belong to 000003.
        prompt().show(Icon::None, title, QStringLiteral("請先查詢要修改的員工：在用戶ID中輸入後按 Enter，或點選人員清單。"), Buttons::Ok);
        return;
    }
    FormCn = AppCn();
    if (!FormCn) return;
    const ChangeRequest req{TxtEmpID->text(), TxtCardID->text(), TxtNewEmpID->text(), TxtNewCardID->text()};
    // Said once, before anything is read or written; Enter answers No.
    if (prompt().show(Icon::Question, title,
                      QStringLiteral("確定要修改「%1」的用戶ID和卡號嗎？\n用戶ID：%2 → %3\n卡號：%4 → %5\n所有登記的資料表都會一併修改。")
                          .arg(m_lookedUp->name, req.curId, req.newId, req.curCard, req.newCard),
                      Buttons::YesNo) != Answer::Yes)
        return;
    // The description followed by "表:" and the table; a driver's words are
    // told as the clerk's sentence, with the words themselves as details.
    const auto failed = [this](const Error &e, const QString &table) {
        ProgressBar->hide();
        const ClerkReport c = clerkReport(e);
        prompt().showDetailed(Icon::None, QApplication::applicationName(), c.description + QStringLiteral("表:") + table, c.details, Buttons::Ok);
    };
    const auto stopAt = [this](bool byCard) { (byCard ? TxtNewCardID : TxtNewEmpID)->setFocus(); };
    KeyChangeHooks hooks;
    // One box per clash, ID first; Cancel stops at that box's field.
    hooks.confirmClashes = [&](const QList<KeyClash> &clashes, ClashOn *declined) {
        // The bar may already be showing, when a clash turns up under the lock; the next attempt
        // counts from zero again.
        ProgressBar->setValue(0);
        for (const KeyClash &c : clashes)
            if (prompt().show(Icon::None, title, clashWarning(c.byCard, c.values, c.cost), Buttons::OkCancelSafe) != Answer::Ok) {
                *declined = c.on();
                // The clash stored in declined decides what changeKey logs and which box gets the
                // focus afterwards.
                return false;
            }
        return true;
    };
    hooks.started = [this](int total) {
        // total is at least 1, since changeKey stops at an empty catalogue before this. A range of
        // 0 to 0 would turn the bar into a busy indicator.
        ProgressBar->setRange(0, total);
        ProgressBar->setValue(0);
        ProgressBar->show();
    };
    hooks.progress = [this](int done) { ProgressBar->setValue(done); };
    // Override cursors stack, so each one set needs its restore; changeKey calls this in pairs
    // around the atomic step.
    hooks.working = [](bool busy) {
        if (busy)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QApplication::restoreOverrideCursor();
    };
    const KeyChangeRun run = changeKey(*FormCn, req, false, hooks);
    const ChangeOutcome &r = run.outcome;
    switch (run.stage) {
    case KeyChangeRun::EmptyCatalogue:
        return;
    case KeyChangeRun::ClashDeclined:
        ProgressBar->hide();
        return stopAt(run.declined == ClashOn::Card);
    case KeyChangeRun::Refused:
        ProgressBar->hide();
        // Refused before the change started: the check's own box.
        if (!r.refused) {
            prompt().show(Icon::Information, title, run.error.text, Buttons::Ok);
            return;
        }
        showErrorText(Icon::Information, title, r.error);
        // The look-up can no longer be relied on, so onChange will demand a new one before another
        // try.
        m_lookedUp.reset();
        return;
    // An outcome with no steps, no table and no error means the atomic step did not run, and the
    // cause is then in run.error.
    case KeyChangeRun::Failed: {
        // A connection lost on the way: nothing was changed (the change is
        // one transaction); the clerk runs it again on the new connection.
        const Error &cause = r.steps.isEmpty() && r.failedTable.isEmpty() && !r.error ? run.error : r.error;
        if (toldReconnected(cause)) {
            ProgressBar->hide();
            FormCn = AppCn();
            return;
        }
    }
        // Before the atomic step (a read failed), or in it (a table named).
        return r.steps.isEmpty() && r.failedTable.isEmpty() && !r.error ? failed(run.error, QString()) : failed(r.error, r.failedTable);
    case KeyChangeRun::Changed:
        break;
    }
    ProgressBar->hide();
    // The window shows the employee as now stored: the boxes, the unit's
    // list and the tree.
    m_lookedUp = Employee{req.newId, req.newCard, m_lookedUp->name};
    // Boxes and m_lookedUp agree again, so the same employee can be changed once more without a
    // new look-up.
    TxtEmpID->setText(req.newId);
    TxtCardID->setText(req.newCard);
    TxtNewEmpID->clear();
    TxtNewCardID->clear();
    refreshAfterChange();
    setStatus(r.merged ? QStringLiteral("信息提示:修改完成，請查看!（%1 筆打卡與新卡號的打卡時刻相同，已合併）").arg(r.merged)
                       : QStringLiteral("信息提示:修改完成，請查看!"));
}

// Needs m_lookedUp to be set and to carry the new ID already, since the reloaded list is searched
// for it.
void Frm_UpdataEmpIDCardID::refreshAfterChange()
{
    FormCn = AppCn();
    if (!FormCn) return;
    // Reloading replaces the tree's items, so the unit is remembered by key and searched for
    // afterwards. If it is gone, the staff list stays as it was.
    const QString unit = nodeKey(Tvw_Cha->currentItem());
    // Without the blocker the reload and setCurrentItem would run Tvw_Cha_NodeClick, filling the
    // list an extra time and changing the status text.
    QSignalBlocker quiet(Tvw_Cha);
    LoadDeptTree(*FormCn, Tvw_Cha, TreeMode::Badgefix);
    FormCn = AppCn();
    QTreeWidgetItem *again = unit.isEmpty() ? nullptr : findNode(Tvw_Cha, unit);
    if (!again) return;
    Tvw_Cha->setCurrentItem(again);
    if (const auto filter = nodeFilterOrReport(again)) {
        refillStaffList(*filter, List_Pinfo);
        // The changed employee stays marked.
        for (int i = 0; i < List_Pinfo->count(); ++i)
            if (List_Pinfo->item(i)->text().section(QLatin1Char(' '), 0, 0) == m_lookedUp->empId) {
                List_Pinfo->item(i)->setSelected(true);
                List_Pinfo->scrollToItem(List_Pinfo->item(i));
            }
    }
}

} // namespace att::ui
