// The object tree's stream block, the class registry and the channel's
// stream fields, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "core/QoClasses.h"
#include "core/QoLink.h"
#include "core/QoObject.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Saves o into a fresh memory stream and returns every byte written, so the tests compare whole
// blocks rather than single fields.
Bytes Save(TQoObject& o) {
    TQoMemoryStream s;
    o.SaveToStream(s);
    return s.Bytes();
}

// The 28-byte block of a serial channel: tag 0, ID 1, empty description,
// default link settings, port 3, hub mode off, no devices.
const Bytes kChannel28 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00, 0x64, 0x00, 0x02, 0x64, 0x00, 0x03};

// Little-endian 32-bit encoding: U32(0x01020304) gives the bytes 04 03 02 01.
Bytes U32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

// A class-name field is a 32-bit character count followed by each char widened to two bytes with a
// zero high byte. "TQoSerialChannel" has 16 chars, so its field is 4 + 32 = 36 bytes.
Bytes Name(const std::string& name) {
    Bytes out = U32(static_cast<std::uint32_t>(name.size()));
    for (char c : name) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A root block (tag 0) holding the given children (name + block each).
Bytes Root(std::initializer_list<Bytes> children) {
    // The header is tag 0 and the child count, and each child arrives already built as name +
    // block. Root({}) is just eight zero bytes, and one channel child gives 8 + 36 + 28 = 72
    // bytes.
    Bytes out = Cat({U32(0), U32(static_cast<std::uint32_t>(children.size()))});
    for (const auto& c : children) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// A channel block with the given overrides at byte offsets.
Bytes Channel(std::initializer_list<std::pair<std::size_t, std::uint8_t>> patch = {}) {
    // Works on a copy of the reference block and overwrites single bytes; operator[] does no
    // bounds check, so every offset must stay below 28.
    Bytes b = kChannel28;
    for (auto [at, v] : patch) b[at] = v;
    return b;
}

// A stream that takes only so many bytes.
class LimitedStream : public TQoMemoryStream {
public:
    explicit LimitedStream(std::size_t limit) : FLimit(limit) {}
    std::size_t WriteSome(const void* buffer, std::size_t count) override {
        // The limit caps the stream's total position, not each call. With limit 10 at position 8,
        // a 4-byte write goes on to the base stream as 2 bytes; at or past the limit it goes on as
        // 0.
        const std::size_t room = Position() < FLimit ? FLimit - Position() : 0;
        return TQoMemoryStream::WriteSome(buffer, std::min(count, room));
    }

private:
    std::size_t FLimit;
};

class QoObjectTest : public ::testing::Test {
protected:
    // Runs before every test; registering again does not grow the registry, as the last test
    // checks.
    void SetUp() override { RegisterQoClasses(); }
};

}  // namespace

TEST_F(QoObjectTest, ObjectWithoutChildrenWritesEightBytes) {
    TQoObject o(nullptr);
    o.SetTag(0x01020304);
    // A plain object with no children saves only its tag and a zero count, 8 bytes in all.
    EXPECT_EQ(Save(o), Cat({U32(0x01020304), U32(0)}));
}

TEST_F(QoObjectTest, ChannelAndRootExamplesByteForByte) {
    TQoSerialChannel channel(nullptr, 1, 3, u"");
    EXPECT_EQ(Save(channel), kChannel28);

    // A root holding that channel: tag, count 1, name length 16, the name in
    // UTF-16LE, then the channel's block: 72 bytes.
    const Bytes root = Root({Cat({Name("TQoSerialChannel"), kChannel28})});
    ASSERT_EQ(root.size(), 72u);
    TQoObject loaded(nullptr);
    TQoMemoryStream in(root);
    // Loading looks the name up in the registry, makes the child with the loading object as its
    // owner, then reads the child's block.
    loaded.LoadFromStream(in);
    ASSERT_EQ(loaded.ItemCount(), 1u);
    auto* ch = dynamic_cast<TQoSerialChannel*>(loaded.Item(0));
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->Owner(), &loaded);
    EXPECT_EQ(ch->ChannelID(), 1u);
    EXPECT_EQ(ch->Port(), 3);
    // Saving the loaded tree gives back the exact input, so the load keeps every byte's worth of
    // state.
    EXPECT_EQ(Save(loaded), root);
}

TEST_F(QoObjectTest, ClassNamesAreFoundWhateverTheirCase) {
    for (const char* name : {"tqoserialchannel", "TQOSERIALCHANNEL", "tQoSeRiAlChAnNeL"}) {
        TQoObject root(nullptr);
        TQoMemoryStream in(Root({Cat({Name(name), kChannel28})}));
        root.LoadFromStream(in);
        ASSERT_EQ(root.ItemCount(), 1u);
        // Lookup ignores case, yet the created object reports the registered spelling, not the one
        // in the stream.
        EXPECT_STREQ(root.Item(0)->ClassName(), "TQoSerialChannel");
    }
}

TEST_F(QoObjectTest, RoundTripKeepsClassesOrderTagsAndFields) {
    TQoObject root(nullptr);
    TQoMemoryStream first(
        Root({Cat({Name("TQoSerialChannel"), kChannel28}), Cat({Name("TQoSerialChannel"), kChannel28})}));
    root.LoadFromStream(first);
    ASSERT_EQ(root.ItemCount(), 2u);
    auto* a = dynamic_cast<TQoSerialChannel*>(root.Item(0));
    auto* b = dynamic_cast<TQoSerialChannel*>(root.Item(1));
    // Touches every stream field across the two children. The description is non-ASCII, so its
    // UTF-16 text is checked beyond ASCII. The values 1000 and 10 load, while 1001 and 11 fail in
    // the corrupt-stream cases, so these values sit on the edges.
    a->SetTag(7);
    a->SetDescription(u"Канал связи");
    a->SetLinkTimeout(25);
    a->SetLinkAttemptDelay(1000);
    a->SetMaxLinkAttempts(10);
    a->SetLinkDelay(500);
    b->SetChannelID(2);
    b->SetHubMode(true);
    b->SetPort(9);
    const Bytes saved = Save(root);

    TQoObject again(nullptr);
    TQoMemoryStream in(saved);
    again.LoadFromStream(in);
    // Nothing left unread shows the loader consumes exactly what the saver wrote.
    EXPECT_EQ(in.Remaining(), 0u);
    EXPECT_EQ(Save(again), saved);
    auto* a2 = dynamic_cast<TQoSerialChannel*>(again.Item(0));
    auto* b2 = dynamic_cast<TQoSerialChannel*>(again.Item(1));
    ASSERT_TRUE(a2 && b2);
    EXPECT_EQ(a2->Tag(), 7u);
    EXPECT_EQ(a2->Description(), u"Канал связи");
    EXPECT_EQ(a2->LinkTimeout(), 25);
    EXPECT_EQ(a2->LinkAttemptDelay(), 1000);
    EXPECT_EQ(a2->MaxLinkAttempts(), 10);
    EXPECT_EQ(a2->LinkDelay(), 500);
    EXPECT_EQ(b2->ChannelID(), 2u);
    EXPECT_TRUE(b2->HubMode());
    EXPECT_EQ(b2->Port(), 9);
}

TEST_F(QoObjectTest, HubModeLoadsAnyNonZeroValueAsTrue) {
    TQoSerialChannel ch(nullptr, 0, 0, u"");
    // Offset 16 starts the four-byte hub-mode field; a 1 in its low byte alone must read as true.
    TQoMemoryStream in(Channel({{16, 0x01}}));
    ch.LoadFromStream(in);
    EXPECT_TRUE(ch.HubMode());
    // and is written back as 0xFFFFFFFF
    const Bytes out = Save(ch);
    // True is written as all ones, so a load then save of a 1 does not give back the same bytes.
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 20), U32(0xFFFFFFFF));
}

TEST_F(QoObjectTest, LoadingFreesExistingChildrenEvenForACountOfZero) {
    TQoObject root(nullptr);
    TQoMemoryStream two(
        Root({Cat({Name("TQoSerialChannel"), kChannel28}), Cat({Name("TQoSerialChannel"), kChannel28})}));
    root.LoadFromStream(two);
    ASSERT_EQ(root.ItemCount(), 2u);
    TQoMemoryStream none(Root({}));
    // A zero count still drops the two children loaded before it, so a load replaces the children
    // rather than appending to them.
    root.LoadFromStream(none);
    EXPECT_EQ(root.ItemCount(), 0u);
}

TEST_F(QoObjectTest, ChildBlockCarriesTheHubModeFlagFirst) {
    TQoSerialChannel ch(nullptr, 1, 3, u"");
    ch.SetHubMode(true);
    ch.SetTag(5);
    TQoMemoryStream s;
    ch.SaveChildItemsToStream(s);
    // The child block holds the hub-mode flag, the tag and the child count, 12 bytes in all; the
    // channel ID, port and description are not in it.
    EXPECT_EQ(s.Bytes(), Cat({U32(0xFFFFFFFF), U32(5), U32(0)}));

    TQoSerialChannel other(nullptr, 2, 4, u"");
    // Rewinds the same stream so the bytes just written are read back.
    s.SetPosition(0);
    // The other channel takes the flag and the tag but keeps its own channel ID 2.
    other.LoadChildItemsFromStream(s);
    EXPECT_TRUE(other.HubMode());
    EXPECT_EQ(other.Tag(), 5u);
    EXPECT_EQ(other.ChannelID(), 2u);
}

TEST_F(QoObjectTest, CorruptStreamsFailWithTheirText) {
    const std::string notRegistered = "Class \"TQoAmpora\" is not registered";
    struct Case {
        const char* Name;
        Bytes Stream;
        std::string Message;  // empty: the stream's own read error
        // Children still held after the failure. A good child loaded before an unregistered one
        // stays, so nothing already loaded is undone.
        std::size_t ChildrenLeft;
    };
    // At root level an unregistered name gives its own message, and an overlong name or count
    // gives a stream error. Anything wrong inside a channel's block, including an unregistered or
    // nested class, comes out as the fixed kQoLoadError. A root count too large for the stream
    // leaves no children, even though one whole child follows.
    const Case cases[] = {
        {"unregistered class (power supply)", Root({Cat({Name("TQoAmpora"), kChannel28})}), notRegistered, 0},
        {"empty class name", Root({Cat({Name(""), kChannel28})}), "Class \"\" is not registered", 0},
        {"unregistered after a good child",
         Root({Cat({Name("TQoSerialChannel"), kChannel28}), Cat({Name("TQoAmpora"), kChannel28})}), notRegistered, 1},
        {"class name longer than the stream", Cat({U32(0), U32(1), U32(0x7FFFFFFF), Bytes(8, 0x41)}), "", 0},
        {"child count beyond the stream", Cat({U32(0), U32(0xFFFFFFFF), Name("TQoSerialChannel"), kChannel28}), "", 0},
        {"stream ends inside the channel",
         Root({Cat({Name("TQoSerialChannel"), Bytes(kChannel28.begin(), kChannel28.end() - 3)})}), kQoLoadError, 0},
        {"stream ends before the port",
         Root({Cat({Name("TQoSerialChannel"), Bytes(kChannel28.begin(), kChannel28.end() - 1)})}), kQoLoadError, 0},
        {"LinkTimeout 0", Root({Cat({Name("TQoSerialChannel"), Channel({{20, 0}})})}), kQoLoadError, 0},
        {"LinkAttemptDelay 1001", Root({Cat({Name("TQoSerialChannel"), Channel({{22, 0xE9}, {23, 0x03}})})}),
         kQoLoadError, 0},
        {"MaxLinkAttempts 0", Root({Cat({Name("TQoSerialChannel"), Channel({{24, 0}})})}), kQoLoadError, 0},
        {"MaxLinkAttempts 11", Root({Cat({Name("TQoSerialChannel"), Channel({{24, 11}})})}), kQoLoadError, 0},
        {"LinkDelay 24", Root({Cat({Name("TQoSerialChannel"), Channel({{25, 24}})})}), kQoLoadError, 0},
        {"description longer than the stream", Root({Cat({Name("TQoSerialChannel"), Channel({{15, 0x10}})})}),
         kQoLoadError, 0},
        {"channel's child count beyond the stream",
         Root({Cat({Name("TQoSerialChannel"), Channel({{4, 0xFF}, {7, 0x7F}})})}), kQoLoadError, 0},
        {"channel naming an unregistered child",
         Root({Cat({Name("TQoSerialChannel"), U32(0), U32(1), Name("TQoAmpora"),
                    Bytes(kChannel28.begin() + 8, kChannel28.end())})}),
         kQoLoadError, 0},
        {"channel holding a channel",
         Root({Cat({Name("TQoSerialChannel"), U32(0), U32(1), Name("TQoSerialChannel"), kChannel28,
                    Bytes(kChannel28.begin() + 8, kChannel28.end())})}),
         kQoLoadError, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TQoObject root(nullptr);
        TQoMemoryStream in(c.Stream);
        try {
            root.LoadFromStream(in);
            // Reaching this line means a corrupt stream was accepted.
            ADD_FAILURE() << "loaded";
        } catch (const EQoError& e) {
            // An EQoError must belong to a case with a set text and match that text exactly; a
            // stream error must belong to a case with none.
            EXPECT_FALSE(c.Message.empty()) << e.what();
            EXPECT_EQ(e.what(), c.Message);
        } catch (const EQoStreamError& e) {
            EXPECT_TRUE(c.Message.empty()) << e.what();
        }
        // Checked whichever way the load ended.
        EXPECT_EQ(root.ItemCount(), c.ChildrenLeft);
    }
}

TEST_F(QoObjectTest, ChannelLoadFailureLeavesItsFieldsAlone) {
    TQoSerialChannel ch(nullptr, 9, 4, u"keep");
    TQoMemoryStream in(Channel({{20, 0}}));
    // With offset 20 zeroed the block fails its range check. ID, description and LinkTimeout keep
    // their earlier values, so the channel checks the block before it stores any field.
    EXPECT_THROW(ch.LoadFromStream(in), EQoError);
    EXPECT_EQ(ch.ChannelID(), 9u);
    EXPECT_EQ(ch.Description(), u"keep");
    EXPECT_EQ(ch.LinkTimeout(), 100);
}

TEST_F(QoObjectTest, SavingToAFullStreamFailsWithTheFixedText) {
    TQoSerialChannel ch(nullptr, 1, 3, u"");
    LimitedStream small(10);
    try {
        // A 10-byte cap lets the channel's save start and then fall short; the channel reports
        // this as EQoError with kQoSaveError.
        ch.SaveToStream(small);
        ADD_FAILURE() << "saved";
    } catch (const EQoError& e) {
        EXPECT_STREQ(e.what(), kQoSaveError);
    }
    TQoObject root(nullptr);
    LimitedStream tiny(3);
    // With a 3-byte cap a plain object cannot even finish its tag. Its failure comes out as
    // EQoStreamError, so the two levels report a full stream differently.
    EXPECT_THROW(root.SaveToStream(tiny), EQoStreamError);
}

TEST_F(QoObjectTest, RegistryCreatesByNameAndKeepsTheFirstOfTwins) {
    EXPECT_TRUE(ObjectItemCreator.IsRegistered(u"TQoSerialChannel"));
    EXPECT_STREQ(ObjectItemCreator.Entry(0).Name, "TQoSerialChannel");
    EXPECT_FALSE(ObjectItemCreator.IsRegistered(u"TQoAmpora"));
    // Names must match whole: neither a longer nor a shorter name counts as registered.
    EXPECT_FALSE(ObjectItemCreator.IsRegistered(u"TQoSerialChannelX"));
    EXPECT_FALSE(ObjectItemCreator.IsRegistered(u"TQoSerial"));

    TQoObject owner(nullptr);
    // Creation by name ignores case and sets the owner, but it does not add the result to the
    // owner's items, which stay at 0.
    auto made = ObjectItemCreator.CreateItemByName(u"tqoserialchannel", &owner);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Owner(), &owner);
    EXPECT_EQ(owner.ItemCount(), 0u);
    // An unknown name gives null rather than throwing.
    EXPECT_EQ(ObjectItemCreator.CreateItemByName(u"TQoAmpora", &owner), nullptr);

    TQoObjectItemCreator local;
    local.RegisterItemClass(QoClassOf<TQoSerialChannel>());
    // A second entry whose name differs only in case is still added (count 2). Creation by name
    // returns the first, the real channel, not the plain TQoObject this lambda would make.
    local.RegisterItemClass({"tqoserialchannel", [](TQoObject* o, std::uint8_t) -> std::unique_ptr<TQoObject> {
                                 return std::make_unique<TQoObject>(o);
                             }});
    EXPECT_EQ(local.Count(), 2u);
    EXPECT_STREQ(local.CreateItemByName(u"TQOSERIALCHANNEL", nullptr)->ClassName(), "TQoSerialChannel");
}

TEST_F(QoObjectTest, RegisteringTwiceAtStartAddsNothing) {
    // The global registry was already filled in SetUp, so this call must find every class present.
    const std::size_t before = ObjectItemCreator.Count();
    RegisterQoClasses();
    EXPECT_EQ(ObjectItemCreator.Count(), before);
}
