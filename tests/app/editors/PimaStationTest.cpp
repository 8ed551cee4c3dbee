// The PIMA station number in the three editors that offer it: 1792 to 2042
// are taken and stored as the station minus 1792; 2043 to 2047, whose low
// byte would read back as 1792, are refused with the range message and stop
// a write, so an entry never vanishes without a word.
#include "editors/EditorTestSupport.h"

#include "app/editors/pelna/uPelnaProgramForm.h"
#include "app/editors/hub/uQHubProgramForm.h"
#include "app/editors/vistor/uVistorProgramForm.h"
#include "core/QoMemoryMap.h"

#include <QTest>

#include <functional>
#include <memory>

namespace {

// One editor showing its PIMA sheet over an image whose station byte is 10.
struct StationEditor {
    const char* Name;
    std::function<std::unique_ptr<TQorPagedProgramForm>()> Make;
    std::function<std::uint8_t(const TQorPagedProgramForm&)> StationByte;
};

// The static_cast is unchecked, so the form passed in has to be a TForm. Each entry of kEditors
// pairs this with the Make lambda that builds that same type.
template <class TForm>
std::uint8_t StationByteOf(const TQorPagedProgramForm& form, std::size_t offset) {
    return static_cast<const TForm&>(form).ProgramData().Bytes()[offset];
}

// Builds an editor over an image made by ProgramStreamOf but does not show it, so each case sizes,
// shows and activates the window itself.
template <class TForm>
std::unique_ptr<TQorPagedProgramForm> MakeEditor(std::uint32_t id, std::uint8_t revision, std::uint8_t family,
                                                 std::size_t size, const TImagePatch& patch) {
    // The stream is a local of this call and ends when the editor is returned.
    TQoMemoryStream stream = ProgramStreamOf(family, size, patch);
    return std::make_unique<TForm>(nullptr, id, revision, stream);
}

// In every entry the patch sets the station byte to 10, so the edit starts at 10 + 1792 = 1802. It
// also sets a second byte, and with it the test expects the station edit to be visible.
const StationEditor kEditors[] = {
    {"Pelna",
     [] {
         // The Pelna image size depends on both the revision and the device variant taken from the
         // ID, so the ID is named once and used for both.
         const std::uint32_t id = 0x10012345;
         return MakeEditor<TfrmPelnaProgramForm>(id, 7, kPelnaFamilyByte, PelnaImageSize(7, DeviceVariantOfID(id)),
                                                 {{16, 0x30}, {23, 10}});
     },
     [](const TQorPagedProgramForm& f) { return StationByteOf<TfrmPelnaProgramForm>(f, 23); }},
    {"Vistor",
     [] {
         return MakeEditor<TfrmVistorProgramForm>(0x18000001, 6, kFamilyVistor, VistorImageSize(6),
                                                  {{4, 0x03}, {8, 10}});
     },
     [](const TQorPagedProgramForm& f) { return StationByteOf<TfrmVistorProgramForm>(f, 8); }},
    {"hub",
     [] {
         return MakeEditor<TfrmQHubProgramForm>(0x40000001, 3, kFamilyHub, THubProgramData::kImageSize,
                                                {{16, 3}, {19, 10}});
     },
     [](const TQorPagedProgramForm& f) { return StationByteOf<TfrmQHubProgramForm>(f, 19); }},
};

}  // namespace

// For each editor and each typed value, a fresh editor is built, the station is typed as the
// installer would, and the edit is left by moving the focus to the tab set.
TEST(PimaStation, EditorsTakeTheStationsTheImageKeepsAndRefuseTheRest) {
    const QString range = QStringLiteral("Ошибка ввода данных. Превышен диапазон допустимых значений (1792..2042).");
    struct Case {
        const char* Typed;
        bool Taken;
    };
    // Both ends of the accepted range, then the first and the last refused value.
    const Case cases[] = {{"1792", true}, {"2042", true}, {"2043", false}, {"2047", false}};
    for (const StationEditor& editor : kEditors) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(editor.Name) + " " + c.Typed);
            MessageRecorder boxes;
            std::unique_ptr<TQorPagedProgramForm> form = editor.Make();
            form->resize(1100, 760);
            form->show();
            // GTEST_SKIP here skips the rest of the whole test, not just this case, because every
            // case leaves the edit by moving the focus.
            if (!QTest::qWaitForWindowActive(form.get())) GTEST_SKIP() << "no window activation on this platform";
            auto* edit = form->findChild<TQorKeyPressEdit*>(QStringLiteral("ebxStationNumber"));
            ASSERT_NE(edit, nullptr);
            ASSERT_TRUE(edit->isVisibleTo(form.get()));
            // The stored byte 10 shown as 10 + 1792.
            ASSERT_EQ(edit->text(), "1802");

            // The same steps as TypeInto in the fixture header, written out because this test does
            // not use the fixture.
            edit->setFocus(Qt::MouseFocusReason);
            edit->selectAll();
            QTest::keyClick(edit, Qt::Key_Backspace);
            QTest::keyClicks(edit, QString::fromLatin1(c.Typed));
            // Moving the focus away from the edit is what makes the editor check the typed value.
            form->dtDockTabSet->setFocus(Qt::TabFocusReason);

            if (c.Taken) {
                EXPECT_TRUE(boxes.Texts().isEmpty());
                EXPECT_TRUE(form->PrepareProgramData());
                // The stored byte is the station minus 1792: 1792 is stored as 0 and 2042 as 250.
                EXPECT_EQ(editor.StationByte(*form), std::stoi(c.Typed) - 1792);
                EXPECT_EQ(edit->text(), QString::fromLatin1(c.Typed));
            } else {
                EXPECT_EQ(boxes.Texts(), QStringList{range});
                // While the refusal stands, the editor holds IsAllowItemChanging false and gives
                // the focus back to the edit, which keeps the refused text.
                EXPECT_FALSE(form->IsAllowItemChanging);
                EXPECT_TRUE(edit->hasFocus());
                EXPECT_EQ(edit->text(), QString::fromLatin1(c.Typed));
                // Neither a write nor a save gets past the refusal, and the
                // stored station stays.
                EXPECT_FALSE(form->PrepareProgramData());
                TQoMemoryStream out;
                EXPECT_FALSE(form->SaveProgramToStream(out));
                // The byte keeps the 10 from the image, because nothing of the refused entry was
                // committed.
                EXPECT_EQ(editor.StationByte(*form), 10);
            }
            // The form is destroyed and deferred deletions are flushed before the next case builds
            // its own editor, as the fixture's TearDown does.
            form.reset();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}
