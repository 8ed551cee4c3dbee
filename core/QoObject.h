#pragma once
// The object tree: every controller, channel, device, zone and receiver object
// is a TQoObject that owns its children and can stream itself and its subtree.
//
// Stream block of every object (little-endian, no gaps):
//   Tag (4), ChildCount (4), then per child: NameLength (4, UTF-16 units),
//   Name (UTF-16LE), the child's own block; then the class's own fields.
// Children are created by class name through ObjectItemCreator while loading.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/QoStream.h"

// Errors of the object tree; the message is one of the fixed texts below or
// the unregistered-class text.
class EQoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kQoSaveError = "Error saving object properties";
inline constexpr const char* kQoLoadError = "Error loading object properties";

class TQoObject {
public:
    static constexpr const char* kClassName = "TQoObject";

    explicit TQoObject(TQoObject* AOwner);
    TQoObject(const TQoObject&) = delete;
    TQoObject& operator=(const TQoObject&) = delete;
    virtual ~TQoObject();

    // The load constructor the class registry calls; a class with fields its
    // stream does not carry sets their defaults in its own CreateForLoad.
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);

    // The name of the object's actual class, as written into streams.
    virtual const char* ClassName() const { return kClassName; }

    virtual void LoadFromStream(TQoStream& Stream);
    virtual void SaveToStream(TQoStream& Stream);
    virtual void SaveChildItemsToStream(TQoStream& Stream);
    virtual void LoadChildItemsFromStream(TQoStream& Stream);

    // Whether this object may own a child of that class. Loading refuses a
    // stream that puts a child under a parent that cannot hold it. A bare
    // TQoObject (a host's neutral root) holds anything; every subclass holds
    // nothing unless it overrides this.
    virtual bool CanHoldChild(const TQoObject& Child) const;

    TQoObject* Owner() const { return FOwner; }
    std::uint32_t Tag() const { return FTag; }
    void SetTag(std::uint32_t Value) { FTag = Value; }
    void* Data() const { return FData; }
    void SetData(void* Value) { FData = Value; }

    // Read-only view of the children, for the tree's own walks (a sibling
    // check, a lookup from the parent's side). Changes go through the typed
    // operations of the subclasses.
    std::size_t ItemCount() const { return FItems.size(); }
    TQoObject* Item(std::size_t Index) const { return Index < FItems.size() ? FItems[Index].get() : nullptr; }

    // Limits on what a stream may ask for before anything is allocated.
    static constexpr std::uint32_t kMaxChildCount = 100000;
    static constexpr std::uint32_t kMaxClassNameLength = 256;
    static constexpr int kMaxDepth = 32;

protected:
    // Writes and reads exactly the common block: tag, children.
    void WriteBlock(TQoStream& Stream);
    void ReadBlock(TQoStream& Stream);
    // Reads a common block into a list of its own, leaving this object's
    // children as they are (for an owner that replaces its list only once
    // the whole block has loaded). The children are created with this
    // object as their owner.
    std::vector<std::unique_ptr<TQoObject>> ReadBlockApart(TQoStream& Stream, std::uint32_t& Tag);

    // Runs a stream body so that any failure inside leaves with the fixed
    // text: every override of SaveToStream/LoadFromStream wraps its body so.
    template <class F>
    static void GuardSave(F&& body) {
        try {
            body();
        } catch (...) {
            throw EQoError(kQoSaveError);
        }
    }
    template <class F>
    static void GuardLoad(F&& body) {
        try {
            body();
        } catch (...) {
            throw EQoError(kQoLoadError);
        }
    }

    void* FData = nullptr;
    std::vector<std::unique_ptr<TQoObject>> FItems;
    TQoObject* FOwner = nullptr;
    std::uint32_t FTag = 0;

private:
    // Whoever keeps the object past its removal from a tree, or its users'
    // counts while it is still in one, finds its record here (the receiver
    // lock does); null while nothing keeps it. Not the host's (that is
    // Data), never streamed.
    friend class TRxLock;
    void* KeepRecord() const { return FKeepRecord; }
    void SetKeepRecord(void* Value) const { FKeepRecord = Value; }
    mutable void* FKeepRecord = nullptr;
    void ReadChildren(TQoStream& Stream, std::uint32_t Count, std::vector<std::unique_ptr<TQoObject>>& Into);
};

// A class as the registry knows it: its name and its load constructor.
struct TQoObjectClass {
    const char* Name = nullptr;
    std::unique_ptr<TQoObject> (*CreateForLoad)(TQoObject* AOwner, std::uint8_t AParam) = nullptr;
};

// The registry entry of class T (T has kClassName and a static CreateForLoad).
template <class T>
TQoObjectClass QoClassOf() {
    return {T::kClassName, [](TQoObject* AOwner, std::uint8_t AParam) -> std::unique_ptr<TQoObject> {
                return T::CreateForLoad(AOwner, AParam);
            }};
}

// Creates tree objects by class name while a stream loads. Names compare
// without regard to ASCII case; the first entry of a name registered twice wins.
class TQoObjectItemCreator {
public:
    TQoObjectItemCreator() = default;

    void RegisterItemClass(const TQoObjectClass& AClass);
    // A new instance of the named class, not yet in any list; null when the
    // name is not registered.
    std::unique_ptr<TQoObject> CreateItemByName(std::u16string_view ClassName, TQoObject* AOwner) const;
    bool IsRegistered(std::u16string_view ClassName) const;
    std::size_t Count() const { return FClasses.size(); }
    const TQoObjectClass& Entry(std::size_t Index) const { return FClasses.at(Index); }

private:
    const TQoObjectClass* Find(std::u16string_view ClassName) const;
    std::vector<TQoObjectClass> FClasses;
};

// The one registry of the program: filled once at start (RegisterQoClasses in
// core/QoClasses.h), only read afterwards.
extern TQoObjectItemCreator ObjectItemCreator;

void RegisterItemClasses(std::initializer_list<TQoObjectClass> AClasses);

// UTF-16 to UTF-8 (a lone surrogate becomes U+FFFD), for messages.
std::string QoUtf16ToUtf8(std::u16string_view text);
