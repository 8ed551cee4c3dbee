// The program editors' entries and input checks: the number, PIN, dial-number
// and key entries (what each lets the installer type and what it refuses on
// leaving) and the lists, panels and key groups the pages are made of.
#include "app/editors/uQorPagedProgramFormChecks.h"
#include "app/editors/uQorPagedProgramForm.h"

#include "app/uCmdModule.h"
#include "app/uMessageSink.h"

#include <QPointer>
#include <QHBoxLayout>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace {

const QString kKeyNotUnique = QStringLiteral("Ошибка ввода параметров ключа!  Введенный код ключа не уникален!");
const QString kPhoneTooLong = QStringLiteral(
    "Ошибка ввода данных. Максимальная длина номера телефона не должна превышать 15 символов.");
const QString kPhoneBadCharacters = QStringLiteral(
    "Ошибка ввода данных.  Введенный номер телефона содержит недопустимые символы!");

// Length caps that KeyInputCheck applies while typing. A key text whose first character is '0' is
// treated as the hexadecimal form and may grow to 14 characters; any other text is the decimal
// form and stops at 7.
constexpr int kHexKeyLength = 14;
constexpr int kDecimalKeyLength = 7;

// Accepts ASCII digits plus the dial modifiers # * , and p or w in either case. Both the
// per-keystroke filter and the exit check use this same set, so the two always agree.
bool IsDialCharacter(QChar c) {
    switch (c.unicode()) {
        case u'#':
        case u'*':
        case u',':
        case u'p':
        case u'w':
        case u'P':
        case u'W': return true;
        default: return EditorIsDigit(c);
    }
}

}  // namespace

const QString kEditorBadCharacters = QStringLiteral("Ошибка ввода данных. Обнаружены недопустимые символы.");

// Builds the range refusal with the bounds joined by "..". For example, min "0" and max "65535"
// end the message with "(0..65535).".
QString EditorRangeMessage(const QString& min, const QString& max) {
    return QStringLiteral("Ошибка ввода данных. Превышен диапазон допустимых значений (") + min + QStringLiteral("..") +
           max + QStringLiteral(").");
}

// Only ASCII '0'..'9' pass; other Unicode digits count as bad characters.
bool EditorIsDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

bool EditorIsHexDigit(QChar c) {
    const char16_t u = c.unicode();
    return EditorIsDigit(c) || (u >= u'A' && u <= u'F') || (u >= u'a' && u <= u'f');
}

// Returns -1 for empty text or any non-digit, so callers read a negative result as bad characters.
// The value is clamped to 10^12 after every digit, so long strings cannot overflow;
// "99999999999999" yields 1000000000000, which still fails any int range check.
std::int64_t EditorDecimalValue(const QString& text) {
    if (text.isEmpty()) return -1;
    std::int64_t value = 0;
    for (const QChar c : text) {
        if (!EditorIsDigit(c)) return -1;
        value = std::min<std::int64_t>(value * 10 + (c.unicode() - u'0'), 1'000'000'000'000LL);
    }
    return value;
}

// Same contract as EditorDecimalValue, but in base 16: -1 for empty or non-hex text, either letter
// case accepted, clamped to 10^12 after each digit. For example, "1F" gives 1*16+15 = 31.
std::int64_t EditorHexValue(const QString& text) {
    if (text.isEmpty()) return -1;
    std::int64_t value = 0;
    for (const QChar c : text) {
        if (!EditorIsHexDigit(c)) return -1;
        const char16_t u = c.unicode();
        const int digit = EditorIsDigit(c) ? u - u'0' : (u >= u'a' ? u - u'a' + 10 : u - u'A' + 10);
        value = std::min<std::int64_t>(value * 16 + digit, 1'000'000'000'000LL);
    }
    return value;
}

// ---------------------------------------------------------------- components

TQorKeyPressEdit* TQorPagedProgramForm::MakeNumberEdit(QWidget* parent, const QString& name, TQorUpDown** upDown,
                                                       int min, int max) {
    // The up-down's name is "ud" followed by the edit name minus its first three characters.
    // CheckExitBoxInput rebuilds that name to find the up-down, so both sides must keep this
    // naming.
    auto* edit = new TQorKeyPressEdit(parent);
    edit->setObjectName(name);
    edit->OnKeyPress = &TQorPagedProgramForm::CheckDigitsOnlyInput;
    edit->setMaximumWidth(80);
    // For example, an edit named "edtDelay" gets an up-down named "udDelay".
    auto* ud = new TQorUpDown(parent, QStringLiteral("ud") + name.mid(3));
    ud->SetRange(min, max);
    ud->SetAssociate(edit);
    *upDown = ud;
    AddExitCheck(edit, [this, edit] { return CheckExitBoxInput(edit); });
    return edit;
}

TQorKeyPressEdit* TQorPagedProgramForm::MakeKeyEdit(QWidget* parent, const QString& name) {
    auto* edit = new TQorKeyPressEdit(parent);
    edit->setObjectName(name);
    edit->setValidator(new TQorCaseValidator(edit, true));
    edit->OnKeyPress = &TQorPagedProgramForm::KeyInputCheck;
    AddExitCheck(edit, [this, edit] { return CheckKeyExitBoxInput(edit); });
    return edit;
}

QToolButton* TQorPagedProgramForm::MakeKeyFetchButton(QWidget* parent, const QString& name) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
    button->setToolTip(QStringLiteral("Считать последний предъявленный ключ из прибора"));
    button->setStatusTip(button->toolTip());
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

TQorListView* TQorPagedProgramForm::MakeList(QWidget* parent, const QString& name, const QStringList& columns, int page,
                                             bool veto) {
    auto* list = new TQorListView(parent, name);
    list->Model()->SetColumns(columns);
    // With veto on, every selection change asks for the current value of IsAllowItemChanging. So a
    // refused exit check can hold the list on its row.
    if (veto) list->OnChanging = [this] { return IsAllowItemChanging; };
    // The page index is captured by value, so ListSelectItem knows which page's list fired.
    list->OnSelectItem = [this, page](int row) { ListSelectItem(page, row); };
    list->OnHotKey = [this](QKeyEvent* event) { return DataHotKeyClick(event); };
    return list;
}

QGroupBox* TQorPagedProgramForm::MakeListPanel(QWidget* parent, const QString& name, const QString& caption,
                                               TQorListView* list) {
    auto* panel = new QGroupBox(caption, parent);
    panel->setObjectName(name);
    list->setParent(panel);
    auto* layout = new QVBoxLayout(panel);
    layout->addWidget(list);
    return panel;
}

void TQorPagedProgramForm::PlaceInTwoColumns(QWidget* page, std::initializer_list<QWidget*> left,
                                             std::initializer_list<QWidget*> right) {
    auto* layout = new QHBoxLayout(page);
    // Builds the left column, then the right. Each column gets a trailing stretch so its groups
    // pack to the top. Equal stretch factors of 1 split the page width evenly.
    for (const std::initializer_list<QWidget*>& groups : {left, right}) {
        auto* column = new QVBoxLayout();
        for (QWidget* group : groups) column->addWidget(group);
        column->addStretch(1);
        layout->addLayout(column, 1);
    }
}

QWidget* TQorPagedProgramForm::ListAndProperties(QWidget* page, QWidget* listPanel, QWidget* properties) {
    auto* layout = new QHBoxLayout(page);
    // The list panel and the properties share the width in a 3:2 ratio.
    layout->addWidget(listPanel, 3);
    layout->addWidget(properties, 2);
    return page;
}

QGroupBox* TQorPagedProgramForm::KeyIDGroup(QWidget* parent, const QString& name, QWidget* edit, QWidget* button) {
    QGroupBox* group = MakeTitledGroup(parent, name, QStringLiteral(" ID ключа "));
    auto* layout = new QHBoxLayout(group);
    layout->addWidget(edit, 1);
    layout->addWidget(button);
    return group;
}

void TQorPagedProgramForm::WireCheckList(TQorCheckListBox* box, std::function<void()> handler) {
    // Clicks that arrive while FReady is false are ignored, so the handler never runs then.
    box->OnClickCheck = [this, handler = std::move(handler)] {
        if (FReady) handler();
    };
}

// These lists and this column are all that IsKeyCodeUnique scans. With no lists set, every key
// counts as unique.
void TQorPagedProgramForm::SetKeyLists(std::vector<TQorListView*> lists, int column) {
    FKeyLists = std::move(lists);
    FKeyColumn = column;
}

// ---------------------------------------------------------------- the input checks

QChar TQorPagedProgramForm::CheckDigitsOnlyInput(const QString&, QChar ch) {
    // A null QChar drops the keystroke. Backspace passes so the user can still delete.
    return EditorIsDigit(ch) || ch == kBackspaceChar ? ch : QChar();
}

bool TQorPagedProgramForm::CheckExitBoxInput(TQorKeyPressEdit* edit) {
    // With checks suspended or no edit, the current IsAllowItemChanging is returned unchanged.
    if (ExitChecksSuspended() || edit == nullptr) return IsAllowItemChanging;
    if (!edit->isVisibleTo(this)) return Accept();  // hidden: never stored as typed
    // Uses the same "ud" + name.mid(3) rule as MakeNumberEdit. An edit without a matching up-down
    // is not checked.
    auto* upDown = findChild<TQorUpDown*>(QStringLiteral("ud") + edit->objectName().mid(3));
    if (upDown == nullptr) return IsAllowItemChanging;
    // Empty text becomes "0" and is then range-checked as zero. With a minimum of 1, emptying the
    // edit is therefore refused.
    if (edit->text().isEmpty()) edit->setText(QStringLiteral("0"));
    const std::int64_t value = EditorDecimalValue(edit->text());
    if (value < 0) return Refuse(edit, kEditorBadCharacters);
    // Values clamped at 10^12 also land here, since they exceed any int bound.
    if (value < upDown->Min() || value > upDown->Max())
        return Refuse(edit, EditorRangeMessage(QString::number(upDown->Min()), QString::number(upDown->Max())));
    // Value lies within the int bounds Min..Max, so the cast keeps it unchanged.
    upDown->SetPosition(static_cast<int>(value));
    return Accept();
}

bool TQorPagedProgramForm::CheckPinCodeInput(TQorKeyPressEdit* edit) {
    if (ExitChecksSuspended() || edit == nullptr) return IsAllowItemChanging;
    if (!edit->isVisibleTo(this)) return Accept();  // hidden: never stored as typed
    if (edit->text().isEmpty()) edit->setText(QStringLiteral("0"));
    const std::int64_t value = EditorDecimalValue(edit->text());
    if (value < 0) return Refuse(edit, kEditorBadCharacters);
    // Empty text was already turned into "0", so it passes as the lowest value.
    if (value > 65535) return Refuse(edit, EditorRangeMessage(QStringLiteral("0"), QStringLiteral("65535")));
    return Accept();
}

QChar TQorPagedProgramForm::CheckDialPhoneInput(const QString& text, QChar ch) {
    if (ch == kBackspaceChar) return ch;
    // Once the text reaches kMaxPhoneDigits, further characters are dropped. Backspace is handled
    // first, so shortening the number still works.
    if (text.size() >= kMaxPhoneDigits) return QChar();
    return IsDialCharacter(ch) ? ch : QChar();
}

// An emptied or hidden number is acceptable (an empty number is stored), so
// it ends a refusal of what the edit held before.
bool TQorPagedProgramForm::CheckDialPhoneEditBoxInput(TQorKeyPressEdit* edit) {
    if (ExitChecksSuspended() || edit == nullptr) return IsAllowItemChanging;
    if (!edit->isVisibleTo(this) || edit->text().isEmpty()) return Accept();
    const QString text = edit->text();
    // Text put into the edit without keystrokes never went through CheckDialPhoneInput, so the
    // length and characters are checked again here.
    if (text.size() > kMaxPhoneDigits) return Refuse(edit, kPhoneTooLong);
    if (!std::all_of(text.cbegin(), text.cend(), IsDialCharacter)) return Refuse(edit, kPhoneBadCharacters);
    return Accept();
}

QChar TQorPagedProgramForm::KeyInputCheck(const QString& text, QChar ch) {
    if (ch == kBackspaceChar) return ch;
    if (!EditorIsHexDigit(ch)) return QChar();
    // Only the first character picks the form. "0A1" may grow to 14 characters, while "123" stops
    // at 7. Hex letters are accepted in both forms here; CheckKeyCode judges the result on exit.
    const bool hexForm = !text.isEmpty() && text.at(0) == QChar(u'0');
    if (text.size() >= (hexForm ? kHexKeyLength : kDecimalKeyLength)) return QChar();
    return ch;
}

bool TQorPagedProgramForm::CheckKeyExitBoxInput(TQorKeyPressEdit* edit) {
    if (ExitChecksSuspended() || edit == nullptr) return IsAllowItemChanging;
    const QString text = edit->text();
    // An empty key is always accepted on exit; IsStorableKeyText likewise treats empty text as
    // storable.
    if (text.isEmpty()) return Accept();
    // CheckKeyCode shows its own message, so the refusal carries empty text.
    if (!CheckKeyCode(text)) return Refuse(edit, QString());  // it has told the user why
    if (!IsKeyCodeUnique(text)) return Refuse(edit, kKeyNotUnique);
    return Accept();
}

bool TQorPagedProgramForm::IsKeyCodeUnique(const QString& text) const {
    if (text.isEmpty()) return true;
    int count = 0;
    for (const TQorListView* list : FKeyLists) {
        const TQorListModel* model = list->Model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->Text(row, FKeyColumn) == text && ++count >= 2) return false;
    }
    return true;
}

bool TQorPagedProgramForm::IsStorableKeyText(const QString& text) {
    // The same rules as CheckKeyCode: the hexadecimal form in capitals only.
    return text.isEmpty() || (IsValidKeyCodeText(text) && text == text.toUpper());
}

QString TQorPagedProgramForm::ReadPresentedKeyText() {
    // Returns empty text when no key was read from the device.
    const std::optional<TQoKey> key = ReadKeyID(DevID);
    return key ? KeyToText(*key) : QString();
}

// The read runs as a command (busy guard): the window stays alive until it
// returns, and is left alone if it began to close meanwhile.
void TQorPagedProgramForm::FetchKeyInto(TQorKeyPressEdit* edit) {
    // QPointer becomes null if the form is destroyed while the device read runs.
    QPointer<TQorPagedProgramForm> self(this);
    const QString text = ReadPresentedKeyText();
    // Nothing is written when the form is gone, an exit has started (ExitFlag nonzero), the form
    // is not ready, or no key was read.
    if (!self || ExitFlag != 0 || !FReady || text.isEmpty()) return;
    edit->setText(text);
    edit->setFocus(Qt::OtherFocusReason);
}
