// The key reader: its controller against the simulated reader on a
// pseudo-terminal (identification, no key, a key presented, wrong lengths,
// silence, a port shared with a device channel), its frame on the recording
// fake port, and the manager's stream.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "LinkTestSupport.h"
#include "core/QoKeyManager.h"
#include "platform/SerialPort.h"
#include "tests/sim/SimKeyReader.h"
#include "tests/sim/SimLink.h"

using namespace linktest;
using qorsim::Fault;
using qorsim::KeyReaderModel;

namespace {

// Identity the simulated reader answers with; ReadID must hand it back unchanged, and the function
// models below are registered under it too.
constexpr std::uint32_t kReaderID = 0x7A000123;
// Seven bytes, one per TQoKey element; its non-zero bytes tell it apart from the all-zero reply
// the reader gives when no key is presented.
const TQoKey kKey = {0x01, 0x9A, 0x3C, 0x55, 0x10, 0x00, 0xE2};

// A reader simulated on its own COM number, and a controller on it.
struct ReaderLink {
    // Declared first, so it is built before the constructor binds its slave path and destroyed
    // after the controller, since members are destroyed in reverse order.
    qorsim::LinkSim Sim;
    // Takes its number from NextCom, so each link binds its own COM number.
    unsigned Com = NextCom();
    // Kept as a member so tests can present keys on the model after it is added; 0x24 is the
    // upgrade byte ReadID is expected to report.
    std::shared_ptr<KeyReaderModel> Reader = std::make_shared<KeyReaderModel>(kReaderID, 0x24);
    TQoKeyController Controller{nullptr};

    // withReader false leaves the line empty, so a test can add its own FunctionModel instead.
    explicit ReaderLink(bool withReader = true) {
        // The COM number must be bound to the pseudo-terminal before Open, or the controller would
        // reach no simulator.
        qorsim::BindCom(Com, Sim.SlavePath());
        if (withReader) Sim.Add(Reader);
        Controller.SetPort(static_cast<std::uint8_t>(Com));
        // 25 is the smallest attempt delay the setter accepts, which keeps retries short.
        Controller.SetLinkAttemptDelay(25);
    }
};

}  // namespace

// Each setter ignores a value outside its range and keeps the previous one, but accepts both ends
// of the range.
TEST(QoKeyController, DefaultsAndSetterRanges) {
    TQoKeyController c(nullptr);
    EXPECT_EQ(c.Port(), 1);
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.LinkTimeout(), 100);
    EXPECT_EQ(c.LinkAttemptDelay(), 100);
    EXPECT_EQ(c.MaxLinkAttempts(), 2);
    EXPECT_EQ(c.LinkDelay(), 100);
    EXPECT_EQ(c.Owner(), nullptr);
    using Get = std::uint16_t (TQoKeyController::*)() const;
    using Set = void (TQoKeyController::*)(std::uint16_t);
    // The three timing properties share the range 25 to 1000, so one table drives the same checks
    // through member-function pointers.
    const std::pair<Get, Set> timings[] = {
        {&TQoKeyController::LinkTimeout, &TQoKeyController::SetLinkTimeout},
        {&TQoKeyController::LinkAttemptDelay, &TQoKeyController::SetLinkAttemptDelay},
        {&TQoKeyController::LinkDelay, &TQoKeyController::SetLinkDelay}};
    for (const auto& [get, set] : timings) {
        (c.*set)(24);
        (c.*set)(1001);
        // 24 and 1001 lie just outside the range, so both calls were ignored and the default 100
        // survives.
        EXPECT_EQ((c.*get)(), 100);
        (c.*set)(25);
        EXPECT_EQ((c.*get)(), 25);
        (c.*set)(1000);
        EXPECT_EQ((c.*get)(), 1000);
    }
    // Attempts accept 1 to 10; 0 and 11 are both ignored and the default 2 stays.
    c.SetMaxLinkAttempts(0);
    c.SetMaxLinkAttempts(11);
    EXPECT_EQ(c.MaxLinkAttempts(), 2);
    c.SetMaxLinkAttempts(10);
    EXPECT_EQ(c.MaxLinkAttempts(), 10);
}

TEST(QoKeyManager, SavesAndLoadsTheControllerFields) {
    TQoKeyManager manager;
    TQoMemoryStream s(Bytes(40, 0xEE));  // saving empties the stream first
    ASSERT_TRUE(manager.SaveToStream(s));
    // Bytes 9 and 10 hold LinkTimeout as a little-endian 16-bit 100 (0x64 0x00), byte 13 holds
    // MaxLinkAttempts 2, and the other two pairs hold the two delays, each 100.
    const Bytes expected = {0,    0,    0,    0,    0,    0,    0,   0,  // tag, no children
                            0x01,                                        // port
                            0x64, 0x00, 0x64, 0x00, 0x02, 0x64, 0x00};
    EXPECT_EQ(s.Bytes(), expected);

    TQoKeyController* c = manager.Controller();
    c->SetPort(9);
    c->SetLinkTimeout(300);
    c->SetLinkAttemptDelay(40);
    c->SetMaxLinkAttempts(5);
    c->SetLinkDelay(1000);
    c->SetTag(77);
    // Saving into the same stream again replaces the earlier image rather than appending, as the
    // 40-byte prefill above already showed.
    ASSERT_TRUE(manager.SaveToStream(s));
    TQoKeyManager other;
    s.SetPosition(s.Size());  // loading starts from position 0 whatever the position
    // other starts from defaults, so each value checked below can only have come from the stream.
    ASSERT_TRUE(other.LoadFromStream(s));
    const TQoKeyController* o = other.Controller();
    EXPECT_EQ(o->Port(), 9);
    EXPECT_EQ(o->LinkTimeout(), 300);
    EXPECT_EQ(o->LinkAttemptDelay(), 40);
    EXPECT_EQ(o->MaxLinkAttempts(), 5);
    EXPECT_EQ(o->LinkDelay(), 1000);
    EXPECT_EQ(o->Tag(), 77u);

    struct Bad {
        const char* Name;
        Bytes Stream;
    };
    Bytes outOfRange = expected;
    // Zeroing both bytes of LinkTimeout gives 0, below the minimum 25.
    outOfRange[9] = 0x00;  // LinkTimeout 0
    outOfRange[10] = 0x00;
    Bytes tooManyAttempts = expected;
    // One above the maximum of 10 attempts.
    tooManyAttempts[13] = 11;
    // Tag 0, a child count of 1, then a name length of 16 followed by the UTF-16LE name built
    // below.
    Bytes withChild = {0, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0};
    for (char16_t ch : std::u16string(u"TQoSerialChannel")) {
        withChild.push_back(static_cast<std::uint8_t>(ch));
        withChild.push_back(0);
    }
    const Bad bad[] = {
        {"empty", {}},
        {"cut short", Bytes(expected.begin(), expected.end() - 1)},
        {"link time-out out of range", outOfRange},
        {"attempts out of range", tooManyAttempts},
        {"a child the reader cannot hold", withChild},
    };
    // Port 4 is set before each load and must survive the refusal, so no field may be applied from
    // a stream that is later rejected.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.Name);
        TQoKeyManager m;
        m.Controller()->SetPort(4);
        TQoMemoryStream stream(b.Stream);
        EXPECT_FALSE(m.LoadFromStream(stream));
        EXPECT_EQ(m.Controller()->Port(), 4) << "a refused stream changed the reader";
    }
}

TEST(QoKeyManager, LoadingClosesTheReaderAndActivationOpensIt) {
    ReaderLink link;
    TQoKeyManager manager;
    manager.Controller()->SetPort(static_cast<std::uint8_t>(link.Com));
    // Activation opens the controller on its port, which is bound to the simulated reader here.
    ASSERT_TRUE(manager.ActivateKeyController());
    EXPECT_TRUE(manager.Controller()->Connected());
    TQoMemoryStream s;
    ASSERT_TRUE(manager.SaveToStream(s));
    // Loading leaves the controller closed even when the settings are the same, so it has to be
    // activated again.
    ASSERT_TRUE(manager.LoadFromStream(s));
    EXPECT_FALSE(manager.Controller()->Connected());
    ASSERT_TRUE(manager.ActivateKeyController());
    manager.DeactivateKeyController();
    EXPECT_FALSE(manager.Controller()->Connected());
    manager.DeactivateKeyController();  // a closed reader: nothing happens

    // A missing port does not open.
    const unsigned missing = NextCom();
    // Bound to a path that does not exist, so the port cannot open.
    qorsim::BindCom(missing, "/nonexistent/qor-key-reader");
    TQoKeyManager absent;
    absent.Controller()->SetPort(static_cast<std::uint8_t>(missing));
    EXPECT_FALSE(absent.ActivateKeyController());
    EXPECT_FALSE(absent.Controller()->Connected());
    absent.DeactivateKeyController();
    // id starts non-zero to show that a failed ReadID clears it to 0.
    std::uint32_t id = 5;
    std::uint8_t upgrade = 0;
    EXPECT_FALSE(absent.Controller()->ReadID(id, upgrade));
    EXPECT_EQ(id, 0u);
}

TEST(QoKeyReader, IdentifiesTheReaderAndReadsPresentedKeys) {
    ReaderLink link;
    ASSERT_TRUE(link.Controller.Open());
    qor::platform::LineSettings line;
    // Read from the slave end, so these are the settings Open actually applied to the line.
    ASSERT_TRUE(qor::platform::QueryLineSettings(link.Sim.SlaveFd(), line));
    EXPECT_EQ(line.OutputBaud, 28800u);
    EXPECT_EQ(line.DataBits, 8u);
    EXPECT_TRUE(line.Raw);

    // All ones, so a ReadID that wrote nothing would not match kReaderID.
    std::uint32_t id = 0xFFFFFFFF;
    std::uint8_t upgrade = 0;
    ASSERT_TRUE(link.Controller.ReadID(id, upgrade));
    EXPECT_EQ(id, kReaderID);
    EXPECT_EQ(upgrade, 0x24);

    // No key presented: the reader answers with zeros, which is a valid reply.
    TQoKey key;
    // The 0xAA fill shows the zero reply is copied into the key rather than the key being left
    // alone.
    key.fill(0xAA);
    ASSERT_TRUE(link.Controller.ReadLastKeyID(key));
    EXPECT_EQ(key, TQoKey{});

    // Without the second argument the key is a single touch, reported by the next read only.
    link.Reader->PresentKey(kKey);
    ASSERT_TRUE(link.Controller.ReadLastKeyID(key));
    EXPECT_EQ(key, kKey);
    ASSERT_TRUE(link.Controller.ReadLastKeyID(key));
    EXPECT_EQ(key, TQoKey{}) << "a touch is reported once";
    // With true the key stays presented, so every read returns it.
    link.Reader->PresentKey(kKey, true);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(link.Controller.ReadLastKeyID(key));
        EXPECT_EQ(key, kKey);
    }

    // Every request went to address 0 in the direct form.
    const auto requests = link.Sim.Requests();
    // One identification and five key reads, each request a single command byte.
    ASSERT_EQ(requests.size(), 6u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.Address, 0u);
        EXPECT_EQ(r.Mode, qorsim::LinkMode::Direct);
        EXPECT_EQ(r.Data.size(), 1u);
    }
    // Command 1 identifies the reader and command 12 asks for the last key.
    EXPECT_EQ(requests[0].Data[0], 1);
    EXPECT_EQ(requests[1].Data[0], 12);
}

TEST(QoKeyReader, RefusesWrongLengthsEchoesAndSilence) {
    // Replies shaped per command: identification with `idLength` bytes,
    // "last key" with `keyLength` bytes.
    struct Case {
        const char* Name;
        std::size_t IdLength;
        std::size_t KeyLength;
        bool IdOk;
        bool KeyOk;
    };
    // The identification reply needs at least six bytes (one or five are refused, nine accepted),
    // while the key reply must be exactly eight: the echo 12 and seven key bytes.
    const Case cases[] = {
        {"full replies", 6, 8, true, true},
        {"identification without the upgrade byte", 5, 8, false, true},
        {"identification only the echo", 1, 8, false, true},
        {"longer identification", 9, 8, true, true},
        {"key one byte short", 6, 7, true, false},
        {"key one byte long", 6, 9, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ReaderLink link(false);
        link.Sim.Add(std::make_shared<qorsim::FunctionModel>(
            kReaderID, qorsim::LinkMode::Direct, [&c](const Bytes& req) -> std::optional<Bytes> {
                // Command 1 gets a full identity reply and any other command a key reply echoing
                // 12; resize then cuts it or pads it with 0x5A to the case's length.
                Bytes r = req[0] == 1 ? qorsim::IdentityReply(kReaderID, 7) : Bytes{12, 1, 2, 3, 4, 5, 6, 7};
                r.resize(req[0] == 1 ? c.IdLength : c.KeyLength, 0x5A);
                return r;
            }));
        ASSERT_TRUE(link.Controller.Open());
        std::uint32_t id = 0xFFFFFFFF;
        std::uint8_t upgrade = 0xFF;
        EXPECT_EQ(link.Controller.ReadID(id, upgrade), c.IdOk);
        // A refused identification sets id to 0 rather than leaving the 0xFFFFFFFF it started
        // with.
        EXPECT_EQ(id, c.IdOk ? kReaderID : 0u);
        TQoKey key;
        key.fill(0xAA);
        EXPECT_EQ(link.Controller.ReadLastKeyID(key), c.KeyOk);
        const TQoKey read = {1, 2, 3, 4, 5, 6, 7};
        const TQoKey untouched = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        // A refused key reply leaves the caller's key exactly as it was.
        EXPECT_EQ(key, c.KeyOk ? read : untouched);
    }

    // Faults of the line on the real reader model.
    struct FaultCase {
        const char* Name;
        Fault F;
        bool Ok;
    };
    // Garbage ahead of the reply and a reply split over two writes are both recovered within one
    // read; every other case makes that read fail.
    const FaultCase faults[] = {
        {"silence", {Fault::Silence}, false},
        {"garbage before the reply", {Fault::GarbageFirst, 5}, true},
        {"reply split over two writes", {Fault::Split, 30}, true},
        {"wrong echo", {Fault::WrongEcho}, false},
        {"flipped check bit", {Fault::FlipBit}, false},
        {"key byte 255", {Fault::Key255}, false},
        {"valid frame, one byte short", {Fault::ShortReply}, false},
        {"valid frame, one byte long", {Fault::LongReply}, false},
    };
    ReaderLink link;
    ASSERT_TRUE(link.Controller.Open());
    for (const auto& f : faults) {
        SCOPED_TRACE(f.Name);
        // Presented held each time, so both reads of the case can return the key.
        link.Reader->PresentKey(kKey, true);
        link.Sim.InjectFault(f.F);
        TQoKey key{};
        EXPECT_EQ(link.Controller.ReadLastKeyID(key), f.Ok);
        if (f.Ok) {
            EXPECT_EQ(key, kKey);
        }
        // The next read on the same open link must succeed, so the controller recovers from each
        // case without reopening.
        ASSERT_TRUE(link.Controller.ReadLastKeyID(key)) << "no recovery";
        EXPECT_EQ(key, kKey);
    }
    // No reader on the line at all.
    link.Sim.RemoveAll();
    TQoKey key{};
    EXPECT_FALSE(link.Controller.ReadLastKeyID(key));
    std::uint32_t id = 1;
    std::uint8_t upgrade = 0;
    EXPECT_FALSE(link.Controller.ReadID(id, upgrade));
}

TEST(QoKeyReader, ReaderAndDeviceChannelCannotShareAPort) {
    qorsim::LinkSim sim;
    const unsigned com = NextCom();
    qorsim::BindCom(com, sim.SlavePath());
    TQoSerialChannel channel(nullptr, 1, static_cast<std::uint8_t>(com), u"");
    TQoKeyController reader(nullptr);
    reader.SetPort(static_cast<std::uint8_t>(com));

    // The channel claims the port, so the reader's Open on the same COM number is refused.
    ASSERT_TRUE(channel.Open(false));
    EXPECT_FALSE(reader.Open());
    EXPECT_FALSE(reader.Connected());
    channel.Close();

    // Once the channel has closed, the reader claims the port, and the channel and a second
    // controller are both refused.
    ASSERT_TRUE(reader.Open());
    EXPECT_FALSE(channel.Open(false));
    EXPECT_FALSE(channel.Connected());
    TQoKeyController second(nullptr);
    second.SetPort(static_cast<std::uint8_t>(com));
    EXPECT_FALSE(second.Open());

    // The port number is kept while open and changes once closed.
    const unsigned other = NextCom();
    qorsim::LinkSim otherSim;
    qorsim::BindCom(other, otherSim.SlavePath());
    // Ignored while the reader is open; the port stays com.
    reader.SetPort(static_cast<std::uint8_t>(other));
    EXPECT_EQ(reader.Port(), com);
    reader.Close();
    // Closing the reader frees com for the channel again.
    EXPECT_TRUE(channel.Open(false));
    reader.SetPort(static_cast<std::uint8_t>(other));
    EXPECT_EQ(reader.Port(), other);
    EXPECT_TRUE(reader.Open());
}

TEST(QoKeyReader, AReplyLongerThanTheRingIsRefused) {
    ReaderLink link(false);
    // Command 0x20 answers with as many bytes as the request's second byte says.
    link.Sim.Add(std::make_shared<qorsim::FunctionModel>(kReaderID, qorsim::LinkMode::Direct,
                                                         [](const Bytes& req) -> std::optional<Bytes> {
                                                             // A request without a length byte gets no reply at
                                                             // all.
                                                             if (req.size() < 2) return std::nullopt;
                                                             // req[1] bytes of the pattern i*3, with the command
                                                             // echoed in the first byte.
                                                             Bytes r(req[1]);
                                                             for (std::size_t i = 0; i < r.size(); ++i)
                                                                 r[i] = static_cast<std::uint8_t>(i * 3);
                                                             r[0] = req[0];
                                                             return r;
                                                         }));
    ASSERT_TRUE(link.Controller.Open());
    for (std::uint8_t length : {std::uint8_t{252}, std::uint8_t{253}, std::uint8_t{255}}) {
        SCOPED_TRACE(static_cast<int>(length));
        Bytes buf(300, 0xCC);
        buf[0] = 0x20;
        buf[1] = length;
        std::uint16_t len = 2;
        // MaxLen 300 is larger than every reply here, so only the ring limit kQoKeyMaxReplyData
        // decides.
        const bool ok = link.Controller.SendCommand(0, len, buf.data(), 300, 2, 0);
        EXPECT_EQ(ok, length <= kQoKeyMaxReplyData);
        if (ok) {
            ASSERT_EQ(len, length);
            // The last byte of the pattern shows the whole reply was copied, not just its start.
            EXPECT_EQ(buf[length - 1], static_cast<std::uint8_t>((length - 1) * 3));
        }
        // From kQoKeyMaxReplyData on, every byte keeps 0xCC in all three cases, refused ones
        // included.
        for (std::size_t i = kQoKeyMaxReplyData; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xCC) << i;
    }
    // Nothing is written past MaxLen either.
    Bytes buf(64, 0xCC);
    buf[0] = 0x20;
    buf[1] = 40;
    std::uint16_t len = 2;
    // A 40-byte reply does not fit MaxLen 30, so the call fails and bytes from 30 on keep 0xCC.
    EXPECT_FALSE(link.Controller.SendCommand(0, len, buf.data(), 30, 2, 0));
    for (std::size_t i = 30; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xCC) << i;
}

TEST(QoKeyReader, WakeByteThenTheDirectFrameAtAddressZero) {
    const unsigned com = NextCom();
    qorsim::BindCom(com, "/dev/fake-key-reader");
    // The key byte is fixed at 0x3A, which the line checks below expect as the wake byte written
    // under mark parity.
    ScopedLinkKey fixedKey(0x3A);
    TQoKeyController reader(nullptr);
    reader.SetPort(static_cast<std::uint8_t>(com));
    reader.SetLinkAttemptDelay(25);
    qor::platform::FakeSerialPort* port = nullptr;
    Bytes written;
    // The factory swaps in a recording fake port; port keeps a pointer to it so its events can be
    // read after Open.
    reader.SetPortFactory([&] {
        auto p = std::make_unique<qor::platform::FakeSerialPort>();
        port = p.get();
        // Writes are gathered until they hold a whole direct-mode request; only then is the reply
        // queued as port input.
        p->OnWrite = [&](qor::platform::FakeSerialPort& fake, const Bytes& bytes) {
            written.insert(written.end(), bytes.begin(), bytes.end());
            std::size_t consumed = 0;
            auto request = qorsim::FindRequest(written, true, false, consumed);
            if (!request) return;
            written.clear();
            // A stray byte, then the reply: the ring resynchronises.
            Bytes reply{0x77};
            // The reply data is the echo 12 followed by seven key bytes.
            const Bytes frame = qorsim::BuildReply(request->Mode, 0x51, request->Address, {12, 9, 8, 7, 6, 5, 4, 3});
            reply.insert(reply.end(), frame.begin(), frame.end());
            fake.QueueInput(reply);
        };
        return p;
    });
    ASSERT_TRUE(reader.Open());
    ASSERT_NE(port, nullptr);
    TQoKey key{};
    ASSERT_TRUE(reader.ReadLastKeyID(key));
    // The echo is dropped: the key is the seven bytes after it.
    EXPECT_EQ(key, (TQoKey{9, 8, 7, 6, 5, 4, 3}));

    using Op = qor::platform::FakeSerialPort::Op;
    const auto events = port->Events();
    std::vector<Op> ops;
    // Reads and drains are left out, so only the configuration and write steps are compared in
    // order.
    for (const auto& e : events)
        if (e.Kind != Op::Read && e.Kind != Op::Drain) ops.push_back(e.Kind);
    // Open sets the line and the modem lines; the request then purges, writes the wake byte under
    // mark parity, waits, and writes the rest under space parity.
    const std::vector<Op> expected = {Op::Open,  Op::SetLine, Op::ModemLines, Op::Purge, Op::SetParity,
                                      Op::Write, Op::Wait,    Op::SetParity,  Op::Write};
    ASSERT_EQ(ops, expected);
    std::vector<qor::platform::FakeSerialPort::Event> filtered;
    for (const auto& e : events)
        if (e.Kind != Op::Read && e.Kind != Op::Drain) filtered.push_back(e);
    EXPECT_EQ(filtered[0].Path, "/dev/fake-key-reader");
    EXPECT_EQ(filtered[1].Value, 28800u);
    EXPECT_EQ(filtered[1].ParityBit, qor::platform::Parity::None);
    EXPECT_EQ(filtered[2].Value, 2u);  // DTR on, RTS off
    EXPECT_EQ(filtered[4].ParityBit, qor::platform::Parity::Mark);
    EXPECT_EQ(filtered[5].Bytes, Bytes{0x3A});
    // 11 bit times at 28800 baud: 11 / 28800 s is 381.9 microseconds, rounded to 382.
    EXPECT_EQ(filtered[6].Value, 382u);
    EXPECT_EQ(filtered[7].ParityBit, qor::platform::Parity::Space);
    // The rest of the frame: 1B, address 0 in one byte, 02, length, 12, CRC-8 from 0.
    Bytes frame;
    // Built with the same key byte 0x3A; its first byte is the wake byte already written, so only
    // the rest is compared.
    ASSERT_TRUE(QoBuildRequest(false, 0x3A, 0, std::vector<std::uint8_t>{12}.data(), 1, false, frame));
    EXPECT_EQ(filtered[8].Bytes, Bytes(frame.begin() + 1, frame.end()));
    // The wake byte plus the six listed above.
    EXPECT_EQ(frame.size(), 7u);
}

TEST(QoKeyReader, EndlessNoiseIsBoundedAndSendCommandAlwaysPauses) {
    const unsigned com = NextCom();
    qorsim::BindCom(com, "/dev/fake-key-reader");
    TQoKeyController reader(nullptr);
    reader.SetPort(static_cast<std::uint8_t>(com));
    qor::platform::FakeSerialPort* port = nullptr;
    reader.SetPortFactory([&] {
        auto p = std::make_unique<qor::platform::FakeSerialPort>();
        port = p.get();
        // A fixed seed, so the noise is the same on every run.
        std::uint32_t state = 0x1234567;
        // Every read is filled completely, so the port never runs out of input.
        p->InputSource = [state](std::uint8_t* data, std::size_t n) mutable {
            for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(qorsim::NextRandom(state));
            return n;
        };
        return p;
    });
    ASSERT_TRUE(reader.Open());
    std::uint8_t buf[15] = {12};
    std::uint16_t len = 1;
    const auto start = std::chrono::steady_clock::now();
    // With 100 as the last argument, the call lasts at least 100 ms even though it fails.
    EXPECT_FALSE(reader.SendCommand(0, len, buf, 15, 2, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // Bytes taken from the port stay within the ring size, so endless input cannot keep the call
    // running.
    EXPECT_LE(port->BytesRead(), kQoKeyRingSize);
    // No reply was accepted, so the command byte in the buffer is unchanged.
    EXPECT_EQ(buf[0], 12);

    // The same over the pseudo-terminal's noise, and the reader comes back.
    ReaderLink link;
    ASSERT_TRUE(link.Controller.Open());
    // The flood must be cleared and the line quiet again before the key presented next can be
    // read.
    link.Sim.InjectFault({Fault::EndlessNoise});
    TQoKey key{};
    EXPECT_FALSE(link.Controller.ReadLastKeyID(key));
    link.Sim.ClearNoise();
    ASSERT_TRUE(link.Sim.WaitUntilQuiet());
    link.Reader->PresentKey(kKey);
    EXPECT_TRUE(link.Controller.ReadLastKeyID(key));
    EXPECT_EQ(key, kKey);
}
