// The hub program end to end: read into the docked editor, change the table
// of the devices behind the hub, write it back; the hub's memory and the
// devices the driver keeps behind the hub follow what the editor showed.
#include "ProgramRig.h"

#include "app/editors/hub/uQHubProgramForm.h"
#include "core/QoHub.h"
#include "tests/sim/SimHubDevice.h"
#include "tests/sim/SimVistor.h"

namespace {

// Hub() is null when the form docked as the current child is not a hub editor, since qobject_cast
// returns null for another type.
class QHubRoadTest : public ProgramCommandTest {
protected:
    TfrmQHubProgramForm* Hub() const { return qobject_cast<TfrmQHubProgramForm*>(CurrentChildForm.data()); }
};

// Lists the IDs of the devices the driver holds behind the hub, in index order, for comparison
// with the child table.
std::vector<std::uint32_t> Children(const TQoHub& hub) {
    std::vector<std::uint32_t> ids;
    for (std::uint16_t i = 0; i < hub.DeviceCount(); ++i) ids.push_back(hub.GetDeviceByIndex(i)->ID());
    return ids;
}

}  // namespace

// The road test runs only over the Pty link.
INSTANTIATE_TEST_SUITE_P(Pty, QHubRoadTest, ::testing::Values(TestLink::Pty), LinkName);

TEST_P(QHubRoadTest, DeviceTableReadEditedAndWritten) {
    // The simulated hub starts with header bytes 0xB0..0xBF, relay 1 set to 2 and a child table of
    // the Pelna and the Vistor. A power supply is added later through the editor.
    constexpr std::uint32_t kPelnaID = 0x10000071, kVistorID = 0x18000072, kPowerID = 0x60000073;
    qorsim::HubState hubState;
    hubState.ID = 0x40000070;
    hubState.Upgrade = 0x03;
    auto hub = std::make_shared<qorsim::HubDeviceModel>(hubState);
    for (std::size_t a = 0; a < 16; ++a) hub->Device.Memory[a] = static_cast<std::uint8_t>(0xB0 + a);
    hub->Device.Memory[22] = 2;  // relay 1: "Внимание"
    hub->SetChildTable({kPelnaID, kVistorID});
    Sim->Add(hub);
    ASSERT_TRUE(Connect());
    // The hub must be the channel's first device. The dynamic_cast yields null otherwise and the
    // test stops.
    auto* hubDevice = dynamic_cast<TQoHub*>(Channel()->GetDeviceByIndex(0));
    ASSERT_NE(hubDevice, nullptr);

    BoxRecorder boxes;
    // Reading the program docks a hub editor as the current child form. Any box recorded during
    // the read is printed when the assertion fails.
    RunCommand(CmdReadProgram);
    TfrmQHubProgramForm* f = Hub();
    ASSERT_NE(f, nullptr) << boxes.Texts().join('|').toStdString();
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    // The first 256 bytes of the simulated memory are copied inside Locked.
    const std::vector<std::uint8_t> before = Locked<std::vector<std::uint8_t>>(
        [&] { return std::vector<std::uint8_t>(hub->Device.Memory.begin(), hub->Device.Memory.begin() + 256); });
    // The editor's image equals the device memory byte for byte, and the driver already knows the
    // two children from the read.
    ASSERT_EQ(std::vector<std::uint8_t>(f->ProgramData().Bytes().begin(), f->ProgramData().Bytes().end()), before);
    EXPECT_EQ(Children(*hubDevice), (std::vector<std::uint32_t>{kPelnaID, kVistorID}));

    // The Pelna goes, a power supply comes after the Vistor.
    f->dtDockTabSet->setCurrentIndex(1);
    f->lvDeviceList->SelectRow(0);
    // The texts are set without leaving the edit, and each SelectRow that follows commits the
    // entry of the row left.
    f->ebxDeviceID->setText("0");
    // Row 4 lies below the last device, so the power supply closes up to row 1 behind the Vistor.
    f->lvDeviceList->SelectRow(4);
    f->ebxDeviceID->setText("60000073");
    f->lvDeviceList->SelectRow(0);
    f->dtDockTabSet->setCurrentIndex(0);
    EXPECT_EQ(f->lvDeviceList->Model()->Text(0, 2), "18000072");
    EXPECT_EQ(f->lvDeviceList->Model()->Text(1, 2), "60000073");
    EXPECT_EQ(f->lvDeviceList->Model()->Text(2, 2), "");
    // A snapshot of the image as edited, to be compared with the memory after the write.
    const std::vector<std::uint8_t> edited(f->ProgramData().Bytes().begin(), f->ProgramData().Bytes().end());

    AnswerWriteQuery(true, false);
    RunCommand(CmdWriteProgram);
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    const std::vector<std::uint8_t> after = Locked<std::vector<std::uint8_t>>(
        [&] { return std::vector<std::uint8_t>(hub->Device.Memory.begin(), hub->Device.Memory.begin() + 256); });
    // The memory now holds exactly the edited image. Header bytes and the relay byte survive the
    // write.
    EXPECT_EQ(after, edited);
    for (std::size_t a = 0; a < 16; ++a) EXPECT_EQ(after[a], 0xB0 + a);
    EXPECT_EQ(after[22], 2);
    // The driver's own list of children and the child table decoded from the written memory both
    // follow the editor: the Vistor, then the power supply.
    EXPECT_EQ(Children(*hubDevice), (std::vector<std::uint32_t>{kVistorID, kPowerID}));
    EXPECT_EQ(TQoHub::ChildTable(after), (std::vector<std::uint32_t>{kVistorID, kPowerID}));
}
