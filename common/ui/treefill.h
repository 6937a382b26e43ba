#pragma once
// Fills a QTreeWidget with the organisation tree and reads a node's path back.
#include "common/core/orgtree.h"
#include "common/core/staff.h"

#include <QHash>
#include <QListWidget>
#include <QTreeWidget>

namespace att::ui {

constexpr int KeyRole = Qt::UserRole;
constexpr int ImageRole = Qt::UserRole + 1;

class TreeWidgetSink : public TreeSink {
public:
    explicit TreeWidgetSink(QTreeWidget *tree) : m_tree(tree) {}
    void clear() override;
    void addRoot(const QString &key, const QString &text, int image) override;
    bool addChild(const QString &parentKey, const QString &key, const QString &text, int image) override;
    void setExpanded(const QString &key) override { m_expand << key; }
    void applyExpansion();

private:
    QTreeWidget *m_tree;
    QHash<QString, QTreeWidgetItem *> m_items;
    QStringList m_expand;
};

// Rebuilds the tree and shows each report in an "出錯提示" box.
void LoadDeptTree(Connection &cn, QTreeWidget *tree, TreeMode mode = TreeMode::Gatewatch);

QString nodeKey(const QTreeWidgetItem *item);

// Calls fill for the unit that becomes current, by mouse or keyboard, and
// again for a click on the unit already current (a click always fills) or
// Enter on it; the focus arriving by Tab fills nothing.
void followCurrentUnit(QTreeWidget *tree, const std::function<void(QTreeWidgetItem *)> &fill);
QTreeWidgetItem *findNode(QTreeWidget *tree, const QString &key);
// The nodes from the root down to item.
QVector<PathNode> nodePath(const QTreeWidgetItem *item);

// The node's staff condition; when it cannot be built the "出錯提示" report
// is shown and nothing is returned.
// Both read through AppCn(), once more on a new connection when the server's
// connection was lost.
std::optional<StaffFilter> nodeFilterOrReport(QTreeWidgetItem *node);
// Runs the staff query and refills the list with its entries; on a failure
// the report is shown and the list keeps its former items.
std::optional<int> refillStaffList(const StaffFilter &filter, QListWidget *list);

// Shows a list of reports, one box each.
void showNotices(const QList<Notice> &notices);

} // namespace att::ui
