// The editors' page table, one row per page: every page is built, filled,
// shown, stored, cleared and left through the table, a refusal blocks it and
// the commit hold keeps a refill from writing the old panel into the image.
#include "PelnaEditorSupport.h"

#include <functional>

namespace {

struct PageCase {
    const char* Name;
    std::uint32_t ID;
    std::uint8_t Revision;
    int Page;
    // Changes one control of the page's panel, as the installer would.
    std::function<void(TfrmPelnaProgramForm*)> Edit;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.Name; }

class EditorPageTableTest : public PelnaEditorTest, public ::testing::WithParamInterface<PageCase> {
protected:
    void GoTo(int page) { Form->dtDockTabSet->setCurrentIndex(Form->TabOfPage(page)); }
};

const PageCase kPelnaPages[] = {
    {"Common", kPelna6Loops, 6, 0, [](TfrmPelnaProgramForm* f) { f->cbxASOSType->setCurrentIndex(1); }},
    {"Loops", kPelna6Loops, 6, 1, [](TfrmPelnaProgramForm* f) { f->cbxLoopReaction->setCurrentIndex(3); }},
    {"Zones", kPelna6Loops, 6, 2, [](TfrmPelnaProgramForm* f) { f->udZoneDelay->SetPosition(45); }},
    {"Access", kPelna6Loops, 6, 3, [](TfrmPelnaProgramForm* f) { f->chkExitButton->setChecked(true); }},
    {"Activators", kPelna6Loops, 6, 4, [](TfrmPelnaProgramForm* f) { f->udActivatorStartDelay->SetPosition(7); }},
    {"Outputs", kPelna6Loops, 6, 5, [](TfrmPelnaProgramForm* f) { f->clbxActivatorList->SetChecked(0, true); }},
    {"UserKeys", kPelna6Loops, 6, 6, [](TfrmPelnaProgramForm* f) { f->ebxUserKeyID->setText("1234"); }},
    {"PoliceKeys", kPelna6Loops, 6, 7, [](TfrmPelnaProgramForm* f) { f->ebxPoliceKeyID->setText("2345"); }},
    {"ElectricKeys", kPelna6Loops, 6, 8, [](TfrmPelnaProgramForm* f) { f->ebxElectricKeyID->setText("3456"); }},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Pelna, EditorPageTableTest, ::testing::ValuesIn(kPelnaPages),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_P(EditorPageTableTest, EveryPageWalksTheTable) {
    const PageCase& c = GetParam();
    Open(c.ID, c.Revision);
    const TQorEditorPage& page = Form->Page(c.Page);
    ASSERT_TRUE(page.Present);
    ASSERT_NE(Form->TabOfPage(c.Page), -1);
    EXPECT_EQ(Form->PageOfTab(Form->TabOfPage(c.Page)), c.Page);

    // Built and filled: the page shows, its list on its first item.
    GoTo(c.Page);
    ASSERT_EQ(Form->ActivePage(), c.Page);
    if (page.List != nullptr) {
        ASSERT_GT(page.List->Model()->rowCount(), 1);
        EXPECT_EQ(page.List->ItemIndex(), 0);
        EXPECT_EQ(*page.Current, 0);
        page.List->SelectRow(1);
        EXPECT_EQ(*page.Current, 1);
    }

    // The commit hold: a refill never writes the panel it replaces.
    c.Edit(Form.get());
    TQoMemoryStream zero = PelnaProgramStream(c.ID, c.Revision);
    ASSERT_TRUE(Form->LoadProgramFromStream(zero));
    const std::vector<std::uint8_t> loaded = Image();
    EXPECT_EQ(Form->ActivePage(), c.Page);
    if (page.Current != nullptr) {
        EXPECT_EQ(*page.Current, 0);
    }

    // Stored when left: the edit reaches the image.
    c.Edit(Form.get());
    GoTo(c.Page == 1 ? 2 : 1);
    EXPECT_NE(Form->ActivePage(), c.Page);
    const std::vector<std::uint8_t> edited = Image();
    EXPECT_NE(edited, loaded);
    GoTo(c.Page);
    ASSERT_EQ(Form->ActivePage(), c.Page);
    EXPECT_TRUE(Form->StoreCurrentPage());
    EXPECT_EQ(Image(), edited);

    // A refusal holds the page, the row, the copy and the write.
    Form->IsAllowItemChanging = false;
    GoTo(c.Page == 1 ? 2 : 1);
    EXPECT_EQ(Form->ActivePage(), c.Page);
    if (page.List != nullptr && page.List->OnChanging) {
        ClickRow(page.List, 1);
        EXPECT_EQ(*page.Current, 0);
    }
    EXPECT_FALSE(Form->CopyItemToClipBoard());
    EXPECT_FALSE(Form->PrepareProgramData());
    Form->RefreshData();  // filling anew lifts it
    EXPECT_TRUE(Form->IsAllowItemChanging);
    EXPECT_TRUE(Form->PrepareProgramData());

    // Cleared: asked without an icon, the page's range zeroed and filled anew.
    if (page.List != nullptr) page.List->SelectRow(1);
    {
        MessageRecorder boxes(QMessageBox::Yes);
        Form->ClearCurrentProgramDataPage();
        ASSERT_EQ(boxes.Messages.size(), 1u);
        EXPECT_EQ(boxes.Messages[0].Text, QStringLiteral("Произвести очистку") + page.ClearWords + "?");
        EXPECT_EQ(boxes.Messages[0].Caption, QStringLiteral("Подтверждение"));
        EXPECT_EQ(boxes.Messages[0].Icon, QMessageBox::NoIcon);
    }
    EXPECT_NE(Image(), edited);
    if (page.Current != nullptr) {
        EXPECT_EQ(*page.Current, 0);
    }
}
