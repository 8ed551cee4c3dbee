// The Vistor program end to end: read into the docked editor, edit a loop, a
// zone, a user key and (from revision 6) the second link channel, write it
// back; the panel's memory differs exactly where the editor changed the
// image. Revisions 3, 5 and 6 over a pseudo-terminal, and through the hub.
#include "ProgramRig.h"

#include "app/editors/vistor/uVistorProgramForm.h"
#include "core/QoHub.h"
#include "tests/sim/SimHubDevice.h"
#include "tests/sim/SimVistor.h"

namespace {

// Drives one read, edit and write round of the docked program editor against a simulated panel,
// checking at each step how the panel's memory compares with the editor's image.
class VistorRoadTest : public ProgramCommandTest {
protected:
    // qobject_cast yields null when the current child form is not the program editor or there is
    // none, which Road asserts right after the read.
    TfrmVistorProgramForm* Vistor() const { return qobject_cast<TfrmVistorProgramForm*>(CurrentChildForm.data()); }

    // Copies the editor's image into a vector so that it compares directly, with ASSERT_EQ and
    // Differences, against the panel's Image().
    std::vector<std::uint8_t> EditorBytes() const {
        const auto bytes = Vistor()->ProgramData().Bytes();
        return {bytes.begin(), bytes.end()};
    }

    // The steps must run in this order: read, compare with the panel, edit, compare the changed
    // offsets, write, compare with the panel again. It expects a connected link with this panel as
    // the current device.
    void Road(const std::shared_ptr<qorsim::VistorModel>& panel) {
        BoxRecorder boxes;
        RunCommand(CmdReadProgram);
        ASSERT_NE(Vistor(), nullptr) << boxes.Texts().join('|').toStdString();
        EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
        // The read must copy the panel's image exactly before any edit. That way every later
        // difference comes from the editor.
        const std::vector<std::uint8_t> before = Locked<std::vector<std::uint8_t>>([&] { return panel->Image(); });
        ASSERT_EQ(EditorBytes(), before);
        // The revision is read from the editor, not from the simulator. It decides whether the
        // link-channel edits run; both tests include a 0x06 panel, which takes them.
        const std::uint8_t revision = Vistor()->DevRevision;

        TfrmVistorProgramForm* f = Vistor();
        // Each tab page is opened and its list row selected before its control changes, so the
        // change lands on loop 2, zone 4 and user key 5, the items inItem checks below.
        f->dtDockTabSet->setCurrentIndex(1);
        f->lvLoopList->SelectRow(2);
        f->cbxLoopReaction->setCurrentIndex(3);
        f->dtDockTabSet->setCurrentIndex(2);
        f->lvZoneList->SelectRow(4);
        f->udZoneDelay->SetPosition(33);
        f->dtDockTabSet->setCurrentIndex(6);
        f->lvUserKeysList->SelectRow(5);
        f->ebxUserKeyID->setText("4321");
        f->clbxUserKeyZones->SetChecked(7, true);
        f->dtDockTabSet->setCurrentIndex(0);
        // Channel 1 is selected, edited, then left for channel 0. The checks on LinkChannel(1)
        // below prove that switching away keeps the edits.
        if (revision >= 6) {
            f->cbxLinkChannel->setCurrentIndex(1);
            f->cbxRadioChannelType->setCurrentIndex(7);
            f->udTestSendInterval->SetPosition(9);
            f->cbxLinkChannel->setCurrentIndex(0);
        }
        const std::vector<std::uint8_t> edited = EditorBytes();
        // Holds the offsets at which the images differ. It is kept to compare with the difference
        // that the write later leaves on the panel.
        const std::set<std::size_t> changed = Differences(before, edited);
        const TVistorProgramData& data = f->ProgramData();
        // An item counts as edited when any changed offset lies in [ItemOffset, ItemOffset +
        // ItemSize). For example, an item at 100 of size 16 covers offsets 100 to 115.
        const auto inItem = [&](TVistorItemKind kind, int index) {
            const std::size_t at = data.ItemOffset(kind, index);
            return std::any_of(changed.begin(), changed.end(),
                               [&](std::size_t o) { return o >= at && o < at + TVistorProgramData::ItemSize(kind); });
        };
        EXPECT_TRUE(inItem(TVistorItemKind::Loop, 2));
        EXPECT_TRUE(inItem(TVistorItemKind::Zone, 4));
        EXPECT_TRUE(inItem(TVistorItemKind::UserKey, 5));
        if (revision >= 6) {
            EXPECT_EQ(data.LinkChannel(1).Type, 7);
            EXPECT_EQ(data.LinkChannel(1).SelfTestInterval, 9);
        }

        // The answers are set before RunCommand, so the write's question is answered without a
        // user.
        AnswerWriteQuery(true, false);
        RunCommand(CmdWriteProgram);
        EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
        const std::vector<std::uint8_t> after = Locked<std::vector<std::uint8_t>>([&] { return panel->Image(); });
        // After the write the panel holds exactly the edited image. Its differences from the first
        // read match the editor's set, so the write changed nothing else.
        EXPECT_EQ(after, edited);
        EXPECT_EQ(Differences(before, after), changed);
        // The panel must not be left in master mode once the write is done.
        EXPECT_FALSE(Locked<bool>([&] { return panel->State.MasterMode; }));
    }
};

}  // namespace

// This suite runs only over the pseudo-terminal link; LinkName gives the parameter its printed
// name.
INSTANTIATE_TEST_SUITE_P(Pty, VistorRoadTest, ::testing::Values(TestLink::Pty), LinkName);

TEST_P(VistorRoadTest, Revisions3To6) {
    // Each pass clears the simulator and attaches a fresh panel whose ID is the base plus the
    // revision. For example, 0x18000050 + 0x03 gives 0x18000053.
    for (const std::uint8_t upgrade : {0x03, 0x05, 0x06}) {
        Sim->RemoveAll();
        auto panel = Attach(std::make_shared<qorsim::VistorModel>(0x18000050 + upgrade, upgrade, qorsim::CodeKey("1")));
        ASSERT_TRUE(Connect());
        Road(panel);
        // Toggling the link off lets the next pass's Connect start from a closed channel.
        RunCommand(CmdSetDeviceLink);  // disconnect
    }
}

// Only the hub is added to the simulator. The panel is attached to the hub, so every request to it
// has to be forwarded.
TEST_P(VistorRoadTest, ThroughTheHub) {
    constexpr std::uint32_t kPanelID = 0x18000060;
    qorsim::HubState hubState;
    hubState.ID = 0x40000060;
    auto hub = std::make_shared<qorsim::HubDeviceModel>(hubState);
    auto panel = std::make_shared<qorsim::VistorModel>(kPanelID, 0x06, qorsim::CodeKey("1"));
    hub->Attach(panel);
    // The child table lists the panel's ID so that the hub reports it as a child.
    hub->SetChildTable({kPanelID});
    Sim->Add(hub);
    ASSERT_TRUE(Connect());
    // Device 0 on the channel must be the hub; dynamic_cast gives null otherwise and the test
    // stops.
    auto* hubDevice = dynamic_cast<TQoHub*>(Channel()->GetDeviceByIndex(0));
    ASSERT_NE(hubDevice, nullptr);
    ASSERT_NE(hubDevice->AddDevice(kPanelID, std::u16string(), nullptr), nullptr);
    // The command wrapper is declared before the scope below. It therefore outlives the
    // CurrentDevice that points at it.
    const std::unique_ptr<TQorCmdDevice> behind = CmdDeviceOf(hubDevice->GetDeviceByID(kPanelID));
    {
        // While this guard lives, the commands in Road target the panel behind the hub. The editor
        // is closed inside the scope, while the panel is still current.
        CurrentDevice current(behind.get());
        Road(panel);
        CloseChildForm();
    }
    // A non-empty forward record shows that the panel's traffic went through the hub.
    EXPECT_FALSE(Locked<bool>([&] { return hub->State.Forwarded.empty(); }));
}
