// The program editors' shared machinery: frame, page table, commit protocol,
// list pages, input checks and the editor operations over the page table.
#include "app/editors/uQorPagedProgramForm.h"

#include "app/uCmdModule.h"
#include "app/uDialogLayout.h"
#include "app/uMessageSink.h"

#include <QCloseEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <optional>

namespace {

const QString kConfirmCaption = QStringLiteral("Подтверждение");
const QString kClearProgramQuestion = QStringLiteral("Произвести очистку программы прибора?");
const QString kClearPageQuestion = QStringLiteral("Произвести очистку");
const QString kKeyNotUnique = QStringLiteral("Ошибка ввода параметров ключа!  Введенный код ключа не уникален!");
const QString kPhoneTooLong = QStringLiteral(
    "Ошибка ввода данных. Максимальная длина номера телефона не должна превышать 15 символов.");
const QString kPhoneBadCharacters = QStringLiteral(
    "Ошибка ввода данных.  Введенный номер телефона содержит недопустимые символы!");

constexpr int kHexKeyLength = 14;
constexpr int kDecimalKeyLength = 7;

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

// Runs an exit check; whatever it raises stays inside the editor.
void RunCheck(const std::function<bool()>& check) {
    try {
        check();
    } catch (...) {}
}

}  // namespace

const QString kEditorBadCharacters = QStringLiteral("Ошибка ввода данных. Обнаружены недопустимые символы.");

QString EditorRangeMessage(const QString& min, const QString& max) {
    return QStringLiteral("Ошибка ввода данных. Превышен диапазон допустимых значений (") + min + QStringLiteral("..") +
           max + QStringLiteral(").");
}

bool EditorIsDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

bool EditorIsHexDigit(QChar c) {
    const char16_t u = c.unicode();
    return EditorIsDigit(c) || (u >= u'A' && u <= u'F') || (u >= u'a' && u <= u'f');
}

std::int64_t EditorDecimalValue(const QString& text) {
    if (text.isEmpty()) return -1;
    std::int64_t value = 0;
    for (const QChar c : text) {
        if (!EditorIsDigit(c)) return -1;
        value = std::min<std::int64_t>(value * 10 + (c.unicode() - u'0'), 1'000'000'000'000LL);
    }
    return value;
}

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

// ---------------------------------------------------------------- life

TQorPagedProgramForm::TQorPagedProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision)
    : TQorProgramForm(owner, ID, Revision) {}

TQorPagedProgramForm::~TQorPagedProgramForm() { ShutDown(); }

// From here on no handler may run: the children go after the editor's own
// part is gone, and losing the focus or a selection on the way must not
// reach it.
void TQorPagedProgramForm::ShutDown() {
    FReady = false;
    ExitFlag = 0xFFFFFFFFu;
    for (QObject* child : findChildren<QObject*>()) {
        child->removeEventFilter(this);
        QObject::disconnect(child, nullptr, this, nullptr);
    }
    for (TQorListView* list : findChildren<TQorListView*>()) {
        list->OnChanging = nullptr;
        list->OnSelectItem = nullptr;
        list->OnHotKey = nullptr;
    }
    for (TQorCheckListBox* box : findChildren<TQorCheckListBox*>()) box->OnClickCheck = nullptr;
    for (TQorUpDown* upDown : findChildren<TQorUpDown*>()) upDown->OnClick = nullptr;
    for (TQorKeyPressEdit* edit : findChildren<TQorKeyPressEdit*>()) edit->OnKeyPress = nullptr;
    if (pnlFormCaption != nullptr) pnlFormCaption->OnClose = nullptr;
}

void TQorPagedProgramForm::StartEditor(const QString& caption) {
    ExitFlag = 0;
    pnlFormCaption->SetCaption(caption);
    ClearClipBoard();
    IsAllowItemChanging = true;
    FShownTab = 0;
    dtDockTabSet->setCurrentIndex(0);
    FPageControl->setCurrentIndex(PageOfTab(0));
    FReady = true;
    {
        TQorCommitHold hold(this);
        InitLists();
    }
    FillAllLists();
    ShowProgramActions(true);
}

void TQorPagedProgramForm::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

void TQorPagedProgramForm::FormClose() {
    if (ExitFlag != 0) return;
    ExitFlag = 0xFFFFFFFFu;  // from now on no exit check runs
    ShowProgramActions(false);
}

// ---------------------------------------------------------------- the frame

void TQorPagedProgramForm::BuildFrame(const QString& mainName, const QString& pageControlName) {
    pnlFormCaption = new TQorCaptionPanel(this, QStringLiteral("pnlFormCaption"));
    pnlFormCaption->OnClose = [] { CloseChildForm(); };

    auto* main = new QWidget(this);
    main->setObjectName(mainName);
    dtDockTabSet = new QTabBar(main);
    dtDockTabSet->setObjectName(QStringLiteral("dtDockTabSet"));
    dtDockTabSet->setExpanding(false);
    dtDockTabSet->setFocusPolicy(Qt::StrongFocus);
    FPageControl = new QStackedWidget(main);
    FPageControl->setObjectName(pageControlName);

    auto* mainLayout = new QVBoxLayout(main);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);
    mainLayout->addWidget(dtDockTabSet);
    mainLayout->addWidget(FPageControl, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pnlFormCaption);
    layout->addWidget(main, 1);

    mnuServicePopupMenu = new QMenu(this);
    mnuServicePopupMenu->setObjectName(QStringLiteral("mnuServicePopupMenu"));
    const auto item = [this](const char* name, const QString& caption) {
        QAction* action = mnuServicePopupMenu->addAction(caption);
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    mniCopyItemToClipBoard = item("mniCopyItemToClipBoard", QStringLiteral("Копировать"));
    mniPasteItemFromClipBoard = item("mniPasteItemFromClipBoard", QStringLiteral("Вставить"));
    mniSeparator1 = mnuServicePopupMenu->addSeparator();
    mniSeparator1->setObjectName(QStringLiteral("mniSeparator1"));
    mniSelectAllItemsInList = item("mniSelectAllItemsInList", QStringLiteral("Отметить все"));
    mniDeselectAllItemsInList = item("mniDeselectAllItemsInList", QStringLiteral("Снять все отметки"));
    mniSeparator2 = mnuServicePopupMenu->addSeparator();
    mniSeparator2->setObjectName(QStringLiteral("mniSeparator2"));
    mniSeparator2->setVisible(false);
    mniClearProgramPageData = item("mniClearProgramPageData", QStringLiteral("Очистить страницу"));
    mniClearProgramData = item("mniClearProgramData", QStringLiteral("Очистить программу прибора"));
    mniClearProgramData->setStatusTip(QStringLiteral("Произвести полную очистку программы прибора"));
    mniClearProgramData->setToolTip(mniClearProgramData->statusTip());

    Wire(mniCopyItemToClipBoard, &QAction::triggered, [this] { CopyItemToClipBoard(); });
    Wire(mniPasteItemFromClipBoard, &QAction::triggered, [this] { PasteItemFromClipBoard(); });
    Wire(mniSelectAllItemsInList, &QAction::triggered,
         [this] { CheckAllItemsInList(qobject_cast<TQorCheckListBox*>(FMenuComponent), true); });
    Wire(mniDeselectAllItemsInList, &QAction::triggered,
         [this] { CheckAllItemsInList(qobject_cast<TQorCheckListBox*>(FMenuComponent), false); });
    Wire(mniClearProgramPageData, &QAction::triggered, [this] { ClearCurrentProgramDataPage(); });
    Wire(mniClearProgramData, &QAction::triggered, [this] { ClearProgramData(); });

    connect(dtDockTabSet, &QTabBar::currentChanged, this, [this](int tab) { dtDockTabSetChange(tab); });
}

int TQorPagedProgramForm::AddPage(TQorEditorPage page) {
    const int index = static_cast<int>(FPages.size());
    if (page.Sheet != nullptr) FPageControl->addWidget(page.Sheet);
    if (page.Present) dtDockTabSet->addTab(page.Caption);
    FPages.push_back(std::move(page));
    return index;
}

// The page control's menu also serves every component on the pages that has
// no menu of its own.
void TQorPagedProgramForm::AttachServiceMenus() {
    FPageControl->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(FPageControl, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { ShowServiceMenu(FPageControl, FPageControl->mapToGlobal(pos)); });
    for (TQorCheckListBox* box : findChildren<TQorCheckListBox*>()) {
        box->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(box, &QWidget::customContextMenuRequested, this,
                [this, box](const QPoint& pos) { ShowServiceMenu(box, box->viewport()->mapToGlobal(pos)); });
    }
}

void TQorPagedProgramForm::ShowServiceMenu(QWidget* component, const QPoint& globalPos) {
    if (!FReady) return;
    mnuServicePopupMenuPopup(component);
    mnuServicePopupMenu->popup(globalPos);
}

void TQorPagedProgramForm::mnuServicePopupMenuPopup(QWidget* component) {
    FMenuComponent = component;
    const bool onCheckList = qobject_cast<TQorCheckListBox*>(component) != nullptr;
    mniSelectAllItemsInList->setVisible(onCheckList);
    mniDeselectAllItemsInList->setVisible(onCheckList);
    mniSeparator2->setVisible(false);
    if (onCheckList) {
        for (QAction* action : {mniCopyItemToClipBoard, mniPasteItemFromClipBoard, mniSeparator1,
                                mniClearProgramPageData, mniClearProgramData})
            action->setVisible(false);
        return;
    }
    const int page = ActivePage();
    mniClearProgramPageData->setVisible(true);
    mniClearProgramData->setVisible(true);
    const bool known = page >= 0 && page < PageCount();
    if (known && !FPages[static_cast<std::size_t>(page)].ClearCaption.isEmpty())
        mniClearProgramPageData->setText(FPages[static_cast<std::size_t>(page)].ClearCaption);
    const bool itemPage = known && FPages[static_cast<std::size_t>(page)].ClipKind != 0;
    mniCopyItemToClipBoard->setVisible(itemPage);
    mniPasteItemFromClipBoard->setVisible(itemPage);
    mniSeparator1->setVisible(itemPage);
    mniPasteItemFromClipBoard->setEnabled(itemPage && CanPasteItem());
    if (itemPage) {
        mniCopyItemToClipBoard->setText(FPages[static_cast<std::size_t>(page)].CopyCaption);
        mniPasteItemFromClipBoard->setText(FPages[static_cast<std::size_t>(page)].PasteCaption);
    }
}

void TQorPagedProgramForm::CheckAllItemsInList(TQorCheckListBox* box, bool checked) {
    if (box != nullptr) box->CheckAll(checked);
}

// ---------------------------------------------------------------- components

TQorKeyPressEdit* TQorPagedProgramForm::MakeNumberEdit(QWidget* parent, const QString& name, TQorUpDown** upDown,
                                                       int min, int max) {
    auto* edit = new TQorKeyPressEdit(parent);
    edit->setObjectName(name);
    edit->OnKeyPress = &TQorPagedProgramForm::CheckDigitsOnlyInput;
    edit->setMaximumWidth(80);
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
    if (veto) list->OnChanging = [this] { return IsAllowItemChanging; };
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

QWidget* TQorPagedProgramForm::ListAndProperties(QWidget* page, QWidget* listPanel, QWidget* properties) {
    auto* layout = new QHBoxLayout(page);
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
    box->OnClickCheck = [this, handler = std::move(handler)] {
        if (FReady) handler();
    };
}

void TQorPagedProgramForm::SetKeyLists(std::vector<TQorListView*> lists, int column) {
    FKeyLists = std::move(lists);
    FKeyColumn = column;
}

// ---------------------------------------------------------------- exit checks

void TQorPagedProgramForm::AddExitCheck(QWidget* edit, std::function<bool()> check) {
    FExitChecks.insert(edit, std::move(check));
    edit->installEventFilter(this);
}

bool TQorPagedProgramForm::eventFilter(QObject* watched, QEvent* event) {
    if (FReady && event->type() == QEvent::FocusOut && !FSkipExitCheck && !FInExitCheck && !ExitChecksSuspended()) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Switching to another window or opening a menu does not leave the edit.
        const bool leaves = reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason &&
                            reason != Qt::MenuBarFocusReason;
        const auto it = FExitChecks.constFind(watched);
        if (leaves && it != FExitChecks.constEnd()) {
            FInExitCheck = true;
            RunCheck(it.value());
            FInExitCheck = false;
        }
    }
    return TQorProgramForm::eventFilter(watched, event);
}

bool TQorPagedProgramForm::LeaveFocusedEdit() {
    QWidget* focused = focusWidget();
    if (focused != nullptr && !ExitChecksSuspended() && !FInExitCheck) {
        const auto it = FExitChecks.constFind(focused);
        if (it != FExitChecks.constEnd()) {
            FInExitCheck = true;
            RunCheck(it.value());
            FInExitCheck = false;
            if (!IsAllowItemChanging) return false;
        }
    }
    FSkipExitCheck = true;
    dtDockTabSet->setFocus(Qt::OtherFocusReason);
    FSkipExitCheck = false;
    return IsAllowItemChanging;
}

bool TQorPagedProgramForm::Refuse(QWidget* edit, const QString& message) {
    IsAllowItemChanging = false;
    if (edit != nullptr) edit->setFocus(Qt::OtherFocusReason);
    if (!message.isEmpty()) ShowErrorMessage(message);
    return false;
}

bool TQorPagedProgramForm::Accept() {
    IsAllowItemChanging = true;
    return true;
}

// ---------------------------------------------------------------- the input checks

QChar TQorPagedProgramForm::CheckDigitsOnlyInput(const QString&, QChar ch) {
    return EditorIsDigit(ch) || ch == kBackspaceChar ? ch : QChar();
}

bool TQorPagedProgramForm::CheckExitBoxInput(TQorKeyPressEdit* edit) {
    if (ExitChecksSuspended() || edit == nullptr) return IsAllowItemChanging;
    if (!edit->isVisibleTo(this)) return Accept();  // hidden: never stored as typed
    auto* upDown = findChild<TQorUpDown*>(QStringLiteral("ud") + edit->objectName().mid(3));
    if (upDown == nullptr) return IsAllowItemChanging;
    if (edit->text().isEmpty()) edit->setText(QStringLiteral("0"));
    const std::int64_t value = EditorDecimalValue(edit->text());
    if (value < 0) return Refuse(edit, kEditorBadCharacters);
    if (value < upDown->Min() || value > upDown->Max())
        return Refuse(edit, EditorRangeMessage(QString::number(upDown->Min()), QString::number(upDown->Max())));
    upDown->SetPosition(static_cast<int>(value));
    return Accept();
}

bool TQorPagedProgramForm::CheckPinCodeInput(TQorKeyPressEdit* edit) {
    if (ExitChecksSuspended() || edit == nullptr) return IsAllowItemChanging;
    if (!edit->isVisibleTo(this)) return Accept();  // hidden: never stored as typed
    if (edit->text().isEmpty()) edit->setText(QStringLiteral("0"));
    const std::int64_t value = EditorDecimalValue(edit->text());
    if (value < 0) return Refuse(edit, kEditorBadCharacters);
    if (value > 65535) return Refuse(edit, EditorRangeMessage(QStringLiteral("0"), QStringLiteral("65535")));
    return Accept();
}

QChar TQorPagedProgramForm::CheckDialPhoneInput(const QString& text, QChar ch) {
    if (ch == kBackspaceChar) return ch;
    if (text.size() >= kMaxPhoneDigits) return QChar();
    return IsDialCharacter(ch) ? ch : QChar();
}

// An emptied or hidden number is acceptable (an empty number is stored), so
// it ends a refusal of what the edit held before.
bool TQorPagedProgramForm::CheckDialPhoneEditBoxInput(TQorKeyPressEdit* edit) {
    if (ExitChecksSuspended() || edit == nullptr) return IsAllowItemChanging;
    if (!edit->isVisibleTo(this) || edit->text().isEmpty()) return Accept();
    const QString text = edit->text();
    if (text.size() > kMaxPhoneDigits) return Refuse(edit, kPhoneTooLong);
    if (!std::all_of(text.cbegin(), text.cend(), IsDialCharacter)) return Refuse(edit, kPhoneBadCharacters);
    return Accept();
}

QChar TQorPagedProgramForm::KeyInputCheck(const QString& text, QChar ch) {
    if (ch == kBackspaceChar) return ch;
    if (!EditorIsHexDigit(ch)) return QChar();
    const bool hexForm = !text.isEmpty() && text.at(0) == QChar(u'0');
    if (text.size() >= (hexForm ? kHexKeyLength : kDecimalKeyLength)) return QChar();
    return ch;
}

bool TQorPagedProgramForm::CheckKeyExitBoxInput(TQorKeyPressEdit* edit) {
    if (ExitChecksSuspended() || edit == nullptr) return IsAllowItemChanging;
    const QString text = edit->text();
    if (text.isEmpty()) return Accept();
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
    const std::optional<TQoKey> key = ReadKeyID(DevID);
    return key ? KeyToText(*key) : QString();
}

// The read runs as a command (busy guard): the window stays alive until it
// returns, and is left alone if it began to close meanwhile.
void TQorPagedProgramForm::FetchKeyInto(TQorKeyPressEdit* edit) {
    QPointer<TQorPagedProgramForm> self(this);
    const QString text = ReadPresentedKeyText();
    if (!self || ExitFlag != 0 || !FReady || text.isEmpty()) return;
    edit->setText(text);
    edit->setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------- pages

int TQorPagedProgramForm::ActivePage() const { return FPageControl->currentIndex(); }

int TQorPagedProgramForm::PageOfTab(int tab) const {
    int shown = -1;
    for (int page = 0; page < PageCount(); ++page)
        if (FPages[static_cast<std::size_t>(page)].Present && ++shown == tab) return page;
    return -1;
}

int TQorPagedProgramForm::TabOfPage(int page) const {
    if (page < 0 || page >= PageCount() || !FPages[static_cast<std::size_t>(page)].Present) return -1;
    int tab = -1;
    for (int p = 0; p <= page && p < PageCount(); ++p)
        if (FPages[static_cast<std::size_t>(p)].Present) ++tab;
    return tab;
}

void TQorPagedProgramForm::dtDockTabSetChange(int newTab) {
    if (!FReady || FChangingTab || newTab < 0) return;
    LeaveFocusedEdit();
    if (!IsAllowItemChanging) {
        FChangingTab = true;
        dtDockTabSet->setCurrentIndex(FShownTab);
        FChangingTab = false;
        return;
    }
    StoreCurrentPage();
    FShownTab = newTab;
    const int page = PageOfTab(newTab);
    if (page < 0) return;
    FPageControl->setCurrentIndex(page);
    if (TQorListView* list = FPages[static_cast<std::size_t>(page)].List) list->setFocus(Qt::OtherFocusReason);
}

void TQorPagedProgramForm::ShowCurrentItem(int page) {
    if (page < 0 || page >= PageCount()) return;
    const TQorEditorPage& row = FPages[static_cast<std::size_t>(page)];
    if (!row.Present || !row.Show) return;
    TQorCommitHold hold(this);
    row.Show();
}

bool TQorPagedProgramForm::StoreCurrentPage() { return StorePage(ActivePage()); }

bool TQorPagedProgramForm::StorePage(int page) {
    if (page < 0 || page >= PageCount()) return true;
    const TQorEditorPage& row = FPages[static_cast<std::size_t>(page)];
    if (!row.Present || !row.Store) return true;
    try {
        row.Store();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TQorPagedProgramForm::ListSelectItem(int page, int row) {
    if (!FReady || FHoldCommits > 0 || row < 0 || page < 0 || page >= PageCount()) return;
    std::int32_t* current = FPages[static_cast<std::size_t>(page)].Current;
    if (current == nullptr || row == *current) return;
    // The item being left is written back first; the list only moves while
    // every entry is acceptable, so this never stores a refused value.
    StorePage(page);
    *current = row;
    ShowCurrentItem(page);
}

bool TQorPagedProgramForm::DataHotKeyClick(QKeyEvent* event) {
    if (!event->modifiers().testFlag(Qt::ControlModifier)) return false;
    if (event->key() == Qt::Key_C) {
        CopyItemToClipBoard();
        return true;
    }
    if (event->key() == Qt::Key_V) {
        PasteItemFromClipBoard();
        return true;
    }
    return false;
}

void TQorPagedProgramForm::FillListPage(int page) {
    TQorEditorPage& row = FPages[static_cast<std::size_t>(page)];
    if (!row.Present || row.List == nullptr) return;
    row.List->Model()->SetRows(row.Rows ? row.Rows() : std::vector<QStringList>{});
    row.List->FitColumns();
    row.List->SelectRow(0);
    if (row.Current != nullptr) *row.Current = 0;
    if (row.Show) row.Show();
}

// Every page is filled from the image. Commits and exit checks are held
// meanwhile and every current index is reset first, so selecting the first
// row of a list never writes the old panel's values over an item of the new
// image; a refused entry ends with the pages it was made on.
void TQorPagedProgramForm::FillAllLists() {
    TQorCommitHold hold(this);
    IsAllowItemChanging = true;
    for (TQorEditorPage& row : FPages)
        if (row.Current != nullptr) *row.Current = 0;
    ResetPageState();
    for (int page = 0; page < PageCount(); ++page) {
        const TQorEditorPage& row = FPages[static_cast<std::size_t>(page)];
        if (!row.Present) continue;
        if (row.List != nullptr) FillListPage(page);
        else if (row.Show) row.Show();
    }
}

// ---------------------------------------------------------------- editor operations

bool TQorPagedProgramForm::CanPasteItem() {
    const int page = ActivePage();
    if (page < 0 || page >= PageCount()) return false;
    const TQorEditorPage& row = FPages[static_cast<std::size_t>(page)];
    return row.Present && row.ClipKind != 0 && ClipBoard.DataType == row.ClipKind &&
           ClipBoardHolds(row.ClipKind, row.ClipSize);
}

bool TQorPagedProgramForm::CopyItemToClipBoard() {
    const int page = ActivePage();
    if (page < 0 || page >= PageCount()) return false;
    const TQorEditorPage& row = FPages[static_cast<std::size_t>(page)];
    if (!row.Present || row.ClipKind == 0 || !row.CopyItem || row.Current == nullptr) return false;
    try {
        // A refused entry is never copied; the commit itself says nothing.
        if (!IsAllowItemChanging || !StoreCurrentPage()) return false;
        const std::vector<std::uint8_t> item = row.CopyItem(*row.Current);
        StoreInClipBoard(row.ClipKind, item.data(), item.size());
        return true;
    } catch (...) {
        return false;
    }
}

bool TQorPagedProgramForm::PasteItemFromClipBoard() {
    const int page = ActivePage();
    if (page < 0 || page >= PageCount()) return false;
    const TQorEditorPage& row = FPages[static_cast<std::size_t>(page)];
    try {
        if (!IsAllowItemChanging || !StoreCurrentPage()) return false;
        if (!CanPasteItem() || !row.PasteItem || row.Current == nullptr) return false;
        if (!row.PasteItem(*row.Current, ClipBoard.Data)) return false;
        ShowCurrentItem(page);
        if (row.RefreshTexts) row.RefreshTexts();
        return true;
    } catch (...) {
        return false;
    }
}

bool TQorPagedProgramForm::PrepareProgramData() {
    LeaveFocusedEdit();
    if (!IsAllowItemChanging) return false;
    return StoreCurrentPage();
}

void TQorPagedProgramForm::ClearProgramData() {
    try {
        if (QorMessageBox(kClearProgramQuestion, kConfirmCaption, QMessageBox::Question,
                          QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        ClearImage();
        FillAllLists();
    } catch (...) {}
}

// The question carries no icon.
void TQorPagedProgramForm::ClearCurrentProgramDataPage() {
    try {
        const int page = ActivePage();
        if (page < 0 || page >= PageCount()) return;
        const TQorEditorPage& row = FPages[static_cast<std::size_t>(page)];
        if (!row.Present) return;
        if (QorMessageBox(kClearPageQuestion + row.ClearWords + QLatin1Char('?'), kConfirmCaption, QMessageBox::NoIcon,
                          QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        if (row.Clear) row.Clear();
        FillAllLists();
    } catch (...) {}
}

void TQorPagedProgramForm::RefreshData() { FillAllLists(); }

bool TQorPagedProgramForm::SaveProgramToStream(TQoMemoryStream& stream) {
    if (!PrepareProgramData()) return false;
    try {
        return SaveImage(stream);
    } catch (...) {
        return false;
    }
}

bool TQorPagedProgramForm::LoadProgramFromStream(TQoMemoryStream& stream) {
    try {
        if (!LoadImage(stream)) return false;
        RefreshData();
        return true;
    } catch (...) {
        return false;
    }
}

bool TQorPagedProgramForm::SaveServiceKeyListToStream(TQoMemoryStream& stream) {
    const int page = ActivePage();
    if (page >= 0 && page < PageCount() && FPages[static_cast<std::size_t>(page)].ServiceKeys && !PrepareProgramData())
        return false;
    try {
        return SaveServiceKeys(stream);
    } catch (...) {
        return false;
    }
}

bool TQorPagedProgramForm::LoadServiceKeyListFromStream(TQoMemoryStream& stream) {
    try {
        if (stream.Size() == 0) return false;
        // The pages are filled anew after the load: what the installer has
        // entered on another page is kept, not thrown away with the refill.
        const int page = ActivePage();
        const bool keyPage = page >= 0 && page < PageCount() && FPages[static_cast<std::size_t>(page)].ServiceKeys;
        if (!keyPage && IsAllowItemChanging) StoreCurrentPage();
        if (!LoadServiceKeys(stream)) return false;
        RefreshData();
        return true;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------- list-page rows

namespace {

// The loop types as the list shows them.
const QStringList kLoopTypeTexts = {
    QStringLiteral("Охранный"),           QStringLiteral("Круглосуточный"),
    QStringLiteral("Тревожный"),          QStringLiteral("Пожарный на 4 состояния"),
    QStringLiteral("Пожарный замкнутый"), QStringLiteral("Пожарный разомкнутый"),
    QStringLiteral("Пожарный дымовой"),   QStringLiteral("Контроль пожаротушения"),
};

// The loop types as the type box names them.
const QStringList kLoopTypeNames = {
    QStringLiteral("Охранный"),
    QStringLiteral("Круглосуточный"),
    QStringLiteral("Тревожный"),
    QStringLiteral("Пожарный на 4 состояния"),
    QStringLiteral("Пожарный замкнутый (сработка на обрыв)"),
    QStringLiteral("Пожарный разомкнутый (сработка на КЗ)"),
    QStringLiteral("Пожарный дымовой 2-х проводный"),
    QStringLiteral("Контроль пожаротушения"),
};

const QStringList kLoopReactionTexts = {QStringLiteral("750 мс"), QStringLiteral("500 мс"), QStringLiteral("250 мс"),
                                        QStringLiteral(" 60 мс")};

void SetRowVisible(QLabel* label, QWidget* edit, QWidget* upDown, bool visible) {
    label->setVisible(visible);
    edit->setVisible(visible);
    upDown->setVisible(visible);
}

}  // namespace

QString TQorPagedProgramForm::LoopTypeText(int type) { return kLoopTypeTexts.value(type); }

QString TQorPagedProgramForm::LoopReactionText(int reaction) { return kLoopReactionTexts.value(reaction); }

QWidget* TQorPagedProgramForm::BuildLoopPage(TQorLoopPageRows& rows, int pageIndex, const std::int32_t* current,
                                             std::function<void()> typeChanged) {
    auto* page = new QWidget(FPageControl);
    page->setObjectName(QStringLiteral("tsLoops"));
    rows.lvLoopList = MakeList(page, QStringLiteral("lvLoopList"),
                               {QStringLiteral("Наименование"), QStringLiteral("Тип шлейфа"), QStringLiteral("Реакция"),
                                QStringLiteral("Зоны, в которые входит шлейф")},
                               pageIndex);
    QGroupBox* listPanel = MakeListPanel(page, QStringLiteral("pnlLoopList"), QStringLiteral(" Шлейфы прибора"),
                                         rows.lvLoopList);

    rows.pnlLoopProps = MakeTitledGroup(page, QStringLiteral("pnlLoopProps"), QStringLiteral(" Свойства шлейфа №"));
    QGroupBox* typeGroup = MakeTitledGroup(rows.pnlLoopProps, QStringLiteral("gbxLoopType"),
                                           QStringLiteral(" Тип шлейфа "));
    rows.cbxLoopType = MakeComboBox(typeGroup, QStringLiteral("cbxLoopType"), kLoopTypeNames);
    (new QVBoxLayout(typeGroup))->addWidget(rows.cbxLoopType);

    QGroupBox* params = MakeTitledGroup(rows.pnlLoopProps, QStringLiteral("gbxCommonLoopParams"), QString());
    rows.gbxCommonLoopParams = params;
    rows.lblLoopReaction = MakeLabel(params, QStringLiteral("lblLoopReaction"),
                                     QStringLiteral("Время реакции шлейфа (c):"));
    rows.cbxLoopReaction = MakeComboBox(params, QStringLiteral("cbxLoopReaction"), kLoopReactionTexts);
    rows.lblLoopParam1 = MakeLabel(params, QStringLiteral("lblLoopParam1"), QString());
    rows.ebxLoopParam1 = MakeNumberEdit(params, QStringLiteral("ebxLoopParam1"), &rows.udLoopParam1, 0, 255);
    rows.lblLoopParam2 = MakeLabel(params, QStringLiteral("lblLoopParam2"), QString());
    rows.ebxLoopParam2 = MakeNumberEdit(params, QStringLiteral("ebxLoopParam2"), &rows.udLoopParam2, 0, 255);
    auto* grid = new QGridLayout(params);
    AddGridRow(grid, 0, rows.lblLoopReaction, rows.cbxLoopReaction);
    AddGridRow(grid, 1, rows.lblLoopParam1, rows.ebxLoopParam1, rows.udLoopParam1);
    AddGridRow(grid, 2, rows.lblLoopParam2, rows.ebxLoopParam2, rows.udLoopParam2);

    QGroupBox* links = MakeTitledGroup(rows.pnlLoopProps, QStringLiteral("gbxLoopLinks"),
                                       QStringLiteral(" Связывание с другими шлейфами "));
    rows.chkLoopLinkDown = MakeCheckBox(links, QStringLiteral("chkLoopLinkDown"),
                                        QStringLiteral("Связывание с предыдущим"));
    rows.chkLoopLinkUp = MakeCheckBox(links, QStringLiteral("chkLoopLinkUp"),
                                      QStringLiteral("Связывание с последующим"));
    auto* linkLayout = new QVBoxLayout(links);
    linkLayout->addWidget(rows.chkLoopLinkDown);
    linkLayout->addWidget(rows.chkLoopLinkUp);

    auto* props = new QVBoxLayout(rows.pnlLoopProps);
    props->addWidget(typeGroup);
    props->addWidget(params);
    props->addWidget(links);
    props->addStretch(1);

    Wire(rows.cbxLoopType, &QComboBox::currentIndexChanged, std::move(typeChanged));
    Wire(rows.cbxLoopReaction, &QComboBox::currentIndexChanged,
         [&rows, current] { ShowLoopReactionText(rows, *current); });
    return ListAndProperties(page, listPanel, rows.pnlLoopProps);
}

void TQorPagedProgramForm::ShowLoopTypeRows(TQorLoopPageRows& rows, int index, int type, const TQorLoopParams& p,
                                            int maxRelay, bool adcShown) {
    switch (type) {
        case 0:
            rows.lblLoopParam1->setText(QStringLiteral("Задержка входа (с):"));
            rows.lblLoopParam2->setText(QStringLiteral("Задержка выхода (с): "));
            rows.udLoopParam1->SetRange(0, 255);
            rows.udLoopParam1->SetPosition(p.EntryDelay);
            rows.udLoopParam2->SetRange(0, 255);
            rows.udLoopParam2->SetPosition(p.ExitDelay);
            SetRowVisible(rows.lblLoopParam1, rows.ebxLoopParam1, rows.udLoopParam1, true);
            SetRowVisible(rows.lblLoopParam2, rows.ebxLoopParam2, rows.udLoopParam2, true);
            break;
        case 1:
        case 2:
            rows.lblLoopParam1->setText(QString());
            rows.lblLoopParam2->setText(QString());
            SetRowVisible(rows.lblLoopParam1, rows.ebxLoopParam1, rows.udLoopParam1, false);
            SetRowVisible(rows.lblLoopParam2, rows.ebxLoopParam2, rows.udLoopParam2, false);
            break;
        case kQorFireExtinguishingLoop:
            rows.lblLoopParam1->setText(QStringLiteral("№ исполнительного реле :"));
            rows.lblLoopParam2->setText(QString());
            rows.udLoopParam1->SetRange(1, maxRelay);
            rows.udLoopParam1->SetPosition(p.OutputRelay);
            SetRowVisible(rows.lblLoopParam1, rows.ebxLoopParam1, rows.udLoopParam1, true);
            SetRowVisible(rows.lblLoopParam2, rows.ebxLoopParam2, rows.udLoopParam2, false);
            break;
        default:  // the fire types
            rows.lblLoopParam1->setText(QStringLiteral("Время верификации (с):"));
            rows.udLoopParam1->SetRange(0, 255);
            rows.udLoopParam1->SetPosition(p.VerificationTime);
            SetRowVisible(rows.lblLoopParam1, rows.ebxLoopParam1, rows.udLoopParam1, true);
            if (adcShown) {
                rows.lblLoopParam2->setText(QStringLiteral("Коррекция уровня АЦП :"));
                rows.udLoopParam2->SetRange(0, 255);
                rows.udLoopParam2->SetPosition(p.AdcCorrection);
                SetRowVisible(rows.lblLoopParam2, rows.ebxLoopParam2, rows.udLoopParam2, true);
            } else {
                rows.lblLoopParam2->setText(QString());
                SetRowVisible(rows.lblLoopParam2, rows.ebxLoopParam2, rows.udLoopParam2, false);
            }
            break;
    }
    rows.lvLoopList->Model()->SetText(index, 1, LoopTypeText(type));
}

void TQorPagedProgramForm::BuildLinkSheets(TQorLinkSheetRows& rows, QWidget* parent, int stationMax) {
    rows.tsPimaProps = new QWidget(parent);
    QWidget* pimaSheet = rows.tsPimaProps;
    pimaSheet->setObjectName(QStringLiteral("tsPimaProps"));
    rows.ebxStationNumber = MakeNumberEdit(pimaSheet, QStringLiteral("ebxStationNumber"), &rows.udStationNumber,
                                           kQorFirstPimaStation, stationMax);
    rows.cbxFrameInSendCount = MakeComboBox(
        pimaSheet, QStringLiteral("cbxFrameInSendCount"),
        {QStringLiteral("5"), QStringLiteral("7"), QStringLiteral("10"), QStringLiteral("15")});
    rows.cbxSendCount = MakeComboBox(
        pimaSheet, QStringLiteral("cbxSendCount"),
        {QStringLiteral("3"), QStringLiteral("5"), QStringLiteral("7"), QStringLiteral("9")});
    rows.chkUseExtendedMessagseSet = MakeCheckBox(pimaSheet, QStringLiteral("chkUseExtendedMessagseSet"),
                                                  QStringLiteral("Использовать расширенный набор извещений"));
    auto* pima = new QGridLayout(pimaSheet);
    AddGridRow(pima, 0, MakeLabel(pimaSheet, QStringLiteral("lblStationNumber"), QStringLiteral("Номер станции :")),
               rows.ebxStationNumber, rows.udStationNumber);
    AddGridRow(pima, 1,
               MakeLabel(pimaSheet, QStringLiteral("lblFrameInSendCount"), QStringLiteral("Число кадров в посылке :")),
               rows.cbxFrameInSendCount);
    AddGridRow(
        pima, 2,
        MakeLabel(pimaSheet, QStringLiteral("lblSendCount"), QStringLiteral("Число посылок для одного извещения :")),
        rows.cbxSendCount);
    pima->addWidget(rows.chkUseExtendedMessagseSet, 3, 0, 1, 3);

    rows.tsContactIDProps = new QWidget(parent);
    QWidget* contactSheet = rows.tsContactIDProps;
    contactSheet->setObjectName(QStringLiteral("tsContactIDProps"));
    auto* contact = new QGridLayout(contactSheet);
    int phoneRow = 0;
    for (TQorKeyPressEdit** phone : {&rows.ebxDialPhone1, &rows.ebxDialPhone2}) {
        const QString number = QString::number(phoneRow + 1);
        auto* edit = new TQorKeyPressEdit(contactSheet);
        edit->setObjectName(QStringLiteral("ebxDialPhone") + number);
        edit->setMaxLength(kMaxPhoneDigits);
        edit->setValidator(new TQorCaseValidator(edit, false));
        edit->OnKeyPress = &TQorPagedProgramForm::CheckDialPhoneInput;
        AddExitCheck(edit, [this, edit] { return CheckDialPhoneEditBoxInput(edit); });
        *phone = edit;
        AddGridRow(contact, phoneRow,
                   MakeLabel(contactSheet, QStringLiteral("lblDialPhone") + number,
                             QStringLiteral("Телефон №") + number + QLatin1Char(':')),
                   edit);
        ++phoneRow;
    }
}

namespace {

QString ServiceKeyKind(bool police) { return police ? QStringLiteral("\"ГЗ\"") : QStringLiteral("\"Монтер\""); }

}  // namespace

QString TQorPagedProgramForm::KeyIDText(const QString& text) {
    return text.isEmpty() ? QStringLiteral("Не задан") : text;
}

QWidget* TQorPagedProgramForm::BuildServiceKeyPage(TQorServiceKeyRows& rows, bool police, int pageIndex,
                                                   const std::int32_t* current) {
    const QString kind = ServiceKeyKind(police);
    auto* page = new QWidget(FPageControl);
    page->setObjectName(police ? QStringLiteral("tsGZKeys") : QStringLiteral("tsElectricKeys"));
    TQorListView* list = MakeList(page,
                                  police ? QStringLiteral("lvPoliceKeysList") : QStringLiteral("lvElectricKeysList"),
                                  {QStringLiteral("Наименование"), QStringLiteral("ID")}, pageIndex);
    QGroupBox* listPanel = MakeListPanel(
        page, police ? QStringLiteral("pnlPoliceKeyList") : QStringLiteral("pnlElectricKeyList"),
        QStringLiteral(" Ключи ") + kind + QStringLiteral(" прибора"), list);
    QGroupBox* props = MakeTitledGroup(
        page, police ? QStringLiteral("pnlPoliceKeyProps") : QStringLiteral("pnlElectricKeyProps"),
        QStringLiteral(" Свойства ключа ") + kind + QStringLiteral(" №"));
    TQorKeyPressEdit* edit = MakeKeyEdit(
        props, police ? QStringLiteral("ebxPoliceKeyID") : QStringLiteral("ebxElectricKeyID"));
    QToolButton* button = MakeKeyFetchButton(
        props, police ? QStringLiteral("spbGetPoliceKeyID") : QStringLiteral("spbGetElectricKeyID"));
    auto* layout = new QVBoxLayout(props);
    layout->addWidget(KeyIDGroup(props, police ? QStringLiteral("gbxPoliceKeyID") : QStringLiteral("gbxElectricKeyID"),
                                 edit, button));
    layout->addStretch(1);
    (police ? rows.lvPoliceKeysList : rows.lvElectricKeysList) = list;
    (police ? rows.pnlPoliceKeyProps : rows.pnlElectricKeyProps) = props;
    (police ? rows.ebxPoliceKeyID : rows.ebxElectricKeyID) = edit;
    (police ? rows.spbGetPoliceKeyID : rows.spbGetElectricKeyID) = button;
    Wire(edit, &QLineEdit::textChanged, [&rows, police, current] { ShowServiceKeyText(rows, police, *current); });
    Wire(button, &QToolButton::clicked, [this, edit] { FetchKeyInto(edit); });
    return ListAndProperties(page, listPanel, props);
}

std::vector<QStringList> TQorPagedProgramForm::ServiceKeyListRows(bool police, int count,
                                                                  const std::function<TQoKey(int)>& key) {
    const QString name = QStringLiteral("Ключ ") + ServiceKeyKind(police) + QStringLiteral(" №");
    std::vector<QStringList> rows;
    for (int i = 0; i < count; ++i) rows.push_back({name + QString::number(i + 1), KeyIDText(KeyToText(key(i)))});
    return rows;
}

void TQorPagedProgramForm::ShowServiceKey(TQorServiceKeyRows& rows, bool police, int index, const TQoKey& key) {
    TQorCommitHold hold(this);
    (police ? rows.pnlPoliceKeyProps : rows.pnlElectricKeyProps)
        ->setTitle(QStringLiteral(" Свойства ключа ") + ServiceKeyKind(police) + QStringLiteral(" №") +
                   QString::number(index + 1));
    (police ? rows.ebxPoliceKeyID : rows.ebxElectricKeyID)->setText(KeyToText(key));
}

bool TQorPagedProgramForm::TakeServiceKey(const TQorServiceKeyRows& rows, bool police, TQoKey& key) {
    const QString text = (police ? rows.ebxPoliceKeyID : rows.ebxElectricKeyID)->text();
    return IsStorableKeyText(text) && TextToKey(text, key);
}

void TQorPagedProgramForm::ShowServiceKeyText(TQorServiceKeyRows& rows, bool police, int index) {
    TQorListView* list = police ? rows.lvPoliceKeysList : rows.lvElectricKeysList;
    list->Model()->SetText(index, 1, KeyIDText((police ? rows.ebxPoliceKeyID : rows.ebxElectricKeyID)->text()));
}

namespace {

const QStringList kAlarmLevels = {
    QStringLiteral("Тревога"),        QStringLiteral("Тревога связывания"),   QStringLiteral("Неисправность"),
    QStringLiteral("Предупреждение"), QStringLiteral("Многократная тревога"), QStringLiteral("Неисправность на ПЦН"),
};

const QStringList kActivationSources = {
    QStringLiteral("Тампер прибора"),        QStringLiteral("Подбор ключа"),
    QStringLiteral("Отсутствие сети 220 В"), QStringLiteral("Разряд АКБ"),
    QStringLiteral("Принуждение"),           QStringLiteral("Неисправность канала связи"),
    QStringLiteral("Неисправность сирены"),
};

}  // namespace

QString TQorPagedProgramForm::AlarmLevelText(int level) { return kAlarmLevels.value(level); }

QString TQorPagedProgramForm::ActivatorDurationText(const QString& number, bool minutes) {
    return number + (minutes ? QStringLiteral(" мин") : QStringLiteral(" c"));
}

const QStringList& TQorPagedProgramForm::ActivationSourceTexts() { return kActivationSources; }

QGroupBox* TQorPagedProgramForm::BuildActivatorParams(TQorActivatorParamRows& rows, QWidget* parent) {
    QGroupBox* main = MakeTitledGroup(parent, QStringLiteral("gbxActivatorParams"),
                                      QStringLiteral(" Основные параметры "));
    rows.cbxAlarmLevel = MakeComboBox(main, QStringLiteral("cbxAlarmLevel"), kAlarmLevels);
    rows.cbxActivatorMode = MakeComboBox(main, QStringLiteral("cbxActivatorMode"),
                                         {QStringLiteral("Непрерывный"), QStringLiteral("Пульсирующий"),
                                          QStringLiteral("Неисправность"), QStringLiteral("Предупреждение")});
    rows.ebxActivatorStartDelay = MakeNumberEdit(main, QStringLiteral("ebxActivatorStartDelay"),
                                                 &rows.udActivatorStartDelay, 0, 255);
    rows.ebxActivatorDurationTime = MakeNumberEdit(main, QStringLiteral("ebxActivatorDurationTime"),
                                                   &rows.udActivatorDurationTime, 0, 255);
    rows.cbxActivatorActionTimeInMinutes = MakeComboBox(main, QStringLiteral("cbxActivatorActionTimeInMinutes"),
                                                        {QStringLiteral("с"), QStringLiteral("мин")});
    rows.cbxActivatorCheckGuardState = MakeCheckBox(main, QStringLiteral("cbxActivatorCheckGuardState"),
                                                    QStringLiteral("Отслеживать режим охраны"));
    auto* grid = new QGridLayout(main);
    AddGridRow(grid, 0, MakeLabel(main, QStringLiteral("lblAlarmLevel"), QStringLiteral("Уровень тревоги :")),
               rows.cbxAlarmLevel);
    AddGridRow(grid, 1, MakeLabel(main, QStringLiteral("lblActivatorMode"), QStringLiteral("Тип реакции :")),
               rows.cbxActivatorMode);
    AddGridRow(grid, 2,
               MakeLabel(main, QStringLiteral("lblActivatorStartDelay"), QStringLiteral("Задержка срабатывания (c) :")),
               rows.ebxActivatorStartDelay, rows.udActivatorStartDelay);
    // The duration, its up-down and its unit side by side.
    auto* duration = new QHBoxLayout();
    duration->setSpacing(0);
    duration->addWidget(rows.ebxActivatorDurationTime);
    duration->addWidget(rows.udActivatorDurationTime);
    duration->addSpacing(6);
    duration->addWidget(rows.cbxActivatorActionTimeInMinutes);
    duration->addStretch(1);
    grid->addWidget(
        MakeLabel(main, QStringLiteral("lblActivatorDurationTime"), QStringLiteral("Длительность срабатывания:")), 3,
        0);
    grid->addLayout(duration, 3, 1);
    grid->addWidget(rows.cbxActivatorCheckGuardState, 4, 0, 1, 2);
    return main;
}
