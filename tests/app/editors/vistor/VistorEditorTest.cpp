// The Vistor program editor offscreen, driven by object name: pages by
// revision, the loop count, the link channels, the module time-outs, the key
// checks and the set texts.
#include "editors/EditorTestSupport.h"

#include "app/editors/vistor/uVistorProgramForm.h"
#include "core/QoMemoryMap.h"

#include <QTest>

#include <memory>
#include <utility>
#include <vector>

namespace {

using TVistorPatch = TImagePatch;

class VistorEditorTest : public ProgramEditorTest<TfrmVistorProgramForm> {
protected:
    // Every Vistor editor is opened with the same ID. Only the revision and patch vary, and the
    // revision also sets the image size.
    void Open(std::uint8_t revision, const TVistorPatch& patch = {}) {
        TQoMemoryStream stream = ProgramStreamOf(kFamilyVistor, VistorImageSize(revision), patch);
        Show(0x18000001, revision, stream);
    }
};

}  // namespace

TEST_F(VistorEditorTest, PagesAndCapacitiesFollowTheRevision) {
    struct Case {
        std::uint8_t Revision;
        int Tabs;
        int UserKeys;
        bool Level;
        int LinkTypes;
    };
    // Revision 3 has 128 user keys and no event level. Revision 4 raises the keys to 255. Revision
    // 6 adds a tenth tab, 8 link types and a selectable link channel.
    for (const Case c : {Case{3, 9, 128, false, 3}, Case{4, 9, 255, true, 3}, Case{6, 10, 255, true, 8}}) {
        Open(c.Revision);
        EXPECT_EQ(Form->dtDockTabSet->count(), c.Tabs) << int(c.Revision);
        EXPECT_EQ(Form->lvUserKeysList->Model()->rowCount(), c.UserKeys);
        EXPECT_EQ(Form->cbxEventLevel->isVisibleTo(Form.get()), c.Level);
        EXPECT_EQ(Form->cbxRadioChannelType->count(), c.LinkTypes);
        EXPECT_EQ(Form->cbxLinkChannel->isEnabled(), c.Revision >= 6);
    }
    // These checks use the form left by the last case, revision 6.
    EXPECT_EQ(Form->dtDockTabSet->tabText(9), "Модули расширения");
    EXPECT_EQ(Form->lvExtModulesList->Model()->rowCount(), 11);
    EXPECT_EQ(Form->lvExtModulesList->Model()->Text(10, 0), "Клавиатура Kelda-2 №3");
}

TEST_F(VistorEditorTest, MaskTexts) {
    // Three or more consecutive set bits become a range: bits 1, 2, 3 and 5 give "1-3,5". Two
    // adjacent bits are listed separately as "1,2".
    EXPECT_EQ(TfrmVistorProgramForm::MaskToText(0b10111, 8), "1-3,5");
    EXPECT_EQ(TfrmVistorProgramForm::MaskToText(0b11, 8), "1,2");
    EXPECT_EQ(TfrmVistorProgramForm::MaskToText(0b100, 8), "3");
    EXPECT_EQ(TfrmVistorProgramForm::MaskToText(0, 8), "Не заданы");
}

TEST_F(VistorEditorTest, FewerLoopsKeepTheMasksOfTheOthers) {
    // 48 loops; zone 1 holds loops 1 and 20; access subsystem 1's key loop is 20.
    Open(6, {{0, 5}, {160, 0x01}, {162, 0x08}, {497, 20}});
    ChooseTab(0);
    Form->cbxLoopCount->setCurrentIndex(1);  // 16 loops
    ChooseTab(1);
    // Choosing index 1 writes loop-count code 1 into the low three bits of byte 0.
    EXPECT_EQ(Byte(0) & 0x07, 1);
    EXPECT_EQ(Form->lvLoopList->Model()->rowCount(), 16);
    EXPECT_EQ(Form->clbxLoopsOfZone->Count(), 16);
    // Key loop 20 is beyond the 16 loops now shown, so the access list reports it absent.
    EXPECT_EQ(Form->lvAccessList->Model()->Text(0, 2), "Отсутствует");
    // Visiting and then leaving the zones page commits it. The mask bytes must still hold loop 20.
    ChooseTab(2);
    ChooseTab(3);
    EXPECT_EQ(Byte(160), 0x01);
    EXPECT_EQ(Byte(162), 0x08);  // loop 20 stays in the zone
}

TEST_F(VistorEditorTest, SwitchingTheLinkChannelCommitsTheShownOne) {
    Open(6);
    Form->cbxRadioChannelType->setCurrentIndex(3);
    Form->udTestSendInterval->SetPosition(12);
    Form->cbxLinkChannel->setCurrentIndex(1);
    // Switching channels commits the channel being left: type 3 goes to byte 4's low nibble, and
    // the interval 12 to byte 10.
    EXPECT_EQ(Byte(4) & 0x0F, 3);
    EXPECT_EQ(Byte(10), 12);
    EXPECT_EQ(Form->gbxLinkChannelParams->title(), " Параметры канала связи №2 ");
    // Channel 2 is shown with type 0.
    EXPECT_EQ(Form->cbxRadioChannelType->currentIndex(), 0);
    // An empty channel 2 on screen does not wipe channel 1's zone count.
    Form->udZonesByRadioChannel->SetPosition(7);
    Form->cbxLinkChannel->setCurrentIndex(0);
    Form->udZonesByRadioChannel->SetPosition(7);
    Form->cbxLinkChannel->setCurrentIndex(1);
    EXPECT_TRUE(Form->PrepareProgramData());
    EXPECT_EQ(Byte(5), 7);
}

TEST_F(VistorEditorTest, ModuleTimeOutBelowTwoIsStoredAsTwo) {
    Open(6);
    ChooseTab(9);
    // Timeout 1 is committed on the row change and raised to 2. The list also shows "2 мс".
    Form->ebxExtModuleTimeout->setText("1");
    Form->lvExtModulesList->SelectRow(1);
    EXPECT_EQ(Form->ProgramData().ExtModuleTimeout(0), 2);
    EXPECT_EQ(Form->lvExtModulesList->Model()->Text(0, 1), "2 мс");
}

TEST_F(VistorEditorTest, ARefusedUserKeyKeepsItsMasks) {
    Open(6);
    ChooseTab(6);
    const std::size_t at = Form->ProgramData().ItemOffset(TVistorItemKind::UserKey, 0);
    // An eight-digit code is refused. The row change then stores nothing of key 0, so its 16 bytes
    // stay zero despite the checked zone.
    Form->ebxUserKeyID->setText("12345678");  // eight decimal digits: refused
    Form->clbxUserKeyZones->SetChecked(2, true);
    Form->lvUserKeysList->SelectRow(1);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(Byte(at + i), 0) << i;
}

TEST_F(VistorEditorTest, OutputsShowTheirBoxes) {
    Open(6);
    ChooseTab(5);
    EXPECT_EQ(Form->cbxNormalPowered->text(), "Индикация последней секунды выхода");
    EXPECT_FALSE(Form->cbxKeypadSounder->isVisibleTo(Form.get()));
    EXPECT_FALSE(Form->cbxServiceLedIndication->isVisibleTo(Form.get()));
    // Row 3 is relay 1, per the title. Only there do the relay boxes appear and the first box take
    // the relay text, and the ATLAS box stays disabled.
    Form->lvRelayList->SelectRow(3);
    EXPECT_EQ(Form->cbxNormalPowered->text(), "Нормально запитанное");
    EXPECT_EQ(Form->pnlRelayProps->title(), " Свойства реле №1");
    for (QCheckBox* box :
         {Form->cbxKeypadSounder, Form->cbxResetRelay, Form->cbxServiceLedIndication, Form->cbxATLASOutput})
        EXPECT_TRUE(box->isVisibleTo(Form.get())) << box->objectName().toStdString();
    EXPECT_FALSE(Form->cbxATLASOutput->isEnabled());
}

TEST_F(VistorEditorTest, LoopTypeSevenShowsTheRelayFromByteOne) {
    Open(6, {{17, 12}});  // loop 1, exit delay 12
    ChooseTab(1);
    // Loop type 7 relabels parameter 1 as the relay number and shows byte 17's value in it.
    // Parameter 2 is hidden.
    Form->cbxLoopType->setCurrentIndex(7);
    EXPECT_EQ(Form->lblLoopParam1->text(), "№ исполнительного реле :");
    EXPECT_EQ(Form->ebxLoopParam1->text(), "12");
    EXPECT_FALSE(Form->ebxLoopParam2->isVisibleTo(Form.get()));
}

TEST_F(VistorEditorTest, CopyAndPasteThroughTheClipboard) {
    Open(6);
    // A loop: type, reaction, links and both parameters travel.
    ChooseTab(1);
    Form->cbxLoopType->setCurrentIndex(3);
    Form->cbxLoopReaction->setCurrentIndex(2);
    Form->chkLoopLinkUp->setChecked(true);
    Form->udLoopParam1->SetPosition(40);
    Form->udLoopParam2->SetPosition(9);
    // Ctrl+C and Ctrl+V on the list copy loop 0 onto row 4. The first three bytes of each item
    // must then match.
    QTest::keyClick(Form->lvLoopList, Qt::Key_C, Qt::ControlModifier);
    Form->lvLoopList->SelectRow(4);
    QTest::keyClick(Form->lvLoopList, Qt::Key_V, Qt::ControlModifier);
    const std::size_t first = Form->ProgramData().ItemOffset(TVistorItemKind::Loop, 0);
    const std::size_t fifth = Form->ProgramData().ItemOffset(TVistorItemKind::Loop, 4);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Byte(fifth + i), Byte(first + i)) << i;
    EXPECT_EQ(Form->lvLoopList->Model()->Text(4, 1), "Пожарный на 4 состояния");

    // A user key: only the masks travel, the target keeps its code.
    ChooseTab(6);
    Form->ebxUserKeyID->setText("111");
    Form->clbxUserKeyZones->SetChecked(4, true);
    // Selecting another row commits key 0 with code 111 and zone 4. Key 1 then gets code 222.
    Form->lvUserKeysList->SelectRow(1);
    Form->ebxUserKeyID->setText("222");
    Form->lvUserKeysList->SelectRow(0);
    EXPECT_TRUE(Form->CopyItemToClipBoard());
    Form->lvUserKeysList->SelectRow(1);
    // Pasting onto key 1 brings key 0's zone mask but leaves code 222.
    EXPECT_TRUE(Form->PasteItemFromClipBoard());
    EXPECT_EQ(Form->ebxUserKeyID->text(), "222");
    EXPECT_TRUE(Form->clbxUserKeyZones->Checked(4));
    // No item kind on the police keys.
    ChooseTab(7);
    // On the police key tab nothing can be copied or pasted.
    EXPECT_FALSE(Form->CopyItemToClipBoard());
    EXPECT_FALSE(Form->CanPasteItem());
}

TEST_F(VistorEditorTest, AKeyCodeUsedTwiceIsRefused) {
    Open(6);
    ChooseTab(7);
    Form->ebxPoliceKeyID->setText("5555");
    ChooseTab(8);
    Form->ebxElectricKeyID->setFocus(Qt::MouseFocusReason);
    Form->ebxElectricKeyID->setText("5555");
    // The same code in a police key and an electric key makes PrepareProgramData fail with exactly
    // one box and blocks item changes.
    EXPECT_FALSE(Form->PrepareProgramData());
    EXPECT_FALSE(Form->IsAllowItemChanging);
    ASSERT_EQ(Boxes.Messages.size(), 1u);
    EXPECT_EQ(Boxes.Messages[0].Text, "Ошибка ввода параметров ключа!  Введенный код ключа не уникален!");
    EXPECT_EQ(Boxes.Messages[0].Caption, "Ошибка");
}
