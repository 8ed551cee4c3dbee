// The installer's main road, end to end: read a Pelna panel's program into
// the editor, edit a loop, a zone and keys, write it back; for each revision
// class over a pseudo-terminal, and through the simulated hub.
#include "ProgramRig.h"

#include "core/QoHub.h"
#include "tests/sim/SimHubDevice.h"
#include "tests/sim/SimPower.h"
#include "tests/sim/SimVistor.h"

namespace {

class PelnaRoadTest : public ProgramCommandTest {
protected:
    // Reads, edits and writes `panel` as the current device; checks every
    // step. `keyRows` are the user keys edited.
    void Road(const std::shared_ptr<ScriptedPelna>& panel, const std::vector<int>& keyRows) {
        const std::uint8_t revision = panel->Revision(), variant = panel->Variant();
        const std::vector<std::uint8_t> before = Memory(panel);
        BoxRecorder boxes;

        // Read.
        {
            StatusWatch watch;
            Form->aReadProgram->trigger();
            EXPECT_TRUE(watch.Texts.contains(kReadingText)) << watch.Texts.join('|').toStdString();
            EXPECT_TRUE(watch.ProgressSeen);
        }
        ASSERT_NE(Editor(), nullptr);
        EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
        EXPECT_EQ(Status(), "");
        EXPECT_EQ(frmProgressForm.data(), nullptr);
        EXPECT_EQ(Editor()->DevID, panel->ID());
        EXPECT_EQ(Editor()->DevRevision, revision);
        {
            auto lock = Sim->Lock();
            EXPECT_FALSE(panel->State.MasterMode);
            ASSERT_FALSE(panel->State.CloseFlags.empty());
            EXPECT_EQ(panel->State.CloseFlags.back(), 1);
        }
        // The editor holds the panel's image; the master code is never read.
        std::vector<std::uint8_t> expected = Locked<std::vector<std::uint8_t>>([&] { return panel->Image(); });
        std::fill(expected.begin() + 8, expected.begin() + 15, 0);
        const std::vector<std::uint8_t> read = EditorImage();
        ASSERT_EQ(read, expected);

        // Edit: the image changes inside the edited items only.
        const std::set<std::size_t> items = EditLoopZoneAndKeys(keyRows);
        const std::vector<std::uint8_t> edited = EditorImage();
        const std::set<std::size_t> changed = Differences(read, edited);
        for (const std::size_t offset : changed) EXPECT_TRUE(items.count(offset)) << "offset " << offset;
        const auto touches = [&](TPelnaItemKind kind, int index) {
            const std::size_t at = Editor()->ProgramData().ItemOffset(kind, index);
            return std::any_of(changed.begin(), changed.end(),
                               [&](std::size_t o) { return o >= at && o < at + TPelnaProgramData::ItemSize(kind); });
        };
        EXPECT_TRUE(touches(TPelnaItemKind::Loop, 1));
        EXPECT_TRUE(touches(TPelnaItemKind::Zone, 1));
        for (const int row : keyRows) EXPECT_TRUE(touches(TPelnaItemKind::UserKey, row)) << "key row " << row;

        // Write, keeping the guard state.
        {
            auto lock = Sim->Lock();
            panel->WriteAddresses.clear();
        }
        AnswerWriteQuery(true, true);
        {
            StatusWatch watch;
            Form->aWriteProgram->trigger();
            EXPECT_TRUE(watch.Texts.contains(kWritingText)) << watch.Texts.join('|').toStdString();
            EXPECT_TRUE(watch.ProgressSeen);
        }
        EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
        EXPECT_EQ(Status(), "");
        EXPECT_NE(Editor(), nullptr);  // the editor stays open
        const std::vector<std::uint8_t> after = Memory(panel);
        EXPECT_EQ(Differences(before, after), DeviceAddresses(revision, variant, changed));
        {
            auto lock = Sim->Lock();
            EXPECT_FALSE(panel->WriteAddresses.empty());
            for (const std::uint16_t address : panel->WriteAddresses) EXPECT_GE(address, 16) << address;
            EXPECT_EQ(panel->State.CloseFlags.back(), 0);  // "Сохранить охрану" ticked
            EXPECT_FALSE(panel->State.MasterMode);
        }
    }
};

class ProgramCommandPtyTest : public ProgramCommandTest {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Pty, PelnaRoadTest, ::testing::Values(TestLink::Pty), LinkName);
INSTANTIATE_TEST_SUITE_P(Links, ProgramCommandPtyTest, ::testing::Values(TestLink::Pty, TestLink::Udp), LinkName);

TEST_P(PelnaRoadTest, Revision5FourLoops) {
    auto panel = Attach(MakePanel(0x10200031, 0x05));
    ASSERT_TRUE(Connect());
    Road(panel, {2});
}

TEST_P(PelnaRoadTest, Revision6SixLoops) {
    auto panel = Attach(MakePanel(0x10000032, 0x06));
    ASSERT_TRUE(Connect());
    Road(panel, {2, 78});
}

TEST_P(PelnaRoadTest, LargePanel) {
    auto panel = Attach(MakePanel(0x10000033, 0x07));
    ASSERT_EQ(panel->ImageSize(), 50176u);
    ASSERT_TRUE(Connect());
    Road(panel, {2, 79, 6222});
}

TEST_P(PelnaRoadTest, ThroughTheHub) {
    constexpr std::uint32_t kPanelID = 0x10300034;  // two loops
    qorsim::HubState hubState;
    hubState.ID = 0x40000034;
    auto hub = std::make_shared<qorsim::HubDeviceModel>(hubState);
    auto panel = MakePanel(kPanelID, 0x06);
    hub->Attach(panel);
    hub->SetChildTable({kPanelID});
    Sim->Add(hub);
    ASSERT_TRUE(Connect());
    // The hub is the device of the channel; the panel behind it is reached
    // through the hub's envelope.
    auto* hubDevice = dynamic_cast<TQoHub*>(Channel()->GetDeviceByIndex(0));
    ASSERT_NE(hubDevice, nullptr);
    ASSERT_NE(hubDevice->AddDevice(kPanelID, std::u16string(), nullptr), nullptr);
    const std::unique_ptr<TQorCmdDevice> behind = CmdDeviceOf(hubDevice->GetDeviceByID(kPanelID));
    {
        CurrentDevice current(behind.get());
        Road(panel, {1});
        CloseChildForm();
    }
    EXPECT_FALSE(Locked<bool>([&] { return hub->State.Forwarded.empty(); }));
}

TEST_P(ProgramCommandPtyTest, WrongStoredCodeAsksAndCancelEndsSilently) {
    auto panel = Attach(MakePanel(0x10000041, 0x06, "4321"));
    ASSERT_TRUE(Connect());
    BoxRecorder boxes;
    WhenModal([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
    RunCommand(CmdReadProgram);
    EXPECT_EQ(Editor(), nullptr);
    EXPECT_TRUE(boxes.Boxes.empty());
    EXPECT_EQ(Status(), "");

    WhenModal([](QWidget* modal) { AnswerCodeRequest(modal, "4321"); });
    RunCommand(CmdReadProgram);
    EXPECT_NE(Editor(), nullptr);
    EXPECT_TRUE(boxes.Boxes.empty());
}

TEST_P(ProgramCommandPtyTest, WriteQuestionAndGuardState) {
    auto panel = Attach(MakePanel(0x10000042, 0x06));
    ASSERT_TRUE(Connect());
    RunCommand(CmdReadProgram);
    ASSERT_NE(Editor(), nullptr);
    BoxRecorder boxes;
    // "Нет": nothing is written.
    AnswerWriteQuery(false);
    RunCommand(CmdWriteProgram);
    EXPECT_TRUE(Locked<bool>([&] { return panel->WriteAddresses.empty(); }));
    // Unticked: master mode ends with mode 1.
    AnswerWriteQuery(true, false);
    RunCommand(CmdWriteProgram);
    EXPECT_FALSE(Locked<bool>([&] { return panel->WriteAddresses.empty(); }));
    EXPECT_EQ(Locked<int>([&] { return panel->State.CloseFlags.back(); }), 1);
    EXPECT_TRUE(boxes.Boxes.empty());
}

TEST_P(ProgramCommandPtyTest, KeyButtonOfTheDockedEditorReadsThePanel) {
    auto panel = Attach(MakePanel(0x10000043, 0x06));
    ASSERT_TRUE(Connect());
    RunCommand(CmdReadProgram);
    ASSERT_NE(Editor(), nullptr);
    {
        auto lock = Sim->Lock();
        panel->State.LastKey = {'6', '5', '4', 0, 0, 0, 0};
    }
    Editor()->dtDockTabSet->setCurrentIndex(6);
    Editor()->lvUserKeysList->SelectRow(3);
    Editor()->spbGetUserKeyID->click();
    EXPECT_EQ(Editor()->ebxUserKeyID->text(), "654");
}

TEST_P(ProgramCommandPtyTest, DisconnectingClosesTheEditorFirst) {
    Attach(MakePanel(0x10000044, 0x06));
    ASSERT_TRUE(Connect());
    RunCommand(CmdReadProgram);
    QPointer<QWidget> editor = Editor();
    ASSERT_FALSE(editor.isNull());
    Form->aSetDeviceLink->trigger();
    EXPECT_EQ(CurrentChildForm.data(), nullptr);
    EXPECT_EQ(DeviceManager->ChannelCount(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(editor.isNull());
    for (QAction* item : Form->TaggedItems(1)) EXPECT_FALSE(item->isVisible());
}

// A family without an editor (the power supply) reads nothing: the command
// does nothing at all, the device is neither put into master mode nor read.
TEST_P(ProgramCommandPtyTest, FamiliesWithoutAnEditorReadNothing) {
    auto power = Attach(std::make_shared<qorsim::PowerModel>());
    ASSERT_TRUE(Connect());
    ASSERT_FALSE(HasProgramEditor(GetCurrentDevice()->Family()));
    BoxRecorder boxes;
    RunCommand(CmdReadProgram);
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Editor(), nullptr);
    EXPECT_EQ(CurrentChildForm.data(), nullptr);
    EXPECT_EQ(Status(), "");
    for (const auto& r : Sim->Requests()) {
        EXPECT_NE(r.Data.front(), 5) << "master mode was asked for";
        EXPECT_NE(r.Data.front(), 6) << "memory was read";
    }
}

// After a successful read or write the progress panel is taken down only
// once the final close of master mode has been sent.
TEST_P(ProgramCommandPtyTest, ProgressPanelStaysUntilMasterModeIsClosed) {
    auto panel = Attach(MakePanel(0x10000044, 0x06));
    ASSERT_TRUE(Connect());
    Form->show();  // the panel is shown over it, so its hiding can be seen
    // Each time a progress panel is hidden: how many closes the panel had seen.
    std::vector<std::size_t> closesAtHide;
    struct HideWatch : QObject {
        std::function<void()> OnHide;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Hide && qobject_cast<TfrmProgressForm*>(watched) != nullptr) OnHide();
            return false;
        }
    } watch;
    watch.OnHide = [&] { closesAtHide.push_back(Locked<std::size_t>([&] { return panel->State.CloseFlags.size(); })); };
    qApp->installEventFilter(&watch);

    RunCommand(CmdReadProgram);
    ASSERT_NE(Editor(), nullptr);
    const std::size_t afterRead = Locked<std::size_t>([&] { return panel->State.CloseFlags.size(); });
    ASSERT_EQ(closesAtHide.size(), 1u);
    EXPECT_EQ(closesAtHide[0], afterRead);

    BoxRecorder boxes;
    AnswerWriteQuery(true, true);
    RunCommand(CmdWriteProgram);
    qApp->removeEventFilter(&watch);
    const std::size_t afterWrite = Locked<std::size_t>([&] { return panel->State.CloseFlags.size(); });
    EXPECT_GT(afterWrite, afterRead);
    ASSERT_EQ(closesAtHide.size(), 2u);
    EXPECT_EQ(closesAtHide[1], afterWrite);
    EXPECT_EQ(Locked<int>([&] { return panel->State.CloseFlags.back(); }), 0);
    EXPECT_TRUE(boxes.Boxes.empty());
}
