// A remove that names a child (RemoveObject, RemoveSubObject, RemoveNode):
// the owner's own child goes; a live child of another owner names its ID,
// and this owner's child with that ID goes; a child removed before names
// nothing, whatever child has its ID by then.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "receivers/QoRxHost.h"
#include "receivers/sedra/QoSedraManager.h"
#include "receivers/tarvo/QoTarvoManager.h"

namespace {

enum class Named { ItsOwnChild, AnotherOwnersLiveChild, ARemovedChild };

// Two owners of one kind, each with a child of ID 5 (and the removed child's
// ID taken again by a new one): Remove(owner, child) is the call, Count(owner)
// how many children of ID 5 the owner has.
struct Pair {
    std::function<TQoObject*(int)> Owner;
    std::function<TQoObject*(int)> Child;  // owner's child of ID 5
    std::function<void(int)> Add;           // a new child of ID 5
    std::function<void(int, TQoObject*)> Remove;
    std::function<bool(int)> Has;
    std::shared_ptr<void> Keep;
};

Pair TarvoObjects() {
    auto ctl = std::make_shared<TQoTarvoController>();
    for (std::uint8_t id : {1, 2}) ctl->AddChannel(id, id, u"")->AddObject(5, u"");
    auto ch = [ctl](int i) { return ctl->GetChannelByID(static_cast<std::uint8_t>(i)); };
    return {[ch](int i) { return ch(i); },
            [ch](int i) { return ch(i)->GetObjectByID(5); },
            [ch](int i) { ch(i)->AddObject(5, u""); },
            [ch](int i, TQoObject* x) { ch(i)->RemoveObject(static_cast<TQoRxObject*>(x)); },
            [ch](int i) { return ch(i)->GetObjectByID(5) != nullptr; },
            ctl};
}

Pair TarvoSubObjects() {
    auto ctl = std::make_shared<TQoTarvoController>();
    TQoTarvoChannel* c = ctl->AddChannel(1, std::uint8_t{1}, u"");
    for (std::uint16_t id : {1, 2}) c->AddObject(id, u"")->AddSubObject(5, u"");
    auto obj = [c](int i) { return static_cast<TQoTarvoObject*>(c->GetObjectByID(static_cast<std::uint16_t>(i))); };
    return {[obj](int i) { return obj(i); },
            [obj](int i) { return obj(i)->GetSubObjectByID(5); },
            [obj](int i) { obj(i)->AddSubObject(5, u""); },
            [obj](int i, TQoObject* x) { obj(i)->RemoveSubObject(static_cast<TQoRxSubObject*>(x)); },
            [obj](int i) { return obj(i)->GetSubObjectByID(5) != nullptr; },
            ctl};
}

Pair SedraNodes() {
    auto ctl = std::make_shared<TQoSedraController>(nullptr);
    for (std::uint8_t id : {1, 2}) ctl->AddChannel(id, id, u"")->Hub()->AddNode(5, 1, u"");
    auto hub = [ctl](int i) { return ctl->GetChannelByID(static_cast<std::uint8_t>(i))->Hub(); };
    return {[hub](int i) { return hub(i); },
            [hub](int i) { return hub(i)->GetNodeByID(5); },
            [hub](int i) { hub(i)->AddNode(5, 1, u""); },
            [hub](int i, TQoObject* x) { hub(i)->RemoveNode(static_cast<TQoSedraNode*>(x)); },
            [hub](int i) { return hub(i)->GetNodeByID(5) != nullptr; },
            ctl};
}

struct Row {
    const char* Name;
    Pair (*Make)();
};

class RemoveByName : public ::testing::TestWithParam<std::tuple<Row, Named>> {};

TEST_P(RemoveByName, RemovesWhatTheNameStandsFor) {
    const Row row = std::get<0>(GetParam());
    const Named named = std::get<1>(GetParam());
    Pair p = row.Make();
    std::lock_guard hold(RxTreeLock());
    switch (named) {
        case Named::ItsOwnChild:
            p.Remove(1, p.Child(1));
            EXPECT_FALSE(p.Has(1));
            EXPECT_TRUE(p.Has(2));
            break;
        case Named::AnotherOwnersLiveChild: {
            TQoObject* foreign = p.Child(2);
            p.Remove(1, foreign);
            EXPECT_FALSE(p.Has(1)) << "the child with the named child's ID stays";
            EXPECT_EQ(p.Child(2), foreign) << "the other owner's child went";
            break;
        }
        case Named::ARemovedChild: {
            TQoObject* gone = p.Child(1);
            p.Remove(1, gone);
            p.Add(1);
            ASSERT_TRUE(p.Has(1));
            // Removed and kept by this hold: it names nothing any more.
            p.Remove(1, gone);
            EXPECT_TRUE(p.Has(1)) << "a removed child's name removed the live child that took its ID";
            EXPECT_TRUE(p.Has(2));
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rx, RemoveByName,
                         ::testing::Combine(::testing::Values(Row{"TarvoObject", TarvoObjects},
                                                              Row{"TarvoSubObject", TarvoSubObjects},
                                                              Row{"SedraNode", SedraNodes}),
                                            ::testing::Values(Named::ItsOwnChild, Named::AnotherOwnersLiveChild,
                                                              Named::ARemovedChild)),
                         [](const auto& info) {
                             const Named n = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).Name) + "_" +
                                    (n == Named::ItsOwnChild              ? "ItsOwnChild"
                                     : n == Named::AnotherOwnersLiveChild ? "AnotherOwnersLiveChild"
                                                                          : "ARemovedChild");
                         });

}  // namespace
