#pragma once
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

namespace att {

// A client-side result: every row is read when the statement runs, so the row
// count is exact before the first row is used, any number of results can be
// open at once, and a result can be closed early.
class ResultSet {
public:
    ResultSet() = default;
    ResultSet(QStringList names, QVector<QVector<QVariant>> rows) : m_names(std::move(names)), m_rows(std::move(rows)), m_open(true) {}

    int recordCount() const { return m_open ? int(m_rows.size()) : 0; }
    bool isOpen() const { return m_open; }
    bool atEnd() const { return !m_open || m_pos >= m_rows.size(); }
    void close()
    {
        m_open = false;
        m_rows.clear();
        m_pos = 0;
    }
    QString fieldName(int i) const { return m_names.value(i); }

    // Fields of the current row, by position or by name (any letter case).
    QVariant field(int i) const
    {
        if (atEnd() || i < 0 || i >= m_rows[m_pos].size()) return {};
        return m_rows[m_pos][i];
    }
    QVariant field(const QString &name) const { return field(indexOf(name)); }
    // As text, a Null giving the empty text.
    QString text(int i) const
    {
        const QVariant v = field(i);
        return v.isNull() ? QString() : v.toString();
    }
    QString text(const QString &name) const { return text(indexOf(name)); }
    int indexOf(const QString &name) const
    {
        for (int i = 0; i < m_names.size(); ++i)
            if (m_names[i].compare(name, Qt::CaseInsensitive) == 0) return i;
        return -1;
    }
    const QVector<QVector<QVariant>> &rows() const { return m_rows; }

private:
    QStringList m_names;
    QVector<QVector<QVariant>> m_rows;
    qsizetype m_pos = 0;
    bool m_open = false;
};

} // namespace att
