// The small dialogs: master code, clock, device info, write question, about.
#include "AppTestSupport.h"
#include "app/dialogs/uAboutForm.h"
#include "app/dialogs/uDeviceInfoForm.h"
#include "app/dialogs/uMasterCodeRequestForm.h"
#include "app/dialogs/uSetMasterCodeForm.h"
#include "app/dialogs/uSetRTCForm.h"
#include "app/dialogs/uWriteProgramQueryForm.h"
#include "platform/Clock.h"

#include <cmath>

// The embedded JPEG bytes of the about picture, used below as the known good input to DecodeJpeg.
extern const unsigned char kAboutPicture[];
extern const std::size_t kAboutPictureSize;

TEST(MasterCodeRequestDialog, ComponentsAndOkRule) {
    TQoKey key{};
    TfrmMasterCodeRequestForm dlg(nullptr, &key);
    EXPECT_EQ(dlg.windowTitle(), "Авторизация доступа к прибору");
    EXPECT_EQ(dlg.lblCaption->text(), " Мастер код прибора");
    EXPECT_EQ(dlg.Label1->text(), "Мастер код:");
    EXPECT_EQ(dlg.btCancel->text(), "&Отмена");
    EXPECT_EQ(dlg.btOK->text(), "OK");
    EXPECT_TRUE(dlg.btOK->isDefault());
    EXPECT_EQ(dlg.ebxMasterCode->echoMode(), QLineEdit::Password);
    struct Case {
        QString typed;
        QString shown;
        bool ok;
    };
    // Each typed string is fed key by key, and shown is what the field then holds. A code not
    // starting with 0 drops non-digits and stops at 7 digits. A code starting with 0 is
    // upper-cased and stops at 14 characters. OK needs 1 to 7 digits, or exactly 14 characters
    // starting with 0, so a lone 0 and 13 characters are refused.
    const Case cases[] = {
        {"", "", false},
        {"x", "", false},
        {"7", "7", true},
        {"1234567", "1234567", true},
        {"123456789", "1234567", true},
        {"0", "0", false},
        {"0abc", "0ABC", false},
        {"0123456789abc", "0123456789ABC", false},
        {"0123456789abcd", "0123456789ABCD", true},
        {"0123456789abcdef", "0123456789ABCD", true},
    };
    for (const Case& c : cases) {
        dlg.ebxMasterCode->clear();
        QTest::keyClicks(dlg.ebxMasterCode, c.typed);
        EXPECT_EQ(dlg.ebxMasterCode->text(), c.shown) << c.typed.toStdString();
        EXPECT_EQ(dlg.btOK->isEnabled(), c.ok) << c.typed.toStdString();
    }
}

TEST(MasterCodeRequestDialog, OkHandsTheCodeBack) {
    // A decimal code goes through DecimalKey; a 14-character code starting with 0 is read as hex
    // pairs, so "0102030405060A" gives 1, 2, 3, 4, 5, 6, 10.
    const QPair<QString, TQoKey> cases[] = {
        {"4321", DecimalKey("4321")},
        {"0102030405060A", TQoKey{1, 2, 3, 4, 5, 6, 10}},
    };
    for (const auto& c : cases) {
        MessageRecorder boxes;
        TQoKey key{};
        TfrmMasterCodeRequestForm dlg(nullptr, &key);
        QTest::keyClicks(dlg.ebxMasterCode, c.first);
        dlg.btOKClick();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(key, c.second);
        EXPECT_TRUE(boxes.Messages.empty());
    }
    // Fourteen zeros: refused, the dialog and the caller's key stay as they were.
    MessageRecorder boxes;
    TQoKey key;
    // Filling the key with 9 lets the loop below show that a refused OK writes no byte of the
    // caller's key.
    key.fill(9);
    TfrmMasterCodeRequestForm dlg(nullptr, &key);
    // Fourteen characters starting with 0 pass the typing rule, so the refusal can only come from
    // OK's own check.
    QTest::keyClicks(dlg.ebxMasterCode, "00000000000000");
    dlg.btOKClick();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(boxes.Texts(),
              QStringList({"Ошибка ввода параметров ключа!  Вводимый код не может полностью состоять из символов 0!"}));
    for (const std::uint8_t b : key) EXPECT_EQ(b, 9);
    EXPECT_EQ(dlg.ebxMasterCode->text(), "00000000000000");
}

// Every master-code field shows "*" for each character, whatever the style's
// own mask character is.
TEST(MasterCodeFields, ShowAStarForEachCharacter) {
    TQoKey key{};
    TfrmMasterCodeRequestForm request(nullptr, &key);
    TfrmSetMasterCodeForm change(nullptr, &key);
    for (QLineEdit* edit :
         {static_cast<QLineEdit*>(request.ebxMasterCode), static_cast<QLineEdit*>(change.ebxMasterCode),
          static_cast<QLineEdit*>(change.ebxConfirmation)}) {
        // The window is shown so the field has its style; text() is what the field holds,
        // displayText() is what it paints.
        edit->window()->show();
        QTest::keyClicks(edit, "0123");
        EXPECT_EQ(edit->text(), "0123");
        EXPECT_EQ(edit->displayText(), "****") << edit->objectName().toStdString();
    }
}

TEST(SetMasterCodeDialog, ConfirmationRules) {
    TQoKey key{};
    TfrmSetMasterCodeForm dlg(nullptr, &key);
    EXPECT_EQ(dlg.windowTitle(), "Изменение мастер-кода прибора");
    EXPECT_EQ(dlg.lblCaption->text(), " Введите новый мастер-код прибора");
    EXPECT_EQ(dlg.Label1->text(), "Новый мастер-код:");
    EXPECT_EQ(dlg.Label2->text(), "Подтверждение:");
    EXPECT_EQ(dlg.ebxConfirmation->echoMode(), QLineEdit::Password);
    struct Case {
        QString code, confirmation;
        bool ok;
    };
    // The last case passes because the new-code field keeps only seven digits, so "12345678" is
    // held as "1234567" and matches the confirmation.
    const Case cases[] = {{"", "", false},
                          {"123", "", false},
                          {"123", "12", false},
                          {"123", "123", true},
                          {"0123", "0123", false},
                          {"0123456789ABCD", "0123456789ABCD", true},
                          {"12345678", "1234567", true}};
    for (const Case& c : cases) {
        dlg.ebxMasterCode->clear();
        dlg.ebxConfirmation->clear();
        QTest::keyClicks(dlg.ebxMasterCode, c.code);
        QTest::keyClicks(dlg.ebxConfirmation, c.confirmation);
        EXPECT_EQ(dlg.btOK->isEnabled(), c.ok) << c.code.toStdString() << "/" << c.confirmation.toStdString();
    }
}

TEST(SetMasterCodeDialog, OkChecksBothEntries) {
    {
        MessageRecorder boxes;
        TQoKey key{};
        TfrmSetMasterCodeForm dlg(nullptr, &key);
        QTest::keyClicks(dlg.ebxMasterCode, "1234");
        QTest::keyClicks(dlg.ebxConfirmation, "1235");
        QTest::keyClick(dlg.ebxConfirmation, Qt::Key_Return);  // Enter runs OK even while it is disabled
        ASSERT_EQ(boxes.Messages.size(), 1u);
        EXPECT_EQ(boxes.Messages[0].Text, "Ошибка! Новый мастер-код прибора и его подтверждение не совпадают.");
        EXPECT_EQ(boxes.Messages[0].Caption, "Внимание");
        EXPECT_EQ(boxes.Messages[0].Icon, QMessageBox::Critical);
        EXPECT_NE(dlg.result(), QDialog::Accepted);
        // A mismatch leaves the caller's key all zero.
        EXPECT_EQ(key, TQoKey{});
    }
    {
        MessageRecorder boxes;
        TQoKey key{};
        TfrmSetMasterCodeForm dlg(nullptr, &key);
        QTest::keyClicks(dlg.ebxMasterCode, "0123");
        QTest::keyClicks(dlg.ebxConfirmation, "0123");
        // Matching entries that start with 0 are still checked for length when OK runs: 4
        // characters against the 14 required.
        dlg.btOKClick();
        EXPECT_EQ(boxes.Texts(),
                  QStringList({"Ошибка ввода параметров ключа!  Вводимый код должен состоять из 14 символов!"}));
        EXPECT_NE(dlg.result(), QDialog::Accepted);
    }
    MessageRecorder boxes;
    TQoKey key{};
    TfrmSetMasterCodeForm dlg(nullptr, &key);
    QTest::keyClicks(dlg.ebxMasterCode, "765");
    QTest::keyClicks(dlg.ebxConfirmation, "765");
    QTest::mouseClick(dlg.btOK, Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(key, DecimalKey("765"));
    EXPECT_TRUE(boxes.Messages.empty());
}

namespace {

// Always returns the one time it was built with; installed through ScopedTime, it is what
// btnNowClick reads in place of the system clock.
class FixedClock : public qor::platform::Clock {
public:
    explicit FixedClock(double now) : FNow(now) {}
    double Now() const override { return FNow; }

private:
    double FNow;
};

double At(int y, int mo, int d, int h, int mi, int s) { return QDateTimeToDateTime(QDate(y, mo, d), QTime(h, mi, s)); }

}  // namespace

TEST(SetRTCDialog, ShowsEditsAndHandsBack) {
    double value = At(2024, 3, 31, 2, 30, 15);
    TfrmSetRTCForm dlg(nullptr, &value);
    EXPECT_EQ(dlg.windowTitle(), "Настройка часов прибора");
    EXPECT_EQ(dlg.lblCaption->text(), " Дата / Время");
    EXPECT_EQ(dlg.btnNow->text(), "Текущие");
    EXPECT_EQ(dlg.dtpDate->displayFormat(), "dd.MM.yyyy");
    EXPECT_EQ(dlg.dtpDate->date(), QDate(2024, 3, 31));
    EXPECT_EQ(dlg.dtpTime->time(), QTime(2, 30, 15));

    const FixedClock clock(At(2031, 12, 24, 18, 5, 9));
    {
        // The scope ends right after the click, so the fixed clock serves only btnNowClick.
        const qor::platform::ScopedTime time(&clock);
        dlg.btnNowClick();
    }
    EXPECT_EQ(dlg.dtpDate->date(), QDate(2031, 12, 24));
    EXPECT_EQ(dlg.dtpTime->time(), QTime(18, 5, 9));
    QTest::mouseClick(dlg.btOK, Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    // Compared with a tolerance because the date and time are held as a double.
    EXPECT_NEAR(value, At(2031, 12, 24, 18, 5, 9), 1e-9);
}

TEST(SetRTCDialog, OnlyDatesTheDeviceCanHold) {
    struct Case {
        double value;
        QDate shown;
    };
    // Values outside the range the device holds are clamped to 1970-01-02 or 2106-02-06, and NaN
    // falls to the lower end. 2106-02-07 06:28:15 lies past the last whole day, so 2106-02-06 is
    // shown.
    const Case cases[] = {
        {0.0, QDate(1970, 1, 2)},  // 1899: the first day offered
        {At(1969, 12, 31, 23, 0, 0), QDate(1970, 1, 2)},
        {At(2106, 2, 7, 6, 28, 15), QDate(2106, 2, 6)},  // past the last whole day
        {At(2500, 1, 1, 0, 0, 0), QDate(2106, 2, 6)},
        {At(2000, 6, 1, 12, 0, 0), QDate(2000, 6, 1)},
        {std::nan(""), QDate(1970, 1, 2)},
    };
    for (const Case& c : cases) {
        double value = c.value;
        TfrmSetRTCForm dlg(nullptr, &value);
        EXPECT_EQ(dlg.dtpDate->date(), c.shown) << c.value;
        // Typed dates are clamped the same way: 1960 rises to the first day offered, 2107 falls to
        // the last.
        dlg.dtpDate->setDate(QDate(1960, 1, 1));
        EXPECT_EQ(dlg.dtpDate->date(), QDate(1970, 1, 2));
        dlg.dtpDate->setDate(QDate(2107, 1, 1));
        EXPECT_EQ(dlg.dtpDate->date(), QDate(2106, 2, 6));
        dlg.btOKClick();
        // Whatever date was shown, OK hands back a value that DateTimeToDeviceTime accepts.
        EXPECT_TRUE(DateTimeToDeviceTime(value).has_value()) << c.value;
    }
}

TEST(SetRTCDialog, CancelLeavesTheValue) {
    double value = At(2020, 1, 1, 0, 0, 0);
    const double before = value;
    TfrmSetRTCForm dlg(nullptr, &value);
    dlg.dtpDate->setDate(QDate(2021, 5, 5));
    QTest::mouseClick(dlg.btCancel, Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    // Exact comparison is right here: Cancel never writes the value, so it is the same double.
    EXPECT_EQ(value, before);
}

TEST(DeviceInfoDialog, Labels) {
    struct Case {
        std::uint32_t id;
        std::uint8_t revision;
        const char *type, *idText, *base, *current;
    };
    // Type and base version follow from the id, and the current version is the revision shown as
    // N.0. The id is printed in hex without leading zero pairs, so 0x00000005 shows "05".
    const Case cases[] = {
        {0x10230001, 5, "Pelna-2", "10230001", "3.0", "5.0"},
        {0x10300000, 6, "Pelna-1", "10300000", "Неопределена", "6.0"},
        {0x18000001, 4, "Vistor-K", "18000001", "Неопределена", "4.0"},
        {0x400F00AB, 0, "Zentor", "400F00AB", "15.0", "0.0"},
        {0x60010000, 2, "Ampora", "60010000", "1.0", "2.0"},
        {0x00000005, 0, "Неизвестный тип прибора", "05", "Неопределена", "0.0"},
    };
    for (const Case& c : cases) {
        TfrmDeviceInfoForm dlg(nullptr, c.id, c.revision);
        EXPECT_EQ(dlg.windowTitle(), " О приборе");
        EXPECT_EQ(dlg.lblCaption->text(), " Общие сведения о приборе");
        EXPECT_EQ(dlg.btOK->text(), "&ОK");
        EXPECT_EQ(dlg.lblDeviceType->text(), QString::fromUtf8(c.type));
        EXPECT_EQ(dlg.lblDeviceID->text(), QString::fromUtf8(c.idText));
        EXPECT_EQ(dlg.lblBaseSoftwareVersion->text(), QString::fromUtf8(c.base));
        EXPECT_EQ(dlg.lblSoftwareRevision->text(), QString::fromUtf8(c.current));
    }
}

TEST(WriteProgramQueryDialog, YesNo) {
    {
        bool keep = true;
        // keep starts true and comes back false: Yes copies the box's state into the caller's
        // bool, and the box always opens unticked.
        TfrmWriteProgramQueryForm dlg(nullptr, &keep);
        EXPECT_EQ(dlg.windowTitle(), "Подтверждение");
        EXPECT_EQ(dlg.lblText->text(), "Записать программу в память прибора?");
        EXPECT_EQ(dlg.chkResetZoneState->text(), "Сохранить охрану");
        EXPECT_EQ(dlg.btYes->text(), "&Да");
        EXPECT_EQ(dlg.btNo->text(), "Нет");
        EXPECT_FALSE(dlg.chkResetZoneState->isChecked());
        EXPECT_FALSE(dlg.imgDlgImage->pixmap().isNull());
        QTest::mouseClick(dlg.btYes, Qt::LeftButton);
        EXPECT_EQ(dlg.result(), TfrmWriteProgramQueryForm::mrYes);
        EXPECT_FALSE(keep);
    }
    {
        bool keep = false;
        TfrmWriteProgramQueryForm dlg(nullptr, &keep);
        dlg.chkResetZoneState->setChecked(true);
        dlg.btYesClick();
        EXPECT_EQ(dlg.result(), TfrmWriteProgramQueryForm::mrYes);
        EXPECT_TRUE(keep);
    }
    bool keep = false;
    TfrmWriteProgramQueryForm dlg(nullptr, &keep);
    dlg.chkResetZoneState->setChecked(true);
    QTest::mouseClick(dlg.btNo, Qt::LeftButton);
    EXPECT_EQ(dlg.result(), TfrmWriteProgramQueryForm::mrNo);
    // No leaves the caller's bool untouched even with the box ticked.
    EXPECT_FALSE(keep);
}

// ---------------------------------------------------------------- about

TEST(AboutDialog, LabelsAndPicture) {
    TfrmAboutForm dlg(nullptr);
    EXPECT_EQ(dlg.windowTitle(), "О программе");
    EXPECT_EQ(dlg.size(), QSize(437, 270));
    EXPECT_EQ(dlg.imgImage01->size(), QSize(125, 197));
    EXPECT_TRUE(dlg.imgImage01->hasScaledContents());
    ASSERT_FALSE(dlg.imgImage01->pixmap().isNull());
    EXPECT_FALSE(dlg.lblApplicationName->text().isEmpty());
    EXPECT_TRUE(dlg.lblApplicationName->font().bold());
    EXPECT_FALSE(dlg.lblDescription->text().isEmpty());
    EXPECT_FALSE(dlg.lblCopyright->text().isEmpty());
    EXPECT_TRUE(dlg.lblVersion->text().startsWith("Версия "));
    std::uint16_t version[4] = {};
    QStringList names = {"URL"};
    ASSERT_TRUE(GetVersionInfoStrings(names, version));
    EXPECT_EQ(dlg.lblVersion->text(),
              QString("Версия %1.%2.%3.%4").arg(version[0]).arg(version[1]).arg(version[2]).arg(version[3]));
    // GetVersionInfoStrings rewrites each requested name as name=value, so the link must equal the
    // URL entry after its "URL=" prefix.
    EXPECT_EQ("URL=" + dlg.lblHyperlink->text(), names[0]);
    EXPECT_TRUE(IsOpenableLink(QUrl(dlg.lblHyperlink->text())));
    EXPECT_TRUE(dlg.lblHyperlink->font().underline());

    const QImage picture = AboutPicture();
    // The picture decodes at 250 by 394 and is shown scaled to exactly half, 125 by 197.
    EXPECT_EQ(picture.size(), QSize(250, 394));
}

TEST(AboutDialog, OnlyWebLinksAreOpened) {
    // Only http and https links that name a host are opened, and the scheme is matched without
    // regard to case.
    const QPair<QString, bool> cases[] = {
        {"https://www.example.org/", true},
        {"http://example.org/qor", true},
        {"HTTPS://example.org", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org", false},
        {"", false},
        {"http://", false},
        {"example.org", false},
        {"smb://server/share", false},
    };
    std::vector<QUrl> opened;
    // OpenUrl is replaced by a recorder and put back at the end; a failed EXPECT does not leave
    // the test, so the restore always runs.
    const auto saved = TfrmAboutForm::OpenUrl;
    TfrmAboutForm::OpenUrl = [&opened](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    TfrmAboutForm dlg(nullptr);
    for (const auto& c : cases) {
        opened.clear();
        dlg.lblHyperlink->setText(c.first);
        QTest::mouseClick(dlg.lblHyperlink, Qt::LeftButton);
        EXPECT_EQ(opened.size(), c.second ? 1u : 0u) << c.first.toStdString();
    }
    TfrmAboutForm::OpenUrl = saved;
}

TEST(AboutDialog, ShownOnceAndFreedOnce) {
    int dialogs = 0;
    QPointer<QWidget> shown;
    WhenModal([&](QWidget* modal) {
        ++dialogs;
        shown = modal;
        EXPECT_NE(qobject_cast<TfrmAboutForm*>(modal), nullptr);
        // A second ShowAboutForm while the dialog is open must not open another one, so dialogs
        // stays at 1.
        ShowAboutForm();  // while it is open: nothing
        static_cast<QDialog*>(modal)->accept();
    });
    ShowAboutForm();
    EXPECT_EQ(dialogs, 1);
    // The pointer is already null, so the dialog was deleted before ShowAboutForm returned.
    EXPECT_TRUE(shown.isNull());
    // Flushes any deletion still queued, so it happens here rather than during a later test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(AboutPicture, CorruptPicturesNeverEndTheProcess) {
    const std::vector<unsigned char> good(kAboutPicture, kAboutPicture + kAboutPictureSize);
    ASSERT_FALSE(DecodeJpeg(good.data(), good.size()).isNull());
    EXPECT_TRUE(DecodeJpeg(nullptr, 0).isNull());
    EXPECT_TRUE(DecodeJpeg(good.data(), 0).isNull());
    const unsigned char garbage[] = "this is not a picture at all";
    EXPECT_TRUE(DecodeJpeg(garbage, sizeof garbage).isNull());
    // Cut anywhere: a null image or a picture of the right size, never a crash.
    for (std::size_t cut = 1; cut < good.size(); cut += 97) {
        // Cuts every 97 bytes; a short cut may still decode, but then only at the full size.
        const QImage image = DecodeJpeg(good.data(), cut);
        if (!image.isNull()) {
            EXPECT_EQ(image.size(), QSize(250, 394));
        }
    }
    // Bytes flipped one at a time through the headers and the data.
    for (std::size_t at = 0; at < good.size(); at += 53) {
        std::vector<unsigned char> bad = good;
        // Flipping all bits of one byte every 53 bytes reaches both the headers and the data; a
        // picture that still decodes must stay within kMaxJpegSide on each side.
        bad[at] ^= 0xFF;
        const QImage image = DecodeJpeg(bad.data(), bad.size());
        if (!image.isNull()) {
            EXPECT_LE(image.width(), kMaxJpegSide);
            EXPECT_LE(image.height(), kMaxJpegSide);
        }
    }
    // A frame header that claims an enormous picture is refused before any allocation.
    std::vector<unsigned char> huge = good;
    // A baseline frame header starts with FF C0, then two length bytes and one precision byte,
    // then height and width. That puts height at i+5 and width at i+7, and the loop bound keeps
    // i+8 inside the buffer.
    for (std::size_t i = 0; i + 8 < huge.size(); ++i) {
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = 0xEA;  // height 60000
            huge[i + 6] = 0x60;
            huge[i + 7] = 0xEA;  // width 60000
            huge[i + 8] = 0x60;
            break;
        }
    }
    // Such a header must be refused as a null image, not decoded.
    EXPECT_TRUE(DecodeJpeg(huge.data(), huge.size()).isNull());
}
