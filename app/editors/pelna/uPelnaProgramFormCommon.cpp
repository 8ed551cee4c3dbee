// The Pelna program editor: the common-settings page, the link channel and
// the device number.
#include "app/editors/pelna/uPelnaProgramForm.h"

#include "app/uDialogLayout.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

// ---------------------------------------------------------------- the page

QWidget* TfrmPelnaProgramForm::BuildCommonPage() {
    // The page is parented to pcMainPelna, so BuildWindow must have created the page control
    // first.
    auto* page = new QWidget(pcMainPelna);
    page->setObjectName(QStringLiteral("tsCommon"));
    page->setWindowTitle(QStringLiteral("Общие свойства"));

    // Security system.
    pnlASOSProp = MakeTitledGroup(page, QStringLiteral("pnlASOSProp"),
                                  QStringLiteral(" Автоматизированная система охраны "));
    BuildAsosRows(*this, pnlASOSProp);

    // The panel's own settings.
    pnlDeviceCommonParam = BuildDeviceSettingsGroup(*this, page, QStringLiteral("Запрет исключения общих шлейфов"));
    // Only this checkbox is made here. The other three boxes stacked with it in the group's column
    // come from BuildDeviceSettingsGroup.
    chkSirenLoopFailureIndication = MakeCheckBox(pnlDeviceCommonParam, QStringLiteral("chkSirenLoopFailureIndication"),
                                                 QStringLiteral("Индикация неисправности шлейфа сирены"));
    auto* common = new QVBoxLayout(pnlDeviceCommonParam);
    for (QWidget* box :
         {static_cast<QWidget*>(chkRestoreDeviceState), static_cast<QWidget*>(cbxNotExcludeCommonLoops),
          static_cast<QWidget*>(chkIgnoreLinkChannelInGuardMode), static_cast<QWidget*>(chkSirenLoopFailureIndication)})
        common->addWidget(box);

    // The link channel.
    // The device number is decimal for types 2 and 3, in an edit of its own width.
    TLinkGroupShape link;
    link.ChannelCaption = QStringLiteral("Канал связи :");
    // The rules read the link type through the lambda at each use, not from a copy, so the device
    // number's format follows the combo as the user changes it.
    link.DeviceNumberRules = {[this] { return SelectedLinkType(); }, 2, 2, TPelnaCommonSettings::kMaxPimaDeviceNumber,
                              false};
    // Six zones matches the 0 to 6 range that ShowCommonSettings sets on udZonesByRadioChannel.
    link.MaxZones = 6;
    link.GsmLast = true;
    pnlRadioChannelProp = BuildLinkGroup(*this, page, std::move(link));
    ebxPINCode->setMaximumWidth(80);

    // The handlers are passed as lambdas calling the form's own methods. cbxLinkChannelChange
    // ignores calls made while a commit hold is alive.
    FinishCommonPage(
        *this, page, {pnlASOSProp, pnlDeviceCommonParam}, {pnlRadioChannelProp}, [this] { cbxASOSTypeSelect(); },
        [this] { cbxLinkChannelChange(); }, [this] { cbxRadioChannelTypeChange(); });
    return page;
}

// ---------------------------------------------------------------- show and store

void TfrmPelnaProgramForm::ShowCommonSettings() {
    // The hold lives until return. Filling the controls here therefore does not make
    // cbxLinkChannelChange store them back.
    TQorCommitHold hold(this);
    const TPelnaCommonSettings s = FData->CommonSettings();
    ShowPanelCommonRows(*this, s);
    chkSirenLoopFailureIndication->setChecked(s.SirenLoopFaultIndication);
    gbxAlesyaParams->setVisible(s.SecuritySystemType == 2);
    StationEdited = false;
    if (FData->LinkChannelOffered()) {
        // RFDeviceAddress carries the device number between showing and storing.
        // StoreCommonSettings reads it back after TakeTypedDeviceNumber.
        RFDeviceAddress = s.DeviceNumber;
        ShowLinkChannel();
        // Only revision 6 and above have the zone count, device number, sheets, self-test interval
        // and PIN. Below that, these controls are not filled.
        if (DevRevision >= 6) {
            udZonesByRadioChannel->SetRange(0, 6);
            udZonesByRadioChannel->SetPosition(s.MonitoredZoneCount);
            ebxDeviceAccount->setText(DeviceNumberText(*this, s.LinkChannelType, RFDeviceAddress));
            ShowLinkSheets(*this, s);
            udTestSendInterval->SetPosition(s.SelfTestInterval);
            ebxPINCode->setText(QString::number(s.PinCode));
        }
    }
    // The Atlas output is shown for security system type 1 only, while type 2 shows the Alesya
    // parameters.
    ApplyAtlasOutputVisibility(s.SecuritySystemType == 1);
}

void TfrmPelnaProgramForm::StoreCommonSettings() {
    // The page edits a copy of the stored settings, so fields not on this page keep their values
    // when SetCommonSettings writes it back.
    TPelnaCommonSettings s = FData->CommonSettings();
    TakePanelCommonRows(*this, s);
    s.SirenLoopFaultIndication = chkSirenLoopFailureIndication->isChecked();
    s.NoLinkCheckOnArming = chkIgnoreLinkChannelInGuardMode->isChecked();
    if (FData->LinkChannelOffered()) {
        s.LinkChannelType = static_cast<std::uint8_t>(SelectedLinkType());
        if (DevRevision >= 6) {
            s.MonitoredZoneCount = static_cast<std::uint8_t>(udZonesByRadioChannel->Value());
            // TakeTypedDeviceNumber refreshes RFDeviceAddress from the edit. The clamp keeps the
            // narrowing from wrapping: 70000 is stored as 65535 and -5 as 0.
            TakeTypedDeviceNumber(*this);
            s.DeviceNumber = static_cast<std::uint16_t>(std::clamp(RFDeviceAddress, 0, 65535));
            TakeLinkSheets(*this, s);
            s.SelfTestInterval = static_cast<std::uint8_t>(udTestSendInterval->Value());
            // An empty PIN counts as 0. A value outside 0 to 65535, such as 70000, leaves the
            // stored PIN unchanged instead of truncating it.
            const std::int64_t pin = EditorDecimalValue(ebxPINCode->text().isEmpty() ? QStringLiteral("0")
                                                                                     : ebxPINCode->text());
            if (pin >= 0 && pin <= 65535) s.PinCode = static_cast<std::uint16_t>(pin);
        }
    }
    FData->SetCommonSettings(s);
    ApplyAtlasOutputVisibility(s.SecuritySystemType == 1);
}

// Index 2 is the same security-system type that ShowCommonSettings tests before showing the Alesya
// parameters.
void TfrmPelnaProgramForm::cbxASOSTypeSelect() { gbxAlesyaParams->setVisible(cbxASOSType->currentIndex() == 2); }

std::uint8_t TfrmPelnaProgramForm::DecodeLinkType(std::uint8_t byte16) {
    return TPelnaProgramData::DecodeLinkType(byte16);
}

std::uint8_t TfrmPelnaProgramForm::EncodeLinkType(std::uint8_t type) { return TPelnaProgramData::EncodeLinkType(type); }

int TfrmPelnaProgramForm::SelectedLinkType() const {
    // The clamp turns -1, meaning no selection, into type 0. An index past the panel's type count
    // becomes its last type.
    return std::clamp(cbxRadioChannelType->currentIndex(), 0, FData->LinkChannelTypeCount() - 1);
}

void TfrmPelnaProgramForm::ShowLinkChannel() {
    TQorCommitHold hold(this);
    gbxLinkChannelParams->setTitle(QStringLiteral(" Параметры канала связи №") +
                                   QString::number(CurrentLinkChannel + 1) + QLatin1Char(' '));
    // The handler is called directly so that the rows match the stored type even when setting the
    // index changed nothing.
    cbxRadioChannelType->setCurrentIndex(FData->CommonSettings().LinkChannelType);
    cbxRadioChannelTypeChange();
}

// The panel holds the settings of one link channel; the channel list is
// shown but never changes, so this only runs if it were enabled.
void TfrmPelnaProgramForm::cbxLinkChannelChange() {
    // Changes caused by ShowCommonSettings or ShowLinkChannel filling the combo are ignored while
    // their hold is alive.
    if (CommitsHeld()) return;
    // The type shown now is stored before CurrentLinkChannel moves, so it is saved under the
    // channel it was edited for.
    StoreLinkChannelType();
    CurrentLinkChannel = cbxLinkChannel->currentIndex();
    ShowLinkChannel();
}

void TfrmPelnaProgramForm::StoreLinkChannelType() {
    TPelnaCommonSettings s = FData->CommonSettings();
    s.LinkChannelType = static_cast<std::uint8_t>(SelectedLinkType());
    FData->SetCommonSettings(s);
}

void TfrmPelnaProgramForm::cbxRadioChannelTypeChange() {
    // The zone-count and self-test rows are handed over with the type. The last argument tells
    // whether this revision keeps them.
    const int t = SelectedLinkType();
    // Below revision 6 the panel keeps no link parameters beyond the type.
    ShowLinkTypeRows(*this, *this, pcLinkChannels, tsEmpty, tsGSMProps,
                     {lblZonesByRadioChannel, ebxZonesByRadioChannel, udZonesByRadioChannel, lblTestSendInterval,
                      ebxTestSendInterval, udTestSendInterval},
                     t, DevRevision >= 6);
}

void TfrmPelnaProgramForm::ApplyAtlasOutputVisibility(bool atlas) { cbxATLASOutput->setVisible(atlas); }
