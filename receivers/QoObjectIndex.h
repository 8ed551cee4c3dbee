#pragma once
// An index of a child list by one key (an ID, a device ID): every object
// under its key, in list order, so "the first (or last) object in the list
// with this key" is a hash lookup rather than a walk of the list.
//
// The list's owner keeps it in step: Append as an object is appended (so
// the order of appends is the list order), Rekey when an object's key
// changes, Erase when it leaves, Clear and Append all again after a load.
// It holds plain pointers and takes no lock; the owner's lock covers it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

template <class Key, class T>
class TQoObjectIndex {
public:
    void Clear() {
        FEntries.clear();
        FBuckets.clear();
    }
    void Append(T* item, Key key) {
        if (item == nullptr || FEntries.count(item) != 0) return;
        const std::uint64_t order = FNext++;
        FEntries.emplace(item, Entry{key, order});
        FBuckets[key].emplace(order, item);
    }
    // The object keeps its place in the list order; nothing when it is not entered.
    void Rekey(T* item, Key key) {
        const auto it = FEntries.find(item);
        if (it == FEntries.end() || it->second.Value == key) return;
        Unfile(it->second);
        it->second.Value = key;
        FBuckets[key].emplace(it->second.Order, item);
    }
    void Erase(T* item) {
        const auto it = FEntries.find(item);
        if (it == FEntries.end()) return;
        Unfile(it->second);
        FEntries.erase(it);
    }
    T* First(Key key) const {
        const auto b = FBuckets.find(key);
        return b == FBuckets.end() ? nullptr : b->second.begin()->second;
    }
    T* Last(Key key) const {
        const auto b = FBuckets.find(key);
        return b == FBuckets.end() ? nullptr : b->second.rbegin()->second;
    }
    // Every object under key, last in list order first, until f returns true
    // (that object is returned; null when none).
    template <class F>
    T* FindLast(Key key, F f) const {
        const auto b = FBuckets.find(key);
        if (b == FBuckets.end()) return nullptr;
        for (auto it = b->second.rbegin(); it != b->second.rend(); ++it)
            if (f(*it->second)) return it->second;
        return nullptr;
    }
    std::size_t Count() const { return FEntries.size(); }
    bool Contains(const T* item) const { return FEntries.count(const_cast<T*>(item)) != 0; }

private:
    struct Entry {
        Key Value;
        std::uint64_t Order;
    };
    void Unfile(const Entry& e) {
        const auto b = FBuckets.find(e.Value);
        if (b == FBuckets.end()) return;
        b->second.erase(e.Order);
        if (b->second.empty()) FBuckets.erase(b);
    }
    std::unordered_map<T*, Entry> FEntries;
    std::unordered_map<Key, std::map<std::uint64_t, T*>> FBuckets;
    std::uint64_t FNext = 0;
};

// Runs load (a read of the owner's children), then reindex, whether the load
// went through or not, so the index never names an object the list lost.
template <class Load, class Reindex>
void LoadAndReindex(Load&& load, Reindex&& reindex) {
    try {
        load();
    } catch (...) {
        reindex();
        throw;
    }
    reindex();
}
