#pragma once
// The progress panel: a borderless white panel with one progress bar, shown
// in the main window while a transfer runs.
#include "core/QoProgress.h"

#include <QFrame>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>

// The device methods' progress interface over a progress bar. Letting the
// user interface run is the one place where a transfer pumps events; the busy
// guard keeps user input away meanwhile.
class TQorProgressBarAdapter : public TQoProgress {
public:
    explicit TQorProgressBarAdapter(QProgressBar* bar) : FBar(bar) {}
    void SetBar(QProgressBar* bar) { FBar = bar; }
    void SetRange(int min, int max) override;
    void SetPosition(int position) override;
    void Repaint() override;
    void ProcessMessages() override;

private:
    QPointer<QProgressBar> FBar;
};

class TfrmProgressForm : public QWidget {
    Q_OBJECT
public:
    explicit TfrmProgressForm(QWidget* owner);

    QFrame* pnlProgressPanel = nullptr;
    QProgressBar* pbProgressBar = nullptr;

    TQoProgress* Progress() { return &FProgress; }

    void FormDeactivate();

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    TQorProgressBarAdapter FProgress{nullptr};
};
