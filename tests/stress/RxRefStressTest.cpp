// What a host keeps of a receiver tree across a release of the receiver
// lock: a reference (TRxRef) to a channel, hub, node, object or sub-object,
// taken while the host holds the lock. Another thread, holding the lock as a
// handler does, then removes the item, its channel, loads the controller, or
// the host destroys the controller. Without the lock the host finds:
// - Get() null: the item is no longer in its controller's tree;
// - the item still whole (its memory kept by the reference);
// - a tree edit through the reference changes nothing of the live tree;
// and once it drops the last reference (or copy), what it kept is freed at
// once, with the lock held or not. A controller's end does not wait for the
// reference.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/QoClasses.h"
#include "core/QoStream.h"
#include "receivers/QoRxHost.h"
#include "receivers/sedra/QoSedraManager.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "tests/stress/RxFleetSupport.h"

namespace {

// Only ends a test that hangs.
constexpr int kCeilingMs = 30000;

enum class Level { Channel, Hub, Node, Object, SubObject };
enum class Act { Nothing, RemoveTheItem, RemoveItsChannel, LoadTheController, DestroyTheController };

// One tree, channel 1 with one item of each level, and what the test does
// to it. Every function but Use and Text runs under the receiver lock.
struct Rig {
    std::unique_ptr<TQoObject> Controller;
    TQoObject* Item = nullptr;
    std::function<void()> RemoveItem;
    std::function<void()> RemoveChannel;
    std::function<void(TQoStream&)> Load;
    std::function<std::vector<std::uint8_t>()> Save;
    // A tree edit through the kept item (it takes the lock itself).
    std::function<void(TQoObject*)> Use;
    std::function<std::u16string(const TQoObject*)> Text;
};

template <class T>
std::u16string TextOf(const TQoObject* x) {
    return static_cast<const T*>(x)->Description();
}

template <class TController>
void Common(Rig& r, TController* ctl) {
    r.RemoveChannel = [ctl] { ctl->RemoveChannelByID(1); };
    r.Load = [ctl](TQoStream& s) { ctl->LoadChildItemsFromStream(s); };
    r.Save = [ctl] {
        TQoMemoryStream out;
        ctl->SaveChildItemsToStream(out);
        return out.Bytes();
    };
}

Rig SedraRig(Level level) {
    auto c = std::make_unique<TQoSedraController>(nullptr);
    TQoSedraController* ctl = c.get();
    TQoSedraChannel* ch = ctl->AddChannel(1, 1, u"channel");
    TQoSedraHub* hub = ch->Hub();
    hub->SetDescription(u"hub");
    TQoSedraNode* node = hub->AddNode(3, 2, u"node");
    TQoSedraObject* obj = node->AddObject(10, 2, u"object");
    obj->AddSubObject(1, u"sub-object");
    Rig r;
    Common(r, ctl);
    switch (level) {
        case Level::Channel:
            r.Item = ch;
            r.RemoveItem = [ctl, ch] { ctl->RemoveChannel(ch); };
            r.Use = [](TQoObject* x) {
                auto* channel = static_cast<TQoSedraChannel*>(x);
                channel->Hub()->AddNode(9, 2, u"");
                // A removed channel is never on again.
                channel->SetActive(true);
                EXPECT_FALSE(channel->Active());
            };
            r.Text = TextOf<TQoSedraChannel>;
            break;
        case Level::Hub:
            r.Item = hub;
            r.Use = [](TQoObject* x) { static_cast<TQoSedraHub*>(x)->AddNode(9, 2, u""); };
            r.Text = TextOf<TQoSedraHub>;
            break;
        case Level::Node:
            r.Item = node;
            r.RemoveItem = [hub] { hub->RemoveNodeByID(3); };
            r.Use = [](TQoObject* x) {
                auto* n = static_cast<TQoSedraNode*>(x);
                n->AddObject(40, 1, u"");
                n->RemoveObjectByID(10);
                EXPECT_FALSE(n->CheckNode());
            };
            r.Text = TextOf<TQoSedraNode>;
            break;
        case Level::Object:
            r.Item = obj;
            r.RemoveItem = [node, obj] { node->RemoveObject(obj); };
            r.Use = [](TQoObject* x) {
                auto* o = static_cast<TQoSedraObject*>(x);
                o->AddSubObject(5, u"");
                o->RemoveSubObjectByID(1);
            };
            r.Text = TextOf<TQoSedraObject>;
            break;
        case Level::SubObject:
            r.Item = obj->GetSubObjectByID(1);
            r.RemoveItem = [obj] { obj->RemoveSubObjectByID(1); };
            r.Use = [](TQoObject*) {};
            r.Text = TextOf<TQoSedraSubObject>;
            break;
    }
    r.Controller = std::move(c);
    return r;
}

Rig TarvoRig(Level level) {
    auto c = std::make_unique<TQoTarvoController>(nullptr);
    TQoTarvoController* ctl = c.get();
    TQoTarvoChannel* ch = ctl->AddChannel(1, std::uint8_t{1}, u"channel");
    TQoTarvoObject* obj = ch->AddObject(0x1234, u"object");
    obj->AddSubObject(1, u"sub-object");
    Rig r;
    Common(r, ctl);
    switch (level) {
        case Level::Channel:
        case Level::Hub:
            r.Item = ch;
            r.RemoveItem = [ctl, ch] { ctl->RemoveChannel(ch); };
            r.Use = [](TQoObject* x) {
                auto* channel = static_cast<TQoTarvoChannel*>(x);
                channel->AddObject(0x99, u"");
                channel->RemoveObjectByID(0x1234);
                channel->SetActive(true);
                EXPECT_FALSE(channel->Active());
            };
            r.Text = TextOf<TQoRxChannel>;
            break;
        case Level::Node:
        case Level::Object:
            r.Item = obj;
            r.RemoveItem = [ch] { ch->RemoveObjectByID(0x1234); };
            r.Use = [](TQoObject* x) {
                auto* o = static_cast<TQoTarvoObject*>(x);
                o->AddSubObject(7, u"");
                o->RemoveSubObjectByID(1);
            };
            r.Text = TextOf<TQoRxObject>;
            break;
        case Level::SubObject:
            r.Item = obj->GetSubObjectByID(1);
            r.RemoveItem = [obj] { obj->RemoveSubObjectByID(1); };
            r.Use = [](TQoObject*) {};
            r.Text = TextOf<TQoRxSubObject>;
            break;
    }
    r.Controller = std::move(c);
    return r;
}

struct RefRow {
    const char* Name;
    bool Sedra;
    Level Of;
};

const RefRow kRows[] = {
    {"SedraChannel", true, Level::Channel},     {"SedraHub", true, Level::Hub},
    {"SedraNode", true, Level::Node},           {"SedraObject", true, Level::Object},
    {"SedraSubObject", true, Level::SubObject}, {"TarvoChannel", false, Level::Channel},
    {"TarvoObject", false, Level::Object},      {"TarvoSubObject", false, Level::SubObject},
};

const char* ActName(Act a) {
    switch (a) {
        case Act::Nothing: return "NothingRemoved";
        case Act::RemoveTheItem: return "ItIsRemoved";
        case Act::RemoveItsChannel: return "ItsChannelIsRemoved";
        case Act::LoadTheController: return "TheControllerIsLoaded";
        case Act::DestroyTheController: return "TheControllerIsDestroyed";
    }
    return "";
}

class HostReference : public ::testing::TestWithParam<std::tuple<RefRow, Act>> {};

TEST_P(HostReference, KeepsTheItemUntilDroppedAndSeesItGo) {
    const RefRow row = std::get<0>(GetParam());
    const Act act = std::get<1>(GetParam());
    RegisterQoClasses();
    // What earlier tests removed has gone: what is kept from here on is
    // this test's.
    ASSERT_TRUE(RxTreeLock().WaitUntilNothingKept(kCeilingMs));
    Rig rig = row.Sedra ? SedraRig(row.Of) : TarvoRig(row.Of);
    std::vector<std::uint8_t> tree;
    TRxRef<TQoObject> ref;
    std::u16string text;
    {
        std::lock_guard hold(RxTreeLock());
        tree = rig.Save();
        ref = TRxRef(rig.Item);
        text = rig.Text(rig.Item);
    }
    ASSERT_EQ(ref.Get(), rig.Item);

    // Another thread acts under the lock, as a handler on a comm thread
    // does; the host destroys the controller from a thread of its own.
    std::promise<void> done;
    std::future<void> acted = done.get_future();
    std::thread other([&] {
        if (act == Act::DestroyTheController) {
            rig.Controller.reset();
        } else {
            std::lock_guard hold(RxTreeLock());
            switch (act) {
                case Act::RemoveTheItem: rig.RemoveItem(); break;
                case Act::RemoveItsChannel: rig.RemoveChannel(); break;
                case Act::LoadTheController: {
                    TQoMemoryStream in(tree);
                    rig.Load(in);
                    break;
                }
                default: break;
            }
        }
        done.set_value();
    });
    if (acted.wait_for(std::chrono::milliseconds(kCeilingMs)) != std::future_status::ready) {
        other.detach();
        (void)rig.Controller.release();
        (void)new TRxRef<TQoObject>(std::move(ref));
        FAIL() << "the act did not return (a controller's end waiting for a host's reference?)";
    }
    other.join();

    if (act == Act::Nothing) {
        EXPECT_EQ(ref.Get(), rig.Item);
    } else {
        EXPECT_EQ(ref.Get(), nullptr) << "a removed item still counts as in its tree";
        EXPECT_GT(TRxTestAccess::KeptCount(RxTreeLock()), 0u) << "the removed item is not kept for the reference";
    }
    // Whole, and a call through it acts on nothing of the live tree.
    EXPECT_EQ(rig.Text(ref.Kept()), text);
    if (act != Act::Nothing) {
        std::vector<std::uint8_t> before, after;
        if (rig.Controller) {
            std::lock_guard hold(RxTreeLock());
            before = rig.Save();
        }
        rig.Use(ref.Kept());
        if (rig.Controller) {
            std::lock_guard hold(RxTreeLock());
            after = rig.Save();
        }
        EXPECT_EQ(before, after) << "an edit through a removed item changed the live tree";
    }

    // A copy keeps it as well; the last one dropped frees it at once, with
    // the lock held (the Sedra rows) or not (the Tarvo rows).
    TRxRef<TQoObject> copy = ref;
    ref.Reset();
    if (act != Act::Nothing) {
        EXPECT_GT(TRxTestAccess::KeptCount(RxTreeLock()), 0u) << "a copy does not keep the item";
    }
    {
        std::unique_lock hold(RxTreeLock(), std::defer_lock);
        if (row.Sedra) hold.lock();
        copy.Reset();
        EXPECT_EQ(TRxTestAccess::KeptCount(RxTreeLock()), 0u) << "the last reference's drop left the item kept";
    }
    rig.Controller.reset();
}

// Every item with every act, but a hub's own removal: a hub leaves only with
// its channel.
std::vector<std::tuple<RefRow, Act>> RefCases() {
    std::vector<std::tuple<RefRow, Act>> cases;
    for (const RefRow& row : kRows)
        for (Act act : {Act::Nothing, Act::RemoveTheItem, Act::RemoveItsChannel, Act::LoadTheController,
                        Act::DestroyTheController})
            if (row.Of != Level::Hub || act != Act::RemoveTheItem) cases.emplace_back(row, act);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rx, HostReference, ::testing::ValuesIn(RefCases()),
                         [](const ::testing::TestParamInfo<std::tuple<RefRow, Act>>& info) {
                             return std::string(std::get<0>(info.param).Name) + "_" + ActName(std::get<1>(info.param));
                         });

}  // namespace

namespace {

// ---- a controller's end beside a thread that keeps touching what is kept -----

// What the other thread does over and over, without the lock, until the end
// has returned: turns of the lock (each release once let what it found
// kept be looked at again) or waits for nothing kept.
enum class Freer { ReleaseTurns, WaitUntilNothingKept };

struct EndRow {
    const char* Name;
    bool Sedra;
    bool LockHeld;
    Freer By;
};

class ControllerEndWithKeptChannels : public ::testing::TestWithParam<EndRow> {};

// Channels 1 and 2 of a controller are removed while references keep them,
// so the lock keeps them after the hold that removed them, counted for their
// controller; channel 3 stays, with objects that other references name. Then
// the host ends the controller, holding the lock or not, while another thread
// keeps turning the lock or waiting for nothing kept. The end returns every
// round (it waits for no reference, and nothing another thread does with
// what is kept may hide from it that the kept channels no longer count for
// it), and once the references are dropped nothing is kept.
TEST_P(ControllerEndWithKeptChannels, ReturnsBesideAThreadThatFreesWhatMayGo) {
    const EndRow row = GetParam();
    RegisterQoClasses();
    ASSERT_TRUE(RxTreeLock().WaitUntilNothingKept(kCeilingMs));
    rxfleet::Watchdog dog(std::string("ControllerEndWithKeptChannels ") + row.Name, rxfleet::kRowCeiling);
    constexpr int kRounds = 300;
    constexpr std::uint8_t kObjects = 4;
    for (int round = 0; round < kRounds; ++round) {
        const std::string at = "round " + std::to_string(round);
        dog.Step(at + ": building the tree");
        std::unique_ptr<TQoObject> controller;
        std::vector<TRxRef<TQoObject>> refs;
        {
            std::lock_guard hold(RxTreeLock());
            if (row.Sedra) {
                auto ctl = std::make_unique<TQoSedraController>(nullptr);
                for (std::uint8_t id = 1; id <= 3; ++id) ctl->AddChannel(id, id, u"");
                TQoSedraNode* node = ctl->GetChannelByID(3)->Hub()->AddNode(3, 2, u"");
                for (std::uint8_t i = 0; i < kObjects; ++i)
                    refs.emplace_back(node->AddObject(static_cast<std::uint8_t>(1 + 4 * i), 4, u""));
                for (std::uint8_t id = 1; id <= 2; ++id) {
                    refs.emplace_back(ctl->GetChannelByID(id));
                    ctl->RemoveChannelByID(id);
                }
                controller = std::move(ctl);
            } else {
                auto ctl = std::make_unique<TQoTarvoController>(nullptr);
                for (std::uint8_t id = 1; id <= 3; ++id) ctl->AddChannel(id, id, u"");
                auto* third = static_cast<TQoTarvoChannel*>(ctl->GetChannelByID(3));
                for (std::uint8_t i = 0; i < kObjects; ++i) refs.emplace_back(third->AddObject(100 + i, u""));
                for (std::uint8_t id = 1; id <= 2; ++id) {
                    refs.emplace_back(ctl->GetChannelByID(id));
                    ctl->RemoveChannelByID(id);
                }
                controller = std::move(ctl);
            }
        }
        ASSERT_EQ(TRxTestAccess::KeptCount(RxTreeLock()), 2u) << at << ": the removed channels are not kept for their references";

        std::atomic<bool> started{false}, ended{false};
        std::thread other([&] {
            started = true;
            while (!ended) {
                if (row.By == Freer::ReleaseTurns) {
                    if (RxTreeLock().try_lock()) RxTreeLock().unlock();
                } else {
                    (void)RxTreeLock().WaitUntilNothingKept(0);
                }
            }
        });
        while (!started) std::this_thread::yield();
        dog.Step(at + ": ending the controller" + (row.LockHeld ? ", the lock held" : ""));
        {
            std::unique_lock hold(RxTreeLock(), std::defer_lock);
            if (row.LockHeld) hold.lock();
            controller.reset();
        }
        ended = true;
        dog.Step(at + ": dropping the references");
        other.join();
        refs.clear();
        ASSERT_TRUE(RxTreeLock().WaitUntilNothingKept(kCeilingMs))
            << at << ": " << TRxTestAccess::KeptCount(RxTreeLock()) << " items are still kept once every reference was dropped";
    }
}

const EndRow kEndRows[] = {
    {"Tarvo_LockHeld_ReleaseTurns", false, true, Freer::ReleaseTurns},
    {"Tarvo_LockHeld_WaitUntilNothingKept", false, true, Freer::WaitUntilNothingKept},
    {"Tarvo_LockFree_ReleaseTurns", false, false, Freer::ReleaseTurns},
    {"Tarvo_LockFree_WaitUntilNothingKept", false, false, Freer::WaitUntilNothingKept},
    {"Sedra_LockHeld_ReleaseTurns", true, true, Freer::ReleaseTurns},
    {"Sedra_LockHeld_WaitUntilNothingKept", true, true, Freer::WaitUntilNothingKept},
    {"Sedra_LockFree_ReleaseTurns", true, false, Freer::ReleaseTurns},
    {"Sedra_LockFree_WaitUntilNothingKept", true, false, Freer::WaitUntilNothingKept},
};

INSTANTIATE_TEST_SUITE_P(Rx, ControllerEndWithKeptChannels, ::testing::ValuesIn(kEndRows),
                         [](const ::testing::TestParamInfo<EndRow>& info) { return std::string(info.param.Name); });

}  // namespace

namespace {

// ---- a call through a reference beside the item's removal --------------------

struct CallRow {
    const char* Name;
    std::function<void(TQoTarvoObject&)> Call;
};

class ObjectCallWhileRemoved : public ::testing::TestWithParam<CallRow> {};

// A host thread calls through its reference to an object without the lock,
// as the reference allows (the call takes the lock itself), while another
// thread, holding the lock as a handler does, removes the object from its
// channel. The call reads nothing that the other thread changes under the
// lock before it holds the lock itself (the thread sanitizer run tells), and
// it acts on the live object or on its remains, whichever it meets.
TEST_P(ObjectCallWhileRemoved, ReadsNothingOutsideTheLock) {
    const CallRow row = GetParam();
    RegisterQoClasses();
    rxfleet::Watchdog dog(std::string("ObjectCallWhileRemoved ") + row.Name, rxfleet::kRowCeiling);
    for (int round = 0; round < 200; ++round) {
        dog.Step("round " + std::to_string(round));
        auto ctl = std::make_unique<TQoTarvoController>(nullptr);
        TRxRef<TQoTarvoObject> ref;
        {
            std::lock_guard hold(RxTreeLock());
            TQoTarvoChannel* ch = ctl->AddChannel(1, std::uint8_t{1}, u"");
            TQoTarvoObject* o = ch->AddObject(0x1234, u"");
            o->AddSubObject(1, u"");
            ref = TRxRef(o);
        }
        std::atomic<bool> started{false};
        std::thread other([&] {
            started = true;
            std::lock_guard hold(RxTreeLock());
            ctl->GetChannelByID(1)->RemoveObjectByID(0x1234);
        });
        while (!started) std::this_thread::yield();
        row.Call(*ref);
        other.join();
        EXPECT_EQ(ref.Get(), nullptr);
        ref.Reset();
        ctl.reset();
    }
    EXPECT_TRUE(RxTreeLock().WaitUntilNothingKept(kCeilingMs));
}

INSTANTIATE_TEST_SUITE_P(
    Rx, ObjectCallWhileRemoved,
    ::testing::Values(CallRow{"RemoveSubObjectByID", [](TQoTarvoObject& o) { o.RemoveSubObjectByID(1); }},
                      CallRow{"SetRedirectSubObjectAlarms",
                              [](TQoTarvoObject& o) { o.SetRedirectSubObjectAlarms(true); }},
                      CallRow{"SetExtMode", [](TQoTarvoObject& o) { o.SetExtMode(true); }},
                      CallRow{"AddSubObject", [](TQoTarvoObject& o) { (void)o.AddSubObject(2, u""); }}),
    [](const ::testing::TestParamInfo<CallRow>& info) { return std::string(info.param.Name); });

}  // namespace
