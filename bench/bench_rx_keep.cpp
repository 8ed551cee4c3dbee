// What ending one reason to keep an item costs, with 0, 1,000 and 10,000
// other items kept meanwhile (removed Tarvo objects that host references
// keep, as a reconfiguration leaves them):
// - the drop of a reference to a live object;
// - the drop of the last reference to a removed object (which frees it);
// - a turn of the receiver lock right after a use of a removed item ended
//   (a node command's end, say: the item goes there);
// - a turn that meets no waiter and keeps nothing.
// Each figure is the median over batches of the time one operation takes.
// Targets (FAIL printed and exit 1 when missed): each of the first three at
// 10,000 kept within a factor of two of the same at 0 kept; the plain turn
// at 10,000 kept within a factor of two of the same at 0 kept.
//
// Usage: bench_rx_keep [operations per batch=2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "receivers/tarvo/QoTarvoManager.h"
#include "tests/receivers/RxTestAccess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatches = 15;

// Objects 1.. of one channel, each named by a reference; with Remove, taken
// out of the tree (kept by their references alone).
std::vector<TRxRef<TQoRxObject>> KeepObjects(TQoTarvoChannel& ch, int from, int count, bool remove) {
    std::vector<TRxRef<TQoRxObject>> refs;
    refs.reserve(static_cast<std::size_t>(count));
    std::lock_guard hold(RxTreeLock());
    for (int i = 0; i < count; ++i) {
        TQoRxObject* o = ch.AddObject(static_cast<std::uint16_t>(from + i), u"");
        refs.emplace_back(o);
        if (remove) ch.RemoveObject(o);
    }
    return refs;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class Prepare, class Op>
double NsPerOp(int perBatch, Prepare&& prepare, Op&& op) {
    std::vector<double> batches;
    for (int b = 0; b < kBatches; ++b) {
        auto state = prepare();
        const auto start = Clock::now();
        for (int i = 0; i < perBatch; ++i) op(state, i);
        const auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        batches.push_back(ns / perBatch);
    }
    return Median(batches);
}

struct TRow {
    double LiveDrop = 0;
    double LastDrop = 0;
    double TurnAfterUse = 0;
    double Turn = 0;
};

TRow Measure(int kept, int perBatch) {
    TQoTarvoController ctl;
    TQoTarvoChannel* ch = ctl.AddChannel(1, std::uint16_t{0}, 0, u"");
    // The others: removed objects that references keep.
    std::vector<TRxRef<TQoRxObject>> others = KeepObjects(*ch, 1, kept, true);
    const int base = kept + 1;
    TRow row;
    TRxLock& lock = RxTreeLock();
    // A drop of a reference to a live object (a copy of one that stays).
    {
        std::vector<TRxRef<TQoRxObject>> live = KeepObjects(*ch, base, 1, false);
        row.LiveDrop = NsPerOp(
            perBatch, [&] { return std::vector<TRxRef<TQoRxObject>>(static_cast<std::size_t>(perBatch), live[0]); },
            [](auto& refs, int i) { refs[static_cast<std::size_t>(i)].Reset(); });
        std::lock_guard hold(lock);
        ch->RemoveObject(live[0].Get());
    }
    // The drop of the last reference to a removed object: it goes.
    row.LastDrop = NsPerOp(
        perBatch, [&] { return KeepObjects(*ch, base + 1, perBatch, true); },
        [](auto& refs, int i) { refs[static_cast<std::size_t>(i)].Reset(); });
    // A use of a removed object ends (it goes), then a turn of the lock.
    row.TurnAfterUse = NsPerOp(
        perBatch,
        [&] {
            std::vector<const TQoObject*> used;
            std::lock_guard hold(lock);
            for (int i = 0; i < perBatch; ++i) {
                TQoRxObject* o = ch->AddObject(static_cast<std::uint16_t>(base + 1 + i), u"");
                TRxTestAccess::BeginUse(lock, o);
                used.push_back(o);
                ch->RemoveObject(o);
            }
            return used;
        },
        [&](auto& used, int i) {
            TRxTestAccess::EndUse(lock, used[static_cast<std::size_t>(i)]);
            lock.lock();
            lock.unlock();
        });
    // A turn that meets no waiter and keeps nothing.
    row.Turn = NsPerOp(
        perBatch, [] { return 0; },
        [&](int&, int) {
            lock.lock();
            lock.unlock();
        });
    others.clear();
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const int perBatch = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
    const int counts[] = {0, 1000, 10000};
    TRow rows[3];
    std::printf("%-8s %14s %14s %16s %10s   (ns per operation, median of %d batches of %d)\n", "kept",
                "live drop", "last drop", "use end + turn", "turn", kBatches, perBatch);
    for (int i = 0; i < 3; ++i) {
        rows[i] = Measure(counts[i], perBatch);
        std::printf("%-8d %14.0f %14.0f %16.0f %10.0f\n", counts[i], rows[i].LiveDrop, rows[i].LastDrop,
                    rows[i].TurnAfterUse, rows[i].Turn);
    }
    bool ok = true;
    const auto check = [&](const char* what, double at0, double at10k) {
        // A floor keeps a figure of a few ns from failing on noise alone.
        const double limit = 2.0 * std::max(at0, 50.0);
        if (at10k > limit) {
            std::printf("FAIL: %s costs %.0f ns with 10,000 kept against %.0f ns with none (target within 2x)\n",
                        what, at10k, at0);
            ok = false;
        }
    };
    check("a drop of a reference to a live object", rows[0].LiveDrop, rows[2].LiveDrop);
    check("the drop of the last reference to a removed object", rows[0].LastDrop, rows[2].LastDrop);
    check("a use's end and a turn", rows[0].TurnAfterUse, rows[2].TurnAfterUse);
    check("a turn that keeps nothing", rows[0].Turn, rows[2].Turn);
    if (!ok) return 1;
    std::printf("targets met: with 10,000 kept a drop costs %.2f, a last drop %.2f, a use's end and a turn %.2f, "
                "a plain turn %.2f times the same with none\n",
                rows[2].LiveDrop / rows[0].LiveDrop, rows[2].LastDrop / rows[0].LastDrop,
                rows[2].TurnAfterUse / rows[0].TurnAfterUse, rows[2].Turn / rows[0].Turn);
    return 0;
}
