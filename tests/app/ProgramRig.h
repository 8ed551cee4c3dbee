/*
 * Supplies the fixture that program-command tests derive from. It builds a scripted Pelna panel
 * with marker bytes, finds the docked program editor, and copies the panel's memory under the
 * simulator's lock. The text constants are the exact sentences those tests compare against
 * progress text and error boxes. EditLoopZoneAndKeys drives the editor's widgets and returns the
 * byte offsets it covered. DeviceAddresses and Differences turn such offsets and two images into
 * sets a test can compare, so a write can be checked to touch only what was edited.
 * AnswerWriteQuery hands WhenModal a handler for the question the write command opens, so it is
 * called before that command runs.
 */
#pragma once
// Reading, editing and writing a Pelna program through the main window's
// commands against the simulated panel.
#include "DeviceRig.h"

#include "app/editors/pelna/uPelnaProgramForm.h"
#include "app/dialogs/uWriteProgramQueryForm.h"
#include "core/QoMemoryMap.h"

#include <algorithm>
#include <set>
#include <vector>

const QString kReadingText = "Пожалуйста, подождите... Идет чтение программы из памяти прибора.";
const QString kWritingText = "Пожалуйста, подождите... Идет запись программы в память прибора.";
// The error sentences have no full stop: a box shows them with one added, while the status line
// shows them bare.
const QString kReadError = "Ошибка в процессе чтения программы прибора";
const QString kWriteError = "Ошибка в процессе записи программы прибора";
const QString kModeRefused = "Ошибка! Невозможно войти в режим программирования прибора";
const QString kModeNotClosed = "Ошибка! Невозможно выйти из режима программирования прибора";

class ProgramCommandTest : public DeviceCommandTest {
protected:
    // A panel whose first 16 bytes and one user key are not zero, so that
    // what a transfer must leave alone can be seen.
    std::shared_ptr<ScriptedPelna> MakePanel(std::uint32_t id, std::uint8_t upgrade, const char* code = "1") {
        auto panel = std::make_shared<ScriptedPelna>(id, upgrade, qorsim::CodeKey(code));
        // Addresses 0 to 7 and 15 get 0xA0 plus the address, so 0xA0 to 0xA7 and 0xAF; 8 to 14
        // keep whatever the panel started with.
        for (std::size_t a = 0; a < 16; ++a)
            if (a < 8 || a > 14) panel->State.Memory[a] = static_cast<std::uint8_t>(0xA0 + a);
        panel->State.Memory[18] = 0x01;  // start card address 1, as a panel holds it
        const std::uint8_t revision = panel->Revision(), variant = panel->Variant();
        // An empty result means this revision and variant have no key 5, and then only the header
        // bytes mark the panel.
        const auto key5 = PelnaUserKeyAddress(revision, variant, 5);
        if (key5) {
            const std::uint8_t record[8] = {'7', '7', '7', 0, 0, 0, 0, 0x01};
            std::copy(std::begin(record), std::end(record), panel->State.Memory.begin() + *key5);
        }
        return panel;
    }

    // Null when no child form is open or the current one is not a Pelna editor; callers assert on
    // it before they dereference it.
    TfrmPelnaProgramForm* Editor() const { return qobject_cast<TfrmPelnaProgramForm*>(CurrentChildForm.data()); }

    std::vector<std::uint8_t> EditorImage() const {
        const auto bytes = Editor()->ProgramData().Bytes();
        return {bytes.begin(), bytes.end()};
    }

    // Returns a copy made while the lock is held, so the panel thread cannot change it mid-copy,
    // and later panel changes do not show in it.
    std::vector<std::uint8_t> Memory(const std::shared_ptr<ScriptedPelna>& panel) {
        auto lock = Sim->Lock();
        return panel->State.Memory;
    }

    template <class T>
    T Locked(const std::function<T()>& read) {
        auto lock = Sim->Lock();
        return read();
    }

    // Answers the write question: Yes with "Сохранить охрану" ticked or not,
    // or No.
    void AnswerWriteQuery(bool yes, bool keepGuard = false) {
        WhenModal([yes, keepGuard](QWidget* modal) {
            auto* query = qobject_cast<TfrmWriteProgramQueryForm*>(modal);
            ASSERT_NE(query, nullptr);
            // Every write question must open unticked; only then is the tick set from keepGuard,
            // before the button is clicked.
            EXPECT_FALSE(query->chkResetZoneState->isChecked());
            query->chkResetZoneState->setChecked(keepGuard);
            (yes ? query->btYes : query->btNo)->click();
        });
    }

    // The installer edits loop 2, zone 2 and the user keys of `keyRows`.
    // Returns the image offsets those items cover.
    std::set<std::size_t> EditLoopZoneAndKeys(const std::vector<int>& keyRows) {
        TfrmPelnaProgramForm* form = Editor();
        const TPelnaProgramData& data = form->ProgramData();
        std::set<std::size_t> items;
        // Adds each byte of one item, from ItemOffset for ItemSize(kind) bytes, so the result
        // holds byte offsets, not item indexes.
        const auto cover = [&](TPelnaItemKind kind, int index) {
            const std::size_t at = data.ItemOffset(kind, index);
            for (std::size_t i = 0; i < TPelnaProgramData::ItemSize(kind); ++i) items.insert(at + i);
        };
        form->dtDockTabSet->setCurrentIndex(1);
        form->lvLoopList->SelectRow(1);
        form->cbxLoopReaction->setCurrentIndex(3);
        form->chkLoopLinkUp->setChecked(true);
        form->lvLoopList->SelectRow(0);
        cover(TPelnaItemKind::Loop, 1);

        form->dtDockTabSet->setCurrentIndex(2);
        form->lvZoneList->SelectRow(1);
        form->clbxLoopsOfZone->item(0)->setCheckState(Qt::Checked);
        form->udZoneDelay->SetPosition(45);
        form->lvZoneList->SelectRow(0);
        cover(TPelnaItemKind::Zone, 1);
        items.insert(19);  // the access devices' zone indication

        form->dtDockTabSet->setCurrentIndex(6);
        for (const int row : keyRows) {
            form->lvUserKeysList->SelectRow(row);
            form->ebxUserKeyID->setText(QString::number(4000 + row));
            cover(TPelnaItemKind::UserKey, row);
        }
        // Leaves the last edited key row: row 1 if the first edited row is 0, else row 0. keyRows
        // must not be empty, since front() is read.
        form->lvUserKeysList->SelectRow(keyRows.front() == 0 ? 1 : 0);
        form->dtDockTabSet->setCurrentIndex(0);
        return items;
    }
};

// Device addresses of image offsets on that panel.
inline std::set<std::size_t> DeviceAddresses(std::uint8_t revision, std::uint8_t variant,
                                             const std::set<std::size_t>& offsets) {
    std::set<std::size_t> addresses;
    // Offsets with no device address are dropped, so the result can be smaller than the input.
    for (const std::size_t offset : offsets)
        if (const auto a = PelnaDeviceAddress(revision, variant, offset)) addresses.insert(*a);
    return addresses;
}

inline std::set<std::size_t> Differences(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::set<std::size_t> at;
    // Only the common length is compared: {1,2,3} against {1,5} gives {1}, and byte 2 is never
    // reported.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) at.insert(i);
    return at;
}
