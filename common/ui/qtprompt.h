#pragma once
#include "common/core/prompt.h"

#include <QIdentityProxyModel>

class QWidget;

namespace att::ui {

// Message boxes and file choices as the desktop shows them.
class QtPrompt : public Prompt {
public:
    Answer show(Icon icon, const QString &title, const QString &text, Buttons buttons) override;
    Answer showDetailed(Icon icon, const QString &title, const QString &text, const QString &details, Buttons buttons) override;
    QString chooseOpenFile(const QString &title, const QString &filter, const QString &startPath) override;
};

// "desc|pattern|desc|pattern" as the file dialog takes it.
QString dialogFilter(const QString &pipeFilter);

// The file dialog's columns in the clerk's language: the toolkit's own
// translations leave the kind of an entry in English ("Folder") and write a
// modification time with the locale's day period unformatted ("B9:45").
class ClerkFileColumns : public QIdentityProxyModel {
    Q_OBJECT
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex &index, int role) const override;
};

} // namespace att::ui
