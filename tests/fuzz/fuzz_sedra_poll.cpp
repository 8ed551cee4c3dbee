// A Sedra poll reply on any bytes, applied to a tree: nodes with and without
// objects, an object in ext mode with sub-objects and redirection, every
// event assigned. The reply's records must only ever touch the eight groups
// the status holds, and no group outside an object's range may be heard.
#include <cstddef>
#include <cstdint>

#include "receivers/sedra/QoSedraManager.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/receivers/RxTestAccess.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TQoSedraController c(nullptr);
    std::size_t events = 0;
    c.OnHubConnected = [&](TQoObject*, std::uint8_t) { ++events; };
    c.OnObjectConnected = [&](TQoObject*, std::uint8_t, std::uint8_t, std::uint8_t) { ++events; };
    c.OnObjectDisconnected = [&](TQoObject*, std::uint8_t, std::uint8_t, std::uint8_t) { ++events; };
    c.OnGroupConnected = [&](TQoObject*, std::uint8_t, std::uint8_t, std::uint8_t) { ++events; };
    c.OnGroupDisconnected = [&](TQoObject*, std::uint8_t, std::uint8_t, std::uint8_t) { ++events; };
    c.OnSedraMsg = [&](TQoObject*, std::uint8_t, std::uint8_t, std::uint8_t, const TQoSedraEventMsg&) { ++events; };
    c.OnZelkObjectConnected = [&](TQoObject*, std::uint32_t, std::uint8_t, const TZelkStatusExt&, bool) { ++events; };
    c.OnZelkObjectDisconnected = [&](TQoObject*, std::uint32_t) { ++events; };
    c.OnZelkObjectMsg = [&](TQoObject*, std::uint32_t, const TZelkEventMsg&, std::uint8_t, const TZelkStatusExt&,
                            bool) { ++events; };
    c.OnZelkObjectStatus = [&](TQoObject*, std::uint32_t, std::uint8_t, const TZelkStatusExt&, bool) { ++events; };

    TQoSedraChannel* ch = c.AddChannel(1, 1, u"");
    TQoSedraHub* hub = ch->Hub();
    TQoSedraNode* n0 = hub->AddNode(0, 1, u"");
    TQoSedraNode* n1 = hub->AddNode(1, 2, u"");
    hub->AddNode(2, 2, u"");  // no objects
    TQoSedraObject* a = n0->AddObject(0, 8, u"");
    TQoSedraObject* b = n1->AddObject(248, 8, u"");
    TQoSedraObject* e = n1->AddObject(16, 2, u"");
    n1->AddObject(40, 0, u"");
    TQoObjectLoopMask m{};
    m[0] = 0x0F;
    m[7] = 0x80;
    e->AddSubObject(1, u"")->SetLoopMask(m);
    e->AddSubObject(64, u"")->SetLoopMask(m);
    e->AddSubObject(200, u"");
    e->SetExtMode(true);
    e->SetRedirectSubObjectAlarms(true);

    TRxTestAccess::ApplyPollReply(*ch, data, size);

    // Groups beyond an object's range are never heard.
    for (int i = 2; i < 8; ++i) fuzz::Check(e->IntObjectStatus().GroupStatus[i] == 0);
    for (const TQoSedraObject* o : {a, b, e}) {
        fuzz::Check(o->Status() >= 1 && o->Status() <= 5);
        fuzz::Check(o->Connected() == (o->Status() != 1));
    }
    fuzz::Check(events < 100000);
    return 0;
}
