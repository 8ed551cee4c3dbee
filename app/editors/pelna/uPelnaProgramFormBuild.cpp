// The Pelna program editor: the window's pages on the editors' frame, and
// InitLists.
#include "app/editors/pelna/uPelnaProgramForm.h"

#include "app/uCmdModule.h"

// ---------------------------------------------------------------- the frame

void TfrmPelnaProgramForm::BuildWindow() {
    BuildFrame(QStringLiteral("pnlMainPelna"), QStringLiteral("pcMainPelna"));
    pnlMainPelna = findChild<QWidget*>(QStringLiteral("pnlMainPelna"));
    pcMainPelna = PageControl();
    // The pages are built only after BuildFrame and PageControl() have run, because each page is
    // parented to pcMainPelna. The page table and the service menus come after the pages they
    // refer to.
    BuildPanelPages(*this);
    BuildPageTable();
    AttachServiceMenus();
}

// ---------------------------------------------------------------- InitLists

// What depends only on the panel's capacities, built once.
void TfrmPelnaProgramForm::InitLists() {
    // The loop count sizes the loop lists and also the zone lists, because the panel has as many
    // zones as loops.
    const int loops = DeviceMaxLoopCount;

    // Common page: the link-channel settings and the types the revision knows.
    pnlRadioChannelProp->setVisible(FData->LinkChannelOffered());
    // The combo gets the first LinkChannelTypeCount names in order, so a combo index is the stored
    // link type. With a count of 3, the types are 0 to 2, and SelectedLinkType clamps to that
    // range.
    if (FData->LinkChannelOffered()) {
        static const QString kLinkTypes[] = {
            QStringLiteral("Отсутствует"), QStringLiteral("\"МАЯК\" (\"STARS\")"), QStringLiteral("\"CORTEX\""),
            QStringLiteral("\"PIMA\""),    QStringLiteral("\"Contact ID\""),       QStringLiteral("\"4+2\""),
            QStringLiteral("\"LARS\""),    QStringLiteral("\"IP/GSM\""),
        };
        cbxRadioChannelType->clear();
        for (int t = 0; t < FData->LinkChannelTypeCount(); ++t) cbxRadioChannelType->addItem(kLinkTypes[t]);
    }

    // Item pages.
    for (int i = 1; i <= loops; ++i) {
        clbxLoopsOfZone->AddItem(QStringLiteral("Шлейф №") + QString::number(i));
        clbxActivatorLoops->AddItem(QStringLiteral("Шлейф №") + QString::number(i));
    }
    if (DeviceMaxACSCount > 0) {
        for (int i = 1; i <= loops; ++i) clbxAccessZones->AddItem(QStringLiteral("Зона №") + QString::number(i));
        for (int i = 1; i <= loops; ++i) clbxAccessLoops->AddItem(QStringLiteral("Шлейф №") + QString::number(i));
        // The disarm-confirmation item goes after the loops, at index `loops`. With 8 loops it is
        // item 8, which ShowAccessSubsystem and StoreAccessSubsystem read by that index.
        clbxAccessLoops->AddItem(QStringLiteral("Кнопка подтверждения снятия"));
    }
    if (!FData->SirenFaultSourceOffered())
        clbxActivatorSourceEvents->DeleteItem(clbxActivatorSourceEvents->Count() - 1);
    if (DeviceMaxACSCount > 0) {
        cbxActivatorASC2->setVisible(DeviceMaxACSCount == 2);
        // With access systems, both lists get an extra column. ChangeMasterKeyACS writes to the
        // user keys' fourth column only when it exists.
        QStringList columns = lvActivatorsList->Model()->Columns();
        lvActivatorsList->Model()->SetColumns(columns << QStringLiteral("Активирующие СКД"));
        columns = lvUserKeysList->Model()->Columns();
        lvUserKeysList->Model()->SetColumns(columns << QStringLiteral("Подсистемы доступа"));
        chkACS2Granted->setVisible(DeviceMaxACSCount == 2);
    } else {
        // With no access systems, the activator properties lose their last tab and the user keys'
        // access group is hidden.
        dtActivatorProps->removeTab(dtActivatorProps->count() - 1);
        gbxUserKeyACS->setVisible(false);
    }
    for (int i = 1; i <= TPelnaProgramData::kActivatorCount; ++i)
        clbxActivatorList->AddItem(QStringLiteral("Активатор №") + QString::number(i));
    const bool twoDevices = DeviceMaxUDCount == 2;
    chkUD2Indication->setVisible(twoDevices);
    cbxUserKeyZones2->setVisible(twoDevices);
    lblUserKeyZones2->setVisible(twoDevices);
    // Both zone combos get the unset entry at index 0 and then zones 1 to `loops`, so a combo
    // index equals the stored zone number, with 0 meaning none. ShowUserKey and StoreUserKey rely
    // on this.
    for (QComboBox* zones : {cbxUserKeyZones1, cbxUserKeyZones2}) {
        zones->clear();
        zones->addItem(QStringLiteral("Не задана"));
        for (int i = 1; i <= loops; ++i) zones->addItem(QStringLiteral("Зона №") + QString::number(i));
        zones->setCurrentIndex(0);
    }
}
