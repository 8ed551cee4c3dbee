// The alarm-redirection setter reads the same in every family: a connected
// object reports its status on every set, a set to the current value
// included (an IP object whatever its connection, as that family reads it).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "receivers/ip/QoIPManager.h"
#include "receivers/nesk/QoNeskManager.h"
#include "receivers/sedra/QoSedraManager.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "tests/receivers/RxTestAccess.h"

namespace {

// One family's controller with one connected object; Set calls the object's
// redirect setter; Statuses counts OnZelkObjectStatus.
struct Family {
    // Keep owns the row's controller, type-erased, so it lives as long as the Family whose Set and
    // Get call into that controller's object.
    std::shared_ptr<void> Keep;
    std::function<void(bool)> Set;
    std::function<bool()> Get;
};

// The handler captures the counter by reference, so the counter must outlive every status event
// the controller can raise.
template <class C>
void Count(C& c, int& statuses) {
    c.OnZelkObjectStatus = [&statuses](TQoObject*, std::uint32_t, std::uint8_t, const TZelkStatusExt&, bool) {
        ++statuses;
    };
}

}  // namespace

TEST(RxRedirect, EverySetOfAConnectedObjectReportsItsStatusInEveryFamily) {
    struct Row {
        const char* Name;
        std::function<Family(int&)> Make;
    };
    const Row rows[] = {
        {"Tarvo",
         [](int& n) {
             auto c = std::make_shared<TQoTarvoController>();
             Count(*c, n);
             TQoTarvoObject* o = c->AddChannel(1, std::uint16_t{0}, 0, u"")->AddObject(12, u"");
             // The object is marked connected through test access, so no link traffic is needed
             // before the setter reports.
             TRxTestAccess::FConnected(*o) = true;
             return Family{c, [o](bool v) { o->SetRedirectSubObjectAlarms(v); },
                           [o] { return o->RedirectSubObjectAlarms(); }};
         }},
        {"Nesk",
         [](int& n) {
             auto c = std::make_shared<TQoNeskController>();
             Count(*c, n);
             TQoNeskObject* o = c->AddChannel(2, 1, u"")->AddObject(12, u"");
             TRxTestAccess::FConnected(*o) = true;
             return Family{c, [o](bool v) { o->SetRedirectSubObjectAlarms(v); },
                           [o] { return o->RedirectSubObjectAlarms(); }};
         }},
        {"Sedra",
         [](int& n) {
             auto c = std::make_shared<TQoSedraController>(nullptr);
             Count(*c, n);
             TQoSedraObject* o = c->AddChannel(3, 1, u"")->Hub()->AddNode(3, 2, u"")->AddObject(10, 4, u"");
             // The Sedra object is readied by marking its group 0 heard rather than by setting a
             // connected flag.
             TRxTestAccess::IntStatus(*o).GroupStatus[0] = kSedraGroupHeard;
             return Family{c, [o](bool v) { o->SetRedirectSubObjectAlarms(v); },
                           [o] { return o->RedirectSubObjectAlarms(); }};
         }},
        {"IP",
         [](int& n) {
             auto c = std::make_shared<TQoIPController>(nullptr);
             // The IP controller's event is assigned through Set, so Count is not used for this
             // row.
             c->OnZelkObjectStatus.Set(
                 [&n](TQoObject*, std::uint32_t, std::uint8_t, const TZelkStatusExt&, bool) { ++n; });
             // AddObject gives a base pointer, cast to the IP type; the object is left
             // unconnected, as this family reports whatever its connection.
             auto* o = static_cast<TQoIPObject*>(c->AddObject(12, false, u""));
             return Family{c, [o](bool v) { o->SetRedirectSubObjectAlarms(v); },
                           [o] { return o->RedirectSubObjectAlarms(); }};
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        // Declared before f, so it is destroyed after f, and therefore after the controller that f
        // keeps alive, which still holds a reference to it.
        int statuses = 0;
        Family f = r.Make(statuses);
        // The redirect starts off, as the check below shows, yet the set still reports once: 0 to
        // 1.
        f.Set(false);  // the current value
        EXPECT_EQ(statuses, 1);
        EXPECT_FALSE(f.Get());
        f.Set(true);
        // A real change adds one report, 1 to 2.
        EXPECT_EQ(statuses, 2);
        EXPECT_TRUE(f.Get());
        f.Set(true);  // the current value again
        EXPECT_EQ(statuses, 3);
        EXPECT_TRUE(f.Get());
    }
}
