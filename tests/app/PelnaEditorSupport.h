#pragma once
// The Pelna program editor under test: made from an image the test shapes,
// shown offscreen and driven by object name.
#include "AppTestSupport.h"
#include "app/uPelnaProgramForm.h"
#include "core/QoMemoryMap.h"

#include <QTest>

#include <memory>
#include <utility>
#include <vector>

// IDs of the three variants (bits 20 to 23): 6, 4 and 2 loops.
inline constexpr std::uint32_t kPelna6Loops = 0x10012345;
inline constexpr std::uint32_t kPelna4Loops = 0x10212345;
inline constexpr std::uint32_t kPelna2Loops = 0x10312345;

using TImagePatch = std::vector<std::pair<std::size_t, std::uint8_t>>;

// A program stream as a program read leaves it: the family byte, then the image.
inline TQoMemoryStream PelnaProgramStream(std::uint32_t id, std::uint8_t revision, const TImagePatch& patch = {}) {
    std::vector<std::uint8_t> bytes(1 + PelnaImageSize(revision, DeviceVariantOfID(id)), 0);
    bytes[0] = kPelnaFamilyByte;
    for (const auto& [offset, value] : patch) bytes.at(1 + offset) = value;
    return TQoMemoryStream(std::move(bytes));
}

class PelnaEditorTest : public ::testing::Test {
protected:
    void TearDown() override {
        Form.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Creates the editor over an all-zero image with `patch` applied and
    // shows it as the active window.
    void Open(std::uint32_t id, std::uint8_t revision, const TImagePatch& patch = {}) {
        TQoMemoryStream stream = PelnaProgramStream(id, revision, patch);
        Form = std::make_unique<TfrmPelnaProgramForm>(nullptr, id, revision, stream);
        Form->resize(1100, 760);
        Form->show();
        Active = QTest::qWaitForWindowActive(Form.get());
    }

    template <typename T>
    T* Find(const char* name) const {
        return Form->findChild<T*>(QString::fromLatin1(name));
    }

    std::uint8_t Byte(std::size_t offset) const { return Form->ProgramData().Bytes()[offset]; }
    std::vector<std::uint8_t> Image() const {
        const auto bytes = Form->ProgramData().Bytes();
        return {bytes.begin(), bytes.end()};
    }

    // The installer picks a tab of the tab set.
    void ChooseTab(int tab) { Form->dtDockTabSet->setCurrentIndex(tab); }

    // The installer clicks into an edit and types `text` over what it holds.
    void TypeInto(QLineEdit* edit, const QString& text) {
        edit->setFocus(Qt::MouseFocusReason);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }

    // The installer leaves the edit that has the focus (for the tab set).
    void LeaveEdit() { Form->dtDockTabSet->setFocus(Qt::TabFocusReason); }

    // The installer clicks a row of a list.
    void ClickRow(TQorListView* list, int row) {
        list->scrollTo(list->Model()->index(row, 0));
        const QRect rect = list->visualRect(list->Model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }

    QString Cell(TQorListView* list, int row, int column) const { return list->Model()->Text(row, column); }

    MessageRecorder Boxes;
    std::unique_ptr<TfrmPelnaProgramForm> Form;
    bool Active = false;
};

// Tests that leave edits by moving the focus need window activation.
#define REQUIRE_ACTIVE_WINDOW() \
    if (!Active) GTEST_SKIP() << "no window activation on this platform"
