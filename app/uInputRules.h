#pragma once
// Typing rules of the program's entry fields and the edit that applies them.
//
// A rule looks at the field's text before the key and at the typed character
// and returns the character to insert (possibly changed, "a" to "A") or a null
// QChar to drop it. Backspace reaches a rule as '\b', Enter as '\r'.
#include <QLineEdit>
#include <QString>

#include <functional>

inline constexpr QChar kBackspaceChar = QChar(u'\b');
inline constexpr QChar kEnterChar = QChar(u'\r');

// Master-code fields: digits in an empty field; after a leading "0" up to 14
// hexadecimal digits (shown as capitals); else up to 7 digits.
QChar MasterCodeKeyPress(const QString& text, QChar ch);

// The code in a master-code field is complete enough to offer OK: not empty,
// and either 14 characters beginning with "0" or at most 7 not beginning with "0".
bool IsMasterCodeEntryComplete(const QString& text);

// The UDP port field: digits and backspace while the field holds at most 4
// characters; nothing at all once it holds 5.
QChar NetPortKeyPress(const QString& text, QChar ch);

// An edit whose typed characters pass through OnKeyPress. When
// PasteThroughKeyPress is set, pasted and dropped text goes through the same
// rule character by character, so nothing reaches the field that could not
// have been typed.
class TQorKeyPressEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TQorKeyPressEdit(QWidget* parent = nullptr);

    std::function<QChar(const QString& text, QChar ch)> OnKeyPress;
    bool PasteThroughKeyPress = false;

    // Feeds `text` through the rule as if typed at the cursor.
    void TypeText(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    // True when the character was taken (inserted or dropped by the rule).
    bool TypeChar(QChar ch);
    void PasteFromClipboard(bool selection);
};
