// The Pelna program editor's item pages: loops, zones, access control,
// activators, outputs and the three key pages.
#include "editors/pelna/PelnaEditorSupport.h"

#include <optional>

namespace {

// Each checklist change below goes through here, so the list cells and written bytes checked
// afterwards follow from what the box's handler did with the tick.
void Tick(TQorCheckListBox* box, int index, bool on) {
    // As the installer's click: the box's check handler runs.
    box->item(index)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

// The message the key tests expect when a code entered on one key list already belongs to another
// key.
const QString kNotUnique = "Ошибка ввода параметров ключа!  Введенный код ключа не уникален!";

}  // namespace

// ---------------------------------------------------------------- loops

TEST_F(PelnaEditorTest, LoopTypeChoosesTheParameterRows) {
    // One row per panel and revision: the stored type byte, the expected labels of both parameter
    // rows, the values each row shows (-1 when hidden) and the first row's up-down maximum. The
    // second row depends on revision as well as type: a 2-loop panel with type 5 hides it at
    // revision 6 and shows it at revision 7.
    struct Case {
        std::uint32_t id;
        std::uint8_t revision;
        int type;
        QString label1, label2;
        int row1, row2;  // -1: hidden
        int max1;
    };
    // Loop 1 stores 9 in byte 1 and 33 in byte 2.
    const Case cases[] = {
        {kPelna6Loops, 7, 0, "Задержка входа (с):", "Задержка выхода (с): ", 33, 9, 255},
        {kPelna6Loops, 7, 1, "", "", -1, -1, 0},
        {kPelna6Loops, 7, 2, "", "", -1, -1, 0},
        {kPelna6Loops, 7, 7, "№ исполнительного реле :", "", 1, -1, 6},
        {kPelna6Loops, 7, 4, "Время верификации (с):", "Коррекция уровня АЦП :", 33, 9, 255},
        {kPelna4Loops, 5, 6, "Время верификации (с):", "Коррекция уровня АЦП :", 33, 9, 255},
        {kPelna4Loops, 4, 3, "Время верификации (с):", "", 33, -1, 255},
        {kPelna2Loops, 6, 5, "Время верификации (с):", "", 33, -1, 255},
        {kPelna2Loops, 7, 5, "Время верификации (с):", "Коррекция уровня АЦП :", 33, 9, 255},
    };
    for (const Case& c : cases) {
        // Tags each failure with the panel id in hex, the revision and the type, since every case
        // checks the same widgets.
        SCOPED_TRACE(testing::Message() << std::hex << c.id << std::dec << " r" << int(c.revision) << " t" << c.type);
        // Address 32 is loop 1's type byte and 33 and 34 its bytes 1 and 2, so the timing rows
        // show 33 first and 9 second.
        Open(c.id, c.revision, {{32, static_cast<std::uint8_t>(c.type)}, {33, 9}, {34, 33}});
        ChooseTab(1);
        EXPECT_EQ(Form->cbxLoopType->currentIndex(), c.type);
        EXPECT_EQ(Form->lblLoopParam1->text(), c.label1);
        EXPECT_EQ(Form->lblLoopParam2->text(), c.label2);
        // isVisibleTo against the form asks whether the row would show, which holds even while the
        // form itself is not on screen.
        EXPECT_EQ(Form->ebxLoopParam1->isVisibleTo(Form.get()), c.row1 >= 0);
        EXPECT_EQ(Form->udLoopParam1->isVisibleTo(Form.get()), c.row1 >= 0);
        EXPECT_EQ(Form->ebxLoopParam2->isVisibleTo(Form.get()), c.row2 >= 0);
        if (c.row1 >= 0) {
            EXPECT_EQ(Form->ebxLoopParam1->text(), QString::number(c.row1));
            // Timing rows run to 255; the relay row of type 7 stops at 6, the number of relays
            // this panel has.
            EXPECT_EQ(Form->udLoopParam1->Max(), c.max1);
        }
        if (c.row2 >= 0) {
            EXPECT_EQ(Form->ebxLoopParam2->text(), QString::number(c.row2));
        }
    }
    // The list names every type and follows the type box at once.
    Open(kPelna6Loops, 7);
    ChooseTab(1);
    const QString types[] = {
        "Охранный",           "Круглосуточный",       "Тревожный",        "Пожарный на 4 состояния",
        "Пожарный замкнутый", "Пожарный разомкнутый", "Пожарный дымовой", "Контроль пожаротушения"};
    // Setting the box's index alone must rename the list cell, with no row change or commit in
    // between.
    for (int t = 0; t < 8; ++t) {
        Form->cbxLoopType->setCurrentIndex(t);
        EXPECT_EQ(Cell(Form->lvLoopList, 0, 1), types[t]);
    }
    // The box can carry a longer text than the list: type 4 adds the break condition here, while
    // the list cell above keeps the short name.
    EXPECT_EQ(Form->cbxLoopType->itemText(4), "Пожарный замкнутый (сработка на обрыв)");
    Form->cbxLoopReaction->setCurrentIndex(3);
    // Column 2 follows the reaction box in the same way; index 3 reads as 60 ms.
    EXPECT_EQ(Cell(Form->lvLoopList, 0, 2), " 60 мс");
    EXPECT_EQ(Cell(Form->lvLoopList, 5, 0), "Шлейф №6");
    EXPECT_EQ(Form->pnlLoopProps->title(), " Свойства шлейфа №1");
}

TEST_F(PelnaEditorTest, LoopIsWrittenBackByItsType) {
    // Loop 1 is type 0 with both parameters; loop 2, at 36 to 38, is type 7 with relay 7 in its
    // byte 1 and 4 in its byte 2.
    Open(kPelna6Loops, 7,
         {{32, 0x00},
          {33, 9},
          {34, 33},
          {35, 0x55},  // byte 3 is always written 0
          {36, 0x07},
          {37, 7},
          {38, 4}});  // loop 2: relay 7
    ChooseTab(1);
    Form->cbxLoopReaction->setCurrentIndex(3);
    Form->chkLoopLinkUp->setChecked(true);
    Form->udLoopParam1->SetPosition(10);
    Form->udLoopParam2->SetPosition(20);
    Form->lvLoopList->SelectRow(1);  // leaving loop 1 writes it
    // Reaction 3 and the up link give 0x70 in the type byte; parameter 1 lands in byte 2 (34) and
    // parameter 2 in byte 1 (33).
    EXPECT_EQ(Byte(32), 0x70);
    EXPECT_EQ(Byte(33), 20);
    EXPECT_EQ(Byte(34), 10);
    EXPECT_EQ(Byte(35), 0);
    // Relay 7 cannot be shown (relays 1 to 6): it stays unless it is set.
    EXPECT_EQ(Form->ebxLoopParam1->text(), "6");
    Form->lvLoopList->SelectRow(0);
    // Writing loop 2 back without touching its row keeps 7 in byte 1, while byte 2, which type 7
    // does not show, is written as 0.
    EXPECT_EQ(Byte(37), 7);
    EXPECT_EQ(Byte(38), 0);
    Form->lvLoopList->SelectRow(1);
    // One step down from the shown 6 makes the row the loop's value, so byte 37 then holds 5.
    Form->udLoopParam1->Click(false);
    Form->lvLoopList->SelectRow(0);
    EXPECT_EQ(Byte(37), 5);
    // A panic loop keeps no parameters.
    Form->cbxLoopType->setCurrentIndex(2);
    Form->chkLoopLinkDown->setChecked(true);
    Form->lvLoopList->SelectRow(2);
    // 0xF2 differs from 0x70 by type 2 in the low bits and 0x80 for the down link; the reaction
    // and up link reloaded from the byte carry over, and both parameter bytes are cleared.
    EXPECT_EQ(Byte(32), 0xF2);
    EXPECT_EQ(Byte(33), 0);
    EXPECT_EQ(Byte(34), 0);
}

// ---------------------------------------------------------------- zones

TEST_F(PelnaEditorTest, ZonePageWritesItsLoopsAndTheSecondDeviceBit) {
    // Byte 19 holds one bit per zone for indication on the second access device; 0x20 marks zone
    // 6.
    Open(kPelna6Loops, 7, {{19, 0x20}});
    ChooseTab(2);
    EXPECT_EQ(Cell(Form->lvZoneList, 0, 0), "Зона охраны №1");
    EXPECT_TRUE(Form->chkUD2Indication->isVisibleTo(Form.get()));
    // The zone's loop checklist has one item per loop of the panel.
    EXPECT_EQ(Form->clbxLoopsOfZone->count(), 6);
    EXPECT_EQ(Form->clbxLoopsOfZone->item(5)->text(), "Шлейф №6");
    Form->lvZoneList->SelectRow(2);
    Tick(Form->clbxLoopsOfZone, 1, true);
    Tick(Form->clbxLoopsOfZone, 5, true);
    // Zone 3's list cell follows the ticks at once, before the zone is written.
    EXPECT_EQ(Cell(Form->lvZoneList, 2, 1), "2, 6");
    Form->udZoneDelay->SetPosition(45);
    Form->chkUD2Indication->setChecked(true);
    Form->lvZoneList->SelectRow(5);
    // Zone 6 shows the bit already set in byte 19, so the check is reloaded from the stored byte
    // on each row change.
    EXPECT_TRUE(Form->chkUD2Indication->isChecked());
    Form->lvZoneList->SelectRow(0);
    // Zone records take two bytes from 56, so zone 3 is at 60 with its delay at 61; 0x22 is the
    // bits of loops 2 and 6, and 0x24 adds zone 3's bit 2 to byte 19.
    EXPECT_EQ(Byte(60), 0x22);
    EXPECT_EQ(Byte(61), 45);
    EXPECT_EQ(Byte(19), 0x24);
    // The loop page's column 3 names the zone each loop belongs to, updated from the zone page.
    EXPECT_EQ(Cell(Form->lvLoopList, 1, 3), "3");
    EXPECT_EQ(Cell(Form->lvLoopList, 5, 3), "3");

    Open(kPelna2Loops, 7, {{19, 0x03}, {56, 0xFF}});
    ChooseTab(2);
    EXPECT_FALSE(Form->chkUD2Indication->isVisibleTo(Form.get()));
    // 0xFF in zone 1 lists only the two loops this panel has.
    EXPECT_EQ(Cell(Form->lvZoneList, 0, 1), "1, 2");
    Form->lvZoneList->SelectRow(1);
    EXPECT_EQ(Byte(56), 0x03);  // loops the panel lacks are written as 0
    EXPECT_EQ(Byte(19), 0x02);  // one access device: no indication on the second
}

// ---------------------------------------------------------------- access control

TEST_F(PelnaEditorTest, AccessSubsystemPage) {
    // Subsystem 1 uses bytes 26 to 28: 0x05 in byte 26's low bits is zones 1 and 3, byte 27 holds
    // the loop and button ticks, and 28 the delay.
    Open(kPelna6Loops, 7, {{26, 0x85}, {27, 0x42}, {28, 30}});
    ChooseTab(3);
    // The 6-loop panel has two subsystems, one row each.
    EXPECT_EQ(Form->lvAccessList->Model()->rowCount(), 2);
    EXPECT_EQ(Cell(Form->lvAccessList, 0, 0), "Подсистема доступа №1");
    EXPECT_EQ(Cell(Form->lvAccessList, 0, 1), "Нет");
    EXPECT_EQ(Cell(Form->lvAccessList, 0, 2), "1, 3");
    EXPECT_EQ(Form->clbxAccessLoops->count(), 7);
    EXPECT_EQ(Form->clbxAccessLoops->item(6)->text(), "Кнопка подтверждения снятия");
    EXPECT_TRUE(Form->clbxAccessLoops->Checked(6));
    EXPECT_TRUE(Form->clbxAccessLoops->Checked(1));
    EXPECT_TRUE(Form->chkAnyKeyFreePass->isChecked());
    EXPECT_EQ(Form->ebxAccessDelay->text(), "30");
    Form->chkExitButton->click();
    // The exit button column changes on the click, before any write.
    EXPECT_EQ(Cell(Form->lvAccessList, 0, 1), "Есть");
    Tick(Form->clbxAccessZones, 0, false);
    EXPECT_EQ(Cell(Form->lvAccessList, 0, 2), "3");
    Tick(Form->clbxAccessLoops, 6, false);
    Form->chkPassMsgToRadioChannel->setChecked(true);
    Form->lvAccessList->SelectRow(1);
    // Unticking zone 1 leaves 0x04 in byte 26's low bits and unticking item 6 clears 0x40 in byte
    // 27; the exit button and radio checks each add a high bit, giving 0xC4 and 0x82.
    EXPECT_EQ(Byte(26), 0xC4);
    EXPECT_EQ(Byte(27), 0x82);
    EXPECT_EQ(Byte(28), 30);
}

// A revision-4 panel with 4 loops has one access subsystem and one access
// device: nothing of a second one is offered or shown.
TEST_F(PelnaEditorTest, OneAccessSubsystemAndOneAccessDevice) {
    // Byte 77 is activator 1's last byte, 83 activator 2's, and 143 user key 1's zone byte; each
    // carries second-device or second-subsystem bits that this panel must ignore.
    Open(kPelna4Loops, 4, {{77, 0x30}, {83, 0x00}, {143, 0xB2}});
    EXPECT_EQ(Form->DeviceMaxACSCount, 1);
    EXPECT_EQ(Form->DeviceMaxUDCount, 1);
    ChooseTab(4);
    ASSERT_EQ(Form->lvActivatorsList->Model()->columnCount(), 5);
    EXPECT_EQ(Form->lvActivatorsList->Model()->headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(),
              "Активирующие СКД");
    // 0x30 carries both subsystem bits, yet only subsystem 1 is listed, since the panel has one.
    EXPECT_EQ(Cell(Form->lvActivatorsList, 0, 4), "1");
    EXPECT_EQ(Cell(Form->lvActivatorsList, 1, 4), "Не заданы");
    EXPECT_FALSE(Form->cbxActivatorASC2->isVisibleTo(Form.get()));
    EXPECT_EQ(Form->dtActivatorProps->count(), 3);
    ChooseTab(6);
    EXPECT_FALSE(Form->chkACS2Granted->isVisibleTo(Form.get()));
    EXPECT_FALSE(Form->cbxUserKeyZones2->isVisibleTo(Form.get()));
    EXPECT_FALSE(Form->lblUserKeyZones2->isVisibleTo(Form.get()));
    // 0xB2 keeps zone 2 in the low bits; the second device's zone is not shown, and the access
    // column is empty because bit 3, subsystem 1's, is clear.
    EXPECT_EQ(Cell(Form->lvUserKeysList, 0, 2), "УД1: Зона №2  ");
    EXPECT_EQ(Cell(Form->lvUserKeysList, 0, 3), "Не заданы");
    // Every key row is checked, not only the first, for any trace of the second device.
    for (int k = 0; k < Form->lvUserKeysList->Model()->rowCount(); ++k)
        ASSERT_FALSE(Cell(Form->lvUserKeysList, k, 2).contains("УД2")) << k;
    Form->lvUserKeysList->SelectRow(1);
    EXPECT_EQ(Byte(143), 0x02);  // the second device's zone and subsystem are written as 0
}

// ---------------------------------------------------------------- activators

TEST_F(PelnaEditorTest, ActivatorPage) {
    // Activator 1 fills 72 to 77: 73 is the source events, with 0x40 ticking item 6; 74 = 0x05 is
    // loops 1 and 3; 76 is the duration, 12.
    Open(kPelna6Loops, 7, {{72, 0xC1}, {73, 0x41}, {74, 0x05}, {75, 3}, {76, 12}, {77, 0x08}});
    ChooseTab(4);
    EXPECT_EQ(Cell(Form->lvActivatorsList, 0, 0), "Активатор №1");
    EXPECT_EQ(Cell(Form->lvActivatorsList, 0, 1), "Неисправность на ПЦН");
    EXPECT_EQ(Cell(Form->lvActivatorsList, 0, 2), "12 мин");
    EXPECT_EQ(Cell(Form->lvActivatorsList, 0, 3), "1, 3");
    EXPECT_EQ(Form->clbxActivatorSourceEvents->count(), 7);
    EXPECT_TRUE(Form->clbxActivatorSourceEvents->Checked(6));
    EXPECT_TRUE(Form->chkActivatorResetByKey->isChecked());
    EXPECT_EQ(Form->cbxActivatorActionTimeInMinutes->currentText(), "мин");

    // The tabs of the properties always change.
    for (int tab : {2, 1, 0}) {
        // The selector tab and the page shown move together, tried from the last tab back to the
        // first.
        Form->dtActivatorProps->setCurrentIndex(tab);
        EXPECT_EQ(Form->pcActivatorProps->currentIndex(), tab);
    }
    // A reset by button or key and "no reset" exclude each other.
    Form->chkActivatorNoReset->click();
    EXPECT_FALSE(Form->chkActivatorResetByKey->isChecked());
    EXPECT_FALSE(Form->chkActivatorResetByButton->isChecked());
    Form->chkActivatorResetByButton->click();
    EXPECT_FALSE(Form->chkActivatorNoReset->isChecked());
    EXPECT_TRUE(Form->chkActivatorResetByButton->isChecked());

    Form->cbxAlarmLevel->setCurrentIndex(4);
    // Level index 4 renames column 1 at once.
    EXPECT_EQ(Cell(Form->lvActivatorsList, 0, 1), "Многократная тревога");
    Form->cbxActivatorActionTimeInMinutes->setCurrentIndex(0);
    Form->ebxActivatorDurationTime->setText("25");
    // Switching the unit to seconds and typing 25 rewrites column 2 with the new unit.
    EXPECT_EQ(Cell(Form->lvActivatorsList, 0, 2), "25 c");
    Tick(Form->clbxActivatorLoops, 5, true);
    EXPECT_EQ(Cell(Form->lvActivatorsList, 0, 3), "1, 3, 6");
    // This panel has two subsystems, so ticking subsystem 2 lists it; the stored 0x08 had no
    // subsystem bit.
    Form->cbxActivatorASC2->click();
    EXPECT_EQ(Cell(Form->lvActivatorsList, 0, 4), "2");
    Form->cbxActivatorMode->setCurrentIndex(3);
    Form->lvActivatorsList->SelectRow(1);
    EXPECT_EQ(Byte(72), 0x38);  // level 4 = code 0 and the flag; reaction 3; reset by button
    EXPECT_EQ(Byte(73), 0x41);
    // Ticking loop 6 adds 0x20 to the stored 0x05.
    EXPECT_EQ(Byte(74), 0x25);
    EXPECT_EQ(Byte(76), 25);
    EXPECT_EQ(Byte(77), 0x28);  // the level flag and subsystem 2
}

TEST_F(PelnaEditorTest, SmallPanelOffersNoSirenFaultSource) {
    // 0x7F sets all seven source bits, including the one this panel does not offer.
    Open(kPelna2Loops, 7, {{73, 0x7F}});
    ChooseTab(4);
    ASSERT_EQ(Form->clbxActivatorSourceEvents->count(), 6);
    EXPECT_EQ(Form->clbxActivatorSourceEvents->item(5)->text(), "Неисправность канала связи");
    Form->lvActivatorsList->SelectRow(1);
    // Writing keeps the six offered bits, 0x3F, and drops bit 6.
    EXPECT_EQ(Byte(73), 0x3F);
}

// ---------------------------------------------------------------- outputs

TEST_F(PelnaEditorTest, OutputPage) {
    // Outputs take two bytes each from 120: the buzzer's 121 = 0x81 marks activators 1 and 8, and
    // the siren starts at 122.
    Open(kPelna6Loops, 7, {{120, 0x75}, {121, 0x81}});
    ChooseTab(5);
    const QString names[] = {"Зуммер", "Сирена", "Реле №1", "Реле №2", "Реле №3", "Реле №4", "Реле №5", "Реле №6"};
    const QString captions[] = {" Свойства зуммера ", " Свойства сирены ", " Свойства реле №1"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Cell(Form->lvRelayList, i, 0), names[i]);
    // Walking back from row 2 makes each select a real row change, so each title is set by
    // selection.
    for (int i = 2; i >= 0; --i) {
        Form->lvRelayList->SelectRow(i);
        EXPECT_EQ(Form->pnlRelayProps->title(), captions[i]);
    }
    EXPECT_EQ(Cell(Form->lvRelayList, 0, 1), "1, 8");
    EXPECT_FALSE(Form->cbxATLASOutput->isVisibleTo(Form.get()));  // stand-alone
    EXPECT_TRUE(Form->cbxNormalPowered->isChecked());
    Form->cbxNormalPowered->setChecked(false);
    Form->cbxServiceLedIndication->setChecked(true);
    // Activator 8 is item 7; unticking it leaves 0x01 in byte 121.
    Tick(Form->clbxActivatorList, 7, false);
    EXPECT_EQ(Cell(Form->lvRelayList, 0, 1), "1");
    Form->lvRelayList->SelectRow(1);
    // Bits 4 to 6 stay; the "Атлас" bit went when the common page was left
    // with "Автономный".
    EXPECT_EQ(Byte(120), 0xF0);
    EXPECT_EQ(Byte(121), 0x01);

    // Committing "Атлас" on the common page offers the output to it.
    ChooseTab(0);
    Form->cbxASOSType->setCurrentIndex(1);
    ChooseTab(5);
    EXPECT_TRUE(Form->cbxATLASOutput->isVisibleTo(Form.get()));
    // This sets the flag on the siren, row 1, and choosing row 0 writes it to the siren's first
    // byte, 122.
    Form->cbxATLASOutput->setChecked(true);
    Form->lvRelayList->SelectRow(0);
    EXPECT_EQ(Byte(122) & 0x04, 0x04);
}

// ---------------------------------------------------------------- keys

TEST_F(PelnaEditorTest, KeyCodesAreTypedInEitherForm) {
    Open(kPelna6Loops, 7);
    struct Case {
        QString typed, shown;
    };
    // Codes starting with 0 take the hexadecimal form and others the decimal one; lowercase
    // letters are raised and characters outside the form are dropped, as in the last two rows.
    const Case cases[] = {
        {"0123456789ABCDEF", "0123456789ABCD"},  // the hexadecimal form ends at 14
        {"12345678", "1234567"},                 // the decimal form at 7
        {"0abcdefx", "0ABCDEF"},
        {"9G-1", "91"},
    };
    // The user, police and electric key edits share one filter, so each case runs on all three.
    for (TQorKeyPressEdit* edit : {Form->ebxUserKeyID, Form->ebxPoliceKeyID, Form->ebxElectricKeyID}) {
        for (const Case& c : cases) {
            edit->clear();
            QTest::keyClicks(edit, c.typed);
            EXPECT_EQ(edit->text(), c.shown) << edit->objectName().toStdString() << " " << c.typed.toStdString();
        }
        // After the last case the edit holds 91, so one backspace leaves 9.
        QTest::keyClick(edit, Qt::Key_Backspace);
        EXPECT_EQ(edit->text(), "9");
    }
}

TEST_F(PelnaEditorTest, KeyCodeChecksWhenTheEntryIsLeft) {
    // User key 1 starts with code 1234, stored one character per byte from 136.
    Open(kPelna6Loops, 7, {{136, '1'}, {137, '2'}, {138, '3'}, {139, '4'}});
    REQUIRE_ACTIVE_WINDOW();
    ChooseTab(6);
    // 0ABC is too short for the hexadecimal form.
    TypeInto(Form->ebxUserKeyID, "0ABC");
    LeaveEdit();
    EXPECT_EQ(Boxes.Texts(),
              QStringList{"Ошибка ввода параметров ключа!  Вводимый код должен состоять из 14 символов!"});
    // While the entry is refused, the list refuses row changes and focus returns to the code.
    EXPECT_FALSE(Form->IsAllowItemChanging);
    EXPECT_TRUE(Form->ebxUserKeyID->hasFocus());
    ClickRow(Form->lvUserKeysList, 3);
    EXPECT_EQ(Form->CurrentUserKey, 0);
    EXPECT_EQ(Form->lvUserKeysList->ItemIndex(), 0);

    // Clearing the code and entering it again is no duplicate of itself.
    Boxes.Messages.clear();
    // Retyping the key's own stored code must not count as a duplicate of itself.
    TypeInto(Form->ebxUserKeyID, "1234");
    LeaveEdit();
    EXPECT_TRUE(Boxes.Messages.empty());
    EXPECT_TRUE(Form->IsAllowItemChanging);
    ClickRow(Form->lvUserKeysList, 3);
    EXPECT_EQ(Form->CurrentUserKey, 3);

    // The same code on a police key is refused.
    ChooseTab(7);
    // 1234 already belongs to user key 1, so the police key is refused and the change to page 8 is
    // held back.
    TypeInto(Form->ebxPoliceKeyID, "1234");
    LeaveEdit();
    EXPECT_EQ(Boxes.Texts(), QStringList{kNotUnique});
    EXPECT_EQ(Boxes.Messages[0].Caption, "Ошибка");
    ChooseTab(8);
    EXPECT_EQ(Form->ActivePage(), 7);
    Boxes.Messages.clear();
    // A valid hexadecimal code packs two digits per byte, from 0x01 at 256 to 0x07 at 262.
    TypeInto(Form->ebxPoliceKeyID, "01020304050607");
    LeaveEdit();
    EXPECT_TRUE(Boxes.Messages.empty());
    ChooseTab(8);
    EXPECT_EQ(Form->ActivePage(), 8);
    EXPECT_EQ(Byte(256), 0x01);
    EXPECT_EQ(Byte(262), 0x07);
    EXPECT_EQ(Cell(Form->lvPoliceKeysList, 0, 1), "01020304050607");
}

// A code the checks refuse is never stored: the key keeps all 8 bytes, its
// zones included.
TEST_F(PelnaEditorTest, RefusedCodeLeavesTheKeyAsItWas) {
    // Byte 143 = 0x11 puts zone 1 on both devices of user key 1; 263 is police key 1's last byte.
    Open(kPelna6Loops, 7, {{136, '5'}, {143, 0x11}, {256, '6'}, {263, 0x42}});
    ChooseTab(6);
    Form->ebxUserKeyID->setText("0ABC");
    Form->cbxUserKeyZones1->setCurrentIndex(3);
    // The list shows the typed code and zone before the key is left, though neither is stored.
    EXPECT_EQ(Cell(Form->lvUserKeysList, 0, 2), "УД1: Зона №3" + QString(10, ' ') + "УД2: Зона №1");
    EXPECT_EQ(Cell(Form->lvUserKeysList, 0, 1), "0ABC");
    Form->lvUserKeysList->SelectRow(1);
    // Leaving the row with 0ABC stores neither the code nor the zone change.
    EXPECT_EQ(Byte(136), '5');
    EXPECT_EQ(Byte(143), 0x11);
    ChooseTab(7);
    Form->ebxPoliceKeyID->setText("00000000000000");
    Form->lvPoliceKeysList->SelectRow(1);
    EXPECT_EQ(Byte(256), '6');
    // Police key 2 spans 264 to 271, and an empty code writes it as zeros.
    Form->ebxPoliceKeyID->setText("");
    Form->lvPoliceKeysList->SelectRow(0);
    EXPECT_EQ(Byte(264), 0);
    EXPECT_EQ(Byte(271), 0);
    Form->ebxPoliceKeyID->setText("");  // an empty code clears the key; byte 7 is not the editor's
    Form->lvPoliceKeysList->SelectRow(1);
    EXPECT_EQ(Byte(256), 0);
    EXPECT_EQ(Byte(263), 0x42);
    EXPECT_TRUE(Boxes.Messages.empty());
}

TEST_F(PelnaEditorTest, UserKeyZonesAndAccess) {
    Open(kPelna6Loops, 7, {{143, 0x7F}});  // zone 7 does not exist: shown as none
    ChooseTab(6);
    EXPECT_EQ(Form->cbxUserKeyZones1->currentIndex(), 0);
    EXPECT_EQ(Form->cbxUserKeyZones1->itemText(0), "Не задана");
    EXPECT_EQ(Form->cbxUserKeyZones1->itemText(6), "Зона №6");
    EXPECT_EQ(Form->cbxUserKeyZones2->currentIndex(), 0);
    // 0x7F has bit 3 set, shown as access granted on subsystem 1.
    EXPECT_TRUE(Form->chkACS1Granted->isChecked());
    EXPECT_EQ(Cell(Form->lvUserKeysList, 0, 2), "УД1: Не задана        УД2: Не задана");
    EXPECT_EQ(Cell(Form->lvUserKeysList, 0, 3), "СКД1");
    Form->chkACS2Granted->click();
    EXPECT_EQ(Cell(Form->lvUserKeysList, 0, 3), "СКД1, СКД2");
    Form->cbxUserKeyZones2->setCurrentIndex(6);
    Form->ebxUserKeyID->setText("777");
    Form->lvUserKeysList->SelectRow(1);
    // A decimal code is stored as characters, so 777 starts with '7'.
    EXPECT_EQ(Byte(136), '7');
    // 0xE8 fits zone 1 written as 0, subsystem 1's bit 0x08 kept, zone 6 in bits 4 to 6 as 0x60,
    // and subsystem 2 as 0x80.
    EXPECT_EQ(Byte(143), 0xE8);
    EXPECT_EQ(Cell(Form->lvUserKeysList, 0, 1), "777");
    Form->ebxUserKeyID->setText("");
    // Key 2's list cell reads as unset as soon as its code is emptied.
    EXPECT_EQ(Cell(Form->lvUserKeysList, 1, 1), "Не задан");
}

// The large panel's 6223 keys sit in one model-based list.
TEST_F(PelnaEditorTest, LargePanelKeysAreReachedByTheirPlacement) {
    // Keys from row 79 on start at 1024, eight bytes each, so key 6223 begins at 1024 + (6222 −
    // 79) × 8 = 50168, with its zone byte at 50175.
    Open(kPelna6Loops, 7, {{50168, '4'}, {50175, 0x03}});
    ChooseTab(6);
    ASSERT_EQ(Form->lvUserKeysList->Model()->rowCount(), 6223);
    EXPECT_EQ(Cell(Form->lvUserKeysList, 6222, 0), "Ключ \"Хозяин\" №6223");
    EXPECT_EQ(Cell(Form->lvUserKeysList, 6222, 1), "4");
    Form->lvUserKeysList->SelectRow(6222);
    EXPECT_EQ(Form->pnlUserKeyProps->title(), " Свойства ключа \"Хозяин\" №6223");
    Form->ebxUserKeyID->setText("0FEDCBA9876543");
    Form->lvUserKeysList->SelectRow(79);
    // The hexadecimal code packs into 50168 to 50174, while zone byte 50175 keeps 0x03.
    EXPECT_EQ(Byte(50168), 0x0F);
    EXPECT_EQ(Byte(50174), 0x43);
    EXPECT_EQ(Byte(50175), 0x03);
    Form->ebxUserKeyID->setText("8080");
    Form->lvUserKeysList->SelectRow(0);
    // Row 79 is key 80, the first at 1024.
    EXPECT_EQ(Byte(1024), '8');
}

TEST_F(PelnaEditorTest, KeyButtonsFetchThePresentedKey) {
    Open(kPelna6Loops, 7);
    REQUIRE_ACTIVE_WINDOW();
    // The source records the panel id it is asked for and whether the busy guard was on during the
    // call.
    std::uint32_t asked = 0;
    bool busy = false;
    std::optional<TQoKey> answer = TQoKey{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
    SetKeyIDSource([&](std::uint32_t id) {
        asked = id;
        busy = TQorBusyGuard::Busy();
        return answer;
    });
    ChooseTab(7);
    // The fetched seven bytes read as the hexadecimal code 0123456789ABCD and go into the edit,
    // with focus, and into the list.
    Form->spbGetPoliceKeyID->click();
    EXPECT_EQ(asked, kPelna6Loops);
    EXPECT_TRUE(busy);
    // The busy guard is released once the fetch returns.
    EXPECT_FALSE(TQorBusyGuard::Busy());
    EXPECT_EQ(Form->ebxPoliceKeyID->text(), "0123456789ABCD");
    EXPECT_TRUE(Form->ebxPoliceKeyID->hasFocus());
    EXPECT_EQ(Cell(Form->lvPoliceKeysList, 0, 1), "0123456789ABCD");

    answer.reset();  // no key presented: nothing changes
    ChooseTab(6);
    Form->ebxUserKeyID->setText("55");
    Form->spbGetUserKeyID->click();
    EXPECT_EQ(Form->ebxUserKeyID->text(), "55");
    // A key whose first bytes are characters reads in the decimal form up to the first zero byte.
    answer = TQoKey{'4', '2', 0, 0, 0, 0, 0};
    Form->spbGetUserKeyID->click();
    EXPECT_EQ(Form->ebxUserKeyID->text(), "42");
    ChooseTab(8);
    Form->spbGetElectricKeyID->click();
    EXPECT_EQ(Form->ebxElectricKeyID->text(), "42");
    LeaveEdit();  // the user key holds it already
    EXPECT_EQ(Boxes.Texts(), QStringList{kNotUnique});
    SetKeyIDSource(nullptr);
}

// Odd rows are painted on the row colour; the current row stays marked even
// while the list has no selection (as after a refused change).
TEST_F(PelnaEditorTest, ListRowsArePaintedInTurnAndTheCurrentRowStaysMarked) {
    Open(kPelna6Loops, 7);
    ChooseTab(1);
    TQorListView* list = Form->lvLoopList;
    list->SelectRow(2);
    // Samples a pixel just inside column 3's right edge on the row's centre line, away from any
    // text.
    const auto rowColor = [list](int row) {
        const QImage image = list->viewport()->grab().toImage();
        const QRect rect = list->visualRect(list->Model()->index(row, 3));
        return image.pixelColor(rect.right() - 3, rect.center().y());
    };
    EXPECT_EQ(TQorListView::OddRowColor(), QColor(0xD6, 0xF1, 0xF4));  // 0xF4F1D6 as blue-green-red
    // Zero-based rows 1 and 5 are odd and carry the row colour; row 4 does not.
    EXPECT_EQ(rowColor(1), TQorListView::OddRowColor());
    EXPECT_EQ(rowColor(5), TQorListView::OddRowColor());
    EXPECT_NE(rowColor(4), TQorListView::OddRowColor());
    const QColor selected = rowColor(2);
    EXPECT_NE(selected, rowColor(4));
    EXPECT_NE(selected, TQorListView::OddRowColor());
    // Clearing the selection must not lose the marking or the current index of row 2.
    list->selectionModel()->clearSelection();
    ASSERT_FALSE(list->selectionModel()->hasSelection());
    EXPECT_EQ(rowColor(2), selected);
    EXPECT_EQ(list->ItemIndex(), 2);
}
