#pragma once
// Fills a QTreeWidget with the organisation tree and reads a node's path back.
#include "common/core/orgtree.h"
#include "common/core/staff.h"

#include <QHash>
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
QTreeWidgetItem *findNode(QTreeWidget *tree, const QString &key);
// The nodes from the root down to item.
QVector<PathNode> nodePath(const QTreeWidgetItem *item);

// Shows a list of reports, one box each.
void showNotices(const QList<Notice> &notices);

} // namespace att::ui
