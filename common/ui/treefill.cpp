/*
 * Puts the organisation tree on screen and fills the staff list from the unit chosen in it.
 * LoadDeptTree builds the items through a TreeWidgetSink, which stores each unit's key in its
 * item; nodePath later reads those keys back, nodeFilterOrReport makes a staff condition from them
 * and refillStaffList runs it. followCurrentUnit decides which mouse and key actions start a fill.
 * Reads on the program's connection run once more after a lost one is reopened.
 */
#include "treefill.h"
#include "icons.h"
#include "reconnect.h"

#include <QGuiApplication>
#include <QKeyEvent>

namespace att::ui {

// m_items points at items that the tree deletes here, so the index is emptied with it.
void TreeWidgetSink::clear()
{
    m_tree->clear();
    m_items.clear();
    m_expand.clear();
}

void TreeWidgetSink::addRoot(const QString &key, const QString &text, int image)
{
    auto *item = new QTreeWidgetItem(m_tree, QStringList{text});
    item->setData(0, KeyRole, key);
    item->setData(0, ImageRole, image);
    item->setIcon(0, treeImage(image));
    m_items.insert(key, item);
}

// Refuses a key already present and a parent not yet added, so parents have to come before their
// children.
bool TreeWidgetSink::addChild(const QString &parentKey, const QString &key, const QString &text, int image)
{
    if (m_items.contains(key)) return false;
    QTreeWidgetItem *parent = m_items.value(parentKey);
    if (!parent) return false;
    auto *item = new QTreeWidgetItem(parent, QStringList{text});
    item->setData(0, KeyRole, key);
    item->setData(0, ImageRole, image);
    item->setIcon(0, treeImage(image));
    m_items.insert(key, item);
    return true;
}

// Runs after the whole tree is built; keys that got no item are skipped.
void TreeWidgetSink::applyExpansion()
{
    for (const QString &k : std::as_const(m_expand))
        if (QTreeWidgetItem *item = m_items.value(k)) item->setExpanded(true);
}

void LoadDeptTree(Connection &cn, QTreeWidget *tree, TreeMode mode)
{
    tree->setUpdatesEnabled(false);
    TreeWidgetSink sink(tree);
    QList<Notice> notices = att::LoadDeptTree(cn, sink, mode);
    // Read like any other: on the program's connection, once more on a new
    // one when the server's went away (a restart).
    if (&cn == AppCn()) {
        const auto lost = std::find_if(notices.cbegin(), notices.cend(), [](const Notice &n) { return connectionLost(n.cause); });
        if (lost != notices.cend()) {
            Error reopen;
            switch (reopenAppCnIfLost(lost->cause, &reopen)) {
            case AppCnReopen::Reopened:
                // Uses AppCn() again, because reopening may have replaced the connection cn refers
                // to.
                notices = att::LoadDeptTree(*AppCn(), sink, mode);
                break;
            case AppCnReopen::Unreachable:
                notices = {Notice{errorReportTitle(), clerkReport(reopen).text, clerkReport(reopen).details, reopen}};
                break;
            case AppCnReopen::NotLost:
                break;
            }
        }
    }
    sink.applyExpansion();
    tree->setUpdatesEnabled(true);
    // Shown after updates are on again, so the filled tree can be painted behind the boxes.
    showNotices(notices);
}

// With no connection open nothing is returned and nothing is shown, since e stays empty.
std::optional<StaffFilter> nodeFilterOrReport(QTreeWidgetItem *node)
{
    Error e;
    auto filter = readReconnecting([&](Connection &cn, Error *err) { return NodeFilter(cn, nodePath(node), err); }, &e);
    if (!filter && e) showError(Icon::Information, errorReportTitle(), e);
    return filter;
}

std::optional<int> refillStaffList(const StaffFilter &filter, QListWidget *list)
{
    Error e;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const auto entries = readReconnecting([&](Connection &cn, Error *err) { return loadStaffEntries(cn, filter, err); }, &e);
    // Restored before an error box can open, so the clerk does not face it with a wait cursor.
    QGuiApplication::restoreOverrideCursor();
    if (!entries) {
        if (e) showError(Icon::Information, errorReportTitle(), e);
        return std::nullopt;
    }
    list->setUpdatesEnabled(false);
    list->clear();
    list->addItems(*entries);
    list->setUpdatesEnabled(true);
    return int(entries->size());
}

void showNotices(const QList<Notice> &notices)
{
    for (const Notice &n : notices)
        prompt().showDetailed(Icon::Information, n.title, n.text, n.details, Buttons::Ok);
}

QString nodeKey(const QTreeWidgetItem *item)
{
    return item ? item->data(0, KeyRole).toString() : QString();
}

// Searches with its own stack, from the last top-level unit backwards; nullptr when no item has
// the key.
QTreeWidgetItem *findNode(QTreeWidget *tree, const QString &key)
{
    QList<QTreeWidgetItem *> stack;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        stack << tree->topLevelItem(i);
    while (!stack.isEmpty()) {
        QTreeWidgetItem *it = stack.takeLast();
        if (nodeKey(it) == key) return it;
        for (int i = 0; i < it->childCount(); ++i)
            stack << it->child(i);
    }
    return nullptr;
}

QVector<PathNode> nodePath(const QTreeWidgetItem *item)
{
    QVector<PathNode> path;
    for (const QTreeWidgetItem *it = item; it; it = it->parent())
        path.prepend(PathNode{nodeKey(it), it->text(0)});
    return path;
}

// Clicking B while A is current makes B current, which fills it and notes it in filledByMove; the
// click signal that follows finds the note, clears it and does nothing. The next click on B fills
// again. Call this once per tree, as a second call would connect everything twice.
void followCurrentUnit(QTreeWidget *tree, const std::function<void(QTreeWidgetItem *)> &fill)
{
    // The unit a current-item change has just filled: the click that made
    // it current must not fill it a second time.
    auto filledByMove = std::make_shared<QTreeWidgetItem *>(nullptr);
    QObject::connect(tree, &QTreeWidget::currentItemChanged, tree, [filledByMove, fill](QTreeWidgetItem *item, QTreeWidgetItem *previous) {
        // Nothing was current: the tree gained the focus (Tab makes its first
        // unit current) or was refilled. Only a click, an arrow key or Enter
        // fills the list.
        if (!previous) return;
        *filledByMove = item;
        if (item) fill(item);
    });
    const auto deliberate = [filledByMove, fill](QTreeWidgetItem *item) {
        if (item == *filledByMove) {
            *filledByMove = nullptr;
            return;
        }
        fill(item);
    };
    QObject::connect(tree, &QTreeWidget::itemClicked, tree, deliberate);
    // Enter on the current unit fills it (the focus may have come by Tab).
    class EnterFills : public QObject {
    public:
        // The tree is its parent and deletes it.
        EnterFills(QTreeWidget *tree, std::function<void(QTreeWidgetItem *)> fill) : QObject(tree), m_tree(tree), m_fill(std::move(fill)) {}
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() != QEvent::KeyPress) return false;
            const int key = static_cast<QKeyEvent *>(e)->key();
            if ((key != Qt::Key_Return && key != Qt::Key_Enter) || !m_tree->currentItem()) return false;
            m_fill(m_tree->currentItem());
            // True keeps the key from the tree's own handling.
            return true;
        }

    private:
        QTreeWidget *m_tree;
        std::function<void(QTreeWidgetItem *)> m_fill;
    };
    tree->installEventFilter(new EnterFills(tree, fill));
}

} // namespace att::ui
