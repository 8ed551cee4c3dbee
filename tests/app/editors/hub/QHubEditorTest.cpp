// The hub program editor offscreen, driven by object name: pages by revision,
// the device table's refusals and closing up, time-outs, relays and clearing.
#include "editors/EditorTestSupport.h"

#include "app/editors/hub/uQHubProgramForm.h"

#include <QTest>

#include <memory>
#include <utility>
#include <vector>

namespace {

// Every test opens the hub editor with the same hub ID. Only the revision and the image patch
// vary.
class QHubEditorTest : public ProgramEditorTest<TfrmQHubProgramForm> {
protected:
    // Each call builds a new zeroed hub image with `patch` applied. Show replaces any editor
    // opened before.
    void Open(std::uint8_t revision, const TImagePatch& patch = {}) {
        TQoMemoryStream stream = ProgramStreamOf(kFamilyHub, THubProgramData::kImageSize, patch);
        Show(0x40000001, revision, stream);
    }
    // Reads the stored ID of device `row` from the editor's program data, not from the list text.
    std::uint32_t Id(int row) const { return Form->ProgramData().Device(row).ID; }
    // Types an ID into device `row` and leaves the edit, as the installer would.
    void EnterId(int row, const QString& text) {
        // The row is selected first, so that the ID edit is bound to that device when the text is
        // typed.
        Form->lvDeviceList->SelectRow(row);
        TypeInto(Form->ebxDeviceID, text);
        LeaveEdit();
    }
};

}  // namespace

// At revision 2, with byte 16 set to 2, the editor has three tabs, three link types and 32 device
// rows of three columns. The time-out group is hidden and the maximum radio zone group is shown.
TEST_F(QHubEditorTest, PagesFollowTheRevision) {
    Open(2, {{16, 2}});
    EXPECT_EQ(Form->pnlFormCaption->Caption().toStdString(),
              "Программа прибора " + GetDeviceTypeName(0x40000001) + " (ID:40000001, версия 2.0)");
    EXPECT_EQ(Form->dtDockTabSet->count(), 3);
    EXPECT_EQ(Find<QComboBox>("cbxRadioChannelType")->count(), 3);
    EXPECT_EQ(Find<TQorListView>("lvDeviceList")->Model()->rowCount(), 32);
    EXPECT_EQ(Find<TQorListView>("lvDeviceList")->Model()->columnCount(), 3);
    EXPECT_FALSE(Find<QGroupBox>("gbxDeviceTimeout")->isVisibleTo(Form->tsDevices));
    EXPECT_TRUE(Find<QGroupBox>("gbxMaxRFZone")->isVisibleTo(Form->tsDevices));

    // Reopening at revision 3 adds the keypad tab, widens the link type list to eight and adds a
    // time-out column. A zeroed image shows its time-out there as "2 мс".
    Open(3);
    EXPECT_EQ(Form->dtDockTabSet->count(), 4);
    EXPECT_EQ(Form->dtDockTabSet->tabText(3), "Клавиатуры");
    EXPECT_EQ(Find<QComboBox>("cbxRadioChannelType")->count(), 8);
    EXPECT_EQ(Find<TQorListView>("lvDeviceList")->Model()->Text(31, 0), "Прибор №32");
    EXPECT_EQ(Find<TQorListView>("lvDeviceList")->Model()->Text(0, 3), "2 мс");
    EXPECT_EQ(Find<TQorListView>("lvKeyboardList")->Model()->rowCount(), 4);
    EXPECT_FALSE(Find<QGroupBox>("gbxMaxRFZone")->isVisibleTo(Form->tsDevices));  // type 0
    EXPECT_TRUE(Find<QGroupBox>("gbxDeviceTimeout")->isVisibleTo(Form->tsDevices));
}

// Creating the editor stores nothing, and neither does browsing: a relay
// type the list cannot show stays, and so does a PIMA device number above
// the limit the edit shows. (Time-outs below 2 read as 2 and are written as
// shown, so the image holds valid ones here.)
TEST_F(QHubEditorTest, OpeningAndBrowsingChangeNothing) {
    // Bytes 128..131 hold device 1's ID low byte first (01 00 00 10 reads as 0x10000001). Bytes 17
    // and 18 hold the device number low byte first, so 0xFFFF lies above the 8191 the edit shows.
    // Bytes 78..113 are set to the valid time-out 7.
    TImagePatch patch = {{22, 9}, {128, 1}, {131, 0x10}, {16, 3}, {17, 0xFF}, {18, 0xFF}};
    for (std::size_t t = 78; t < 114; ++t) patch.push_back({t, 7});
    Open(3, patch);
    const std::vector<std::uint8_t> before = Image();
    EXPECT_EQ(Find<TQorKeyPressEdit>("ebxDeviceAccount")->text(), "8191");
    EXPECT_EQ(Find<TQorListView>("lvRelayList")->Model()->Text(0, 1), "Тревога");
    // Visits every tab and comes back, then selects a relay and a device, all without typing.
    for (int tab : {1, 2, 3, 0}) Form->dtDockTabSet->setCurrentIndex(tab);
    Form->dtDockTabSet->setCurrentIndex(2);
    Find<TQorListView>("lvRelayList")->SelectRow(3);
    Form->dtDockTabSet->setCurrentIndex(1);
    Find<TQorListView>("lvDeviceList")->SelectRow(4);
    Form->dtDockTabSet->setCurrentIndex(0);
    // Even a full commit writes nothing back, as the byte-by-byte comparison that follows shows.
    EXPECT_TRUE(Form->PrepareProgramData());
    const std::vector<std::uint8_t> after = Image();
    // Compared byte by byte so that a failure names the offset that changed.
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << "offset " << i;
    EXPECT_TRUE(Boxes.Texts().isEmpty());
}

// Device IDs fill the table from row 1 down, without gaps. Refused IDs leave their row empty and
// block both item changes and the commit until the edit is cleared.
TEST_F(QHubEditorTest, DeviceTableRefusesAndClosesUp) {
    Open(3, {{16, 1}});
    REQUIRE_ACTIVE_WINDOW();
    Form->dtDockTabSet->setCurrentIndex(1);
    // Row 0 takes 0x10000001, which is also the ID the duplicate case below repeats.
    EnterId(0, "10000001");
    EnterId(5, "18000002");  // below the last device: lands in row 2
    Find<TQorListView>("lvDeviceList")->SelectRow(0);
    EXPECT_EQ(Id(0), 0x10000001u);
    EXPECT_EQ(Id(1), 0x18000002u);
    EXPECT_EQ(Id(5), 0u);
    EXPECT_EQ(Find<TQorListView>("lvDeviceList")->Model()->Text(1, 2), "18000002");
    EXPECT_EQ(Find<TQorListView>("lvDeviceList")->Model()->Text(5, 2), "");

    struct Case {
        const char* Text;
        const char* Message;
    };
    // The three refusals are: another hub, an ID of a kind the hub does not accept, and an ID
    // already in row 0. Row 0 is reported as "прибор №1" because the message counts from 1.
    for (const Case c :
         {Case{"40000002", "Ошибка ввода данных. К Zentor нельзя подключить другой Zentor."},
          Case{"20000001", "Ошибка ввода данных. Прибор с таким ID не может быть подключен к Zentor."},
          Case{"10000001", "Ошибка ввода данных. Прибор с таким ID уже подключен к Zentor (прибор №1)."}}) {
        // Clears the recorded messages so that each case sees only its own box.
        Boxes.Messages.clear();
        // Row 2 is the first empty row after the two devices entered above.
        EnterId(2, c.Text);
        ASSERT_EQ(Boxes.Texts().size(), 1) << c.Text;
        EXPECT_EQ(Boxes.Texts()[0], c.Message);
        EXPECT_FALSE(Form->IsAllowItemChanging);
        // PrepareProgramData fails while a refusal stands, and the refused ID is never stored in
        // row 2.
        EXPECT_FALSE(Form->PrepareProgramData());
        EXPECT_EQ(Id(2), 0u);
        // Emptying the edit and leaving it ends the refusal, so the next case starts unblocked.
        TypeInto(Form->ebxDeviceID, "");
        LeaveEdit();
        EXPECT_TRUE(Form->IsAllowItemChanging);
    }

    // A duplicate pasted from another row is refused too.
    Find<TQorListView>("lvDeviceList")->SelectRow(0);
    // Copying row 0 and pasting it into row 2 offers the same duplicate through the clipboard.
    ASSERT_TRUE(Form->CopyItemToClipBoard());
    Find<TQorListView>("lvDeviceList")->SelectRow(2);
    Boxes.Messages.clear();
    // The paste fails with one message, just as typing the duplicate did.
    EXPECT_FALSE(Form->PasteItemFromClipBoard());
    EXPECT_EQ(Boxes.Texts().size(), 1);
    EXPECT_EQ(Id(2), 0u);

    // "0" empties the row; the rows below move up.
    EnterId(0, "0");
    Find<TQorListView>("lvDeviceList")->SelectRow(3);
    // After row 0 is emptied, 0x18000002 moves up from row 1 and row 1 becomes empty.
    EXPECT_EQ(Id(0), 0x18000002u);
    EXPECT_EQ(Id(1), 0u);
    EXPECT_EQ(Find<TQorListView>("lvDeviceList")->Model()->Text(0, 2), "18000002");
    EXPECT_EQ(Find<TQorListView>("lvDeviceList")->Model()->Text(1, 2), "");
}

// Out-of-range entries here are corrected without a message, unlike the refused device IDs.
TEST_F(QHubEditorTest, ZonesAndTimeoutsCorrectThemselves) {
    Open(3, {{16, 1}});
    REQUIRE_ACTIVE_WINDOW();
    Form->dtDockTabSet->setCurrentIndex(1);
    auto* timeout = Find<TQorKeyPressEdit>("ebxDeviceTimeout");
    // 60000001 is the power supply that the comment on byte 30 below refers to.
    EnterId(0, "60000001");
    TypeInto(Form->ebxMaxRFZone, "12");
    LeaveEdit();
    EXPECT_EQ(Form->udMaxRFZone->Value(), 12);
    // A time-out of 300 reads back as 2 in the edit and in the list, and no box appears.
    TypeInto(timeout, "300");
    LeaveEdit();
    EXPECT_EQ(timeout->text(), "2");
    EXPECT_EQ(Find<TQorListView>("lvDeviceList")->Model()->Text(0, 3), "2 мс");
    Find<TQorListView>("lvDeviceList")->SelectRow(1);
    EXPECT_EQ(Byte(30), 0);  // a power supply has no loops
    // The first device's time-out is stored at offset 78, the start of the time-out bytes patched
    // in the browsing test.
    EXPECT_EQ(Byte(78), 2);
    EXPECT_TRUE(Boxes.Texts().isEmpty());
}

// Bytes 0..15 are filled with 0xA0..0xAF, and byte 110 with the keypad value 40, so it is visible
// what the clears keep.
TEST_F(QHubEditorTest, LinkTypesAndClearingKeepTheHeader) {
    TImagePatch patch;
    for (std::size_t i = 0; i < 16; ++i) patch.push_back({i, static_cast<std::uint8_t>(0xA0 + i)});
    patch.push_back({110, 40});
    Open(3, patch);
    auto* type = Find<QComboBox>("cbxRadioChannelType");
    type->setCurrentIndex(2);  // CORTEX: no device number
    EXPECT_FALSE(Find<QWidget>("ebxDeviceAccount")->isVisibleTo(Form.get()));
    type->setCurrentIndex(4);
    EXPECT_TRUE(Find<QWidget>("ebxDeviceAccount")->isVisibleTo(Form.get()));
    // Link type 4 shows the device number edit again, on the ContactID page of the link channels.
    EXPECT_EQ(Find<QStackedWidget>("pcLinkChannels")->currentWidget()->objectName(), "tsContactIDProps");
    // "1A2B" is taken as hexadecimal. It is set without leaving the edit, and the tab change then
    // commits it low byte first: 0x2B at byte 17 and 0x1A at byte 18.
    Find<QLineEdit>("ebxDeviceAccount")->setText("1A2B");
    Form->dtDockTabSet->setCurrentIndex(1);
    EXPECT_EQ(Byte(16), 4);
    EXPECT_EQ(Byte(17), 0x2B);
    EXPECT_EQ(Byte(18), 0x1A);

    // Yes confirms both clears below.
    Boxes.Answer = QMessageBox::Yes;
    Form->dtDockTabSet->setCurrentIndex(1);
    // Clearing the devices page leaves the keypad byte 110.
    Form->ClearCurrentProgramDataPage();
    EXPECT_EQ(Byte(110), 40);  // the keypads are not the devices page
    // A full clear zeroes everything from byte 16 on, including the link type and the keypads, and
    // keeps the 16 header bytes.
    Form->ClearProgramData();
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(Byte(i), 0xA0 + i) << i;
    EXPECT_EQ(Byte(16), 0);
    EXPECT_EQ(Byte(110), 0);
}

// Saves an image holding device 1's ID and loads it into a fresh editor. Then a foreign stream is
// offered to that editor.
TEST_F(QHubEditorTest, ProgramFiles) {
    Open(3, {{128, 1}, {131, 0x10}});
    TQoMemoryStream saved;
    ASSERT_TRUE(Form->SaveProgramToStream(saved));
    // 257 bytes: the family byte plus the 256-byte hub image.
    ASSERT_EQ(saved.Size(), 257u);
    Open(3);
    ASSERT_TRUE(Form->LoadProgramFromStream(saved));
    EXPECT_EQ(Id(0), 0x10000001u);
    EXPECT_EQ(Find<TQorListView>("lvDeviceList")->Model()->Text(0, 2), "10000001");
    // A three-byte stream led by 0x18 is refused, and the table loaded just before stays as it
    // was.
    TQoMemoryStream vistor(std::vector<std::uint8_t>{0x18, 1, 2});
    EXPECT_FALSE(Form->LoadProgramFromStream(vistor));
    EXPECT_EQ(Id(0), 0x10000001u);
}
