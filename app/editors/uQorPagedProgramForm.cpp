// The program editors' shared machinery: the frame, the page table and the
// editor operations over it. The commit protocol, the input checks and the
// list-page rows are in uQorPagedProgramFormCommit.cpp, ...Checks.cpp and
// ...Rows.cpp.
#include "app/editors/uQorPagedProgramForm.h"

#include "app/uCmdModule.h"
#include "app/uDialogLayout.h"
#include "app/uMessageSink.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <numeric>

namespace {

const QString kConfirmCaption = QStringLiteral("Подтверждение");
const QString kClearProgramQuestion = QStringLiteral("Произвести очистку программы прибора?");
const QString kClearPageQuestion = QStringLiteral("Произвести очистку");

}  // namespace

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
    ChainFocusAsDrawn();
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

// ---------------------------------------------------------------- the keyboard order

namespace {

void CollectControls(QWidget* widget, std::vector<QWidget*>& controls);

// A control takes the focus by Tab; anything else holds controls (a page, a
// group, a sheet) and is walked into.
void VisitWidget(QWidget* widget, std::vector<QWidget*>& controls) {
    if (widget->isWindow()) return;  // a menu or a popup of its own
    if ((widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus) controls.push_back(widget);
    else CollectControls(widget, controls);
}

// The items of a layout as they are drawn: a grid by row, then by column; a
// box in its direction; any other layout (the stacked sheets) in its order.
std::vector<int> DrawnItemOrder(QLayout* layout) {
    std::vector<int> order(static_cast<std::size_t>(layout->count()));
    std::iota(order.begin(), order.end(), 0);
    if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
        const auto cell = [grid](int index) {
            int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
            grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
            return std::pair(row, column);
        };
        std::stable_sort(order.begin(), order.end(), [&cell](int a, int b) { return cell(a) < cell(b); });
    } else if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
        if (box->direction() == QBoxLayout::RightToLeft || box->direction() == QBoxLayout::BottomToTop)
            std::reverse(order.begin(), order.end());
    }
    return order;
}

void CollectLayout(QLayout* layout, std::vector<QWidget*>& controls, QSet<QWidget*>& placed) {
    for (const int index : DrawnItemOrder(layout)) {
        QLayoutItem* item = layout->itemAt(index);
        if (QWidget* widget = item->widget()) {
            placed.insert(widget);
            VisitWidget(widget, controls);
        } else if (QLayout* inner = item->layout()) {
            CollectLayout(inner, controls, placed);
        }
    }
}

// The controls of `widget` as its layout draws them, then those it holds
// outside its layout in the order they were made.
void CollectControls(QWidget* widget, std::vector<QWidget*>& controls) {
    QSet<QWidget*> placed;
    if (QLayout* layout = widget->layout()) CollectLayout(layout, controls, placed);
    for (QObject* child : widget->children())
        if (auto* w = qobject_cast<QWidget*>(child); w != nullptr && !placed.contains(w)) VisitWidget(w, controls);
}

}  // namespace

// Qt chains the focus in the order widgets are made, and the shared rows are
// made before an editor's own; the chain is set here once, after every page is
// built, from the layouts: top to bottom, a row left to right, a group's (and
// a column's) controls together. It follows the layouts, not the geometry, so
// it holds whatever the window's size and whichever rows are shown.
void TQorPagedProgramForm::ChainFocusAsDrawn() {
    std::vector<QWidget*> controls;
    CollectControls(this, controls);
    for (std::size_t i = 1; i < controls.size(); ++i) setTabOrder(controls[i - 1], controls[i]);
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
        Image().ClearProgram();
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
        return Image().SaveProgramToStream(stream);
    } catch (...) {
        return false;
    }
}

bool TQorPagedProgramForm::LoadProgramFromStream(TQoMemoryStream& stream) {
    try {
        if (!Image().LoadProgramFromStream(&stream)) return false;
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
        return Image().HasServiceKeyList() && Image().SaveServiceKeyListToStream(stream);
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
        if (!Image().HasServiceKeyList() || !Image().LoadServiceKeyListFromStream(&stream)) return false;
        RefreshData();
        return true;
    } catch (...) {
        return false;
    }
}
