// The Pelna program editor: the user, police and electrician key pages.
#include "app/editors/pelna/uPelnaProgramForm.h"

#include "app/uCmdModule.h"
#include "app/uDialogLayout.h"
#include "app/uMessageSink.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <optional>
#include <vector>

namespace {

// Column of the key ID in the user keys' list. The zones are column 2, and the access subsystems,
// when present, are column 3.
constexpr int kIdColumn = 1;
// The user keys' list names the access subsystems as "СКД1", "СКД2".
const QString kAccessPrefix = QStringLiteral("СКД");

}  // namespace

// With two devices, zone1 = 3 and zone2 = 0 give the zone 3 text for the first device and the
// unset caption for the second. With one device, only the first part is built and zone2 is
// ignored.
QString TfrmPelnaProgramForm::UserKeyZonesText(int zone1, int zone2) const {
    QString text = QStringLiteral("УД1: ");
    text += zone1 == 0 ? QStringLiteral("Не задана")
                       : QStringLiteral("Зона №") + QString::number(zone1) + QStringLiteral("  ");
    if (DeviceMaxUDCount == 2) {
        text += QStringLiteral("        УД2: ");
        text += zone2 == 0 ? QStringLiteral("Не задана") : QStringLiteral("Зона №") + QString::number(zone2);
    }
    return text;
}

// ---------------------------------------------------------------- user keys

QWidget* TfrmPelnaProgramForm::BuildUserKeysPage() {
    const TItemPageFrame frame = BuildItemPageFrame(
        *this, TPanelPage::UserKeys,
        {QStringLiteral("Наименование"), QStringLiteral("ID"), QStringLiteral("Зоны охраны")});
    QWidget* page = frame.Page;
    QGroupBox* listPanel = frame.ListPanel;
    QGroupBox* id = frame.KeyID;

    QGroupBox* zones = MakeTitledGroup(pnlUserKeyProps, QStringLiteral("gbxUserKeyZones"),
                                       QStringLiteral(" Зоны охраны "));
    lblUserKeyZones1 = MakeLabel(zones, QStringLiteral("lblUserKeyZones1"), QStringLiteral("Зона охраны для УД1"));
    cbxUserKeyZones1 = MakeComboBox(zones, QStringLiteral("cbxUserKeyZones1"), {});
    lblUserKeyZones2 = MakeLabel(zones, QStringLiteral("lblUserKeyZones2"), QStringLiteral("Зона охраны для УД2"));
    cbxUserKeyZones2 = MakeComboBox(zones, QStringLiteral("cbxUserKeyZones2"), {});
    auto* zoneLayout = new QGridLayout(zones);
    AddGridRow(zoneLayout, 0, lblUserKeyZones1, cbxUserKeyZones1);
    AddGridRow(zoneLayout, 1, lblUserKeyZones2, cbxUserKeyZones2);

    gbxUserKeyACS = MakeTitledGroup(pnlUserKeyProps, QStringLiteral("gbxUserKeyACS"),
                                    QStringLiteral(" Подсистемы доступа "));
    chkACS1Granted = MakeCheckBox(gbxUserKeyACS, QStringLiteral("chkACS1Granted"),
                                  QStringLiteral("Разрешен проход через подсистему доступа №1"));
    chkACS2Granted = MakeCheckBox(gbxUserKeyACS, QStringLiteral("chkACS2Granted"),
                                  QStringLiteral("Разрешен проход через подсистему доступа №2"));
    auto* acsLayout = new QVBoxLayout(gbxUserKeyACS);
    acsLayout->addWidget(chkACS1Granted);
    acsLayout->addWidget(chkACS2Granted);

    auto* props = new QVBoxLayout(pnlUserKeyProps);
    props->addWidget(id);
    props->addWidget(zones);
    props->addWidget(gbxUserKeyACS);
    props->addStretch(1);

    // These handlers only refresh the list's columns as the user edits. The key data is written to
    // FData by StoreUserKey alone.
    Wire(ebxUserKeyID, &QLineEdit::textChanged, [this] { ebxUserKeyIDChange(); });
    Wire(cbxUserKeyZones1, &QComboBox::currentIndexChanged, [this] { ChangeMasterKeyZones(); });
    Wire(cbxUserKeyZones2, &QComboBox::currentIndexChanged, [this] { ChangeMasterKeyZones(); });
    Wire(chkACS1Granted, &QCheckBox::clicked, [this] { ChangeMasterKeyACS(); });
    Wire(chkACS2Granted, &QCheckBox::clicked, [this] { ChangeMasterKeyACS(); });
    Wire(spbGetUserKeyID, &QToolButton::clicked, [this] { spbGetUserKeyIDClick(); });
    return ListAndProperties(page, listPanel, pnlUserKeyProps);
}

// There is one row per key, up to DeviceMaxUserKeyCount. The access column is added only when
// InitLists has appended it, i.e. when DeviceMaxACSCount > 0, so the row length matches the list's
// columns.
std::vector<QStringList> TfrmPelnaProgramForm::UserKeyRows() const {
    const bool access = DeviceMaxACSCount > 0;
    std::vector<QStringList> rows;
    rows.reserve(static_cast<std::size_t>(DeviceMaxUserKeyCount));
    const QString name = QStringLiteral("Ключ \"Хозяин\" №");
    for (int k = 0; k < DeviceMaxUserKeyCount; ++k) {
        const TPelnaUserKey key = FData->UserKey(k);
        // With one access device, Zone2 is passed as 0, so the row never shows a second zone even
        // if one is stored.
        QStringList row = {name + QString::number(k + 1), KeyIDText(KeyToText(key.Key)),
                           UserKeyZonesText(key.Zone1, DeviceMaxUDCount == 2 ? key.Zone2 : 0)};
        if (access) row << AccessSystemsText(key.Access1, DeviceMaxACSCount == 2 && key.Access2, kAccessPrefix);
        rows.push_back(std::move(row));
    }
    return rows;
}

void TfrmPelnaProgramForm::ShowUserKey() {
    // An index of -1 (no selection) or one past the key count returns before anything is touched.
    if (CurrentUserKey < 0 || CurrentUserKey >= DeviceMaxUserKeyCount) return;
    TQorCommitHold hold(this);
    pnlUserKeyProps->setTitle(QStringLiteral(" Свойства ключа \"Хозяин\" №") + QString::number(CurrentUserKey + 1));
    const TPelnaUserKey key = FData->UserKey(CurrentUserKey);
    ebxUserKeyID->setText(KeyToText(key.Key));
    // The stored zone number is used as the combo index directly, which works because InitLists
    // put the unset entry at index 0 and zone n at index n.
    cbxUserKeyZones1->setCurrentIndex(key.Zone1);
    if (DeviceMaxUDCount == 2) cbxUserKeyZones2->setCurrentIndex(key.Zone2);
    if (DeviceMaxACSCount > 0) {
        chkACS1Granted->setChecked(key.Access1);
        if (DeviceMaxACSCount == 2) chkACS2Granted->setChecked(key.Access2);
    }
}

// A code the checks would refuse is never stored: the key keeps all it had.
void TfrmPelnaProgramForm::StoreUserKey() {
    if (CurrentUserKey < 0 || CurrentUserKey >= DeviceMaxUserKeyCount) return;
    const QString text = ebxUserKeyID->text();
    // If IsStorableKeyText or TextToKey refuses the code, the method returns before any field is
    // written. The zone and access edits made alongside that code are then not stored either.
    if (!IsStorableKeyText(text)) return;
    TPelnaUserKey key;
    if (!TextToKey(text, key.Key)) return;
    // An index of -1 (no selection) becomes zone 0, the unset value, rather than wrapping to 255
    // in the narrowing.
    key.Zone1 = static_cast<std::uint8_t>(std::max(cbxUserKeyZones1->currentIndex(), 0));
    // With a single access device, Zone2 is always stored as 0, and Access2 is stored as false
    // unless there are two access systems.
    key.Zone2 = DeviceMaxUDCount == 2 ? static_cast<std::uint8_t>(std::max(cbxUserKeyZones2->currentIndex(), 0)) : 0;
    key.Access1 = DeviceMaxACSCount > 0 && chkACS1Granted->isChecked();
    key.Access2 = DeviceMaxACSCount == 2 && chkACS2Granted->isChecked();
    FData->SetUserKey(CurrentUserKey, key);
}

void TfrmPelnaProgramForm::ebxUserKeyIDChange() {
    // The ID column follows each keystroke, before StoreUserKey's checks are applied.
    lvUserKeysList->Model()->SetText(CurrentUserKey, kIdColumn, KeyIDText(ebxUserKeyID->text()));
}

void TfrmPelnaProgramForm::ChangeMasterKeyZones() {
    // Column 2 is rebuilt from both combos with the same -1-to-0 rule that StoreUserKey uses, so
    // the list shows what would be stored.
    lvUserKeysList->Model()->SetText(
        CurrentUserKey, 2,
        UserKeyZonesText(std::max(cbxUserKeyZones1->currentIndex(), 0),
                         DeviceMaxUDCount == 2 ? std::max(cbxUserKeyZones2->currentIndex(), 0) : 0));
}

void TfrmPelnaProgramForm::ChangeMasterKeyACS() {
    // The fourth column exists only when InitLists appended it, so without access systems there is
    // nothing to write.
    if (DeviceMaxACSCount == 0 || lvUserKeysList->Model()->columnCount() < 4) return;
    lvUserKeysList->Model()->SetText(
        CurrentUserKey, 3,
        AccessSystemsText(chkACS1Granted->isChecked(), DeviceMaxACSCount == 2 && chkACS2Granted->isChecked(),
                          kAccessPrefix));
}

// ---------------------------------------------------------------- police and electrician keys

// ---------------------------------------------------------------- the key reader

void TfrmPelnaProgramForm::spbGetUserKeyIDClick() { FetchKeyInto(ebxUserKeyID); }
