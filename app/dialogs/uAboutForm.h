#pragma once
// The about dialog: the program's name, description, version, copyright and
// web address beside a picture embedded in the program.
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include <cstddef>
#include <functional>

// Decodes a JPEG picture with libjpeg. A picture libjpeg cannot read, or one
// larger than kMaxJpegSide on a side, gives a null image; it never ends the
// process.
QImage DecodeJpeg(const unsigned char* data, std::size_t size);
inline constexpr int kMaxJpegSide = 2048;

// The picture embedded in the program.
QImage AboutPicture();

// Only http and https links with a host are opened.
bool IsOpenableLink(const QUrl& url);

class TfrmAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAboutForm(QWidget* owner);

    QLabel* lblHyperlink = nullptr;
    QPushButton* btOK = nullptr;
    QLabel* lblCopyright = nullptr;
    QLabel* lblVersion = nullptr;
    QLabel* lblDescription = nullptr;
    QLabel* lblApplicationName = nullptr;
    QLabel* imgImage01 = nullptr;

    void lblHyperlinkClick();

    // Opens a link with the desktop's handler; tests replace it.
    static std::function<bool(const QUrl&)> OpenUrl;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
};

// Fills the five text labels from the program's version values (all empty
// when there are none).
void FillVersionInfo(TfrmAboutForm& form);
