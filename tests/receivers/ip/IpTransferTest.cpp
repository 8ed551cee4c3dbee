// Program transfers of IP objects and hubs over loopback against the panel
// memory models: sizes by model, exact images, the addresses a write
// touches, the hub's objects after its child table, and clean failures.
#include <gtest/gtest.h>

#include "receivers/ip/QoIPTransfer.h"
#include "tests/receivers/ip/IpTestSupport.h"

using namespace iptest;
using qorsim::SimIPPanel;

namespace {

// One row per panel model under test. The ID's top byte is the family byte the read puts first,
// and bits 16..23 masked with 0xF0 are the sub-model that IPPanelLayout takes. Size is the image
// length in bytes without that family byte.
struct PanelCase {
    const char* Name;
    std::uint32_t ID;
    std::uint8_t Upgrade;
    std::size_t Size;
    bool Upper;  // image offsets 1024 on at device address 0x4000 on
};

// Each entry's Size must match what IPPanelLayout gives for the same family, revision and
// sub-model, because the write test builds its block count from that layout. For example, Pelna R7
// with sub-model 0x20 (0x10200001 >> 16 & 0xF0) expects 1024 bytes, not 50176.
const PanelCase kPanels[] = {
    {"Pelna R5", 0x10000001, 0x05, 1008, false},
    {"Pelna R0 as R5", 0x10000001, 0x00, 1008, false},
    {"Pelna R7 sub-model 0x20", 0x10200001, 0x07, 1024, false},
    {"Pelna R7", 0x10000001, 0x07, 50176, true},
    {"Vistor R3", 0x18000001, 0x03, 3424, false},
    {"Vistor R5", 0x18000001, 0x05, 5448, false},
    {"Vistor R6", 0x18000001, 0x06, 5480, false},
};

// A top byte of 0x10 builds a Pelna model, and every other value builds a Vistor, so a new family
// in kPanels needs its own branch here.
std::shared_ptr<qorsim::PanelModel> ModelOf(const PanelCase& p) {
    if ((p.ID >> 24) == 0x10) return Pelna(p.ID, p.Upgrade);
    return Vistor(p.ID, p.Upgrade);
}

// m must be a Pelna or a Vistor model, because anything that is not a Pelna is cast to a Vistor
// without a check.
std::vector<std::uint8_t> ImageOf(qorsim::PanelModel& m) {
    if (auto* pelna = dynamic_cast<qorsim::PelnaModel*>(&m)) return pelna->Image();
    return static_cast<qorsim::VistorModel&>(m).Image();
}

void SetImageOf(qorsim::PanelModel& m, const std::vector<std::uint8_t>& image) {
    if (auto* pelna = dynamic_cast<qorsim::PelnaModel*>(&m)) pelna->SetImage(image);
    else static_cast<qorsim::VistorModel&>(m).SetImage(image);
}

// Byte i is (i*7 + seed + i/256) mod 256. The i>>8 term makes equal offsets in different 256-byte
// pages differ: with seed 3, i=0 gives 3 and i=256 gives 4, where without the term both would be
// 3.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
    return out;
}

// Counts progress positions and checks they stay within 0..100.
class Progress : public TQoProgress {
public:
    // Records whether the last range set was exactly 0..100.
    void SetRange(int min, int max) override { Ranged = min == 0 && max == 100; }
    // Max keeps the highest position seen and Last keeps the latest, so the read test can check
    // that progress reached 100 and then ended back at 0.
    void SetPosition(int position) override {
        EXPECT_GE(position, 0);
        EXPECT_LE(position, 100);
        Last = position;
        Max = std::max(Max, position);
    }
    bool Ranged = false;
    int Last = -1, Max = 0;
};

}  // namespace

// A fresh Rig and panel are built for each case, so no case sees another case's objects, port or
// request history.
TEST(IpTransfer, ReadsAndWritesEveryPanelModel) {
    for (const PanelCase& p : kPanels) {
        SCOPED_TRACE(p.Name);
        Rig rig;
        auto* obj = static_cast<TQoIPObject*>(rig.C.AddObject(42, false, u""));
        ASSERT_TRUE(rig.Activate());
        auto model = ModelOf(p);
        // The image is seeded with 3 and the write with 100, so the written bytes differ from what
        // the panel already held.
        const auto original = Pattern(p.Size, 3);
        SetImageOf(*model, original);
        SimIPPanel panel(42, model);
        ASSERT_TRUE(rig.Online(panel, 42));

        // A read is the family byte and the model's image at the model's size.
        TQoMemoryStream stream;
        Progress progress;
        ASSERT_TRUE(obj->ReadProgram(&stream, &progress));
        EXPECT_TRUE(progress.Ranged);
        EXPECT_EQ(progress.Max, 100);
        EXPECT_EQ(progress.Last, 0);
        EXPECT_EQ(stream.Position(), 0u);
        // The extra byte is the family byte (ID >> 24) at the front, checked on the next line.
        ASSERT_EQ(stream.Bytes().size(), p.Size + 1);
        EXPECT_EQ(stream.Bytes()[0], p.ID >> 24);
        const auto image = panel.WithModel(
            [](qorsim::DeviceModel& m) { return ImageOf(static_cast<qorsim::PanelModel&>(m)); });
        EXPECT_TRUE(std::equal(image.begin(), image.end(), stream.Bytes().begin() + 1));

        // A write changes exactly the image's addresses (a Pelna panel's
        // first 16 bytes never), padding a short image with zeros.
        const auto memoryBefore = panel.WithModel(
            [](qorsim::DeviceModel& m) { return static_cast<qorsim::PanelModel&>(m).State.Memory; });
        auto written = Pattern(p.Size, 100);
        // The written image is 8 bytes short. For Vistor R5, 5440 of 5448 bytes are sent, and
        // offsets 5440..5447 must end up as zeros.
        written.resize(p.Size - 8);  // short: the last 8 bytes go as zeros
        TQoMemoryStream out;
        out.WriteU8(static_cast<std::uint8_t>(p.ID >> 24));
        out.WriteBuffer(written.data(), written.size());
        // Counting from here means only this write's requests are checked: one identification plus
        // one request per block of the layout's Write list.
        const std::size_t before = panel.Requests().size();
        ASSERT_TRUE(obj->WriteProgram(&out, nullptr));
        const auto family = static_cast<std::uint8_t>(p.ID >> 24);
        // The layout is built from the same family, revision and sub-model nibble as the panel, so
        // its Write list gives the exact number of blocks to expect.
        const auto layout = IPPanelLayout(family, IPRevision(family, p.Upgrade),
                                          static_cast<std::uint8_t>((p.ID >> 16) & 0xF0));
        ASSERT_TRUE(layout);
        // The identification, then every block.
        ASSERT_TRUE(panel.WaitRequests(before + 1 + layout->Write.size(), 20000));
        rig.Settle(100);
        // After settling, the count must still be exact, so no extra block arrived late.
        EXPECT_EQ(panel.Requests().size(), before + 1 + layout->Write.size());
        auto expected = memoryBefore;
        const bool pelna = (p.ID >> 24) == 0x10;
        // The expected memory starts from the memory before the write. Offsets 0..15 of a Pelna
        // image are skipped. In Upper images, offsets from 1024 on are moved by 0x3C00: 1024 goes
        // to 0x4000 and 50175 goes to 0xFFFF.
        for (std::size_t offset = pelna ? 16 : 0; offset < p.Size; ++offset) {
            const std::size_t address = p.Upper && offset >= 1024 ? offset + 0x3C00 : offset;
            expected[address] = offset < written.size() ? written[offset] : 0;
        }
        const auto memoryAfter = panel.WithModel(
            [](qorsim::DeviceModel& m) { return static_cast<qorsim::PanelModel&>(m).State.Memory; });
        EXPECT_TRUE(memoryAfter == expected);
        // Write blocks are the requests starting with "07". In the hex text, characters 2-3 give
        // the size and characters 4-5 and 6-7 give the address low byte then high byte. For
        // example, "07400040" is 0x40 bytes at 0x4000.
        for (const std::string& r : panel.Requests()) {
            if (r.rfind("07", 0) != 0) continue;
            // No block reaches past the image.
            const std::size_t size = std::stoul(r.substr(2, 2), nullptr, 16);
            const std::size_t address = std::stoul(r.substr(6, 2) + r.substr(4, 2), nullptr, 16);
            // Upper images may reach the top of the 64 KiB device space, while other images must
            // stay within their own size.
            const std::size_t end = p.Upper ? 0x10000 : p.Size;
            EXPECT_LE(address + size, end) << r.substr(0, 8);
        }
    }
}

TEST(IpTransfer, BlockSizesOfTheWrites) {
    const auto vistor5 = IPPanelLayout(0x18, 5, 0);
    ASSERT_TRUE(vistor5);
    // 5440 + 8 = 5448, so the last Vistor R5 block ends exactly at the image size.
    EXPECT_EQ(vistor5->Write.back(), (TIPBlock{5440, 5440, 8}));
    EXPECT_EQ(vistor5->Write.size(), 341u);
    const auto vistor6 = IPPanelLayout(0x18, 6, 0);
    EXPECT_EQ(vistor6->Write[341], (TIPBlock{5456, 5456, 16}));
    EXPECT_EQ(vistor6->Write.back(), (TIPBlock{5472, 5472, 8}));
    EXPECT_EQ(vistor6->Read.back(), (TIPBlock{5472, 5472, 8}));
    const auto pelna7 = IPPanelLayout(0x10, 7, 0x10);
    // The first Pelna R7 block starts at 16, past the 16 bytes a write never touches, and is 48
    // bytes long so that the next block starts aligned at 64.
    EXPECT_EQ(pelna7->Write.front(), (TIPBlock{16, 16, 48}));
    EXPECT_EQ(pelna7->Write[1], (TIPBlock{64, 64, 64}));
    // Block 16 is the first block at image offset 1024, and it lands at device address 0x4000.
    EXPECT_EQ(pelna7->Write[16], (TIPBlock{1024, 0x4000, 64}));
    EXPECT_EQ(pelna7->Write.back(), (TIPBlock{50112, 0xFFC0, 64}));
    // 3136 is 50176 / 16.
    EXPECT_EQ(pelna7->Read.size(), 3136u);
    // Revisions 6 and 8, and revision 7 with sub-model 0x30, keep the 1024-byte image. Family
    // 0x40, the byte the hub read puts first, has no panel layout.
    EXPECT_EQ(IPPanelLayout(0x10, 6, 0)->Total, 1024u);
    EXPECT_EQ(IPPanelLayout(0x10, 8, 0)->Total, 1024u);
    EXPECT_EQ(IPPanelLayout(0x10, 7, 0x30)->Total, 1024u);
    EXPECT_FALSE(IPPanelLayout(0x40, 1, 0));
}

TEST(IpTransfer, FailuresClearTheStream) {
    Rig rig;
    auto* obj = static_cast<TQoIPObject*>(rig.C.AddObject(42, false, u""));
    ASSERT_TRUE(rig.Activate());
    auto model = Pelna(0x10000001, 0x05);
    SimIPPanel panel(42, model);
    ASSERT_TRUE(rig.Online(panel, 42));
    const auto inject = [&](std::initializer_list<qorsim::ModelFault> faults) {
        panel.WithModel([&](qorsim::DeviceModel& m) {
            for (auto f : faults) static_cast<qorsim::PanelModel&>(m).Faults.Inject(f);
            return 0;
        });
    };
    TQoMemoryStream stream;
    // The stream holds a byte beforehand, so a size of 0 afterwards shows that the failed read
    // cleared it.
    stream.WriteU8(0x55);
    // A short block (one byte missing) and a long one fail the read.
    inject({qorsim::ModelFault::None, qorsim::ModelFault::None, qorsim::ModelFault::Short});
    EXPECT_FALSE(obj->ReadProgram(&stream, nullptr));
    EXPECT_EQ(stream.Size(), 0u);
    panel.WithModel([](qorsim::DeviceModel& m) {
        static_cast<qorsim::PanelModel&>(m).Faults.Clear();
        return 0;
    });
    // A missing answer fails after the wait.
    stream.WriteU8(0x55);
    // Answers are not dropped by the panel, so the silence comes only from the model fault.
    panel.SetFaults({.DropAnswers = 0});
    inject({qorsim::ModelFault::None, qorsim::ModelFault::None, qorsim::ModelFault::None, qorsim::ModelFault::Silent});
    EXPECT_FALSE(obj->ReadProgram(&stream, nullptr));
    EXPECT_EQ(stream.Size(), 0u);
    panel.WithModel([](qorsim::DeviceModel& m) {
        static_cast<qorsim::PanelModel&>(m).Faults.Clear();
        return 0;
    });
    // The read works again afterwards.
    EXPECT_TRUE(obj->ReadProgram(&stream, nullptr));
    // 1009 is the 1008-byte Pelna R5 image plus the family byte. Because the 0x55 byte was written
    // just before, this also shows that a successful read replaces the stream's contents rather
    // than appending to them.
    EXPECT_EQ(stream.Size(), 1009u);

    // A write of another family's image sends no block.
    TQoMemoryStream vistorImage;
    vistorImage.WriteU8(0x18);
    vistorImage.WriteU8(1);
    const std::size_t before = panel.Requests().size();
    EXPECT_FALSE(obj->WriteProgram(&vistorImage, nullptr));
    rig.Settle();
    // The single extra request is the identification that comes before any block.
    EXPECT_EQ(panel.Requests().size(), before + 1);  // the identification only
    EXPECT_FALSE(obj->ReadProgram(nullptr, nullptr));

    // Offline or unbound: nothing is read or written.
    panel.Disconnect();
    ASSERT_TRUE(rig.PumpUntil([&] { return !obj->Connected(); }));
    EXPECT_FALSE(obj->ReadProgram(&stream, nullptr));
    const std::uint8_t block[16] = {};
    EXPECT_FALSE(obj->WriteProgramBlock(16, 16, block));
    // Offline, the test expects closing master mode to succeed while opening it fails.
    EXPECT_TRUE(obj->CloseMasterMode(0));
    EXPECT_FALSE(obj->OpenMasterMode(0));
}

TEST(IpTransfer, TheHubsObjectsFollowItsChildTable) {
    Rig rig;
    auto* hub = static_cast<TQoIPHub*>(rig.C.AddObject(9, true, u""));
    ASSERT_TRUE(rig.Activate());
    auto model = Hub();
    // All three child IDs become hub objects after a read, numbered from 1 by their position in
    // the table.
    model->SetChildTable({0x10000001, 0x18000002, 0x60000003});
    // Bytes 0..127 are set to 1..128, so the read image can be told apart from zeroed memory. The
    // child table sits from offset 128, as the write below lays out.
    for (std::size_t i = 0; i < 128; ++i) model->Device.Memory[i] = static_cast<std::uint8_t>(i + 1);
    SimIPPanel panel(9, model, qorsim::IPDeviceKind::Hub);
    ASSERT_TRUE(rig.Online(panel, 9, false));

    TQoMemoryStream stream;
    ASSERT_TRUE(hub->ReadProgram(&stream, nullptr));
    // 257 is the family byte 0x40 plus the 256 bytes of hub memory.
    ASSERT_EQ(stream.Size(), 257u);
    EXPECT_EQ(stream.Bytes()[0], 0x40);
    EXPECT_TRUE(std::equal(stream.Bytes().begin() + 1, stream.Bytes().end(), model->Device.Memory.begin()));
    ASSERT_EQ(hub->HubObjectCount(), 3);
    for (std::uint8_t id = 1; id <= 3; ++id) EXPECT_NE(hub->GetHubObjectByID(id), nullptr);

    panel.WithModel([](qorsim::DeviceModel& m) {
        static_cast<qorsim::HubDeviceModel&>(m).SetChildTable({0x10000001, 0x22000002});
        return 0;
    });
    ASSERT_TRUE(hub->ReadProgram(&stream, nullptr));
    // With this table the test expects only the first child, ID 1, to remain as a hub object.
    EXPECT_EQ(hub->HubObjectCount(), 1);
    EXPECT_NE(hub->GetHubObjectByID(1), nullptr);

    // A write of an image with two children: the memory takes the image, and
    // the hub objects follow.
    std::vector<std::uint8_t> image(256, 0xEE);
    // Each child ID is stored little-endian in 4 bytes from offset 128, and a 0 ends the table, so
    // two hub objects are expected right after the write returns.
    const std::uint32_t children[] = {0x10000005, 0x18000006, 0};
    for (std::size_t i = 0; i < 3; ++i)
        for (int b = 0; b < 4; ++b) image[128 + 4 * i + b] = static_cast<std::uint8_t>(children[i] >> (8 * b));
    TQoMemoryStream out;
    out.WriteU8(0x40);
    out.WriteBuffer(image.data(), image.size());
    const std::size_t before = panel.Requests().size();
    ASSERT_TRUE(hub->WriteProgram(&out, nullptr));
    EXPECT_EQ(hub->HubObjectCount(), 2);
    // 17 is the identification plus 16 write requests.
    ASSERT_TRUE(panel.WaitRequests(before + 17));
    rig.Settle();
    panel.WithModel([&](qorsim::DeviceModel& m) {
        const auto& memory = static_cast<qorsim::HubDeviceModel&>(m).Device.Memory;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
        // The byte just past the 256-byte image stays 0, so the write never runs beyond the image.
        EXPECT_EQ(memory[256], 0);
        return 0;
    });

    // A child table that starts with 0 removes every hub object.
    panel.WithModel([](qorsim::DeviceModel& m) {
        static_cast<qorsim::HubDeviceModel&>(m).SetChildTable({});
        return 0;
    });
    ASSERT_TRUE(hub->ReadProgram(&stream, nullptr));
    EXPECT_EQ(hub->HubObjectCount(), 0);

    // A short block fails the read and clears the stream; the hub objects stay.
    hub->AddHubObject(4, u"");
    panel.WithModel([](qorsim::DeviceModel& m) {
        auto& f = static_cast<qorsim::HubDeviceModel&>(m).Faults;
        f.Inject(qorsim::ModelFault::None);
        f.Inject(qorsim::ModelFault::Short);
        return 0;
    });
    EXPECT_FALSE(hub->ReadProgram(&stream, nullptr));
    EXPECT_EQ(stream.Size(), 0u);
    EXPECT_EQ(hub->HubObjectCount(), 1);
}
