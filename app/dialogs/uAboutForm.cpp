/*
 * Decodes the embedded JPEG with libjpeg into a QImage and shows it, with the program's version
 * strings, in a fixed-size about dialog. libjpeg errors are turned by a longjmp into a false
 * result, so a bad picture only leaves the image label empty. The constructor builds and places
 * the widgets, then FormCreate loads the picture and calls FillVersionInfo. A left click on the
 * link label passes its text through IsOpenableLink before OpenUrl is called.
 */
#include "app/dialogs/uAboutForm.h"

#include "app/uCmdModule.h"
#include "app/uDialogLayout.h"

#include <QDesktopServices>
#include <QMouseEvent>

#include <csetjmp>
#include <cstring>
#include <cstdio>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

extern const unsigned char kAboutPicture[];
extern const std::size_t kAboutPictureSize;

// ---------------------------------------------------------------- JPEG decoding

namespace {

// Std must stay the first member: libjpeg hands back only the jpeg_error_mgr pointer stored in
// info->err, and JpegErrorExit casts it to the whole struct to reach Jump.
struct TJpegErrorManager {
    jpeg_error_mgr Std;
    std::jmp_buf Jump;
};

// libjpeg's own error exit ends the process; this one returns to the decoder.
[[noreturn]] void JpegErrorExit(j_common_ptr info) {
    auto* manager = reinterpret_cast<TJpegErrorManager*>(info->err);
    std::longjmp(manager->Jump, 1);
}

// Warnings and trace messages are dropped instead of being printed to standard error.
void JpegQuietMessage(j_common_ptr, int) {}
void JpegQuietOutput(j_common_ptr) {}

// Plain C data only in this frame: longjmp skips no destructor. The rows go
// into a buffer the caller owns.
bool DecodeJpegRows(const unsigned char* data, unsigned long size, std::vector<unsigned char>* rgb, int* width,
                    int* height) {
    jpeg_decompress_struct info;
    TJpegErrorManager errors;
    info.err = jpeg_std_error(&errors.Std);
    errors.Std.error_exit = JpegErrorExit;
    errors.Std.emit_message = JpegQuietMessage;
    errors.Std.output_message = JpegQuietOutput;
    // setjmp returns 0 on the first pass; any later libjpeg error jumps back here with 1, and the
    // decompressor is destroyed before returning false.
    if (setjmp(errors.Jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // The cast only matches the parameter's declared non-const type.
    jpeg_mem_src(&info, const_cast<unsigned char*>(data), size);
    // Sides are capped before any pixels are decoded, so the largest buffer is 2048 × 2048 × 3 =
    // 12,582,912 bytes.
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || info.image_width == 0 || info.image_height == 0 ||
        info.image_width > static_cast<JDIMENSION>(kMaxJpegSide) ||
        info.image_height > static_cast<JDIMENSION>(kMaxJpegSide)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Asks for 3 bytes per pixel; the check below refuses any other output so that the stride of
    // width × 3 holds.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    if (info.output_components != 3 || info.output_width == 0 || info.output_height == 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const std::size_t stride = static_cast<std::size_t>(info.output_width) * 3;
    // Zero-filled, so rows that a truncated stream never delivers stay black.
    rgb->assign(stride * info.output_height, 0);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = rgb->data() + stride * info.output_scanline;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) break;  // never spins on a source that stalls
    }
    // width and height are set even on failure, but the caller discards them when false comes
    // back; jpeg_finish_decompress runs only once every scanline has been read.
    const bool complete = info.output_scanline == info.output_height;
    *width = static_cast<int>(info.output_width);
    *height = static_cast<int>(info.output_height);
    if (complete) jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return complete;
}

}  // namespace

QImage DecodeJpeg(const unsigned char* data, std::size_t size) {
    // The 64 MiB cap keeps the later cast to unsigned long from losing bits.
    if (data == nullptr || size == 0 || size > 64u * 1024 * 1024) return {};
    std::vector<unsigned char> rgb;
    int width = 0, height = 0;
    if (!DecodeJpegRows(data, static_cast<unsigned long>(size), &rgb, &width, &height)) return {};
    QImage image(width, height, QImage::Format_RGB888);
    if (image.isNull()) return {};
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    // Copied row by row because QImage pads each scan line to 4 bytes: a width of 125 gives 375
    // bytes of pixels but 376 bytes per line.
    for (int y = 0; y < height; ++y) std::memcpy(image.scanLine(y), rgb.data() + stride * y, stride);
    return image;
}

QImage AboutPicture() { return DecodeJpeg(kAboutPicture, kAboutPictureSize); }

bool IsOpenableLink(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

// ---------------------------------------------------------------- the dialog

std::function<bool(const QUrl&)> TfrmAboutForm::OpenUrl = [](const QUrl& url) {
    return QDesktopServices::openUrl(url);
};

TfrmAboutForm::TfrmAboutForm(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmAboutForm"));
    setWindowTitle(QStringLiteral("О программе"));
    // The size is fixed and every child below is placed by absolute geometry, with no layout.
    setFixedSize(437, 270);

    lblHyperlink = MakeLabel(this, QStringLiteral("lblHyperlink"), QString());
    QFont linkFont = lblHyperlink->font();
    linkFont.setUnderline(true);
    lblHyperlink->setFont(linkFont);
    QPalette linkPalette = lblHyperlink->palette();
    linkPalette.setColor(QPalette::WindowText, Qt::blue);
    lblHyperlink->setPalette(linkPalette);
    lblHyperlink->setCursor(Qt::PointingHandCursor);
    lblHyperlink->setTextFormat(Qt::PlainText);
    lblHyperlink->installEventFilter(this);
    btOK = MakeButton(this, QStringLiteral("btOK"), QStringLiteral("&ОK"));
    lblCopyright = MakeLabel(this, QStringLiteral("lblCopyright"), QString());
    lblVersion = MakeLabel(this, QStringLiteral("lblVersion"), QString());
    lblDescription = MakeLabel(this, QStringLiteral("lblDescription"), QString());
    lblDescription->setWordWrap(true);
    lblApplicationName = MakeLabel(this, QStringLiteral("lblApplicationName"), QString());
    QFont bold = lblApplicationName->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    lblApplicationName->setFont(bold);
    imgImage01 = MakeLabel(this, QStringLiteral("imgImage01"), QString());
    imgImage01->setScaledContents(true);
    // Plain text keeps markup inside version strings from being rendered as rich text.
    for (QLabel* label : {lblHyperlink, lblCopyright, lblVersion, lblDescription, lblApplicationName})
        label->setTextFormat(Qt::PlainText);

    imgImage01->setGeometry(12, 12, 125, 197);
    lblApplicationName->setGeometry(152, 16, 272, 24);
    lblDescription->setGeometry(152, 48, 272, 48);
    lblVersion->setGeometry(152, 104, 272, 20);
    lblCopyright->setGeometry(152, 128, 272, 20);
    lblHyperlink->setGeometry(152, 152, 272, 20);
    btOK->setGeometry(340, 230, 85, 27);

    btOK->setDefault(true);
    connect(btOK, &QPushButton::clicked, this, &QDialog::accept);
    // Runs last, when every label it fills already exists.
    FormCreate();
}

void TfrmAboutForm::FormCreate() {
    const QImage picture = AboutPicture();
    if (!picture.isNull()) imgImage01->setPixmap(QPixmap::fromImage(picture));
    FillVersionInfo(*this);
}

// Only a left-button release on the link label is handled, and it is consumed; every other event
// goes to the base class.
bool TfrmAboutForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lblHyperlink && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        lblHyperlinkClick();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TfrmAboutForm::lblHyperlinkClick() {
    // StrictMode turns malformed text into an invalid URL, which IsOpenableLink refuses; OpenUrl
    // is tested as well because a std::function can be empty.
    const QUrl url(lblHyperlink->text().trimmed(), QUrl::StrictMode);
    if (IsOpenableLink(url) && OpenUrl) OpenUrl(url);
}

// Each returned entry is shown from its first '=' onward: "a=b=c" gives "b=c", and an entry with
// no '=' gives an empty label.
void FillVersionInfo(TfrmAboutForm& form) {
    QStringList names = {QStringLiteral("ProductName"), QStringLiteral("FileDescription"),
                         QStringLiteral("LegalCopyright"), QStringLiteral("URL")};
    std::uint16_t version[4] = {0, 0, 0, 0};
    QLabel* labels[] = {form.lblApplicationName, form.lblDescription, form.lblCopyright, form.lblHyperlink};
    // A failure, or a reply without exactly four entries, clears all five labels instead of
    // leaving part of the text.
    if (!GetVersionInfoStrings(names, version) || names.size() != 4) {
        for (QLabel* label : labels) label->clear();
        form.lblVersion->clear();
        return;
    }
    for (int i = 0; i < 4; ++i) labels[i]->setText(names[i].section(QLatin1Char('='), 1));
    form.lblVersion->setText(
        QStringLiteral("Версия %1.%2.%3.%4").arg(version[0]).arg(version[1]).arg(version[2]).arg(version[3]));
}
