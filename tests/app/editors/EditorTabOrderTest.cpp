// The editors' keyboard order: on every page of the three editors (each
// revision whose pages differ, every link type of the common page, every
// sheet of a page's own tab set), Tab from the tab set walks the controls the
// page shows in the order the page draws them.
//
// The drawn order is read from the geometry alone: a control or a group of
// controls (a group box, a sheet, a panel) is one block at its place on the
// page; blocks side by side with nothing across them are columns, read left
// to right; otherwise the blocks are rows, read top to bottom, and a row's
// blocks left to right (controls of different heights on one line are one
// row); a group's own controls are read the same way inside it.
#include "editors/pelna/PelnaEditorSupport.h"

#include "app/editors/hub/uQHubProgramForm.h"
#include "app/editors/vistor/uVistorProgramForm.h"
#include "core/QoMemoryMap.h"

#include <QComboBox>
#include <QTabBar>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// One editor as the read command would make it, over an all-zero image.
struct EditorCase {
    const char* Name;
    std::function<std::unique_ptr<TQorPagedProgramForm>()> Make;
    int Tabs;       // the tabs it shows
    int LinkTypes;  // the link types of its common page (0: no link group)
};

template <class TForm>
std::function<std::unique_ptr<TQorPagedProgramForm>()> Maker(std::uint32_t id, std::uint8_t revision,
                                                             std::uint8_t family, std::size_t size) {
    return [=] {
        TQoMemoryStream stream = ProgramStreamOf(family, size);
        return std::unique_ptr<TQorPagedProgramForm>(std::make_unique<TForm>(nullptr, id, revision, stream));
    };
}

EditorCase Pelna(const char* name, std::uint32_t id, std::uint8_t revision, int tabs, int linkTypes) {
    return {
        name,
        Maker<TfrmPelnaProgramForm>(id, revision, kPelnaFamilyByte, PelnaImageSize(revision, DeviceVariantOfID(id))),
        tabs, linkTypes};
}

EditorCase Vistor(const char* name, std::uint8_t revision, int tabs, int linkTypes) {
    return {name, Maker<TfrmVistorProgramForm>(0x18000001, revision, kFamilyVistor, VistorImageSize(revision)), tabs,
            linkTypes};
}

EditorCase Hub(const char* name, std::uint8_t revision, int tabs, int linkTypes) {
    return {name, Maker<TfrmQHubProgramForm>(0x40000001, revision, kFamilyHub, THubProgramData::kImageSize), tabs,
            linkTypes};
}

const EditorCase kEditors[] = {
    // The link parameters from revision 6; no access control and no link group
    // on the small panel of revision 3.
    Pelna("Pelna6Rev7", kPelna6Loops, 7, 9, 8),
    Pelna("Pelna6Rev5", kPelna6Loops, 5, 9, 3),
    Pelna("Pelna4Rev4", kPelna4Loops, 4, 9, 3),
    Pelna("Pelna2Rev3", kPelna2Loops, 3, 8, 0),
    // The event level and its boxes from revision 4; two link channels, the
    // link parameters and the modules page from revision 6.
    Vistor("VistorRev3", 3, 9, 3),
    Vistor("VistorRev4", 4, 9, 3),
    Vistor("VistorRev5", 5, 9, 3),
    Vistor("VistorRev6", 6, 10, 8),
    // The keypads and all link types from revision 3.
    Hub("HubRev2", 2, 3, 3),
    Hub("HubRev3", 3, 4, 8),
};

// One page of one editor; on the common page, the link type chosen.
struct TabOrderCase {
    std::string Name;
    EditorCase Editor;
    int Tab;
    int LinkType;  // -1: not the common page, or no link group
};

void PrintTo(const TabOrderCase& c, std::ostream* os) { *os << c.Name; }

std::vector<TabOrderCase> AllPages() {
    std::vector<TabOrderCase> cases;
    for (const EditorCase& editor : kEditors) {
        for (int tab = 0; tab < editor.Tabs; ++tab) {
            const std::string name = std::string(editor.Name) + "_Tab" + std::to_string(tab);
            if (tab == 0 && editor.LinkTypes > 0) {
                for (int type = 0; type < editor.LinkTypes; ++type)
                    cases.push_back({name + "_LinkType" + std::to_string(type), editor, tab, type});
            } else {
                cases.push_back({name, editor, tab, -1});
            }
        }
    }
    return cases;
}

// What Tab stops on: a control that takes the focus by Tab, shown and enabled.
bool TakesTab(const QWidget* w, const QWidget* form) {
    return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled() && w->isVisibleTo(form) &&
           w->focusProxy() == nullptr;
}

// A control, or a group of them, at its place on the page.
struct Block {
    QRect Rect;
    QWidget* Control = nullptr;
    std::vector<Block> Inner;
};

std::vector<Block> BlocksIn(QWidget* parent, QWidget* page, const QWidget* form) {
    std::vector<Block> blocks;
    for (QObject* child : parent->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (w == nullptr || w->isWindow() || !w->isVisibleTo(form)) continue;
        Block block;
        block.Rect = QRect(w->mapTo(page, QPoint(0, 0)), w->size());
        if (TakesTab(w, form)) {
            block.Control = w;
        } else {
            block.Inner = BlocksIn(w, page, form);
            if (block.Inner.empty()) continue;
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// Blocks whose extents overlap by at most this much are on two lines.
constexpr int kLineTolerance = 2;

// The blocks cut into bands across one axis: a band ends where nothing of it
// reaches into the next block.
std::vector<std::vector<Block>> Bands(std::vector<Block> blocks, bool across) {
    const auto start = [across](const Block& b) { return across ? b.Rect.left() : b.Rect.top(); };
    const auto end = [across](const Block& b) { return across ? b.Rect.right() : b.Rect.bottom(); };
    std::stable_sort(blocks.begin(), blocks.end(),
                     [&start](const Block& a, const Block& b) { return start(a) < start(b); });
    std::vector<std::vector<Block>> bands;
    int reach = INT_MIN;
    for (Block& b : blocks) {
        if (bands.empty() || start(b) > reach - kLineTolerance) bands.emplace_back();
        reach = std::max(reach, end(b));
        bands.back().push_back(std::move(b));
    }
    return bands;
}

void ReadInDrawnOrder(std::vector<Block> blocks, std::vector<QWidget*>& order);

void ReadBlock(const Block& block, std::vector<QWidget*>& order) {
    if (block.Control != nullptr) order.push_back(block.Control);
    else ReadInDrawnOrder(block.Inner, order);
}

void ReadInDrawnOrder(std::vector<Block> blocks, std::vector<QWidget*>& order) {
    if (blocks.size() == 1) return ReadBlock(blocks.front(), order);
    for (const bool across : {true, false}) {
        const std::vector<std::vector<Block>> bands = Bands(blocks, across);
        if (bands.size() < 2) continue;
        for (const std::vector<Block>& band : bands) ReadInDrawnOrder(band, order);
        return;
    }
    // Blocks over one another: top, then left.
    std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
        return std::pair(a.Rect.top(), a.Rect.left()) < std::pair(b.Rect.top(), b.Rect.left());
    });
    for (const Block& b : blocks) ReadBlock(b, order);
}

// The page's controls in the order Tab reaches them from `start`.
std::vector<QWidget*> TabChain(QWidget* start, const QWidget* page, const QWidget* form) {
    std::vector<QWidget*> chain;
    int steps = 0;
    for (QWidget* w = start->nextInFocusChain(); w != start && ++steps < 100000; w = w->nextInFocusChain())
        if (page->isAncestorOf(w) && TakesTab(w, form)) chain.push_back(w);
    return chain;
}

std::string Names(const std::vector<QWidget*>& widgets) {
    std::string text;
    for (const QWidget* w : widgets) text += "\n  " + w->objectName().toStdString();
    return text;
}

class EditorTabOrderTest : public ::testing::TestWithParam<TabOrderCase> {
protected:
    void TearDown() override {
        Form.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The layouts settle before any position is read (each pass lays out one
    // more level of nested groups).
    static void LayOut() {
        for (int pass = 0; pass < 20; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }

    // Tab from the tab set over the page shown walks its controls as drawn.
    void ExpectDrawnOrder(const std::string& where) {
        LayOut();
        QWidget* page = Form->Page(Form->ActivePage()).Sheet;
        std::vector<QWidget*> drawn;
        ReadInDrawnOrder(BlocksIn(page, page, Form.get()), drawn);
        ASSERT_FALSE(drawn.empty()) << where;
        for (const QWidget* w : drawn)
            ASSERT_FALSE(w->geometry().isEmpty()) << where << ": not laid out: " << w->objectName().toStdString();
        const std::vector<QWidget*> chain = TabChain(Form->dtDockTabSet, page, Form.get());
        EXPECT_TRUE(chain == drawn) << where << "\nexpected (as drawn):" << Names(drawn)
                                    << "\nactual (Tab):" << Names(chain);
    }

    std::unique_ptr<TQorPagedProgramForm> Form;
};

INSTANTIATE_TEST_SUITE_P(Editors, EditorTabOrderTest, ::testing::ValuesIn(AllPages()),
                         [](const auto& info) { return info.param.Name; });

TEST_P(EditorTabOrderTest, TabFollowsThePageAsDrawn) {
    const TabOrderCase& c = GetParam();
    Form = c.Editor.Make();
    Form->resize(1100, 760);
    Form->show();
    ASSERT_EQ(Form->dtDockTabSet->count(), c.Editor.Tabs);
    Form->dtDockTabSet->setCurrentIndex(c.Tab);
    ASSERT_EQ(Form->ActivePage(), Form->PageOfTab(c.Tab));
    if (c.LinkType >= 0) {
        // The "Алеся" rows shown as well.
        if (auto* asos = Form->findChild<QComboBox*>(QStringLiteral("cbxASOSType"))) asos->setCurrentIndex(2);
        auto* type = Form->findChild<QComboBox*>(QStringLiteral("cbxRadioChannelType"));
        ASSERT_NE(type, nullptr);
        ASSERT_EQ(type->count(), c.Editor.LinkTypes);
        type->setCurrentIndex(c.LinkType);
    }
    ExpectDrawnOrder(c.Name);
    // The order is the page's, whatever the window's size.
    Form->resize(640, 480);
    ExpectDrawnOrder(c.Name + ", small window");
    Form->resize(1100, 760);
    // Every sheet of the page's own tab sets (an activator's, a key's).
    QWidget* page = Form->Page(Form->ActivePage()).Sheet;
    for (QTabBar* sheets : page->findChildren<QTabBar*>()) {
        if (!sheets->isVisibleTo(Form.get())) continue;
        for (int sheet = 1; sheet < sheets->count(); ++sheet) {
            sheets->setCurrentIndex(sheet);
            ExpectDrawnOrder(c.Name + ", " + sheets->objectName().toStdString() + " " + std::to_string(sheet));
        }
    }
}

}  // namespace
