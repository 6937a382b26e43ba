#pragma once
#include "common/core/prompt.h"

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

} // namespace att::ui
