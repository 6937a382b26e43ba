#pragma once
// The organisation tree: the company as root and the nested units of Dict_Pub
// below it. The loader reads the dictionary in a fixed number of statements and
// walks it in memory, depth-first in pre-order, giving each unit the key of its
// path ("Root.12.7"). Whatever fills a widget implements TreeSink.
#include "db.h"
#include "prompt.h"

#include <QList>

namespace att {

class TreeSink {
public:
    virtual ~TreeSink() = default;
    virtual void clear() = 0;
    virtual void addRoot(const QString &key, const QString &text, int image) = 0;
    // False when the key is taken already (nothing is added then).
    virtual bool addChild(const QString &parentKey, const QString &key, const QString &text, int image) = 0;
    virtual void setExpanded(const QString &key) = 0;
};

enum class TreeMode { Gatewatch, Badgefix };

// The company's name: the TableInfo 'Persinfo'/'Factory' row's Info; empty
// when there is no such row.
Result<QString> companyName(Connection &cn);

// Up the parent links from start: the unit at which the walk comes back to
// one it passed (a cycle), or nullopt when it ends (at root, or at a unit
// without a parent link). clear, when given: units known to end, skipped;
// the units of a walk that ends are added to it.
std::optional<qint64> cycleAbove(const QHash<qint64, qint64> &parentOf, qint64 start, qint64 root, QSet<qint64> *clear = nullptr);

// Rebuilds the tree; every failure becomes a notice in the order it happened.
QList<Notice> LoadDeptTree(Connection &cn, TreeSink &tree, TreeMode mode = TreeMode::Gatewatch);

// The ChiID of the Dict_Pub row named subItem as decimal text; empty (and the
// "無信息記錄" notice) when there is none.
QString GetChiID(Connection &cn, const QString &subItem, QList<Notice> *notices);

// How often the separator occurs in the text; -1 for an empty text.
int CountSeparators(const QString &text, const QString &separator);

} // namespace att
