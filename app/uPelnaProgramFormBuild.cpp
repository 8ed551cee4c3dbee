// The Pelna program editor: the window's frame (caption, tab set, pages), the
// service menu, the components every page is made of, and InitLists.
#include "app/uPelnaProgramForm.h"

#include "app/uCmdModule.h"

#include <QHBoxLayout>
#include <QStyle>
#include <QVBoxLayout>

namespace {

const QString kTabCaptions[] = {
    QStringLiteral("Общие"),
    QStringLiteral("Шлейфы"),
    QStringLiteral("Зоны"),
    QStringLiteral("Контроль доступа"),
    QStringLiteral("Активаторы"),
    QStringLiteral("Исполнительные устройства"),
    QStringLiteral("Ключи ''Хозяин\""),
    QStringLiteral("Ключи ''ГЗ\""),
    QStringLiteral("Ключи ''Монтер\""),
};

// "Очистить страницу" as it reads on each page.
const QString kClearPageCaptions[] = {
    QStringLiteral("Очистить общие настройки прибора"),
    QStringLiteral("Очистить настройки шлейфов прибора"),
    QStringLiteral("Очистить настройки зон прибора"),
    QStringLiteral("Очистить настройки подсистем доступа прибора"),
    QStringLiteral("Очистить настройки активаторов прибора"),
    QStringLiteral("Очистить настройки исполнительных устройств прибора"),
    QStringLiteral("Очистить настройки ключей \"Хозяин\""),
    QStringLiteral("Очистить настройки ключей \"ГЗ\""),
    QStringLiteral("Очистить настройки ключей \"Монтер\""),
};

// "Копировать" and "Вставить" as they read on pages 1 to 6.
const QString kCopyCaptions[] = {
    QStringLiteral("Копировать настройки шлейфа"),
    QStringLiteral("Копировать настройки зоны охраны"),
    QStringLiteral("Копировать настройки подсистемы доступа"),
    QStringLiteral("Копировать настройки активатора"),
    QStringLiteral("Копировать настройки исполнительного устройства"),
    QStringLiteral("Копировать настройки ключа \"Хозяин\""),
};
const QString kPasteCaptions[] = {
    QStringLiteral("Установить настройки шлейфа"),
    QStringLiteral("Установить настройки зоны охраны"),
    QStringLiteral("Установить настройки подсистемы доступа"),
    QStringLiteral("Установить настройки активатора"),
    QStringLiteral("Установить настройки исполнительного устройства"),
    QStringLiteral("Установить параметры ключа \"Хозяин\""),
};

}  // namespace

// ---------------------------------------------------------------- the frame

void TfrmPelnaProgramForm::BuildWindow() {
    // The caption's close button goes through CloseChildForm rather than closing this widget
    // itself.
    pnlFormCaption = new TQorCaptionPanel(this, QStringLiteral("pnlFormCaption"));
    pnlFormCaption->OnClose = [] { CloseChildForm(); };

    pnlMainPelna = new QWidget(this);
    pnlMainPelna->setObjectName(QStringLiteral("pnlMainPelna"));
    dtDockTabSet = new QTabBar(pnlMainPelna);
    dtDockTabSet->setObjectName(QStringLiteral("dtDockTabSet"));
    dtDockTabSet->setExpanding(false);
    // LeaveFocusedEdit moves the focus to this tab set after an accepted exit check, so the tab
    // bar has to be able to take the focus.
    dtDockTabSet->setFocusPolicy(Qt::StrongFocus);
    for (const QString& caption : kTabCaptions) dtDockTabSet->addTab(caption);

    pcMainPelna = new QStackedWidget(pnlMainPelna);
    pcMainPelna->setObjectName(QStringLiteral("pcMainPelna"));
    // The pages are built before BuildServiceMenu runs, because BuildServiceMenu attaches its menu
    // only to the check-list boxes that already exist among the window's children.
    tsCommon = BuildCommonPage();
    tsLoops = BuildLoopsPage();
    tsZones = BuildZonesPage();
    tsAccessSystem = BuildAccessPage();
    tsActivators = BuildActivatorsPage();
    tsRelays = BuildRelaysPage();
    tsUserKeys = BuildUserKeysPage();
    tsGZKeys = BuildServiceKeysPage(true);
    tsElectricKeys = BuildServiceKeysPage(false);
    // The pages are added in the same order as kTabCaptions, so the stack indices run from 0
    // (common settings) to 8 (electrician keys).
    for (QWidget* page : {tsCommon, tsLoops, tsZones, tsAccessSystem, tsActivators, tsRelays, tsUserKeys, tsGZKeys,
                          tsElectricKeys})
        pcMainPelna->addWidget(page);
    pcMainPelna->setCurrentIndex(0);

    auto* mainLayout = new QVBoxLayout(pnlMainPelna);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);
    mainLayout->addWidget(dtDockTabSet);
    // The stretch factor of 1 gives all spare height to the page stack and leaves the tab bar at
    // its natural height.
    mainLayout->addWidget(pcMainPelna, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pnlFormCaption);
    layout->addWidget(pnlMainPelna, 1);

    // This call must stay after the page builders. A check-list box created later gets no context
    // menu.
    BuildServiceMenu();
    // The connection is made after the tabs are added, so the currentChanged signal that QTabBar
    // emits when its first tab is inserted never reaches dtDockTabSetChange. Unlike the Wire
    // connections, this one is not gated on FReady.
    connect(dtDockTabSet, &QTabBar::currentChanged, this, [this](int tab) { dtDockTabSetChange(tab); });
}

// ---------------------------------------------------------------- service menu

void TfrmPelnaProgramForm::BuildServiceMenu() {
    mnuServicePopupMenu = new QMenu(this);
    mnuServicePopupMenu->setObjectName(QStringLiteral("mnuServicePopupMenu"));
    // Adds an action with the given caption and gives it an object name, so each menu entry can be
    // found by name like the other components.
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
    // The second separator stays hidden here, and mnuServicePopupMenuPopup hides it again each
    // time the menu opens.
    mniSeparator2->setVisible(false);
    mniClearProgramPageData = item("mniClearProgramPageData", QStringLiteral("Очистить страницу"));
    mniClearProgramData = item("mniClearProgramData", QStringLiteral("Очистить программу прибора"));
    mniClearProgramData->setStatusTip(QStringLiteral("Произвести полную очистку программы прибора"));
    mniClearProgramData->setToolTip(mniClearProgramData->statusTip());

    // Wire drops every one of these triggers while FReady is false, that is before the window is
    // built and once it is being freed.
    Wire(mniCopyItemToClipBoard, &QAction::triggered, [this] { CopyItemToClipBoard(); });
    Wire(mniPasteItemFromClipBoard, &QAction::triggered, [this] { PasteItemFromClipBoard(); });
    // FMenuComponent is whatever the menu was last opened on. When that was the page control, the
    // cast yields nullptr and CheckAllItemsInList does nothing.
    Wire(mniSelectAllItemsInList, &QAction::triggered,
         [this] { CheckAllItemsInList(qobject_cast<TQorCheckListBox*>(FMenuComponent), true); });
    Wire(mniDeselectAllItemsInList, &QAction::triggered,
         [this] { CheckAllItemsInList(qobject_cast<TQorCheckListBox*>(FMenuComponent), false); });
    Wire(mniClearProgramPageData, &QAction::triggered, [this] { ClearCurrentProgramDataPage(); });
    Wire(mniClearProgramData, &QAction::triggered, [this] { ClearProgramData(); });

    // The page control's menu also serves every component on the pages that
    // has no menu of its own.
    pcMainPelna->setContextMenuPolicy(Qt::CustomContextMenu);
    // The requested position is in pcMainPelna's own coordinates, so it is mapped to the screen
    // before the menu pops up.
    connect(pcMainPelna, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { ShowServiceMenu(pcMainPelna, pcMainPelna->mapToGlobal(pos)); });
    for (TQorCheckListBox* box : findChildren<TQorCheckListBox*>()) AttachServiceMenu(box);
}

void TfrmPelnaProgramForm::AttachServiceMenu(TQorCheckListBox* box) {
    box->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(box, &QWidget::customContextMenuRequested, this,
            [this, box](const QPoint& pos) { ShowServiceMenu(box, box->viewport()->mapToGlobal(pos)); });
}

void TfrmPelnaProgramForm::ShowServiceMenu(QWidget* component, const QPoint& globalPos) {
    // No menu is shown before the window is built or while it is being freed.
    if (!FReady) return;
    // The entries are set up for this component and page before the menu appears, so their
    // visibility and captions match the place where it was opened.
    mnuServicePopupMenuPopup(component);
    mnuServicePopupMenu->popup(globalPos);
}

void TfrmPelnaProgramForm::mnuServicePopupMenuPopup(QWidget* component) {
    FMenuComponent = component;
    // A check-list box shows only "select all" and "deselect all". Every copy, paste and clear
    // entry is hidden for it.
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
    // This check keeps the index within the nine captions. For example, page 2 reads "Очистить
    // настройки зон прибора".
    if (page >= 0 && page < 9) mniClearProgramPageData->setText(kClearPageCaptions[page]);
    // Only item pages 1 to 6 offer copy and paste. The common page and the police and electrician
    // key pages do not. On page 4, for example, the copy entry takes kCopyCaptions[3], "Копировать
    // настройки активатора".
    const bool itemPage = page >= 1 && page <= 6;
    mniCopyItemToClipBoard->setVisible(itemPage);
    mniPasteItemFromClipBoard->setVisible(itemPage);
    mniSeparator1->setVisible(itemPage);
    // Paste stays visible on an item page but is disabled whenever CanPasteItem refuses it.
    mniPasteItemFromClipBoard->setEnabled(itemPage && CanPasteItem());
    if (itemPage) {
        mniCopyItemToClipBoard->setText(kCopyCaptions[page - 1]);
        mniPasteItemFromClipBoard->setText(kPasteCaptions[page - 1]);
    }
}

void TfrmPelnaProgramForm::CheckAllItemsInList(TQorCheckListBox* box, bool checked) {
    if (box != nullptr) box->CheckAll(checked);
}

// ---------------------------------------------------------------- components

TQorKeyPressEdit* TfrmPelnaProgramForm::MakeNumberEdit(QWidget* parent, const QString& name, TQorUpDown** upDown,
                                                        int min, int max) {
    auto* edit = new TQorKeyPressEdit(parent);
    edit->setObjectName(name);
    // Each keystroke goes through CheckDigitsOnlyInput before it reaches the text.
    edit->OnKeyPress = &TfrmPelnaProgramForm::CheckDigitsOnlyInput;
    edit->setMaximumWidth(80);
    // The up-down's name is the edit's name with its three-letter prefix replaced. For example,
    // "ebxLineCode" becomes "udLineCode".
    auto* ud = new TQorUpDown(parent, QStringLiteral("ud") + name.mid(3));
    // The range given here bounds the values the arrows step through.
    ud->SetRange(min, max);
    ud->SetAssociate(edit);
    *upDown = ud;
    // The exit check is registered under the edit, so refused input keeps the focus and blocks
    // item changes.
    AddExitCheck(edit, [this, edit] { return CheckExitBoxInput(edit); });
    return edit;
}

TQorKeyPressEdit* TfrmPelnaProgramForm::MakeKeyEdit(QWidget* parent, const QString& name) {
    auto* edit = new TQorKeyPressEdit(parent);
    edit->setObjectName(name);
    edit->setValidator(new TQorCaseValidator(edit, true));
    // The key-code edits filter keystrokes with KeyInputCheck instead of the digits-only rule.
    edit->OnKeyPress = &TfrmPelnaProgramForm::KeyInputCheck;
    AddExitCheck(edit, [this, edit] { return CheckKeyExitBoxInput(edit); });
    return edit;
}

QToolButton* TfrmPelnaProgramForm::MakeKeyFetchButton(QWidget* parent, const QString& name) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
    button->setToolTip(QStringLiteral("Считать последний предъявленный ключ из прибора"));
    button->setStatusTip(button->toolTip());
    // Because the button takes no focus, clicking it leaves the focus in the key edit, so no exit
    // check runs just because the button was pressed.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

TQorListView* TfrmPelnaProgramForm::MakeList(QWidget* parent, const QString& name, const QStringList& columns,
                                             int page, bool veto) {
    auto* list = new TQorListView(parent, name);
    list->Model()->SetColumns(columns);
    // With a veto, the list asks IsAllowItemChanging before it moves, so it stays on the current
    // item while an entry is refused. Without a veto, it moves regardless.
    if (veto) list->OnChanging = [this] { return lvListViewChanging(); };
    // The page number is captured so that the shared ListSelectItem commits and shows the item on
    // the right page.
    list->OnSelectItem = [this, page](int row) { ListSelectItem(page, row); };
    list->OnHotKey = [this](QKeyEvent* event) { return DataHotKeyClick(event); };
    return list;
}

QGroupBox* TfrmPelnaProgramForm::MakeListPanel(QWidget* parent, const QString& name, const QString& caption,
                                               TQorListView* list) {
    auto* panel = new QGroupBox(caption, parent);
    panel->setObjectName(name);
    // The list is reparented into the group box it is laid out in.
    list->setParent(panel);
    auto* layout = new QVBoxLayout(panel);
    layout->addWidget(list);
    return panel;
}

// ---------------------------------------------------------------- InitLists

// What depends only on the panel's capacities, built once.
void TfrmPelnaProgramForm::InitLists() {
    // The hold stops commits and exit checks while the combo boxes and lists are filled, because
    // filling them can fire the change handlers. It is released when InitLists returns.
    TPelnaCommitHold hold(this);
    const int loops = DeviceMaxLoopCount;

    // Common page: the link-channel settings and the types the revision knows.
    pnlRadioChannelProp->setVisible(FData->LinkChannelOffered());
    // The link-type names are loaded only when the revision offers a link channel. Otherwise the
    // whole panel stays hidden.
    if (FData->LinkChannelOffered()) {
        static const QString kLinkTypes[] = {
            QStringLiteral("Отсутствует"), QStringLiteral("\"МАЯК\" (\"STARS\")"), QStringLiteral("\"CORTEX\""),
            QStringLiteral("\"PIMA\""),    QStringLiteral("\"Contact ID\""),      QStringLiteral("\"4+2\""),
            QStringLiteral("\"LARS\""),    QStringLiteral("\"IP/GSM\""),
        };
        cbxRadioChannelType->clear();
        // Only the first LinkChannelTypeCount names are used, and the table holds eight, so the
        // count must not exceed eight. With a count of 5, for example, the list ends at "\"Contact
        // ID\"".
        for (int t = 0; t < FData->LinkChannelTypeCount(); ++t) cbxRadioChannelType->addItem(kLinkTypes[t]);
    }

    // Item pages.
    for (int i = 1; i <= loops; ++i) {
        clbxLoopsOfZone->AddItem(QStringLiteral("Шлейф №") + QString::number(i));
        clbxActivatorLoops->AddItem(QStringLiteral("Шлейф №") + QString::number(i));
    }
    // The access check lists are filled only when the panel has an access subsystem. They get one
    // zone entry per loop.
    if (DeviceMaxACSCount > 0) {
        for (int i = 1; i <= loops; ++i) clbxAccessZones->AddItem(QStringLiteral("Зона №") + QString::number(i));
        for (int i = 1; i <= loops; ++i) clbxAccessLoops->AddItem(QStringLiteral("Шлейф №") + QString::number(i));
        // This box holds one entry more than the number of loops. The extra one, the
        // release-confirmation button, comes last.
        clbxAccessLoops->AddItem(QStringLiteral("Кнопка подтверждения снятия"));
    }
    // The last source-event entry is removed when the siren-fault source is not offered, so that
    // entry has to stay last in the page's builder.
    if (!FData->SirenFaultSourceOffered()) clbxActivatorSourceEvents->DeleteItem(clbxActivatorSourceEvents->Count() - 1);
    if (DeviceMaxACSCount > 0) {
        // The second subsystem's check box is shown only when the panel has two subsystems.
        cbxActivatorASC2->setVisible(DeviceMaxACSCount == 2);
        QStringList columns = lvActivatorsList->Model()->Columns();
        // Both lists gain a trailing column for the access subsystems only when at least one
        // subsystem exists.
        lvActivatorsList->Model()->SetColumns(columns << QStringLiteral("Активирующие СКД"));
        columns = lvUserKeysList->Model()->Columns();
        lvUserKeysList->Model()->SetColumns(columns << QStringLiteral("Подсистемы доступа"));
        chkACS2Granted->setVisible(DeviceMaxACSCount == 2);
    } else {
        // Without access subsystems, the activator properties lose their last tab and the user-key
        // page hides its access group.
        dtActivatorProps->removeTab(dtActivatorProps->count() - 1);
        gbxUserKeyACS->setVisible(false);
    }
    // There is one output check entry per activator, up to TPelnaProgramData::kActivatorCount.
    for (int i = 1; i <= TPelnaProgramData::kActivatorCount; ++i)
        clbxActivatorList->AddItem(QStringLiteral("Активатор №") + QString::number(i));
    // The second indication and the second user-key zone are shown only for a panel with two such
    // devices.
    const bool twoDevices = DeviceMaxUDCount == 2;
    chkUD2Indication->setVisible(twoDevices);
    cbxUserKeyZones2->setVisible(twoDevices);
    lblUserKeyZones2->setVisible(twoDevices);
    for (QComboBox* zones : {cbxUserKeyZones1, cbxUserKeyZones2}) {
        zones->clear();
        // Index 0 means no zone, and index i means zone i. With four loops, each box gets five
        // entries.
        zones->addItem(QStringLiteral("Не задана"));
        for (int i = 1; i <= loops; ++i) zones->addItem(QStringLiteral("Зона №") + QString::number(i));
        zones->setCurrentIndex(0);
    }
}
