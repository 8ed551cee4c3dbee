// The Pelna program editor and its image: refilling the pages, clipboard,
// clearing, the service menu, program and key-list streams.
#include "editors/pelna/PelnaEditorSupport.h"

namespace {

// Every item page with an item other than the first made current, by the
// installer's clicks.
void MakeLaterItemsCurrent(PelnaEditorTest& test, TfrmPelnaProgramForm& form,
                           const std::function<void(TQorListView*, int)>& click) {
    // One page to visit: its tab, the form member holding its list, and the row to click.
    struct Pick {
        int tab;
        TQorListView* TfrmPelnaProgramForm::*list;
        int row;
    };
    // Tab 8 comes before tab 7, so the police keys are the last list clicked.
    const Pick picks[] = {
        {1, &TfrmPelnaProgramForm::lvLoopList, 2},         {2, &TfrmPelnaProgramForm::lvZoneList, 2},
        {3, &TfrmPelnaProgramForm::lvAccessList, 1},       {4, &TfrmPelnaProgramForm::lvActivatorsList, 4},
        {5, &TfrmPelnaProgramForm::lvRelayList, 3},        {6, &TfrmPelnaProgramForm::lvUserKeysList, 4},
        {8, &TfrmPelnaProgramForm::lvElectricKeysList, 2}, {7, &TfrmPelnaProgramForm::lvPoliceKeysList, 1},
    };
    (void)test;
    for (const Pick& p : picks) {
        form.dtDockTabSet->setCurrentIndex(p.tab);
        // The list is reached through the member pointer, so one loop serves every page.
        click(form.*p.list, p.row);
    }
}

// Distinct, well-formed contents of those items (as the pages write them).
TImagePatch ItemsPatch(std::uint8_t seed) {
    // v(n) is seed + n, wrapping at 256.
    const auto v = [seed](int n) { return static_cast<std::uint8_t>(seed + n); };
    // digit(n) is the ASCII digit of (seed + n) mod 10. For seed 0x40 and n = 8, 64 + 8 = 72 gives
    // '2', so police key 2 reads "22".
    const auto digit = [seed](int n) { return static_cast<std::uint8_t>('0' + (seed + n) % 10); };
    return {{40, static_cast<std::uint8_t>(0x10 | (seed & 1))},
            {41, v(1)},
            {42, v(2)},  // loop 3
            {60, static_cast<std::uint8_t>(seed & 0x3F)},
            {61, v(3)},  // zone 3
            {29, static_cast<std::uint8_t>(seed & 0x3F)},
            {31, v(4)},  // access subsystem 2
            {96, static_cast<std::uint8_t>(seed & 0x33)},
            {99, v(5)},   // activator 5
            {127, v(6)},  // output 3
            {168, '1'},
            {169, digit(7)},
            {175, 0x02},  // user key 5
            {264, '2'},
            {265, digit(8)},  // police key 2
            {392, '3'},
            {393, digit(9)}};  // electrician key 3
}

// Copies the stream's bytes and drops the leading family byte, leaving the bare image to compare
// with Image().
std::vector<std::uint8_t> ImageOf(TQoMemoryStream& stream) {
    std::vector<std::uint8_t> bytes = stream.Bytes();
    bytes.erase(bytes.begin());
    return bytes;
}

}  // namespace

// ---------------------------------------------------------------- refilling the pages

// Loading a program replaces the image exactly: the items that were current
// before the load are never written over the new image's items.
TEST_F(PelnaEditorTest, LoadingAProgramWritesNothingOfTheOldPagesIntoIt) {
    // Seed 0x40 fills the old items. After the clicks, later items are current on every page, so a
    // load that committed them would write them over the new image.
    Open(kPelna6Loops, 7, ItemsPatch(0x40));
    MakeLaterItemsCurrent(*this, *Form, [this](TQorListView* list, int row) { ClickRow(list, row); });
    // Rows clicked counting from 0: police key row 1 and loop row 2.
    ASSERT_EQ(Form->CurrentPoliceKey, 1);
    ASSERT_EQ(Form->CurrentLoop, 2);
    // The new image is made from a different seed, so that any old item written into it would
    // show.
    TQoMemoryStream other = PelnaProgramStream(kPelna6Loops, 7, ItemsPatch(0x21));
    const std::vector<std::uint8_t> expected = ImageOf(other);
    ASSERT_TRUE(Form->LoadProgramFromStream(other));
    EXPECT_EQ(Image(), expected);
    // The load makes the first item current again on each page.
    EXPECT_EQ(Form->CurrentLoop, 0);
    EXPECT_EQ(Form->CurrentPoliceKey, 0);
    EXPECT_EQ(Form->lvLoopList->ItemIndex(), 0);
    EXPECT_EQ(Cell(Form->lvUserKeysList, 4, 1), "10");  // 0x21 + 7 = 40
    // And the pages are left with the new image unchanged by a commit.
    ASSERT_TRUE(Form->PrepareProgramData());
    EXPECT_EQ(Image(), expected);
    EXPECT_TRUE(Boxes.Messages.empty());
}

TEST_F(PelnaEditorTest, LoadingAKeyListWritesNothingOfTheOldKeysIntoIt) {
    Open(kPelna6Loops, 7, ItemsPatch(0x40));
    ChooseTab(7);
    Form->lvPoliceKeysList->SelectRow(1);
    // The value follows the digit example for seed 0x40: digit(8) of 64 + 8 gives '2', and '2' at
    // byte 264 gives "22".
    ASSERT_EQ(Form->ebxPoliceKeyID->text(), "22");  // 0x40 + 8 = 72
    // A key list holds 240 bytes, in the image from offset 256 on. With 8-byte keys, list[8] is
    // police key 2 and list[136] is electrician key 3.
    std::vector<std::uint8_t> list(240, 0);
    list[8] = '7';
    list[120 + 16] = '8';
    TQoMemoryStream stream(list);
    ASSERT_TRUE(Form->LoadServiceKeyListFromStream(stream));
    const auto image = Image();
    // The whole list lands at offset 256 of the image.
    EXPECT_TRUE(std::equal(list.begin(), list.end(), image.begin() + 256));
    EXPECT_EQ(Cell(Form->lvPoliceKeysList, 1, 1), "7");
    EXPECT_EQ(Form->ebxPoliceKeyID->text(), "");  // police key 1, current again
}

// The pages are filled anew after a key list is loaded: what the installer
// set on another page and has not yet committed is kept.
TEST_F(PelnaEditorTest, LoadingAKeyListKeepsTheEntriesOfTheActivePage) {
    // The loop type is changed on the loops page and not committed before the key list is loaded.
    Open(kPelna6Loops, 7);
    ChooseTab(1);
    Form->cbxLoopType->setCurrentIndex(2);
    TQoMemoryStream stream(std::vector<std::uint8_t>(240, 0));
    ASSERT_TRUE(Form->LoadServiceKeyListFromStream(stream));
    // Only the low three bits of byte 32 are checked. They hold the uncommitted type 2, and the
    // combo box still shows it.
    EXPECT_EQ(Byte(32) & 0x07, 2);
    EXPECT_EQ(Form->cbxLoopType->currentIndex(), 2);
}

// The refusal of loop parameter 300 is ended each way in turn: a program load, a page clear and a
// full clear.
TEST_F(PelnaEditorTest, LoadingOrClearingEndsARefusalOfAnEntryItHides) {
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        Open(kPelna6Loops, 7);
        REQUIRE_ACTIVE_WINDOW();
        ChooseTab(1);
        TypeInto(Form->ebxLoopParam1, "300");
        LeaveEdit();
        ASSERT_FALSE(Form->IsAllowItemChanging);
        ASSERT_FALSE(Form->PrepareProgramData());
        Boxes.Messages.clear();
        // Yes answers the confirmation that each clear asks.
        Boxes.Answer = QMessageBox::Yes;
        TQoMemoryStream stream = PelnaProgramStream(kPelna6Loops, 7, {{32, 0x02}});
        if (how == 0) {
            ASSERT_TRUE(Form->LoadProgramFromStream(stream));
        } else if (how == 1) {
            Form->ClearCurrentProgramDataPage();
        } else {
            Form->ClearProgramData();
        }
        // Afterwards items may change and commit again, and the tab switch to page 2 goes through.
        EXPECT_TRUE(Form->IsAllowItemChanging);
        EXPECT_TRUE(Form->PrepareProgramData());
        ChooseTab(2);
        EXPECT_EQ(Form->ActivePage(), 2);
        // The refusal's range message is not repeated: only confirmation boxes appear.
        for (const TQorMessage& m : Boxes.Messages) EXPECT_EQ(m.Caption, "Подтверждение");
        Boxes.Answer = QMessageBox::Ok;
    }
}

// Only the installer's own typing is answered with a message: commits made
// for a paste, a clear or a load check key codes without a word.
TEST_F(PelnaEditorTest, KeyChecksOfPasteClearAndLoadAreSilent) {
    // User key 1 starts at 136 as '5', with byte 7 (offset 143) set to 0x01.
    Open(kPelna6Loops, 7, {{136, '5'}, {143, 0x01}});
    ChooseTab(6);
    Form->ebxUserKeyID->setFocus();
    Form->ebxUserKeyID->setText("0ABC");  // not a code, and not yet left
    // Copy, paste, load and both clears each commit the edit while it holds text that is not a key
    // code. Only the two confirmations of the clears are expected as boxes.
    EXPECT_TRUE(Form->CopyItemToClipBoard());
    EXPECT_TRUE(Form->PasteItemFromClipBoard());
    Form->ebxUserKeyID->setText("0abcdef0123456");
    TQoMemoryStream stream = PelnaProgramStream(kPelna6Loops, 7);
    ASSERT_TRUE(Form->LoadProgramFromStream(stream));
    Form->ebxUserKeyID->setText("12345678");
    Boxes.Answer = QMessageBox::Yes;
    Form->ClearCurrentProgramDataPage();
    Form->ClearProgramData();
    EXPECT_EQ(Boxes.Texts(), QStringList({"Произвести очистку настроек ключей \"Хозяин\" прибора?",
                                          "Произвести очистку программы прибора?"}));
}

// ---------------------------------------------------------------- clipboard

TEST_F(PelnaEditorTest, CopyingAUserKeyCarriesOnlyItsZonesAndAccess) {
    // Key 3: "1234", zone 2 at device 1, zone 3 at device 2, both subsystems;
    // key 90 of the large panel: a hexadecimal code, nothing else.
    const TImagePatch patch = {{152, '1'},   {153, '2'},   {154, '3'},   {155, '4'},  {159, 0xB2},
                               {1104, 0x01}, {1105, 0x02}, {1106, 0x03}, {1110, 0x0A}};
    // With 8 bytes per user key, key 3 is at 152..159 and its byte 7 (159) carries 0xB2. Key 90 is
    // at 1104..1111 with a code and no byte 7.
    Open(kPelna6Loops, 7, patch);
    // Key 90 of revision 7, variant 0, is placed at 1104, the offset the patch relies on.
    ASSERT_EQ(PelnaUserKeyOffset(7, 0, 90), 1104u);
    ChooseTab(6);
    Form->lvUserKeysList->SelectRow(2);
    // Ctrl+C on the list copies the selected key, and the clipboard takes the user keys' tab
    // number 6 as its kind.
    QTest::keyClick(Form->lvUserKeysList, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(Form->ClipBoard.DataType, 6);
    // Row 89 is key 90.
    Form->lvUserKeysList->SelectRow(89);
    const auto before = Image();
    QTest::keyClick(Form->lvUserKeysList, Qt::Key_V, Qt::ControlModifier);
    const auto after = Image();
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Only byte 1111 (1104 + 7) may change. The code bytes 1104..1110 stay key 90's own.
        if (i != 1111) {
            EXPECT_EQ(after[i], before[i]) << i;
        }
    }
    // Byte 7 takes key 3's 0xB2, and with it the zones and access shown in the cells below.
    EXPECT_EQ(after[1111], 0xB2);
    EXPECT_EQ(Form->ebxUserKeyID->text(), "0102030000000A");
    EXPECT_EQ(Form->cbxUserKeyZones1->currentIndex(), 2);
    EXPECT_EQ(Form->cbxUserKeyZones2->currentIndex(), 3);
    EXPECT_EQ(Cell(Form->lvUserKeysList, 89, 1), "0102030000000A");
    EXPECT_EQ(Cell(Form->lvUserKeysList, 89, 2), "УД1: Зона №2" + QString(10, ' ') + "УД2: Зона №3");
    EXPECT_EQ(Cell(Form->lvUserKeysList, 89, 3), "СКД2");
    // The source key keeps its code "1234".
    EXPECT_EQ(Cell(Form->lvUserKeysList, 2, 1), "1234");
}

// Item 0 of each kind begins at `first` and is `size` bytes long, so item 1 begins at first +
// size.
TEST_F(PelnaEditorTest, CopyAndPasteOfEachItemKind) {
    struct Case {
        int tab;
        TQorListView* TfrmPelnaProgramForm::*list;
        std::size_t first, size;
    };
    const Case cases[] = {
        {1, &TfrmPelnaProgramForm::lvLoopList, 32, 4},   {2, &TfrmPelnaProgramForm::lvZoneList, 56, 2},
        {3, &TfrmPelnaProgramForm::lvAccessList, 26, 3}, {4, &TfrmPelnaProgramForm::lvActivatorsList, 72, 6},
        {5, &TfrmPelnaProgramForm::lvRelayList, 120, 2},
    };
    // Sets item 0 of each kind to distinct values, to be pasted into item 1.
    Open(kPelna6Loops, 7,
         {{32, 0xE0},
          {33, 20},
          {34, 10},  // intrusion, 250 ms, linked both ways
          {56, 0x05},
          {57, 7},
          {26, 0x43},
          {27, 0x81},
          {28, 9},
          {72, 0x92},
          {73, 0x21},
          {74, 0x03},
          {75, 5},
          {76, 6},
          {77, 0xD0},
          {120, 0x89},
          {121, 0x05}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tab);
        ChooseTab(c.tab);
        TQorListView* list = Form.get()->*c.list;
        list->SelectRow(0);
        ASSERT_TRUE(Form->CopyItemToClipBoard());
        // The clipboard kind equals the page's tab, and its data is exactly one item long.
        EXPECT_EQ(Form->ClipBoard.DataType, c.tab);
        EXPECT_EQ(Form->ClipBoard.Data.size(), c.size);
        list->SelectRow(1);
        ASSERT_TRUE(Form->CanPasteItem());
        ASSERT_TRUE(Form->PasteItemFromClipBoard());
        // Each byte of item 1 now equals the matching byte of item 0.
        for (std::size_t i = 0; i < c.size; ++i) EXPECT_EQ(Byte(c.first + c.size + i), Byte(c.first + i)) << i;
        // A loop's zones come from the zones, not from the loop.
        const int columns = c.tab == 1 ? 3 : list->Model()->columnCount();
        for (int column = 1; column < columns; ++column) {
            EXPECT_EQ(Cell(list, 1, column), Cell(list, 0, column)) << column;
        }
    }
    // The pasted zone is in the loops' zone column at once.
    EXPECT_EQ(Cell(Form->lvLoopList, 0, 3), "1, 2");
    EXPECT_EQ(Cell(Form->lvLoopList, 2, 3), "1, 2");
}

TEST_F(PelnaEditorTest, PasteOfAnotherKindDoesNothing) {
    // Copies zone 1 and then tries to paste it on the loops page.
    Open(kPelna6Loops, 7, {{56, 0x07}});
    ChooseTab(2);
    ASSERT_TRUE(Form->CopyItemToClipBoard());
    ChooseTab(1);
    // The menu shows the paste item but disables it when the clipboard holds another kind.
    Form->mnuServicePopupMenuPopup(Form->pcMainPelna);
    EXPECT_TRUE(Form->mniPasteItemFromClipBoard->isVisible());
    EXPECT_FALSE(Form->mniPasteItemFromClipBoard->isEnabled());
    const auto before = Image();
    EXPECT_FALSE(Form->CanPasteItem());
    EXPECT_FALSE(Form->PasteItemFromClipBoard());
    EXPECT_EQ(Image(), before);
    // Pages without an item kind neither copy nor paste.
    for (int tab : {0, 7, 8}) {
        ChooseTab(tab);
        EXPECT_FALSE(Form->CopyItemToClipBoard());
        EXPECT_FALSE(Form->PasteItemFromClipBoard());
    }
    // The failed copies leave the zone on the clipboard.
    EXPECT_EQ(Form->ClipBoard.DataType, 2);
}

// ---------------------------------------------------------------- clearing and the service menu

TEST_F(PelnaEditorTest, ClearingAPageAsksAndZeroesItsRange) {
    // User keys, tab 6, are missing here: their clear is tested separately over the large panel.
    struct Case {
        int tab;
        QString words;
        std::size_t from, to;  // inclusive
    };
    const Case cases[] = {
        {1, " настроек шлейфов прибора", 32, 55},
        {2, " настроек зон прибора", 56, 67},
        {3, " настроек подсистем доступа прибора", 26, 31},
        {4, " настроек активаторов прибора", 72, 119},
        {5, " настроек реле прибора", 120, 135},
        {7, " настроек ключей \"ГЗ\" прибора", 256, 375},
        {8, " настроек ключей \"Монтер\" прибора", 376, 495},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tab);
        TImagePatch all;
        // The first 1024 bytes are set to 1, so the zeroed range stands out. The image is opened
        // afresh for each case.
        for (std::size_t i = 0; i < 1024; ++i) all.push_back({i, 0x01});
        Open(kPelna6Loops, 6, all);
        ChooseTab(c.tab);
        const auto before = Image();
        Boxes.Messages.clear();
        // Answering No leaves the image unchanged. Answering Yes then zeroes exactly from..to.
        Boxes.Answer = QMessageBox::No;
        Form->mnuServicePopupMenuPopup(Form->pcMainPelna);
        Form->mniClearProgramPageData->trigger();
        ASSERT_EQ(Boxes.Texts(), QStringList{"Произвести очистку" + c.words + "?"});
        EXPECT_EQ(Boxes.Messages[0].Caption, "Подтверждение");
        EXPECT_EQ(Boxes.Messages[0].Buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(Image(), before);
        Boxes.Answer = QMessageBox::Yes;
        Form->mniClearProgramPageData->trigger();
        for (std::size_t i = 0; i < 1024; ++i) EXPECT_EQ(Byte(i), i >= c.from && i <= c.to ? 0 : before[i]) << i;
        // The cleared page stays active.
        EXPECT_EQ(Form->ActivePage(), c.tab);
    }
}

TEST_F(PelnaEditorTest, ClearingTheUserKeysRevokesEveryKeyOfTheLargePanel) {
    // Keys are patched at 136, 496, 1024 and 50168, spread over the panel; 50168 belongs to row
    // 6222.
    Open(kPelna6Loops, 7, {{136, '1'}, {496, '2'}, {1024, '3'}, {50168, '4'}, {50175, 0x01}});
    ChooseTab(6);
    Form->lvUserKeysList->SelectRow(6222);
    // Key 6223 shows '4' before the clear, and then "Не задан".
    EXPECT_EQ(Form->ebxUserKeyID->text(), "4");
    Boxes.Answer = QMessageBox::Yes;
    Form->ClearCurrentProgramDataPage();
    for (std::size_t offset : {136u, 496u, 1024u, 50168u, 50175u}) EXPECT_EQ(Byte(offset), 0) << offset;
    // The clear makes the first user key current again.
    EXPECT_EQ(Form->CurrentUserKey, 0);
    EXPECT_EQ(Cell(Form->lvUserKeysList, 6222, 1), "Не задан");
}

TEST_F(PelnaEditorTest, ClearingTheProgramKeepsTheHeader) {
    TImagePatch all;
    for (std::size_t i = 0; i < 1024; ++i) all.push_back({i, 0x5A});
    // Every byte of the 4-loop panel at revision 7 is set to 0x5A.
    Open(kPelna4Loops, 7, all);
    Boxes.Answer = QMessageBox::Yes;
    Form->mnuServicePopupMenuPopup(Form->pcMainPelna);
    Form->mniClearProgramData->trigger();
    EXPECT_EQ(Boxes.Texts(), QStringList{"Произвести очистку программы прибора?"});
    EXPECT_EQ(Boxes.Messages[0].Icon, QMessageBox::Question);
    // Only the first 16 bytes keep 0x5A.
    for (std::size_t i = 0; i < 1024; ++i) EXPECT_EQ(Byte(i), i < 16 ? 0x5A : 0) << i;
    EXPECT_EQ(Form->cbxASOSType->currentIndex(), 0);
}

TEST_F(PelnaEditorTest, ServiceMenuByPageAndOnCheckLists) {
    Open(kPelna6Loops, 7);
    const QString clear[] = {
        "Очистить общие настройки прибора",       "Очистить настройки шлейфов прибора",
        "Очистить настройки зон прибора",         "Очистить настройки подсистем доступа прибора",
        "Очистить настройки активаторов прибора", "Очистить настройки исполнительных устройств прибора",
        "Очистить настройки ключей \"Хозяин\"",   "Очистить настройки ключей \"ГЗ\"",
        "Очистить настройки ключей \"Монтер\""};
    const QString copy[] = {"Копировать настройки шлейфа",
                            "Копировать настройки зоны охраны",
                            "Копировать настройки подсистемы доступа",
                            "Копировать настройки активатора",
                            "Копировать настройки исполнительного устройства",
                            "Копировать настройки ключа \"Хозяин\""};
    const QString paste[] = {"Установить настройки шлейфа",
                             "Установить настройки зоны охраны",
                             "Установить настройки подсистемы доступа",
                             "Установить настройки активатора",
                             "Установить настройки исполнительного устройства",
                             "Установить параметры ключа \"Хозяин\""};
    // For each of the nine tabs, copy and paste are shown only on the item pages 1..6. Paste is
    // enabled only after an item of that page was copied.
    for (int tab = 0; tab < 9; ++tab) {
        SCOPED_TRACE(tab);
        ChooseTab(tab);
        Form->mnuServicePopupMenuPopup(Form->pcMainPelna);
        const bool item = tab >= 1 && tab <= 6;
        EXPECT_EQ(Form->mniClearProgramPageData->text(), clear[tab]);
        EXPECT_TRUE(Form->mniClearProgramPageData->isVisible());
        EXPECT_TRUE(Form->mniClearProgramData->isVisible());
        EXPECT_FALSE(Form->mniSelectAllItemsInList->isVisible());
        EXPECT_FALSE(Form->mniDeselectAllItemsInList->isVisible());
        EXPECT_FALSE(Form->mniSeparator2->isVisible());
        EXPECT_EQ(Form->mniCopyItemToClipBoard->isVisible(), item);
        EXPECT_EQ(Form->mniPasteItemFromClipBoard->isVisible(), item);
        EXPECT_EQ(Form->mniSeparator1->isVisible(), item);
        if (item) {
            EXPECT_EQ(Form->mniCopyItemToClipBoard->text(), copy[tab - 1]);
            EXPECT_EQ(Form->mniPasteItemFromClipBoard->text(), paste[tab - 1]);
            EXPECT_FALSE(Form->mniPasteItemFromClipBoard->isEnabled());
            Form->mniCopyItemToClipBoard->trigger();
            Form->mnuServicePopupMenuPopup(Form->pcMainPelna);
            EXPECT_TRUE(Form->mniPasteItemFromClipBoard->isEnabled());
        }
    }
    EXPECT_EQ(Form->mniClearProgramData->statusTip(), "Произвести полную очистку программы прибора");

    // On a check list only the marking items show, and they mark its items.
    ChooseTab(2);
    // Opened over the zone's loop check list, the menu shows only the select and deselect items.
    Form->mnuServicePopupMenuPopup(Form->clbxLoopsOfZone);
    EXPECT_TRUE(Form->mniSelectAllItemsInList->isVisible());
    EXPECT_TRUE(Form->mniDeselectAllItemsInList->isVisible());
    for (QAction* hidden : {Form->mniCopyItemToClipBoard, Form->mniPasteItemFromClipBoard, Form->mniSeparator1,
                            Form->mniSeparator2, Form->mniClearProgramPageData, Form->mniClearProgramData})
        EXPECT_FALSE(hidden->isVisible());
    Form->mniSelectAllItemsInList->trigger();
    // Selecting all marks the six loops of the 6-loop panel.
    EXPECT_EQ(Cell(Form->lvZoneList, 0, 1), "1, 2, 3, 4, 5, 6");
    Form->mniDeselectAllItemsInList->trigger();
    EXPECT_EQ(Cell(Form->lvZoneList, 0, 1), "Не заданы");
    // The plus and minus keys of the numeric pad do the same.
    QTest::keyClick(Form->clbxLoopsOfZone, Qt::Key_Plus, Qt::KeypadModifier);
    // The keypad plus marks all six loops as well: mask 0x3F.
    EXPECT_EQ(Form->clbxLoopsOfZone->CheckedMask(6), 0x3Fu);
    ChooseTab(1);
    // The tab change commits the mask to zone 1's byte 56, and loop 6 then lists zone "1".
    EXPECT_EQ(Byte(56), 0x3F);
    EXPECT_EQ(Cell(Form->lvLoopList, 5, 3), "1");
    EXPECT_TRUE(Boxes.Messages.empty());
}

// ---------------------------------------------------------------- streams

TEST_F(PelnaEditorTest, ProgramStreams) {
    // Byte 0 is set to 0xAA, and loop 1's type to 0x03.
    Open(kPelna6Loops, 6, {{0, 0xAA}, {32, 0x03}});
    const auto before = Image();
    TQoMemoryStream empty;
    // An empty stream and a stream led by 0x18 are both refused, and neither touches the image or
    // the loop list.
    EXPECT_FALSE(Form->LoadProgramFromStream(empty));
    TQoMemoryStream vistor = PelnaProgramStream(kPelna6Loops, 6, {{32, 0x01}});
    vistor.Bytes()[0] = 0x18;
    EXPECT_FALSE(Form->LoadProgramFromStream(vistor));
    EXPECT_EQ(Image(), before);
    EXPECT_EQ(Cell(Form->lvLoopList, 0, 1), "Пожарный на 4 состояния");

    // An image of an older revision: the dial numbers stay empty.
    std::vector<std::uint8_t> older(1 + 1008, 0x00);
    older[0] = kPelnaFamilyByte;
    older[1 + 32] = 0x02;
    TQoMemoryStream old(older);
    ASSERT_TRUE(Form->LoadProgramFromStream(old));
    EXPECT_EQ(Byte(0), 0);
    EXPECT_EQ(Byte(32), 0x02);
    EXPECT_EQ(Cell(Form->lvLoopList, 0, 1), "Тревожный");

    TQoMemoryStream saved;
    ASSERT_TRUE(Form->SaveProgramToStream(saved));
    // The saved stream is left at position 0 and holds 1 + 1024 bytes, led by the family byte.
    EXPECT_EQ(saved.Position(), 0u);
    ASSERT_EQ(saved.Size(), 1025u);
    EXPECT_EQ(saved.Bytes()[0], kPelnaFamilyByte);
    EXPECT_EQ(ImageOf(saved), Image());
}

TEST_F(PelnaEditorTest, ServiceKeyListStreams) {
    // Police key 1 starts at 256 with '9'. Electrician key 1 starts at 376 with '8', and its byte
    // 7 (383) holds 0x77.
    Open(kPelna6Loops, 7, {{256, '9'}, {376, '8'}, {383, 0x77}});
    ChooseTab(8);
    Form->ebxElectricKeyID->setText("765");  // committed by the save, on this page
    TQoMemoryStream saved;
    ASSERT_TRUE(Form->SaveServiceKeyListToStream(saved));
    ASSERT_EQ(saved.Size(), 240u);
    EXPECT_EQ(saved.Position(), 0u);
    // The list starts with police key 1. Offset 120 is electrician key 1, where "765" begins with
    // '7'.
    EXPECT_EQ(saved.Bytes()[0], '9');
    EXPECT_EQ(saved.Bytes()[120], '7');
    EXPECT_EQ(saved.Bytes()[127], 0x77);  // byte 7 of a service key is never touched

    TQoMemoryStream empty;
    // An empty stream is refused, but a 100-byte list is accepted.
    EXPECT_FALSE(Form->LoadServiceKeyListFromStream(empty));
    std::vector<std::uint8_t> shortList(100, 0);
    shortList[0] = '5';
    TQoMemoryStream partial(shortList);
    ASSERT_TRUE(Form->LoadServiceKeyListFromStream(partial));
    EXPECT_EQ(Byte(256), '5');
    // Beyond the 100 given bytes (256 + 100 = 356) the key bytes up to 495 are zeroed.
    for (std::size_t i = 356; i < 496; ++i) EXPECT_EQ(Byte(i), 0) << i;
    EXPECT_EQ(Cell(Form->lvPoliceKeysList, 0, 1), "5");
    EXPECT_EQ(Cell(Form->lvElectricKeysList, 0, 1), "Не задан");
}
