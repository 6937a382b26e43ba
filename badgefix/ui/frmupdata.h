#pragma once
// The change window: find an employee, type the new ID and card, change them
// in every catalogued table.
#include "badgefix/core/keychange.h"
#include "badgefix/core/permission.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeWidget>
#include <QWidget>
#include <memory>

namespace att::ui {

class Frm_UpdataEmpIDCardID : public QWidget {
    Q_OBJECT
public:
    explicit Frm_UpdataEmpIDCardID(QWidget *parent = nullptr);
    ~Frm_UpdataEmpIDCardID() override;

    void loadForm();
    void Tvw_Cha_NodeClick(QTreeWidgetItem *node);
    void List_Pinfo_Click();
    void TxtEmpID_KeyPress(int keyAscii);
    void onChange();

    QString statusText() const { return m_panel2->text(); }
    // The permission component a node click uses; tests may hand in their own.
    std::function<std::unique_ptr<Permission>()> createPermission;

    QTreeWidget *Tvw_Cha;
    QListWidget *List_Pinfo;
    QFrame *Frame1;
    QLabel *Label1, *Label2, *Label7, *Label3, *Label4, *Label8;
    QLineEdit *TxtEmpID, *TxtCardID, *TxtName, *TxtNewEmpID, *TxtNewCardID;
    QPushButton *changeButton;
    QProgressBar *ProgressBar;
    QStatusBar *Sta_info;

private:
    void lookup(const QString &id);
    // After a change: the tree and the current unit's list read again.
    void refreshAfterChange();
    // The status line: a long text wraps and the window grows to show it whole.
    void setStatus(const QString &text);

    Connection *FormCn = nullptr;
    std::optional<Employee> m_lookedUp;
    QLabel *m_panel1, *m_panel2;
    double m_dpi = 96;
    int m_baseHeight = 0; // the window's height with a one-line status
};

} // namespace att::ui
