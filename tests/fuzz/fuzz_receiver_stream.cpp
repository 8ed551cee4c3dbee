// The receiver stream loader on arbitrary bytes, loaded under a Tarvo
// controller as a host loads its tree: it fails with one of its errors or
// loads, and what loads saves and loads again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/QoClasses.h"
#include "core/QoObject.h"
#include "receivers/tarvo/QoTarvoManager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RegisterQoClasses();
    TQoTarvoController root(nullptr);
    TQoMemoryStream in(std::vector<std::uint8_t>(data, data + size));
    try {
        root.LoadFromStream(in);
    } catch (const EQoError&) {
        return 0;
    } catch (const EQoStreamError&) {
        return 0;
    }
    TQoMemoryStream once;
    root.SaveToStream(once);
    TQoTarvoController again(nullptr);
    once.SetPosition(0);
    again.LoadFromStream(once);
    if (once.Remaining() != 0) std::abort();
    TQoMemoryStream twice;
    again.SaveToStream(twice);
    if (once.Bytes() != twice.Bytes()) std::abort();
    return 0;
}
