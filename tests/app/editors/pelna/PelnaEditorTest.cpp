// The Pelna program editor: the window, the common-settings page and the
// checks of the numeric entries with their messages.
#include "editors/pelna/PelnaEditorSupport.h"

#include "app/uMainForm.h"

namespace {

// Expected box text when an entry is left holding characters that keystroke filtering would have
// refused, as with text set directly instead of typed.
const QString kBadCharacters = "Ошибка ввода данных. Обнаружены недопустимые символы.";

// Builds the exact range refusal text. The limits are written as "low..high", in decimal or, for
// the hexadecimal device number, as "0..FFFF".
QString RangeMessage(const QString& limits) {
    return "Ошибка ввода данных. Превышен диапазон допустимых значений (" + limits + ").";
}

}  // namespace

// Capacities, tab count and link panel visibility depend on both the ID variant and the revision.
// The same 6-loop ID gives 15, 79 or 6223 user keys at revisions 3, 4 and 7.
TEST_F(PelnaEditorTest, CaptionTabsAndCapacitiesFollowIdAndRevision) {
    struct Case {
        std::uint32_t id;
        std::uint8_t revision;
        int loops, acs, ud, keys;
        bool link;
    };
    // The first case has no access subsystems (acs 0) and gives the 8-tab layout. A 2-loop panel
    // shows the link panel at revision 7 but not at revision 5.
    const Case cases[] = {
        {kPelna6Loops, 3, 6, 0, 2, 15, true}, {kPelna4Loops, 4, 4, 1, 1, 79, true},
        {kPelna6Loops, 4, 6, 2, 2, 79, true}, {kPelna2Loops, 5, 2, 1, 1, 79, false},
        {kPelna2Loops, 7, 2, 1, 1, 79, true}, {kPelna6Loops, 7, 6, 2, 2, 6223, true},
        {kPelna4Loops, 7, 4, 2, 2, 79, true},
    };
    for (const Case& c : cases) {
        // std::dec after the hex ID keeps the revision in decimal in the trace.
        SCOPED_TRACE(testing::Message() << std::hex << c.id << std::dec << " r" << int(c.revision));
        Open(c.id, c.revision);
        EXPECT_EQ(Form->DeviceMaxLoopCount, c.loops);
        EXPECT_EQ(Form->DeviceMaxACSCount, c.acs);
        EXPECT_EQ(Form->DeviceMaxUDCount, c.ud);
        EXPECT_EQ(Form->DeviceMaxUserKeyCount, c.keys);
        // Both lists are expected to have exactly as many rows as the capacities the form reports.
        EXPECT_EQ(Form->lvUserKeysList->Model()->rowCount(), c.keys);
        EXPECT_EQ(Form->lvLoopList->Model()->rowCount(), c.loops);
        EXPECT_EQ(Form->pnlRadioChannelProp->isVisibleTo(Form.get()), c.link);
        // Without access subsystems the access-control tab is dropped, while pcMainPelna keeps all
        // 9 pages. From the dropped position on, tab indices and page indices differ by one.
        EXPECT_EQ(Form->dtDockTabSet->count(), c.acs > 0 ? 9 : 8);
        EXPECT_EQ(Form->pcMainPelna->count(), 9);
        // A freshly opened editor has no pending close (ExitFlag 0) and no refused entry blocking
        // item changes.
        EXPECT_EQ(Form->ExitFlag, 0u);
        EXPECT_TRUE(Form->IsAllowItemChanging);
    }
    // The caption shows the ID in hex and the revision as "7.0".
    Open(0x10012345, 7);
    EXPECT_EQ(Form->pnlFormCaption->Caption(), "Программа прибора Pelna-3 (ID:10012345, версия 7.0)");
    const QStringList tabs = {"Общие",
                              "Шлейфы",
                              "Зоны",
                              "Контроль доступа",
                              "Активаторы",
                              "Исполнительные устройства",
                              "Ключи ''Хозяин\"",
                              "Ключи ''ГЗ\"",
                              "Ключи ''Монтер\""};
    // The three key tabs' texts contain two single quotes and a double quote exactly as the
    // expected strings show.
    for (int t = 0; t < 9; ++t) EXPECT_EQ(Form->dtDockTabSet->tabText(t), tabs[t]);
    // Each tab shows its page and focuses its list.
    const char* pages[] = {"tsCommon", "tsLoops",    "tsZones",  "tsAccessSystem", "tsActivators",
                           "tsRelays", "tsUserKeys", "tsGZKeys", "tsElectricKeys"};
    // The loop runs from the last tab down so every ChooseTab, the final one to tab 0 included,
    // moves away from the tab chosen before it.
    for (int t = 8; t >= 0; --t) {
        ChooseTab(t);
        EXPECT_EQ(Form->pcMainPelna->currentWidget()->objectName(), pages[t]);
    }
}

// At 6 loops and revision 3 there is no access-control tab. Tab 3 therefore shows page 4
// (tsActivators), and tab 7 shows page 8.
TEST_F(PelnaEditorTest, WithoutAccessSubsystemsTheLaterTabsShowTheLaterPages) {
    Open(kPelna6Loops, 3);
    EXPECT_EQ(Form->dtDockTabSet->tabText(3), "Активаторы");
    ChooseTab(3);
    EXPECT_EQ(Form->ActivePage(), 4);
    EXPECT_EQ(Form->pcMainPelna->currentWidget(), Form->tsActivators);
    ChooseTab(7);
    EXPECT_EQ(Form->ActivePage(), 8);
    // The activator and key pages offer nothing of access control.
    EXPECT_EQ(Form->dtActivatorProps->count(), 2);
    EXPECT_EQ(Form->lvActivatorsList->Model()->columnCount(), 4);
    EXPECT_EQ(Form->lvUserKeysList->Model()->columnCount(), 3);
    EXPECT_FALSE(Form->gbxUserKeyACS->isVisibleTo(Form.get()));
}

TEST_F(PelnaEditorTest, CommonSettingsShownFromTheImageAndCommittedWhenThePageIsLeft) {
    // "Алеся", restore flag, line code stored as 218 (shown 90), start card 2,
    // siren fault and no link check, an "Атлас" bit on output 3 that goes.
    Open(kPelna6Loops, 5, {{16, 0x4A}, {17, 218}, {18, 0xC2}, {126, 0x04}});
    // The ASOS type and its parameter group come from byte 16 of the patched image.
    EXPECT_EQ(Form->cbxASOSType->currentText(), "\"Алеся\"");
    EXPECT_TRUE(Form->gbxAlesyaParams->isVisibleTo(Form.get()));
    EXPECT_EQ(Form->ebxLineCode->text(), "90");
    EXPECT_EQ(Form->ebxStartCardAddress->text(), "2");
    EXPECT_TRUE(Form->chkRestoreDeviceState->isChecked());
    EXPECT_TRUE(Form->cbxNotExcludeCommonLoops->isChecked());
    EXPECT_TRUE(Form->chkSirenLoopFailureIndication->isChecked());
    EXPECT_TRUE(Form->chkIgnoreLinkChannelInGuardMode->isChecked());
    // At this revision the channel selector is disabled, so only channel 1 is offered, as the
    // group title confirms.
    EXPECT_FALSE(Form->cbxLinkChannel->isEnabled());
    EXPECT_EQ(Form->gbxLinkChannelParams->title(), " Параметры канала связи №1 ");
    EXPECT_EQ(Form->cbxRadioChannelType->count(), 3);  // below revision 6

    // Changing the type hides the "Алеся" group at once. Nothing reaches the image until the page
    // is left.
    Form->cbxASOSType->setCurrentIndex(1);  // "Атлас"
    EXPECT_FALSE(Form->gbxAlesyaParams->isVisibleTo(Form.get()));
    Form->chkRestoreDeviceState->setChecked(false);
    Form->cbxRadioChannelType->setCurrentIndex(2);
    // The snapshot is taken before the commit so the loop below can show that leaving the page
    // rewrites only bytes 16 to 18 and byte 126.
    const auto before = Image();
    ChooseTab(1);               // leaving the page commits it
    EXPECT_EQ(Byte(16), 0x61);  // "Атлас", no-exclusion flag, link type 2 in bits 4-5
    EXPECT_EQ(Byte(17), 218);
    EXPECT_EQ(Byte(18), 0xC2);
    EXPECT_EQ(Byte(126), 0x04);  // "Атлас" keeps the output bit
    // Every byte from 19 to the end must be unchanged. Byte 126 is skipped here because it is
    // checked separately above.
    for (std::size_t i = 19; i < before.size(); ++i) {
        if (i != 126) {
            EXPECT_EQ(Byte(i), before[i]) << i;
        }
    }
    // Leaving a valid page must not raise any message box.
    EXPECT_TRUE(Boxes.Messages.empty());
}

// A 2-loop revision 6 panel hides the link panel. PrepareProgramData then writes byte 16 as 0x01
// from 0xB1 and zeroes bytes 20 to 25, whatever the image held.
TEST_F(PelnaEditorTest, SmallPanelWithoutLinkSettingsWritesTheLinkBytesAsZero) {
    Open(kPelna2Loops, 6, {{16, 0xB1}, {20, 3}, {21, 7}, {22, 1}, {23, 9}, {24, 0x8F}, {25, 44}});
    EXPECT_FALSE(Form->pnlRadioChannelProp->isVisibleTo(Form.get()));
    ASSERT_TRUE(Form->PrepareProgramData());
    EXPECT_EQ(Byte(16), 0x01);
    for (std::size_t i = 20; i <= 25; ++i) EXPECT_EQ(Byte(i), 0) << i;
}

// Bytes 21 and 22 hold the device number little-endian: 0x2A, 0x00 is 42. Each link type selects a
// sheet and whether the number, zone count and test interval are shown.
TEST_F(PelnaEditorTest, LinkTypeChoosesTheSheetAndTheControls) {
    Open(kPelna6Loops, 7, {{21, 0x2A}, {22, 0x00}});  // device number 42
    struct Case {
        int type;
        // A pointer to member lets each case name the expected sheet. It is dereferenced on the
        // live form with Form.get()->*.
        QWidget* TfrmPelnaProgramForm::*sheet;
        bool number, zones;
        QString shown;
    };
    const Case cases[] = {
        {0, &TfrmPelnaProgramForm::tsEmpty, false, false, ""},
        {1, &TfrmPelnaProgramForm::tsEmpty, false, true, ""},
        {2, &TfrmPelnaProgramForm::tsEmpty, true, true, "42"},
        {3, &TfrmPelnaProgramForm::tsPimaProps, true, true, "42"},
        {4, &TfrmPelnaProgramForm::tsContactIDProps, true, true, "002A"},
        {5, &TfrmPelnaProgramForm::tsContactIDProps, true, true, "002A"},
        {6, &TfrmPelnaProgramForm::tsEmpty, false, true, ""},
        {7, &TfrmPelnaProgramForm::tsGSMProps, false, true, ""},
    };
    // Revision 7 offers 8 link types, against 3 below revision 6.
    ASSERT_EQ(Form->cbxRadioChannelType->count(), 8);
    EXPECT_EQ(Form->cbxRadioChannelType->itemText(1), "\"МАЯК\" (\"STARS\")");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Form->cbxRadioChannelType->setCurrentIndex(c.type);
        EXPECT_EQ(Form->pcLinkChannels->currentWidget(), Form.get()->*c.sheet);
        EXPECT_EQ(Form->ebxDeviceAccount->isVisibleTo(Form.get()), c.number);
        EXPECT_EQ(Form->udDeviceAccount->isVisibleTo(Form.get()), c.number);
        EXPECT_EQ(Form->ebxZonesByRadioChannel->isVisibleTo(Form.get()), c.zones);
        EXPECT_EQ(Form->ebxTestSendInterval->isVisibleTo(Form.get()), c.zones);
        if (c.number) {
            // Types 2 and 3 show the number in decimal ("42"). Types 4 and 5 show it as four
            // upper-case hex digits ("002A").
            EXPECT_EQ(Form->ebxDeviceAccount->text(), c.shown);
        }
    }
}

// Revision 6, Contact ID. Each value set on screen must land in its byte once PrepareProgramData
// commits.
TEST_F(PelnaEditorTest, LinkSettingsOfRevision6AreCommittedByType) {
    // Contact ID with two dial numbers and a PIN code the type does not use.
    Open(kPelna4Loops, 6, {{16, 0x00}, {68, 0x39}, {69, 0x30}});
    Form->cbxRadioChannelType->setCurrentIndex(4);
    Form->udZonesByRadioChannel->SetPosition(5);
    Form->udTestSendInterval->SetPosition(200);
    Form->ebxDeviceAccount->setText("BEEF");
    Form->ebxDialPhone1->setText("12p#");
    Form->ebxDialPhone2->setText("");
    ASSERT_TRUE(Form->PrepareProgramData());
    EXPECT_EQ(Byte(16), 0x80);  // type 4: type bit 2 is byte 16 bit 7
    EXPECT_EQ(Byte(20), 5);
    // "BEEF" is read as hexadecimal for type 4 and stored low byte first in bytes 21 and 22.
    EXPECT_EQ(Byte(21) | (Byte(22) << 8), 0xBEEF);
    EXPECT_EQ(Byte(25), 200);
    // Dial number 1 is stored packed from byte 1008. The empty dial number 2 leaves byte 1016
    // zero.
    EXPECT_EQ(Byte(1008), 0x14);
    EXPECT_EQ(Byte(1009), 0xA2);
    EXPECT_EQ(Byte(1010), 0x0F);
    EXPECT_EQ(Byte(1016), 0);
    // 0x3039 is 12345, the patched PIN, left untouched because type 4 does not store a PIN.
    EXPECT_EQ(Byte(68) | (Byte(69) << 8), 0x3039);  // PIN code only with IP/GSM

    // Type 7 does store the PIN, so 1234 replaces 12345.
    Form->cbxRadioChannelType->setCurrentIndex(7);
    Form->ebxPINCode->setText("1234");
    ASSERT_TRUE(Form->PrepareProgramData());
    EXPECT_EQ(Byte(68) | (Byte(69) << 8), 1234);
    EXPECT_TRUE(Boxes.Messages.empty());
}

// ---------------------------------------------------------------- entry checks

TEST_F(PelnaEditorTest, NumberEntriesOutOfRangeAreRefusedAndBlockEverything) {
    // Byte 16 = 0x32 gives "Алеся" and PIMA, so the line code, start card, station and PIMA device
    // number entries are all present.
    Open(kPelna6Loops, 7, {{16, 0x32}});  // "Алеся", PIMA
    REQUIRE_ACTIVE_WINDOW();
    struct Case {
        TQorKeyPressEdit* TfrmPelnaProgramForm::*edit;
        QString typed;
        QString message;
    };
    // Each case is just outside its range. The station is limited to 1792..2042, and the device
    // number to 0..8191 under PIMA.
    const Case cases[] = {
        {&TfrmPelnaProgramForm::ebxLineCode, "201", RangeMessage("0..200")},
        {&TfrmPelnaProgramForm::ebxStartCardAddress, "3", RangeMessage("1..2")},
        {&TfrmPelnaProgramForm::ebxStartCardAddress, "0", RangeMessage("1..2")},
        {&TfrmPelnaProgramForm::ebxZonesByRadioChannel, "7", RangeMessage("0..6")},
        {&TfrmPelnaProgramForm::ebxTestSendInterval, "256", RangeMessage("0..255")},
        {&TfrmPelnaProgramForm::ebxStationNumber, "2043", RangeMessage("1792..2042")},
        {&TfrmPelnaProgramForm::ebxStationNumber, "1791", RangeMessage("1792..2042")},
        {&TfrmPelnaProgramForm::ebxDeviceAccount, "9000", RangeMessage("0..8191")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        TQorKeyPressEdit* edit = Form.get()->*c.edit;
        Boxes.Messages.clear();
        TypeInto(edit, c.typed);
        // The range check runs when focus leaves the entry and must raise exactly one critical box
        // captioned "Ошибка".
        LeaveEdit();
        ASSERT_EQ(Boxes.Texts(), QStringList{c.message});
        EXPECT_EQ(Boxes.Messages[0].Caption, "Ошибка");
        EXPECT_EQ(Boxes.Messages[0].Icon, QMessageBox::Critical);
        EXPECT_FALSE(Form->IsAllowItemChanging);
        // After a refusal, focus is expected back in the offending entry.
        EXPECT_TRUE(edit->hasFocus());
        // Neither the tab set nor a save nor a write gets past the refusal.
        const auto before = Image();
        // While the refusal stands, a tab change is undone (tab and page stay 0). Saving and
        // preparing also fail, and the image is left unchanged.
        ChooseTab(2);
        EXPECT_EQ(Form->dtDockTabSet->currentIndex(), 0);
        EXPECT_EQ(Form->ActivePage(), 0);
        TQoMemoryStream out;
        EXPECT_FALSE(Form->SaveProgramToStream(out));
        EXPECT_FALSE(Form->PrepareProgramData());
        EXPECT_EQ(Image(), before);
        // Corrected, it is taken.
        Boxes.Messages.clear();
        // "1" is inside every other range but below the station minimum of 1792, so the station
        // gets "2000" instead.
        TypeInto(edit, "1");
        if (edit == Form->ebxStationNumber) {
            TypeInto(edit, "2000");
        }
        LeaveEdit();
        EXPECT_TRUE(Boxes.Messages.empty());
        EXPECT_TRUE(Form->IsAllowItemChanging);
    }
    EXPECT_TRUE(Form->PrepareProgramData());
    // The station is stored as its offset from 1792: 2000 becomes 208.
    EXPECT_EQ(Byte(23), 2000 - 1792);
}

TEST_F(PelnaEditorTest, NumberEntriesTakeDigitsOnlyAndAnEmptyEntryIsZero) {
    Open(kPelna6Loops, 7, {{16, 0x02}});
    REQUIRE_ACTIVE_WINDOW();
    // Typed keys are filtered one at a time, so "1a2-3" becomes "123" with no message.
    TypeInto(Form->ebxLineCode, "1a2-3");
    EXPECT_EQ(Form->ebxLineCode->text(), "123");
    // Pasted text is looked at when the entry is left.
    Form->ebxLineCode->setFocus();
    // setText skips the keystroke filter. The bad character is only caught when the entry is left,
    // which raises kBadCharacters.
    Form->ebxLineCode->setText("12x");
    LeaveEdit();
    EXPECT_EQ(Boxes.Texts(), QStringList{kBadCharacters});
    Boxes.Messages.clear();
    // An emptied entry is accepted and shown as "0".
    TypeInto(Form->ebxLineCode, "");
    LeaveEdit();
    EXPECT_EQ(Form->ebxLineCode->text(), "0");
    EXPECT_TRUE(Boxes.Messages.empty());
    EXPECT_TRUE(Form->IsAllowItemChanging);
}

TEST_F(PelnaEditorTest, DeviceNumberChecksFollowTheLinkType) {
    Open(kPelna6Loops, 7, {{16, 0x80}});  // Contact ID
    REQUIRE_ACTIVE_WINDOW();
    // Under Contact ID the entry takes hex digits, so "g" is dropped. "10000" is then 0x10000, one
    // above the 0..FFFF limit.
    TypeInto(Form->ebxDeviceAccount, "1000g0");  // the hexadecimal form: "g" is not taken
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "10000");
    LeaveEdit();
    EXPECT_EQ(Boxes.Texts(), QStringList{RangeMessage("0..FFFF")});
    EXPECT_EQ(Form->dtDockTabSet->currentIndex(), 0);
    Boxes.Messages.clear();
    TypeInto(Form->ebxDeviceAccount, "ab");
    LeaveEdit();
    // An accepted hex entry is redisplayed as four upper-case digits, and RFDeviceAddress holds
    // its value (0xAB).
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "00AB");
    EXPECT_EQ(Form->RFDeviceAddress, 0xAB);
    EXPECT_TRUE(Boxes.Messages.empty());

    // Switching to CORTEX redisplays the same value in decimal: 0xAB is 171. Letters are then
    // filtered, so "7ab0" becomes "70".
    Form->cbxRadioChannelType->setCurrentIndex(2);  // CORTEX: decimal
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "171");
    TypeInto(Form->ebxDeviceAccount, "7ab0");
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "70");
    Form->ebxDeviceAccount->setText("65536");
    LeaveEdit();
    EXPECT_EQ(Boxes.Texts(), QStringList{RangeMessage("0..65535")});
}

TEST_F(PelnaEditorTest, DeviceNumberArrowsStepWithinTheTypesLimit) {
    // 0xFFFE is 65534. Two up-clicks stop at the CORTEX maximum of 65535.
    Open(kPelna6Loops, 7, {{16, 0x20}, {21, 0xFE}, {22, 0xFF}});  // CORTEX, 65534
    Form->udDeviceAccount->Click(true);
    Form->udDeviceAccount->Click(true);
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "65535");
    Form->cbxRadioChannelType->setCurrentIndex(3);  // PIMA
    // PIMA displays the number clamped to 8191. An up-click cannot pass 8191, and a down-click
    // gives 8190.
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "8191");
    Form->udDeviceAccount->Click(true);
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "8191");
    Form->udDeviceAccount->Click(false);
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "8190");
    Form->cbxRadioChannelType->setCurrentIndex(4);  // Contact ID: hexadecimal
    // Contact ID shows 8190 as "1FFE". A down-click at "0000" stays at zero rather than wrapping.
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "1FFE");
    Form->udDeviceAccount->Click(true);
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "1FFF");
    Form->ebxDeviceAccount->setText("0000");
    Form->udDeviceAccount->Click(false);
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "0000");
}

// The PIMA limit is a limit of what is shown: choosing the type to look at
// it never changes the stored number; committing the settings with that type
// does.
TEST_F(PelnaEditorTest, PimaDeviceNumberIsLimitedOnlyWhenCommitted) {
    // 0x2328 is 9000, above PIMA's 8191. Showing PIMA clamps only the text, and RFDeviceAddress
    // keeps 9000.
    Open(kPelna6Loops, 7, {{16, 0x20}, {21, 0x28}, {22, 0x23}});  // CORTEX, 9000
    REQUIRE_ACTIVE_WINDOW();
    Form->cbxRadioChannelType->setCurrentIndex(3);
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "8191");
    EXPECT_EQ(Form->RFDeviceAddress, 9000);
    // Entering the edit and leaving it unchanged changes nothing either.
    Form->ebxDeviceAccount->setFocus();
    LeaveEdit();
    // Back under CORTEX the full 9000 reappears, and a commit under CORTEX stores 9000.
    Form->cbxRadioChannelType->setCurrentIndex(2);
    EXPECT_EQ(Form->ebxDeviceAccount->text(), "9000");
    ASSERT_TRUE(Form->PrepareProgramData());
    EXPECT_EQ(Byte(21) | (Byte(22) << 8), 9000);

    // A commit under PIMA stores the clamped value 8191.
    Form->cbxRadioChannelType->setCurrentIndex(3);
    ASSERT_TRUE(Form->PrepareProgramData());
    EXPECT_EQ(Byte(21) | (Byte(22) << 8), 8191);
    EXPECT_TRUE(Boxes.Messages.empty());
}

// A station byte the editor cannot show (251 to 255) stays as stored until
// the installer enters a station; stations above 2042 are not offered.
TEST_F(PelnaEditorTest, PimaStationTheEditorCannotShowIsKept) {
    // Byte 23 = 253 is a station the entry cannot show, so it displays 1792. Byte 24 supplies the
    // frame count, send count and extended-set flag.
    Open(kPelna6Loops, 7, {{16, 0x30}, {23, 253}, {24, 0x8D}});
    REQUIRE_ACTIVE_WINDOW();
    EXPECT_EQ(Form->ebxStationNumber->text(), "1792");
    EXPECT_EQ(Form->cbxFrameInSendCount->currentText(), "7");
    EXPECT_EQ(Form->cbxSendCount->currentText(), "9");
    EXPECT_TRUE(Form->chkUseExtendedMessagseSet->isChecked());
    // Leaving the page without touching the station keeps bytes 23 and 24 exactly as stored.
    ChooseTab(1);
    EXPECT_EQ(Byte(23), 253);
    EXPECT_EQ(Byte(24), 0x8D);
    ChooseTab(0);
    // Entering 1792 explicitly replaces the stored 253 with offset 0. An up-click to 1793 then
    // stores 1.
    TypeInto(Form->ebxStationNumber, "1792");
    LeaveEdit();
    ChooseTab(1);
    EXPECT_EQ(Byte(23), 0);
    ChooseTab(0);
    Form->udStationNumber->Click(true);
    ASSERT_TRUE(Form->PrepareProgramData());
    EXPECT_EQ(Byte(23), 1);
    EXPECT_TRUE(Boxes.Messages.empty());
}

TEST_F(PelnaEditorTest, DialNumberChecks) {
    Open(kPelna6Loops, 7, {{16, 0x80}});  // Contact ID
    REQUIRE_ACTIVE_WINDOW();
    // Keystroke filtering drops "x", lowers "P" and "W" to "p" and "w", and keeps the digits and
    // ",*#".
    TypeInto(Form->ebxDialPhone1, "8x01P,W*#");
    EXPECT_EQ(Form->ebxDialPhone1->text(), "801p,w*#");
    // The entry holds at most 15 characters, so the sixteenth digit is not taken.
    TypeInto(Form->ebxDialPhone1, "1234567890123456");
    EXPECT_EQ(Form->ebxDialPhone1->text(), "123456789012345");
    QTest::keyClick(Form->ebxDialPhone1, Qt::Key_Backspace);
    EXPECT_EQ(Form->ebxDialPhone1->text(), "12345678901234");
    // A pasted letter other than p or w is found wherever it stands.
    for (const QString& pasted : QStringList{"x123", "12a3", "123q"}) {
        Boxes.Messages.clear();
        Form->ebxDialPhone2->setFocus();
        Form->ebxDialPhone2->setText(pasted);
        LeaveEdit();
        // This box text, with its two spaces, is expected for a bad character at the start, middle
        // or end.
        EXPECT_EQ(Boxes.Texts(),
                  QStringList{"Ошибка ввода данных.  Введенный номер телефона содержит недопустимые символы!"})
            << pasted.toStdString();
        EXPECT_FALSE(Form->IsAllowItemChanging);
    }
    // Emptied, the number is acceptable again.
    Boxes.Messages.clear();
    Form->ebxDialPhone2->setFocus();
    Form->ebxDialPhone2->setText("");
    LeaveEdit();
    EXPECT_TRUE(Boxes.Messages.empty());
    EXPECT_TRUE(Form->IsAllowItemChanging);
    // Bytes 1008 to 1015 hold dial number 1. Decoding them with PhoneNumberToText gives back the
    // typed 14 digits.
    ASSERT_TRUE(Form->PrepareProgramData());
    EXPECT_EQ(Form->PhoneNumberToText(
                  {Byte(1008), Byte(1009), Byte(1010), Byte(1011), Byte(1012), Byte(1013), Byte(1014), Byte(1015)}),
              "12345678901234");
}

TEST_F(PelnaEditorTest, PinCodeCheck) {
    // Byte 16 = 0xB0 selects IP/GSM, which shows the GSM sheet holding the PIN entry.
    Open(kPelna6Loops, 7, {{16, 0xB0}});  // IP/GSM
    REQUIRE_ACTIVE_WINDOW();
    EXPECT_EQ(Form->pcLinkChannels->currentWidget(), Form->tsGSMProps);
    // The PIN entry is cut to 5 characters, so "7000019" becomes "70000", which the range check
    // then refuses.
    TypeInto(Form->ebxPINCode, "7000019");
    EXPECT_EQ(Form->ebxPINCode->text(), "70000");
    LeaveEdit();
    EXPECT_EQ(Boxes.Texts(), QStringList{RangeMessage("0..65535")});
    Boxes.Messages.clear();
    TypeInto(Form->ebxPINCode, "65535");
    LeaveEdit();
    EXPECT_TRUE(Boxes.Messages.empty());
    // 65535 is accepted and stored low byte first as 0xFF, 0xFF.
    ASSERT_TRUE(Form->PrepareProgramData());
    EXPECT_EQ(Byte(68), 0xFF);
    EXPECT_EQ(Byte(69), 0xFF);
}

TEST_F(PelnaEditorTest, HidingARefusedEntryEndsTheRefusal) {
    Open(kPelna6Loops, 7, {{16, 0x80}});  // Contact ID
    REQUIRE_ACTIVE_WINDOW();
    Form->ebxDialPhone1->setFocus();
    Form->ebxDialPhone1->setText("12x");
    LeaveEdit();
    ASSERT_FALSE(Form->IsAllowItemChanging);
    // CORTEX hides the dial numbers. Rechecking the hidden entry lifts the refusal, and the tab
    // change then succeeds.
    Form->cbxRadioChannelType->setCurrentIndex(2);  // the number is hidden and not stored
    Form->CheckDialPhoneEditBoxInput(Form->ebxDialPhone1);
    EXPECT_TRUE(Form->IsAllowItemChanging);
    ChooseTab(1);
    EXPECT_EQ(Form->ActivePage(), 1);
    // Under CORTEX the whole dial number area, bytes 1008 to 1023, is written as zero.
    for (std::size_t i = 1008; i < 1024; ++i) EXPECT_EQ(Byte(i), 0) << i;
}

TEST_F(PelnaEditorTest, OnceClosingNoEntryIsChecked) {
    Open(kPelna6Loops, 7, {{16, 0x02}});
    REQUIRE_ACTIVE_WINDOW();
    TypeInto(Form->ebxLineCode, "999");
    // Closing sets ExitFlag to all ones. After that, neither leaving the entry nor an explicit
    // CheckExitBoxInput reports the out-of-range 999.
    Form->close();
    EXPECT_EQ(Form->ExitFlag, 0xFFFFFFFFu);
    LeaveEdit();
    Form->CheckExitBoxInput(Form->ebxLineCode);
    EXPECT_TRUE(Boxes.Messages.empty());
}

// ---------------------------------------------------------------- docking

TEST_F(PelnaEditorTest, ReadProgramDocksTheEditorAndItsActionsComeAndGo) {
    // The main form must exist for DockProgramEditor to place the editor as its central widget and
    // current child.
    auto main = std::make_unique<TfrmMainForm>();
    TQoMemoryStream stream = PelnaProgramStream(kPelna4Loops, 6, {{32, 0x05}});
    TQorProgramForm* editor = DockProgramEditor(kPelna4Loops, 6, stream);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(CurrentChildForm.data(), editor);
    EXPECT_TRUE(IsProgramFormActive());
    EXPECT_EQ(main->centralWidget(), editor);
    // Actions tagged 1 are shown while a program editor is docked.
    for (QAction* item : main->TaggedItems(1)) EXPECT_TRUE(item->isVisible());
    auto* pelna = qobject_cast<TfrmPelnaProgramForm*>(editor);
    ASSERT_NE(pelna, nullptr);
    EXPECT_EQ(pelna->ProgramData().Bytes()[32], 0x05);
    EXPECT_TRUE(PrepareActiveProgramData());
    TQoMemoryStream saved;
    ASSERT_TRUE(editor->SaveProgramToStream(saved));
    // The saved stream is the family byte followed by the 1024-byte image, so image byte 32
    // appears at stream index 33.
    EXPECT_EQ(saved.Size(), 1u + 1024u);
    EXPECT_EQ(saved.Bytes()[0], kPelnaFamilyByte);
    EXPECT_EQ(saved.Bytes()[33], 0x05);

    // The caption's close button closes it: no checks from then on.
    QPointer<TfrmPelnaProgramForm> alive(pelna);
    // The caption's close button clears CurrentChildForm and hides the tagged actions. The form is
    // deleted once deferred deletes are processed.
    pelna->pnlFormCaption->btnClose->click();
    EXPECT_EQ(CurrentChildForm.data(), nullptr);
    for (QAction* item : main->TaggedItems(1)) EXPECT_FALSE(item->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());

    // A family without an editor docks nothing.
    TQoMemoryStream other = PelnaProgramStream(kPelna4Loops, 6);
    // An ID of another family finds no editor, and nullptr is returned.
    EXPECT_EQ(DockProgramEditor(0x60000001, 6, other), nullptr);
    // The main form is destroyed explicitly before the test ends.
    main.reset();
}
