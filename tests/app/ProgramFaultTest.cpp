// Program reads and writes that go wrong: master mode refused, a panel that
// falls silent in the middle of a transfer, master mode that does not close,
// and an editor whose program belongs to another device. Each ends with one
// clean message; nothing half done is reported as done.
#include "ProgramRig.h"

#include "editors/pelna/PelnaEditorSupport.h"

namespace {

constexpr std::uint32_t kPanelID = 0x10000051;

class ProgramFaultTest : public ProgramCommandTest {
protected:
    void SetUp() override {
        ProgramCommandTest::SetUp();
        Panel = Attach(MakePanel(kPanelID, 0x06));
    }

    // Bends the panel from now on (no knobs: the panel as it should be).
    void Bend(const std::function<void(ScriptedPelna&)>& knobs) {
        auto lock = Sim->Lock();
        Panel->ResetCounts();
        Panel->OpensAllowed = Panel->ReadsAnswered = Panel->WritesAnswered = Panel->ClosesAnswered = -1;
        Panel->WriteAddresses.clear();
        knobs(*Panel);
    }

    std::size_t Opens() const {
        std::size_t n = 0;
        for (const auto& r : Sim->Requests())
            if (!r.Data.empty() && r.Data[0] == 5) ++n;
        return n;
    }

    void ExpectOneBox(const BoxRecorder& boxes, const QString& sentence) {
        ASSERT_EQ(boxes.Boxes.size(), 1u) << boxes.Texts().join('|').toStdString();
        EXPECT_EQ(boxes.Boxes[0].Text, sentence + ".");
        EXPECT_EQ(boxes.Boxes[0].Caption, "Ошибка");
        EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.Boxes[0].Status, sentence);
        EXPECT_EQ(Status(), "");
        EXPECT_EQ(frmProgressForm.data(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }

    std::shared_ptr<ScriptedPelna> Panel;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Links, ProgramFaultTest, ::testing::Values(TestLink::Pty, TestLink::Udp), LinkName);

TEST_P(ProgramFaultTest, MasterModeRefusedForTheRead) {
    ASSERT_TRUE(Connect());
    // The code is good (the check opens and closes), the read's opening is refused.
    Bend([](ScriptedPelna& p) { p.OpensAllowed = 1; });
    BoxRecorder boxes;
    RunCommand(CmdReadProgram);
    ExpectOneBox(boxes, kModeRefused);
    EXPECT_EQ(Editor(), nullptr);
    for (const auto& r : Sim->Requests()) EXPECT_NE(r.Data.front(), 6) << "memory was read";
}

TEST_P(ProgramFaultTest, PanelSilentInTheMiddleOfTheRead) {
    ASSERT_TRUE(Connect());
    Bend([](ScriptedPelna& p) { p.ReadsAnswered = 10; });
    BoxRecorder boxes;
    RunCommand(CmdReadProgram);
    ExpectOneBox(boxes, kReadError);
    EXPECT_EQ(Editor(), nullptr);
    {
        auto lock = Sim->Lock();
        EXPECT_FALSE(Panel->State.MasterMode);  // closed again, mode 1
        EXPECT_EQ(Panel->State.CloseFlags.back(), 1);
    }
    // The panel back: the next read opens the editor.
    Bend([](ScriptedPelna&) {});
    RunCommand(CmdReadProgram);
    EXPECT_NE(Editor(), nullptr);
}

TEST_P(ProgramFaultTest, PanelSilentInTheMiddleOfTheWrite) {
    ASSERT_TRUE(Connect());
    RunCommand(CmdReadProgram);
    ASSERT_NE(Editor(), nullptr);
    EditLoopZoneAndKeys({40});
    const std::vector<std::uint8_t> edited = EditorImage();
    const std::vector<std::uint8_t> before = Memory(Panel);
    Bend([](ScriptedPelna& p) { p.WritesAnswered = 5; });
    BoxRecorder boxes;
    AnswerWriteQuery(true, true);
    RunCommand(CmdWriteProgram);
    ExpectOneBox(boxes, kWriteError);
    {
        auto lock = Sim->Lock();
        // Master mode is ended with mode 1 whatever the check box said.
        EXPECT_EQ(Panel->State.CloseFlags.back(), 1);
        EXPECT_FALSE(Panel->State.MasterMode);
        EXPECT_EQ(Panel->WriteAddresses.size(), 6u);  // the sixth went unanswered
    }
    // The editor keeps the data the installer entered; the key written last
    // never reached the panel.
    ASSERT_NE(Editor(), nullptr);
    EXPECT_EQ(EditorImage(), edited);
    const auto keyAt = Editor()->ProgramData().ItemOffset(TPelnaItemKind::UserKey, 40);
    EXPECT_EQ(Memory(Panel)[keyAt], before[keyAt]);

    // Written again once the panel answers: the panel then holds it all.
    Bend([](ScriptedPelna&) {});
    AnswerWriteQuery(true, true);
    RunCommand(CmdWriteProgram);
    EXPECT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(Memory(Panel)[keyAt], edited[keyAt]);
}

TEST_P(ProgramFaultTest, MasterModeRefusedForTheWrite) {
    ASSERT_TRUE(Connect());
    RunCommand(CmdReadProgram);
    ASSERT_NE(Editor(), nullptr);
    Bend([](ScriptedPelna& p) { p.OpensAllowed = 1; });
    BoxRecorder boxes;
    AnswerWriteQuery(true);
    RunCommand(CmdWriteProgram);
    ExpectOneBox(boxes, kModeRefused);
    EXPECT_TRUE(Locked<bool>([&] { return Panel->WriteAddresses.empty(); }));
}

TEST_P(ProgramFaultTest, MasterModeThatDoesNotCloseIsReported) {
    ASSERT_TRUE(Connect());
    // The check's closing is answered, the read's is not.
    Bend([](ScriptedPelna& p) { p.ClosesAnswered = 1; });
    BoxRecorder boxes;
    RunCommand(CmdReadProgram);
    EXPECT_NE(Editor(), nullptr);  // the program itself was read whole
    ExpectOneBox(boxes, kModeNotClosed);

    boxes.Clear();
    Bend([](ScriptedPelna& p) { p.ClosesAnswered = 1; });
    AnswerWriteQuery(true);
    RunCommand(CmdWriteProgram);
    ExpectOneBox(boxes, kModeNotClosed);
    EXPECT_FALSE(Locked<bool>([&] { return Panel->WriteAddresses.empty(); }));
}

TEST_P(ProgramFaultTest, ProgramOfAnotherDeviceIsNeverWritten) {
    ASSERT_TRUE(Connect());
    RunCommand(CmdReadProgram);
    ASSERT_NE(Editor(), nullptr);
    const QString other = "Ошибка! Программа предназначена для другого прибора";

    // The panel's firmware changed since the read (revision 6 to 8).
    {
        auto lock = Sim->Lock();
        Panel->State.Upgrade = 0x08;
    }
    Bend([](ScriptedPelna&) {});
    std::size_t opens = Opens();
    BoxRecorder boxes;
    RunCommand(CmdWriteProgram);  // no question is asked
    ExpectOneBox(boxes, other);
    EXPECT_EQ(Opens(), opens);  // master mode was never opened
    EXPECT_TRUE(Locked<bool>([&] { return Panel->WriteAddresses.empty(); }));
    EXPECT_NE(Editor(), nullptr);

    // An editor holding another panel's program (a smaller model).
    {
        auto lock = Sim->Lock();
        Panel->State.Upgrade = 0x06;
    }
    TQoMemoryStream stream = PelnaProgramStream(kPelna2Loops, 6);
    ASSERT_NE(DockProgramEditor(kPelna2Loops, 6, stream), nullptr);
    boxes.Clear();
    opens = Opens();
    RunCommand(CmdWriteProgram);
    ExpectOneBox(boxes, other);
    EXPECT_EQ(Opens(), opens);
    EXPECT_TRUE(Locked<bool>([&] { return Panel->WriteAddresses.empty(); }));
}
