#pragma once
// A program editor under test: made from an image the test shapes, shown
// offscreen as the active window and driven by object name as the installer
// would drive it.
#include "AppTestSupport.h"
#include "app/editors/uEditorControls.h"
#include "core/QoStream.h"

#include <QLineEdit>
#include <QTabBar>
#include <QTest>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

using TImagePatch = std::vector<std::pair<std::size_t, std::uint8_t>>;

// A program stream as a program read leaves it: the family byte, then an
// all-zero image of `size` bytes with `patch` applied.
inline TQoMemoryStream ProgramStreamOf(std::uint8_t family, std::size_t size, const TImagePatch& patch = {}) {
    std::vector<std::uint8_t> bytes(1 + size, 0);
    bytes[0] = family;
    for (const auto& [offset, value] : patch) bytes.at(1 + offset) = value;
    return TQoMemoryStream(std::move(bytes));
}

template <class TForm>
class ProgramEditorTest : public ::testing::Test {
protected:
    void TearDown() override {
        Form.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Creates the editor over `stream` and shows it as the active window.
    void Show(std::uint32_t id, std::uint8_t revision, TQoMemoryStream& stream) {
        Form = std::make_unique<TForm>(nullptr, id, revision, stream);
        Form->resize(1100, 760);
        Form->show();
        Active = QTest::qWaitForWindowActive(Form.get());
    }

    template <typename T>
    T* Find(const char* name) const {
        return Form->template findChild<T*>(QString::fromLatin1(name));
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
    std::unique_ptr<TForm> Form;
    bool Active = false;
};

// Tests that leave edits by moving the focus need window activation.
#define REQUIRE_ACTIVE_WINDOW() \
    if (!Active) GTEST_SKIP() << "no window activation on this platform"
