/*
 * Adapts a QProgressBar to the TQoProgress interface and builds the white panel that holds that
 * bar. The adapter starts with no bar and is pointed at pbProgressBar once the constructor has
 * created it; its QPointer becomes null when the bar is destroyed, which turns every bar call into
 * a no-op.
 */
#include "app/dialogs/uProgressForm.h"

#include <QCoreApplication>
#include <QFocusEvent>

#include <algorithm>

void TQorProgressBarAdapter::SetRange(int min, int max) {
    // A maximum below the minimum is raised to it: SetRange(10, 5) gives 10..10, never an inverted
    // range.
    if (FBar) FBar->setRange(min, std::max(min, max));
}

void TQorProgressBarAdapter::SetPosition(int position) {
    // Positions outside the range are clamped: 150 on a 0..100 bar shows 100.
    if (FBar) FBar->setValue(std::clamp(position, FBar->minimum(), FBar->maximum()));
}

void TQorProgressBarAdapter::Repaint() {
    if (FBar) FBar->repaint();
}

void TQorProgressBarAdapter::ProcessMessages() { QCoreApplication::processEvents(); }

TfrmProgressForm::TfrmProgressForm(QWidget* owner) : QWidget(owner) {
    setObjectName(QStringLiteral("frmProgressForm"));
    // With an owner the form is a child widget; without one it becomes a frameless top-level
    // window.
    setWindowFlags(owner != nullptr ? Qt::Widget : Qt::Window | Qt::FramelessWindowHint);
    setFixedSize(383, 36);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);

    pnlProgressPanel = new QFrame(this);
    pnlProgressPanel->setObjectName(QStringLiteral("pnlProgressPanel"));
    pnlProgressPanel->setFrameShape(QFrame::Panel);
    pnlProgressPanel->setFrameShadow(QFrame::Raised);
    pnlProgressPanel->setGeometry(0, 0, 383, 36);

    pbProgressBar = new QProgressBar(pnlProgressPanel);
    pbProgressBar->setObjectName(QStringLiteral("pbProgressBar"));
    pbProgressBar->setGeometry(16, 12, 353, 13);
    pbProgressBar->setTextVisible(false);
    pbProgressBar->setRange(0, 100);
    pbProgressBar->setValue(0);

    FProgress.SetBar(pbProgressBar);
}

void TfrmProgressForm::FormDeactivate() {
    // Takes the focus back only while shown; a hidden form is left alone.
    if (isVisible()) setFocus(Qt::OtherFocusReason);
}

void TfrmProgressForm::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // Losing the focus to another control of the main window; a message box or
    // another window taking over is left alone.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) FormDeactivate();
}
