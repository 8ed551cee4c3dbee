// The editors' page table, one row per page: every page is built, filled,
// shown, stored, cleared and left through the table, a refusal blocks it and
// the commit hold keeps a refill from writing the old panel into the image.
#include "editors/pelna/PelnaEditorSupport.h"

#include "app/editors/vistor/uVistorProgramForm.h"

#include <functional>

namespace {

// One editor page: how to make the editor (over an all-zero image), its
// image, the page and one change of a control of its panel.
struct PageCase {
    // Used for the test's printed name and for the instantiated test name.
    const char* Name;
    // Make builds the editor over the zero image. ZeroStream gives a fresh copy of that same image
    // for reloading in the middle of the test. Bytes snapshots the editor's current program image.
    std::function<std::unique_ptr<TQorPagedProgramForm>()> Make;
    std::function<TQoMemoryStream()> ZeroStream;
    std::function<std::vector<std::uint8_t>(TQorPagedProgramForm*)> Bytes;
    // An index into the editor's page table, not a tab index; TabOfPage and PageOfTab convert
    // between the two.
    int Page;
    // Changes one control of the page's panel away from its zero-image value, so the image must
    // differ once the page is stored.
    std::function<void(TQorPagedProgramForm*)> Edit;
};

// Lets GoogleTest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.Name; }

class EditorPageTableTest : public ::testing::TestWithParam<PageCase> {
protected:
    void SetUp() override {
        // Sized and shown so that layouts run and visualRect gives real positions for clicks.
        Form = GetParam().Make();
        Form->resize(1100, 760);
        Form->show();
    }
    // The form is destroyed, then pending deferred deletions are flushed, so objects it scheduled
    // with deleteLater are gone before the next case starts.
    void TearDown() override {
        Form.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Switches pages through the tab set, so a page change takes the same path as a user's tab
    // click.
    void GoTo(int page) { Form->dtDockTabSet->setCurrentIndex(Form->TabOfPage(page)); }
    std::vector<std::uint8_t> Image() { return GetParam().Bytes(Form.get()); }
    // Scrolls the row into view first; a row outside the viewport would have a visual rect that
    // the click cannot reach.
    void ClickRow(TQorListView* list, int row) {
        list->scrollTo(list->Model()->index(row, 0));
        const QRect rect = list->visualRect(list->Model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }

    std::unique_ptr<TQorPagedProgramForm> Form;
};

// Adapts an edit for one editor type to the base-form signature. The cast depends on the case's
// Make having built that same type.
template <class Editor>
std::function<void(TQorPagedProgramForm*)> On(std::function<void(Editor*)> edit) {
    return [edit](TQorPagedProgramForm* form) { edit(static_cast<Editor*>(form)); };
}

PageCase Pelna(const char* name, int page, std::function<void(TfrmPelnaProgramForm*)> edit) {
    return {name,
            [] {
                // Make and ZeroStream build the same stream, so a reload mid-test loads the image
                // the editor started with.
                TQoMemoryStream stream = PelnaProgramStream(kPelna6Loops, 6);
                return std::make_unique<TfrmPelnaProgramForm>(nullptr, kPelna6Loops, 6, stream);
            },
            [] { return PelnaProgramStream(kPelna6Loops, 6); },
            [](TQorPagedProgramForm* form) {
                // Copies the bytes out, so each comparison works on a snapshot taken at that
                // moment.
                const auto bytes = static_cast<TfrmPelnaProgramForm*>(form)->ProgramData().Bytes();
                return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
            },
            page,
            On<TfrmPelnaProgramForm>(std::move(edit))};
}

TQoMemoryStream VistorZeroStream() {
    // One family byte in front of a revision-6 image of zeros.
    std::vector<std::uint8_t> bytes(1 + VistorImageSize(6), 0);
    bytes[0] = kFamilyVistor;
    bytes[1] = 5;  // 48 loops
    return TQoMemoryStream(std::move(bytes));
}

PageCase Vistor(const char* name, TVistorPage page, std::function<void(TfrmVistorProgramForm*)> edit) {
    return {name,
            [] {
                TQoMemoryStream stream = VistorZeroStream();
                return std::make_unique<TfrmVistorProgramForm>(nullptr, 0x18000001, 6, stream);
            },
            [] { return VistorZeroStream(); },
            [](TQorPagedProgramForm* form) {
                const auto bytes = static_cast<TfrmVistorProgramForm*>(form)->ProgramData().Bytes();
                return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
            },
            static_cast<int>(page),
            On<TfrmVistorProgramForm>(std::move(edit))};
}

// Nine Pelna pages numbered 0 to 8 and ten Vistor pages named by TVistorPage. Each row's edit
// moves a control on that page away from its zero-image value.
const PageCase kPages[] = {
    Pelna("PelnaCommon", 0, [](TfrmPelnaProgramForm* f) { f->cbxASOSType->setCurrentIndex(1); }),
    Pelna("PelnaLoops", 1, [](TfrmPelnaProgramForm* f) { f->cbxLoopReaction->setCurrentIndex(3); }),
    Pelna("PelnaZones", 2, [](TfrmPelnaProgramForm* f) { f->udZoneDelay->SetPosition(45); }),
    Pelna("PelnaAccess", 3, [](TfrmPelnaProgramForm* f) { f->chkExitButton->setChecked(true); }),
    Pelna("PelnaActivators", 4, [](TfrmPelnaProgramForm* f) { f->udActivatorStartDelay->SetPosition(7); }),
    Pelna("PelnaOutputs", 5, [](TfrmPelnaProgramForm* f) { f->clbxActivatorList->SetChecked(0, true); }),
    Pelna("PelnaUserKeys", 6, [](TfrmPelnaProgramForm* f) { f->ebxUserKeyID->setText("1234"); }),
    Pelna("PelnaPoliceKeys", 7, [](TfrmPelnaProgramForm* f) { f->ebxPoliceKeyID->setText("2345"); }),
    Pelna("PelnaElectricKeys", 8, [](TfrmPelnaProgramForm* f) { f->ebxElectricKeyID->setText("3456"); }),
    Vistor("VistorCommon", TVistorPage::Common, [](TfrmVistorProgramForm* f) { f->cbxASOSType->setCurrentIndex(1); }),
    Vistor("VistorLoops", TVistorPage::Loops, [](TfrmVistorProgramForm* f) { f->cbxLoopReaction->setCurrentIndex(3); }),
    Vistor("VistorZones", TVistorPage::Zones, [](TfrmVistorProgramForm* f) { f->udZoneDelay->SetPosition(45); }),
    Vistor("VistorAccess", TVistorPage::AccessSystems,
           [](TfrmVistorProgramForm* f) { f->chkExitButton->setChecked(true); }),
    Vistor("VistorActivators", TVistorPage::Activators,
           [](TfrmVistorProgramForm* f) { f->udActivatorStartDelay->SetPosition(7); }),
    Vistor("VistorOutputs", TVistorPage::Outputs,
           [](TfrmVistorProgramForm* f) { f->clbxActivatorList->SetChecked(0, true); }),
    Vistor("VistorUserKeys", TVistorPage::UserKeys, [](TfrmVistorProgramForm* f) { f->ebxUserKeyID->setText("1234"); }),
    Vistor("VistorPoliceKeys", TVistorPage::PoliceKeys,
           [](TfrmVistorProgramForm* f) { f->ebxPoliceKeyID->setText("2345"); }),
    Vistor("VistorElectricKeys", TVistorPage::ElectricianKeys,
           [](TfrmVistorProgramForm* f) { f->ebxElectricKeyID->setText("3456"); }),
    Vistor("VistorExtModules", TVistorPage::ExtModules,
           [](TfrmVistorProgramForm* f) { f->udExtModuleTimeout->SetPosition(77); }),
};

}  // namespace

// Test names are the rows' names, so every Name must be unique and usable as an identifier.
INSTANTIATE_TEST_SUITE_P(Editors, EditorPageTableTest, ::testing::ValuesIn(kPages),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_P(EditorPageTableTest, EveryPageWalksTheTable) {
    const PageCase& c = GetParam();
    const TQorEditorPage& page = Form->Page(c.Page);
    ASSERT_TRUE(page.Present);
    ASSERT_NE(Form->TabOfPage(c.Page), -1);
    EXPECT_EQ(Form->PageOfTab(Form->TabOfPage(c.Page)), c.Page);

    // Built and filled: the page shows, its list on its first item.
    GoTo(c.Page);
    ASSERT_EQ(Form->ActivePage(), c.Page);
    // A page with a list needs at least two rows, so that selecting row 1 is a real change of the
    // row that Current points at.
    if (page.List != nullptr) {
        ASSERT_GT(page.List->Model()->rowCount(), 1);
        EXPECT_EQ(page.List->ItemIndex(), 0);
        EXPECT_EQ(*page.Current, 0);
        page.List->SelectRow(1);
        EXPECT_EQ(*page.Current, 1);
    }

    // The commit hold: a refill never writes the panel it replaces.
    c.Edit(Form.get());
    TQoMemoryStream zero = c.ZeroStream();
    ASSERT_TRUE(Form->LoadProgramFromStream(zero));
    const std::vector<std::uint8_t> loaded = Image();
    EXPECT_EQ(Form->ActivePage(), c.Page);
    if (page.Current != nullptr) {
        EXPECT_EQ(*page.Current, 0);
    }

    // Stored when left: the edit reaches the image.
    c.Edit(Form.get());
    // Leaves for page 2 when on page 1 and for page 1 otherwise, so the page really changes.
    // Leaving stores the edit, so the image now differs from the loaded one.
    GoTo(c.Page == 1 ? 2 : 1);
    EXPECT_NE(Form->ActivePage(), c.Page);
    const std::vector<std::uint8_t> edited = Image();
    EXPECT_NE(edited, loaded);
    GoTo(c.Page);
    ASSERT_EQ(Form->ActivePage(), c.Page);
    // Nothing changed since the last store, so storing again reports success and leaves the image
    // byte-for-byte the same.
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
