// The receiver stream loader on arbitrary bytes, loaded under each family's
// controller as a host loads its tree: it fails with one of its errors or
// loads, and what loads saves and loads again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/QoClasses.h"
#include "core/QoObject.h"
#include "receivers/bolva/QoBolvaManager.h"
#include "receivers/ip/QoIPManager.h"
#include "receivers/nesk/QoNeskManager.h"
#include "receivers/tarvo/QoTarvoManager.h"

namespace {

template <class TController>
void LoadUnder(const std::uint8_t* data, std::size_t size) {
    TController root(nullptr);
    TQoMemoryStream in(std::vector<std::uint8_t>(data, data + size));
    try {
        root.LoadFromStream(in);
    } catch (const EQoError&) {
        return;
    } catch (const EQoStreamError&) {
        return;
    }
    TQoMemoryStream once;
    root.SaveToStream(once);
    TController again(nullptr);
    once.SetPosition(0);
    again.LoadFromStream(once);
    if (once.Remaining() != 0) std::abort();
    TQoMemoryStream twice;
    again.SaveToStream(twice);
    if (once.Bytes() != twice.Bytes()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RegisterQoClasses();
    LoadUnder<TQoTarvoController>(data, size);
    LoadUnder<TQoBolvaController>(data, size);
    LoadUnder<TQoNeskController>(data, size);
    LoadUnder<TQoIPController>(data, size);
    return 0;
}
