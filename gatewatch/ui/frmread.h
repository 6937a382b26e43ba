#pragma once
// The read-records window: collect one terminal, or import a text file.
#include "terminal/collect.h"

#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <memory>

namespace att::ui {

class Frm_Read : public QDialog {
    Q_OBJECT
public:
    explicit Frm_Read(QWidget *parent = nullptr);
    ~Frm_Read() override;

    // Creates the terminal link and lists the terminals; false (with the
    // error) when either fails, and the window is then not shown.
    bool loadForm(Error *err);
    // For tests and sites that bring their own link.
    void setTerminalLink(std::unique_ptr<TerminalLink> link);

    void onFromTerminalOption();
    void onFromFileOption();
    void CmdSelect_Click();
    void onRead();
    // True (and told) when the database cannot be written: nothing is read then.
    bool refusedReadOnly();
    void CmdClose_Click();

    void GatherReco(int varAddr, int varComX);
    void ReadFile(const QString &strFile);

    // The status as set (the bar may show it cut).
    QString statusText() const { return m_statusText; }

    QRadioButton *fromTerminalOption, *fromFileOption;
    QFrame *Frame1, *Frame2;
    QLabel *Label2;
    QComboBox *terminalCombo;
    QLabel *LastCollection; // the chosen terminal's last collection: when and how it ended
    QLineEdit *TxtFile;
    QPushButton *CmdSelect, *readButton, *CmdClose;
    QStatusBar *StatusBar1;

signals:
    // Every status text, in order (the first panel of the status bar).
    void statusChanged(const QString &text);

protected:
    void closeEvent(QCloseEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;

private:
    // whole: the full text for the tooltip, when the bar shows a shorter one.
    void setStatus(const QString &text, const QString &whole = {});
    void setBusy(bool busy);
    void reportError(const Error &e);
    // Each terminal's last collection as its item's tooltip, and beside the list.
    void refreshHistory();
    void showLastCollection();

    std::unique_ptr<TerminalLink> TerminalConn;
    QString m_statusText;
    QLabel *m_status;
    QString m_lastChosen;
    bool m_busy = false;
    double m_dpi = 96;
};

} // namespace att::ui
