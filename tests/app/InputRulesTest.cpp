// Typing rules of the code and port fields, through real edits.
#include "AppTestSupport.h"
#include "app/uInputRules.h"

#include <QClipboard>

namespace {

// A '\b' in `keys` becomes a Backspace key press. Every other character is typed on its own, so
// each goes through the edit's key rule.
void Type(TQorKeyPressEdit& edit, const QString& keys) {
    for (const QChar c : keys) {
        if (c == QChar(u'\b')) QTest::keyClick(&edit, Qt::Key_Backspace);
        else QTest::keyClicks(&edit, QString(c));
    }
}

// An edit like the master-code field. PasteThroughKeyPress sends pasted text through
// MasterCodeKeyPress character by character.
TQorKeyPressEdit* CodeEdit(QWidget* parent) {
    auto* edit = new TQorKeyPressEdit(parent);
    edit->setEchoMode(QLineEdit::Password);
    edit->PasteThroughKeyPress = true;
    edit->OnKeyPress = MasterCodeKeyPress;
    return edit;
}

}  // namespace

// As the cases show: a code starting with '0' takes hex digits, upper-cased, up to 14 characters
// in all. Any other code takes decimal digits only, up to 7. Backspace always passes, and
// non-ASCII digits or letters are dropped.
TEST(InputRules, MasterCodeKeyPressTable) {
    struct Case {
        QString text;
        QChar ch;
        QChar result;  // null: dropped
    };
    const Case cases[] = {
        {"", '5', '5'},
        {"", '0', '0'},
        {"", 'A', QChar()},
        {"", ' ', QChar()},
        {"", '\b', '\b'},
        {"0", 'a', 'A'},
        {"0", 'F', 'F'},
        {"0", 'g', QChar()},
        {"0", '9', '9'},
        {"0123456789ABC", 'D', 'D'},  // the 14th
        {"0123456789ABCD", '1', QChar()},
        {"0123456789ABCD", '\b', '\b'},
        {"123456", '7', '7'},
        {"1234567", '8', QChar()},
        {"1234567", '\b', '\b'},
        {"1", 'A', QChar()},
        {"1", QChar(0x0661), QChar()},  // Arabic-Indic one
        {"0", QChar(0xFF21), QChar()},  // full-width A
    };
    for (const Case& c : cases)
        EXPECT_EQ(MasterCodeKeyPress(c.text, c.ch), c.result)
            << c.text.toStdString() << " + " << static_cast<int>(c.ch.unicode());
}

// Complete means 1 to 7 decimal digits, or exactly 14 characters starting with '0'; "0" alone and
// 13 characters are not yet complete.
TEST(InputRules, MasterCodeCompletenessTable) {
    const QPair<QString, bool> cases[] = {{"", false},
                                          {"1", true},
                                          {"1234567", true},
                                          {"12345678", false},
                                          {"0", false},
                                          {"0123456789ABC", false},
                                          {"0123456789ABCD", true},
                                          {"0123456789ABCDE", false}};
    for (const auto& c : cases) EXPECT_EQ(IsMasterCodeEntryComplete(c.first), c.second) << c.first.toStdString();
}

// Port digits up to five; letters, '-' and non-ASCII digits are refused.
TEST(InputRules, NetPortKeyPressTable) {
    struct Case {
        QString text;
        QChar ch;
        QChar result;
    };
    const Case cases[] = {{"", '1', '1'},          {"", 'x', QChar()},       {"7000", '0', '0'},  // the fifth is taken
                          {"70000", '1', QChar()}, {"70000", '\b', QChar()},  // even backspace at five
                          {"12", '\b', '\b'},      {"12", '-', QChar()},     {"1", QChar(0x0662), QChar()}};
    for (const Case& c : cases)
        EXPECT_EQ(NetPortKeyPress(c.text, c.ch), c.result)
            << c.text.toStdString() << " + " << static_cast<int>(c.ch.unicode());
}

// A real widget per case, typed key by key. "0abcdef12345678" keeps its first 14 characters
// upper-cased, and "1234567\b8" deletes the 7 before typing the 8.
TEST(InputRules, TypingIntoACodeEdit) {
    const QPair<QString, QString> cases[] = {
        {"A123", "123"},
        {"0abcdef12345678", "0ABCDEF1234567"},
        {"12345678", "1234567"},
        {"1a2", "12"},
        {"0g1", "01"},
        {" 1", "1"},
        {"0123456789ABCD\b\b", "0123456789AB"},
        {"1234567\b8", "1234568"},
    };
    for (const auto& c : cases) {
        QWidget host;
        TQorKeyPressEdit* edit = CodeEdit(&host);
        Type(*edit, c.first);
        EXPECT_EQ(edit->text(), c.second) << c.first.toStdString();
    }
}

// Junk inside pasted text is skipped without ending the paste. Twenty zeros are cut to the 14 a
// 0-code allows.
TEST(InputRules, PastedTextPassesTheSameRules) {
    const QPair<QString, QString> cases[] = {
        {"0ab-cd ef", "0ABCDEF"},
        {"12x34\n56789", "1234567"},
        {"abc", ""},
        {QString("1") + QChar(0x0661) + "2", "12"},
        {"00000000000000000000", "00000000000000"},
    };
    for (const auto& c : cases) {
        QWidget host;
        TQorKeyPressEdit* edit = CodeEdit(&host);
        QGuiApplication::clipboard()->setText(c.first);
        // The test skips when the clipboard does not return the text it was given.
        if (QGuiApplication::clipboard()->text() != c.first) GTEST_SKIP() << "no clipboard on this platform";
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(edit->text(), c.second) << c.first.toStdString();
        // The same through the edit's own entry point for any other paste route.
        edit->clear();
        edit->TypeText(c.first);
        EXPECT_EQ(edit->text(), c.second) << c.first.toStdString();
    }
}

// Return and Enter both reach the rule as kEnterChar. Returning a null QChar drops the key, so the
// text stays "12" while both presses are counted.
TEST(InputRules, EnterGoesToTheRule) {
    QWidget host;
    auto* edit = new TQorKeyPressEdit(&host);
    int enters = 0;
    edit->OnKeyPress = [&enters](const QString& text, QChar ch) {
        if (ch == kEnterChar) {
            ++enters;
            return QChar();
        }
        return MasterCodeKeyPress(text, ch);
    };
    QTest::keyClicks(edit, "12");
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(edit, Qt::Key_Enter);
    EXPECT_EQ(enters, 2);
    EXPECT_EQ(edit->text(), "12");
}
