// The shared field codecs: key codes, dial numbers, line codes.
#include "AppTestSupport.h"
#include "app/editors/uQorProgramForm.h"

namespace {

const QString kTooLong = QStringLiteral(
    "Ошибка ввода параметров ключа!  Вводимый код должен содержать не более 7 символов!");
const QString kNot14 = QStringLiteral("Ошибка ввода параметров ключа!  Вводимый код должен состоять из 14 символов!");
const QString kAllZero = QStringLiteral(
    "Ошибка ввода параметров ключа!  Вводимый код не может полностью состоять из символов 0!");
const QString kBadChars = QStringLiteral(
    "Ошибка ввода параметров ключа!  Введенный код содержит недопустимые символы!");

}  // namespace

// CheckKeyCode both returns the verdict and shows at most one critical box. In these cases a text
// with a leading 0 is taken as the hexadecimal form, which must be exactly 14 of 0–9 and capital
// A–F, and any other text as the decimal form of 1 to 7 digits. An empty text is refused without a
// box.
TEST(KeyCodeCodec, CheckKeyCodeTable) {
    struct Case {
        QString text;
        bool accepted;
        QString message;  // empty: no message
    };
    const Case cases[] = {
        {"", false, ""},
        {"1234567", true, ""},
        {"1", true, ""},
        {"12345678", false, kTooLong},
        {"123456A", false, kBadChars},  // the last character is tested too
        {"A", false, kBadChars},
        {"0123456789ABCD", true, ""},
        {"0123456789abcd", false, kBadChars},  // small letters are refused
        {"0123456789ABC", false, kNot14},
        {"0000000", false, kNot14},  // a leading 0 makes it hexadecimal
        {"00000000000000", false, kAllZero},
        {"0123456789ABCG", false, kBadChars},
        {QString("12") + QChar(0x0131), false, kBadChars},  // U+0131: low byte is "1"
        {QString("1") + QChar(0x0132) + "3", false, kBadChars},
        {QString("0123456789ABC") + QChar(0x0141), false, kBadChars},  // low byte "A"
    };
    for (const Case& c : cases) {
        // A fresh recorder per case starts with no messages and puts the previous sink back when
        // it leaves scope, so each case counts only its own boxes.
        MessageRecorder boxes;
        EXPECT_EQ(CheckKeyCode(c.text), c.accepted) << c.text.toStdString();
        if (c.message.isEmpty()) {
            EXPECT_TRUE(boxes.Messages.empty()) << c.text.toStdString();
        } else {
            // ASSERT leaves the whole test on a wrong count, so the later cases are skipped rather
            // than indexing a message that is not there.
            ASSERT_EQ(boxes.Messages.size(), 1u) << c.text.toStdString();
            EXPECT_EQ(boxes.Messages[0].Text, c.message);
            EXPECT_EQ(boxes.Messages[0].Caption, QStringLiteral("Ошибка"));
            EXPECT_EQ(boxes.Messages[0].Icon, QMessageBox::Critical);
            EXPECT_EQ(boxes.Messages[0].Buttons, QMessageBox::Ok);
        }
    }
}

TEST(KeyCodeCodec, KeyToTextAndBack) {
    struct Case {
        TQoKey key;
        QString text;
    };
    const Case cases[] = {
        {{'1', '2', '3', '4', 0, 0, 0}, "1234"},
        {{'1', 0, '2', 0, 0, 0, '3'}, "123"},  // the non-zero bytes in order
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD}, "0123456789ABCD"},
        {{0x0F, 0xFF, 0x00, 0x10, 0x00, 0x00, 0x01}, "0FFF0010000001"},
        {{0, 0, 0, 0, 0, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeyToText(c.key), c.text);
        // A key with a zero second byte prints only its non-zero bytes, so the text reads back
        // packed to the front and cannot match: {'1',0,'2',0,0,0,'3'} gives "123", which would
        // come back as {'1','2','3',0,0,0,0}. The 0xEE fill shows that every byte is written, not
        // only the leading ones.
        if (c.text.isEmpty() || c.key[1] == 0) continue;
        TQoKey back{};
        back.fill(0xEE);
        ASSERT_TRUE(TextToKey(c.text, back)) << c.text.toStdString();
        EXPECT_EQ(back, c.key);
    }
    // Empty text is accepted and clears all seven bytes, not only those a text would fill.
    TQoKey empty;
    empty.fill(0xEE);
    EXPECT_TRUE(TextToKey("", empty));
    EXPECT_EQ(empty, TQoKey{});
}

// TextToKey checks the whole text before it writes, so on refusal the caller's key keeps every
// prior byte; the 0x5A fill would show any partial write.
TEST(KeyCodeCodec, TextToKeyNeverStopsHalfWay) {
    const QString refused[] = {
        "0123456789ABCG",  // a bad last pair: nothing written at all
        "01234567",        // hexadecimal of the wrong length
        "12345678",        // eight decimal characters
        "12A",
        "00000000000000",
        QString("1") + QChar(0x0131),
        " 123",
    };
    for (const QString& text : refused) {
        TQoKey key;
        key.fill(0x5A);
        EXPECT_FALSE(TextToKey(text, key)) << text.toStdString();
        for (const std::uint8_t b : key) EXPECT_EQ(b, 0x5A) << text.toStdString();
    }
    TQoKey key{};
    // Unlike CheckKeyCode, which refuses small letters, TextToKey takes them; each pair of hex
    // characters becomes one byte, "0a" giving 0x0A.
    ASSERT_TRUE(TextToKey("0a0b0c0d0e0f01", key));  // either case converts
    EXPECT_EQ(key, (TQoKey{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x01}));
}

// A leading 0 marks the hexadecimal form, so "01" is not decimal, while the empty text counts both
// as decimal and as all zeros.
TEST(KeyCodeCodec, FormTests) {
    EXPECT_TRUE(IsDecimalKeyCode(""));
    EXPECT_TRUE(IsDecimalKeyCode("10"));
    EXPECT_FALSE(IsDecimalKeyCode("01"));
    EXPECT_TRUE(IsAllZeroText(""));
    EXPECT_TRUE(IsAllZeroText("000"));
    EXPECT_FALSE(IsAllZeroText("0001"));
}

// A dial number keeps its length in the low nibble of byte 0, then one character per nibble: the
// high nibble of byte 0, then low and high of each next byte, with the values of the digit table
// below. "12p#" has length 4 and '1' to give 0x14, '2' and 'p' (10) to give 0xA2, and '#' (15) in
// the low nibble of byte 2 to give 0x0F.
TEST(PhoneNumberCodec, PackAndUnpack) {
    TQorPhoneNumber packed{};
    ASSERT_TRUE(TQorProgramForm::TextToPhoneNumber("12p#", packed));
    EXPECT_EQ(packed, (TQorPhoneNumber{0x14, 0xA2, 0x0F, 0, 0, 0, 0, 0}));
    EXPECT_EQ(TQorProgramForm::PhoneNumberToText(packed), "12p#");

    const QString samples[] = {"", "0", "0123456789pw,*#", "*#,w", "8800,555,35"};
    for (const QString& text : samples) {
        TQorPhoneNumber n{};
        ASSERT_TRUE(TQorProgramForm::TextToPhoneNumber(text, n));
        // The low nibble of byte 0 holds the length, so it must equal the character count.
        EXPECT_EQ(n[0] & 0x0F, text.size());
        EXPECT_EQ(TQorProgramForm::PhoneNumberToText(n), text);
    }
    // Capitals P and W read as p and w.
    TQorPhoneNumber caps{};
    ASSERT_TRUE(TQorProgramForm::TextToPhoneNumber("P1W", caps));
    EXPECT_EQ(TQorProgramForm::PhoneNumberToText(caps), "p1w");
}

TEST(PhoneNumberCodec, CountZeroReadsEmptyAndLongNumbersAreRefused) {
    // A count of 0 reads as empty text whatever the other nibbles hold.
    EXPECT_EQ(TQorProgramForm::PhoneNumberToText({0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "");
    TQorPhoneNumber n;
    n.fill(0x77);
    // The length nibble counts at most 15, so 16 characters are refused and the output keeps its
    // 0x77 fill.
    EXPECT_FALSE(TQorProgramForm::TextToPhoneNumber("0123456789012345", n));  // 16 characters
    for (const std::uint8_t b : n) EXPECT_EQ(b, 0x77);
    EXPECT_TRUE(TQorProgramForm::TextToPhoneNumber("012345678901234", n));  // 15
    EXPECT_EQ(TQorProgramForm::PhoneNumberToText(n), "012345678901234");
}

TEST(PhoneNumberCodec, DigitTables) {
    const QString chars = "0123456789pw ,*#";
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(TQorProgramForm::PhoneDigitToChar(static_cast<std::uint8_t>(v)), chars.at(v));
        // Value 12 shows as a blank, which does not read back as 12: CharToPhoneDigit maps a
        // blank, like any unknown character, to 0.
        if (v != 12) {
            EXPECT_EQ(TQorProgramForm::CharToPhoneDigit(chars.at(v)), v);
        }
    }
    EXPECT_EQ(TQorProgramForm::PhoneDigitToChar(16), QChar(' '));
    EXPECT_EQ(TQorProgramForm::CharToPhoneDigit(QChar(' ')), 0);  // the editors never let a blank in
    EXPECT_EQ(TQorProgramForm::CharToPhoneDigit(QChar('x')), 0);
    // Whole characters: U+0137 and U+0123 are not "7" and "#".
    EXPECT_EQ(TQorProgramForm::CharToPhoneDigit(QChar(0x0137)), 0);
    EXPECT_EQ(TQorProgramForm::CharToPhoneDigit(QChar(0x0123)), 0);
}

// In these cases the stored byte differs from the shown code only inside two bands: shown 81–95
// store as 209–223 and 177–191 as 225–239, while the bordering 80, 96, 176 and 192, and 0, 100 and
// 255, pass through unchanged. Both directions are checked, so each conversion undoes the other.
TEST(LineCodeCodec, ShownAndStored) {
    struct Case {
        int shown, stored;
    };
    const Case cases[] = {{90, 218}, {81, 209}, {95, 223},  {177, 225}, {191, 239}, {100, 100},
                          {80, 80},  {96, 96},  {176, 176}, {192, 192}, {0, 0},     {255, 255}};
    for (const Case& c : cases) {
        EXPECT_EQ(TQorProgramForm::LineCodeToByte(static_cast<std::uint8_t>(c.shown)), c.stored) << c.shown;
        EXPECT_EQ(TQorProgramForm::ByteToLineCode(static_cast<std::uint8_t>(c.stored)), c.shown) << c.stored;
    }
}

namespace {

// The smallest editor: one item kind of 4 bytes.
class TinyEditor : public TQorProgramForm {
public:
    // The base takes the device ID and revision, as the DevID and DevRevision checks show; 16
    // bytes of program data leave room for an item at offset 4.
    TinyEditor() : TQorProgramForm(nullptr, 0x10230000, 5) { PProgramData.assign(16, 0); }
    // Pasting is allowed only when the clipboard holds data of kind 1 and 4 bytes, the pair
    // CopyItemToClipBoard stores.
    bool CanPasteItem() override { return ClipBoardHolds(1, 4); }
    bool PasteItemFromClipBoard() override {
        if (!CanPasteItem()) return false;
        // The item lands at offset 4, so a paste is told apart from the copied bytes at offset 0.
        std::copy(ClipBoard.Data.begin(), ClipBoard.Data.end(), PProgramData.begin() + 4);
        return true;
    }
    bool CopyItemToClipBoard() override {
        StoreInClipBoard(1, PProgramData.data(), 4);
        return true;
    }
    bool PrepareProgramData() override { return true; }
    void ClearProgramData() override {}
    void ClearCurrentProgramDataPage() override {}
    void RefreshData() override {}
    bool SaveProgramToStream(TQoMemoryStream&) override { return true; }
    bool LoadProgramFromStream(TQoMemoryStream&) override { return true; }
};

}  // namespace

// The clipboard starts with kind 0, so nothing can be pasted before a copy; the service-key stream
// calls, not overridden here, return false.
TEST(ProgramFormBase, ClipBoardAndDefaults) {
    TinyEditor editor;
    EXPECT_EQ(editor.DevID, 0x10230000u);
    EXPECT_EQ(editor.DevRevision, 5);
    EXPECT_EQ(editor.ClipBoard.DataType, 0);
    EXPECT_FALSE(editor.CanPasteItem());
    editor.PProgramData[0] = 7;
    ASSERT_TRUE(editor.CopyItemToClipBoard());
    EXPECT_EQ(editor.ClipBoard.DataType, 1);
    EXPECT_EQ(editor.ClipBoard.Data.size(), 4u);
    ASSERT_TRUE(editor.PasteItemFromClipBoard());
    EXPECT_EQ(editor.PProgramData[4], 7);
    TQoMemoryStream stream;
    EXPECT_FALSE(editor.SaveServiceKeyListToStream(stream));
    EXPECT_FALSE(editor.LoadServiceKeyListFromStream(stream));
}
