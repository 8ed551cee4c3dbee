/*
 * Typing rules map a field's text and a typed character to the character to insert, and the line
 * edit routes keys, pastes, middle-click selection pastes and input-method commits through its
 * rule one character at a time. A character the rule returns unchanged goes to QLineEdit's own
 * handling, a changed one is inserted directly, and a null one is swallowed.
 */
#include "app/uInputRules.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

namespace {

// ASCII digits only, unlike QChar::isDigit, which also accepts the digits of other scripts.
bool IsDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

}  // namespace

QChar MasterCodeKeyPress(const QString& text, QChar ch) {
    // Backspace always passes; Enter, not being a digit, is dropped in every branch below.
    if (ch == kBackspaceChar) return ch;
    if (text.isEmpty()) return IsDigit(ch) ? ch : QChar();
    if (text.at(0) == QChar(u'0')) {
        if (text.size() >= 14) return QChar();
        if (IsDigit(ch)) return ch;
        const char16_t u = ch.unicode();
        if (u >= u'A' && u <= u'F') return ch;
        // With "0ab" in the field, a typed 'c' becomes 'C', so the field only ever holds capital
        // hex digits.
        if (u >= u'a' && u <= u'f') return QChar(char16_t(u - u'a' + u'A'));
        return QChar();
    }
    if (text.size() >= 7) return QChar();
    return IsDigit(ch) ? ch : QChar();
}

bool IsMasterCodeEntryComplete(const QString& text) {
    if (text.isEmpty()) return false;
    // For example "0" followed by 13 hex digits is complete, "012" is not, and "1234567" is.
    if (text.at(0) == QChar(u'0')) return text.size() == 14;
    return text.size() <= 7;
}

QChar NetPortKeyPress(const QString& text, QChar ch) {
    if (text.size() > 4) return QChar();
    return IsDigit(ch) || ch == kBackspaceChar ? ch : QChar();
}

// ---------------------------------------------------------------- the edit

TQorKeyPressEdit::TQorKeyPressEdit(QWidget* parent) : QLineEdit(parent) {}

// With no rule nothing is inserted and false comes back; an Enter the rule lets pass is neither
// inserted nor acted on.
bool TQorKeyPressEdit::TypeChar(QChar ch) {
    if (!OnKeyPress) return false;
    const QChar out = OnKeyPress(text(), ch);
    if (out.isNull()) return true;  // dropped
    if (out == kBackspaceChar) {
        backspace();
    } else if (out != kEnterChar) {
        insert(QString(out));
    }
    return true;
}

// Each character is judged against the text as it stands after the ones before it, so pasting
// "0ab" into an empty master-code field yields "0AB".
void TQorKeyPressEdit::TypeText(const QString& text) {
    for (const QChar c : text) {
        // Line breaks and other control characters of a pasted text are not keys.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) continue;
        TypeChar(c);
    }
}

void TQorKeyPressEdit::keyPressEvent(QKeyEvent* event) {
    if (OnKeyPress) {
        if (PasteThroughKeyPress && event->matches(QKeySequence::Paste)) {
            PasteFromClipboard(false);
            event->accept();
            return;
        }
        QChar ch;
        // Ctrl, Alt and Meta combinations bypass the rule so that shortcuts still reach QLineEdit;
        // Shift does not count.
        const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        if (event->key() == Qt::Key_Backspace && plain) ch = kBackspaceChar;
        else if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && plain) ch = kEnterChar;
        else if (plain && event->text().size() == 1 && event->text().at(0).isPrint()) ch = event->text().at(0);
        if (!ch.isNull()) {
            const QChar out = OnKeyPress(text(), ch);
            if (out.isNull()) {
                event->accept();
                return;
            }
            if (out == ch && ch != kEnterChar) {
                QLineEdit::keyPressEvent(event);
                return;
            }
            if (out == kEnterChar) {  // Enter the rule let pass goes on to the dialog
                QLineEdit::keyPressEvent(event);
                return;
            }
            // A changed character, such as 'a' made 'A', is inserted here in place of the typed
            // one.
            insert(QString(out));
            event->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void TQorKeyPressEdit::PasteFromClipboard(bool selection) {
    if (isReadOnly()) return;
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return;
    const QString pasted = clipboard->text(selection ? QClipboard::Selection : QClipboard::Clipboard);
    TypeText(pasted);
}

void TQorKeyPressEdit::contextMenuEvent(QContextMenuEvent* event) {
    if (!PasteThroughKeyPress || !OnKeyPress) {
        QLineEdit::contextMenuEvent(event);
        return;
    }
    QMenu* menu = createStandardContextMenu();
    // The menu is shown without blocking, so it deletes itself once closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (QAction* action : menu->actions()) {
        if (action->objectName() == QLatin1String("edit-paste")) {
            // The standard paste connection is removed so that only the rule-checked paste runs.
            action->disconnect();
            connect(action, &QAction::triggered, this, [this] { PasteFromClipboard(false); });
        }
    }
    menu->popup(event->globalPos());
}

void TQorKeyPressEdit::mouseReleaseEvent(QMouseEvent* event) {
    if (PasteThroughKeyPress && OnKeyPress && event->button() == Qt::MiddleButton) {
        // The X11 selection paste goes through the rule like any other paste.
        if (QGuiApplication::clipboard()->supportsSelection()) PasteFromClipboard(true);
        // Accepted even where there is no selection clipboard, so there the middle button pastes
        // nothing.
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void TQorKeyPressEdit::inputMethodEvent(QInputMethodEvent* event) {
    if (PasteThroughKeyPress && OnKeyPress) {
        const QString commit = event->commitString();
        // The preedit part still reaches QLineEdit; only the committed text goes through the rule.
        QInputMethodEvent stripped(event->preeditString(), event->attributes());
        QLineEdit::inputMethodEvent(&stripped);
        TypeText(commit);
        return;
    }
    QLineEdit::inputMethodEvent(event);
}
