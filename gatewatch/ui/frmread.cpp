#include "frmread.h"

#include "common/core/site.h"
#include "layout.h"

#include "common/core/db.h"
#include "common/core/dbcheck.h"
#include "common/core/prompt.h"
#include "common/ui/reconnect.h"
#include "common/core/recoimport.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QScreen>

namespace att::ui {

Frm_Read::Frm_Read(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Frm_Read"));
    setWindowTitle(QStringLiteral("讀取進出記錄"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setModal(true);
    if (const QScreen *s = QGuiApplication::primaryScreen()) m_dpi = s->logicalDotsPerInch();
    const double d = m_dpi;
    const QRect client = twipsRect(0, 0, 7425, 3300, d);

    Frame2 = new QFrame(this);
    Frame2->setObjectName(QStringLiteral("Frame2"));
    Frame2->setFrameShape(QFrame::StyledPanel);
    Frame2->setGeometry(twipsRect(120, 120, 7215, 1095, d));
    Label2 = new QLabel(QStringLiteral("機器地址："), Frame2);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(twipsRect(600, 480, 900, 180, d).adjusted(0, -2, 0, 2));
    terminalCombo = new QComboBox(Frame2);
    terminalCombo->setObjectName(QStringLiteral("Combo1"));
    terminalCombo->setEditable(false);
    terminalCombo->setGeometry(twipsRect(1560, 480, 1575, 300, d));
    LastCollection = new QLabel(Frame2);
    LastCollection->setObjectName(QStringLiteral("LastCollection"));
    LastCollection->setGeometry(twipsRect(3255, 480, 3840, 300, d));
    LastCollection->setTextFormat(Qt::PlainText);
    connect(terminalCombo, &QComboBox::currentIndexChanged, this, [this] { showLastCollection(); });

    Frame1 = new QFrame(this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setFrameShape(QFrame::StyledPanel);
    Frame1->setGeometry(twipsRect(120, 1320, 7215, 1215, d));
    TxtFile = new QLineEdit(Frame1);
    TxtFile->setObjectName(QStringLiteral("TxtFile"));
    TxtFile->setGeometry(twipsRect(120, 360, 6975, 270, d));
    {
        QPalette p = TxtFile->palette();
        p.setColor(QPalette::Base, QColor(0xE0, 0xE0, 0xE0));
        TxtFile->setPalette(p);
    }
    CmdSelect = new QPushButton(QStringLiteral("選取..."), Frame1);
    CmdSelect->setObjectName(QStringLiteral("CmdSelect"));
    CmdSelect->setGeometry(twipsRect(6000, 720, 975, 375, d));
    CmdSelect->setAutoDefault(false); // Enter reads; the chooser opens on a click or Space

    // The option buttons lie on the top edges of their frames.
    fromTerminalOption = new QRadioButton(QStringLiteral("從機器讀取數據"), this);
    fromTerminalOption->setObjectName(QStringLiteral("Option1"));
    fromTerminalOption->setGeometry(twipsRect(360, 120, 1635, 180, d).adjusted(0, -4, 0, 4));
    fromTerminalOption->setAutoFillBackground(true);
    fromTerminalOption->setChecked(true);
    fromFileOption = new QRadioButton(QStringLiteral("從文本讀取數據"), this);
    fromFileOption->setObjectName(QStringLiteral("Option2"));
    fromFileOption->setGeometry(twipsRect(360, 1320, 1635, 180, d).adjusted(0, -4, 0, 4));
    fromFileOption->setAutoFillBackground(true);

    readButton = new QPushButton(QStringLiteral("讀取"), this);
    readButton->setObjectName(QStringLiteral("Command1"));
    // Enter in the file box (or on the terminal list) reads, as the button does.
    readButton->setDefault(true);
    readButton->setGeometry(twipsRect(2760, 2595, 975, 375, d));
    CmdClose = new QPushButton(QStringLiteral("關閉"), this);
    CmdClose->setObjectName(QStringLiteral("CmdClose"));
    CmdClose->setGeometry(twipsRect(3960, 2595, 975, 375, d));

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    m_status = new QLabel(StatusBar1);
    StatusBar1->addWidget(m_status, 1);
    const int barHeight = twipsToPx(300, d) + 2;
    StatusBar1->setGeometry(0, client.height() - barHeight, client.width(), barHeight);
    setFixedSize(client.size());

    connect(fromTerminalOption, &QRadioButton::clicked, this, &Frm_Read::onFromTerminalOption);
    connect(fromFileOption, &QRadioButton::clicked, this, &Frm_Read::onFromFileOption);
    connect(CmdSelect, &QPushButton::clicked, this, &Frm_Read::CmdSelect_Click);
    connect(readButton, &QPushButton::clicked, this, &Frm_Read::onRead);
    connect(CmdClose, &QPushButton::clicked, this, &Frm_Read::CmdClose_Click);
}

Frm_Read::~Frm_Read() = default;

void Frm_Read::setTerminalLink(std::unique_ptr<TerminalLink> link)
{
    TerminalConn = std::move(link);
}

bool Frm_Read::loadForm(Error *err)
{
    if (!TerminalConn) {
        TerminalConn = createTerminalLink(err);
        if (!TerminalConn) return false;
    }
    if (!AppCn()) {
        if (err) *err = Error(ErrDbOpen, QStringLiteral("資料庫未開啟"));
        return false;
    }
    Error e;
    const auto terminals = readReconnecting([](Connection &cn, Error *readErr) { return inOutTerminals(cn, readErr); }, &e);
    if (!terminals) {
        if (err) *err = e;
        return false;
    }
    terminalCombo->clear();
    for (const TerminalRow &t : *terminals)
        terminalCombo->addItem(QString::number(t.addr), qint32(t.comX));
    terminalCombo->setCurrentIndex(-1);
    refreshHistory();
    TxtFile->clear();
    return true;
}

void Frm_Read::refreshHistory()
{
    if (!AppCn()) return;
    Error e;
    const auto texts = readReconnecting(
        [this](Connection &cn, Error *err) -> std::optional<QStringList> {
            QStringList out;
            for (int i = 0; i < terminalCombo->count(); ++i) {
                const int addr = terminalCombo->itemText(i).toInt(), port = terminalCombo->itemData(i).toInt();
                // A watched terminal first says so: its punches are stored as they come.
                const auto live = liveStateText(cn, addr, port, err);
                if (!live) return std::nullopt;
                const auto last = lastCollectionText(cn, addr, port);
                if (!last.report(err)) return std::nullopt;
                out << (live->isEmpty() ? *last : *live + QLatin1Char('\n') + *last);
            }
            return out;
        },
        &e);
    for (int i = 0; i < terminalCombo->count(); ++i)
        terminalCombo->setItemData(i, texts ? texts->value(i) : QStringLiteral("無法讀取采集記錄：%1").arg(e.text), Qt::ToolTipRole);
    showLastCollection();
}

void Frm_Read::showLastCollection()
{
    const int i = terminalCombo->currentIndex();
    const QString tip = i < 0 ? QString() : terminalCombo->itemData(i, Qt::ToolTipRole).toString();
    LastCollection->setText(LastCollection->fontMetrics().elidedText(tip, Qt::ElideRight, LastCollection->width()));
    LastCollection->setToolTip(tip);
}

void Frm_Read::onFromTerminalOption()
{
    Frame2->setEnabled(true);
    Frame1->setEnabled(false);
}

void Frm_Read::onFromFileOption()
{
    Frame2->setEnabled(false);
    Frame1->setEnabled(true);
}

void Frm_Read::CmdSelect_Click()
{
    const QString chosen = prompt().chooseOpenFile(QStringLiteral("選取記錄文本"), QStringLiteral("進出記錄文件(*.txt)|*.txt|所有文件(*.*)|*.*"), m_lastChosen);
    // The dialog keeps the last chosen name while the window is open.
    if (!chosen.isEmpty()) m_lastChosen = chosen;
    if (!m_lastChosen.isEmpty()) TxtFile->setText(m_lastChosen);
    // A file chosen: Enter now reads it (not the chooser again).
    if (!chosen.isEmpty()) readButton->setFocus();
}

bool Frm_Read::refusedReadOnly()
{
    // Asked before anything is read: the records could not be stored, and
    // no line of the file is at fault.
    Error e;
    const auto why = readReconnecting(
        [](Connection &cn, Error *err) -> std::optional<QString> {
            const auto r = readOnlyReason(cn, true);
            if (!r.report(err)) return std::nullopt;
            return *r;
        },
        &e);
    if (!why || why->isEmpty()) return false; // a check that cannot be made: the read itself tells
    const QString text = QStringLiteral("資料庫無法寫入：%1。讀取的記錄無法儲存，請通知管理員開放寫入權限。").arg(*why);
    setStatus(text);
    prompt().show(Icon::Information, QStringLiteral("系統提示"), text, Buttons::Ok);
    return true;
}

void Frm_Read::onRead()
{
    if (m_busy) return;
    if ((fromTerminalOption->isChecked() || fromFileOption->isChecked()) && refusedReadOnly()) return;
    if (fromTerminalOption->isChecked()) {
        if (terminalCombo->currentText().trimmed().isEmpty() || terminalCombo->currentIndex() < 0) {
            prompt().show(Icon::Information, QStringLiteral("系統提示"), QStringLiteral("請選取進出查詢機！"), Buttons::Ok);
            return;
        }
        const int addr = terminalCombo->currentText().trimmed().toInt();
        const int port = terminalCombo->currentData().toInt();
        GatherReco(addr, port);
    } else if (fromFileOption->isChecked()) {
        const QString path = TxtFile->text().trimmed();
        if (path.isEmpty()) {
            prompt().show(Icon::Information, QStringLiteral("系統提示"), QStringLiteral("請選取記錄文本！"), Buttons::Ok);
            return;
        }
        ReadFile(path);
    }
}

void Frm_Read::CmdClose_Click()
{
    if (m_busy) return;
    accept();
}

void Frm_Read::closeEvent(QCloseEvent *e)
{
    if (m_busy)
        e->ignore();
    else
        QDialog::closeEvent(e);
}

void Frm_Read::keyPressEvent(QKeyEvent *e)
{
    if (m_busy && e->key() == Qt::Key_Escape) return;
    QDialog::keyPressEvent(e);
}

void Frm_Read::setStatus(const QString &text, const QString &whole)
{
    // The bar is narrower than the longest texts: cut with an ellipsis, the
    // whole text on hover.
    m_statusText = text;
    m_status->setText(m_status->fontMetrics().elidedText(text, Qt::ElideRight, std::max(m_status->width(), StatusBar1->width() - 8)));
    m_status->setToolTip(whole.isEmpty() ? text : whole);
    StatusBar1->setToolTip(m_status->toolTip());
    emit statusChanged(text);
}

void Frm_Read::setBusy(bool busy)
{
    m_busy = busy;
    // One collection or import at a time; the window still repaints, moves and
    // shows its progress while it works.
    readButton->setEnabled(!busy);
    CmdClose->setEnabled(!busy);
    CmdSelect->setEnabled(!busy);
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

void Frm_Read::reportError(const Error &e)
{
    showErrorText(Icon::Critical, QApplication::applicationName(), e);
}

void Frm_Read::GatherReco(int varAddr, int varComX)
{
    Connection *cn = AppCn();
    if (!cn || !TerminalConn) return;
    setBusy(true);
    CollectHooks hooks;
    hooks.status = [this](const QString &t) {
        setStatus(t);
        m_status->repaint();
    };
    hooks.notice = [](CollectNotice kind, const QString &text) {
        if (kind == CollectNotice::PortFailed)
            prompt().show(Icon::None, QApplication::applicationName(), text, Buttons::Ok);
        else
            prompt().show(Icon::Information, QStringLiteral("系統提示"), text, Buttons::Ok);
    };
    hooks.idle = [] { QCoreApplication::processEvents(); };
    hooks.waiting = [this](const QString &t) { setStatus(t); };
    const QString a = QString::number(varAddr);
    hooks.importProgress = [this, a](qint64 lines) {
        setStatus(QStringLiteral("正在處理機器[") + a + QStringLiteral("]的進出數據,已讀取 %1 筆記錄......").arg(lines));
        // Keep the window painted and responsive while a large collection is stored.
        QCoreApplication::processEvents();
    };
    const CollectOutcome r = collectTerminal(*cn, *TerminalConn, varAddr, varComX, hooks);
    setBusy(false);
    refreshHistory();
    // The cause of a failure is one hover away (a watched terminal's is no
    // failure: the administrator's line naming the service stays out).
    if (r.error && r.jobFailed()) {
        m_status->setToolTip(m_status->text() + QLatin1Char('\n') + r.error.text);
        StatusBar1->setToolTip(m_status->toolTip());
    }
    // Port and external-tool failures are told by the status text alone (the
    // cause in its tooltip); an import that stopped is shown with its file,
    // line and reason, and a network terminal's failed download with its
    // cause (its host and port).
    if (r.stage == CollectOutcome::ImportFailed) {
        if (!toldReconnected(r.error)) reportError(r.error);
    } else if (r.stage == CollectOutcome::GatherFailed && !r.error.text.isEmpty() && r.errorNeedsBox) {
        prompt().show(Icon::Information, QStringLiteral("系統提示"), r.error.text, Buttons::Ok);
    }
    if (!r.afterwards.isEmpty()) prompt().show(Icon::Information, QStringLiteral("系統提示"), r.afterwards, Buttons::Ok);
    // As after a file: the records added whose card belongs to nobody.
    if (r.stage == CollectOutcome::Collected) {
        if (const QString unknown = unknownCardsLine(r.unknownCards); !unknown.isEmpty()) {
            m_status->setToolTip(m_status->toolTip() + QLatin1Char('\n') + unknown);
            StatusBar1->setToolTip(m_status->toolTip());
            prompt().show(Icon::Information, QStringLiteral("系統提示"), unknown, Buttons::Ok);
        }
    }
    // Records kept back, and a terminal clock that is off, are told once the
    // collection is over; the status keeps its usual text.
    QStringList notes;
    if (!r.notes.heldBackText.isEmpty()) notes << r.notes.heldBackText;
    if (!r.notes.clockText.isEmpty()) notes << r.notes.clockText;
    if (!notes.isEmpty()) {
        m_status->setToolTip(m_status->text() + QLatin1Char('\n') + notes.join(QLatin1Char('\n')));
        StatusBar1->setToolTip(m_status->toolTip());
        prompt().show(Icon::Information, QStringLiteral("系統提示"), notes.join(QLatin1Char('\n')), Buttons::Ok);
    }
}

void Frm_Read::ReadFile(const QString &strFile)
{
    Connection *cn = AppCn();
    if (!cn) return;
    setBusy(true);
    int dots = 0;
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    const ImportOutcome r = ImportRecoFile(*cn, strFile, textFilePattern(), [&] {
        dots = dots % 6 + 1;
        setStatus(QStringLiteral("正在處理進出數據,請稍候") + QString(dots, QLatin1Char('.')));
        // Keep the window painted and responsive while a long file is read.
        if (sinceEvents.elapsed() >= 30) {
            QCoreApplication::processEvents();
            sinceEvents.restart();
        }
    });
    setBusy(false);
    // Lines read before the end (or the bad line) whose records were there already.
    const qint64 before = r.error && r.failedLine > 0 ? r.failedLine - 1 : r.linesRead;
    const qint64 already = std::max<qint64>(0, before - r.added);
    if (r.error) {
        // The status no longer says work is going on: it says it stopped and
        // why, naming the file once; what was stored before the bad line
        // stays stored and is said so.
        Error told = r.error;
        if (before > 0)
            told.text += QStringLiteral("\n此行之前的 %1 行已讀取：新增 %2 筆記錄並已儲存%3。")
                             .arg(before)
                             .arg(r.added)
                             .arg(already > 0 ? QStringLiteral("，%1 筆先前已在資料庫中").arg(already) : QString());
        const ClerkReport c = clerkReport(told);
        QString cause = c.description; // the file is named once, in the braces
        cause.remove(QRegularExpression(QStringLiteral("檔案 ") + QRegularExpression::escape(strFile) + QStringLiteral(" ?(：)?")))
            .remove(strFile)
            .replace(QLatin1Char('\n'), QLatin1Char(' '));
        setStatus(QStringLiteral("讀取文件{") + QFileInfo(strFile).fileName() + QStringLiteral("}失敗：") + cause,
                  QStringLiteral("讀取文件{") + strFile + QStringLiteral("}失敗：") + c.description);
        if (!toldReconnected(r.error)) reportError(told);
        return;
    }
    const QString text = QStringLiteral("讀取文件{") + strFile + QStringLiteral("}數據讀取成功,正確處理記錄數：") + QString::number(r.added);
    // The status is final before the box opens over it.
    setStatus(text);
    // One line more when records were there already, and when some added
    // records belong to nobody.
    QStringList lines{text};
    if (already > 0) lines << QStringLiteral("另有 %1 筆記錄先前已在資料庫中，未重複儲存。").arg(already);
    const QString unknown = unknownCardsLine(r.unknownCards);
    if (!unknown.isEmpty()) lines << unknown;
    prompt().show(Icon::None, QApplication::applicationName(), lines.join(QLatin1Char('\n')), Buttons::Ok);
}

} // namespace att::ui
