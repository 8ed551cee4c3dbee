/*
 * Streams the object tree. WriteBlock writes the tag, the child count, and each child's class name
 * followed by that child's own stream. ReadBlock and ReadBlockApart read this back: each child is
 * created by name through the registry, checked against its parent's CanHoldChild, then loaded. A
 * thread-local counter bounds nesting, and the child count is checked against the stream's
 * remaining bytes before any child is made. The registry matches names without regard to ASCII
 * case.
 */
#include "core/QoObject.h"

#include <typeinfo>

TQoObjectItemCreator ObjectItemCreator;

namespace {

// Nesting of the blocks being loaded on this thread.
thread_local int gLoadDepth = 0;

struct DepthGuard {
    DepthGuard() {
        // The constructor undoes its own count before throwing, because the destructor of an
        // object whose constructor threw never runs.
        if (++gLoadDepth > TQoObject::kMaxDepth) {
            --gLoadDepth;
            throw EQoStreamError("Object tree nested too deep");
        }
    }
    ~DepthGuard() { --gLoadDepth; }
};

char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// Equal when the lengths match and each unit matches after ASCII letters are lowered; other units
// compare exactly. So "tqonetchannel" matches "TQoNetChannel".
bool SameName(const char* registered, std::u16string_view name) {
    std::size_t i = 0;
    for (; registered[i] != '\0'; ++i) {
        if (i >= name.size()) return false;
        // The cast to unsigned char keeps bytes of 0x80 and above from turning negative before
        // widening.
        if (LowerAscii(static_cast<unsigned char>(registered[i])) != LowerAscii(name[i])) return false;
    }
    return i == name.size();
}

}  // namespace

std::string QoUtf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // An unpaired surrogate of either kind is written as U+FFFD, three bytes.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

TQoObject::TQoObject(TQoObject* AOwner) : FOwner(AOwner) {}

TQoObject::~TQoObject() = default;

std::unique_ptr<TQoObject> TQoObject::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoObject>(AOwner);
}

bool TQoObject::CanHoldChild(const TQoObject&) const { return typeid(*this) == typeid(TQoObject); }

void TQoObject::WriteBlock(TQoStream& Stream) {
    Stream.WriteU32(FTag);
    Stream.WriteU32(static_cast<std::uint32_t>(FItems.size()));
    for (const auto& child : FItems) {
        const std::string_view name = child->ClassName();
        // Each byte of the name becomes one UTF-16 unit.
        Stream.WriteText32(std::u16string(name.begin(), name.end()));
        child->SaveToStream(Stream);
    }
}

void TQoObject::ReadBlock(TQoStream& Stream) {
    DepthGuard depth;
    FTag = Stream.ReadU32();
    const std::uint32_t count = Stream.ReadU32();
    // The old children are freed before the new ones are read, so a failure part way leaves a
    // partial list; ReadBlockApart avoids this.
    FItems.clear();
    ReadChildren(Stream, count, FItems);
}

std::vector<std::unique_ptr<TQoObject>> TQoObject::ReadBlockApart(TQoStream& Stream, std::uint32_t& Tag) {
    DepthGuard depth;
    Tag = Stream.ReadU32();
    const std::uint32_t count = Stream.ReadU32();
    std::vector<std::unique_ptr<TQoObject>> children;
    ReadChildren(Stream, count, children);
    return children;
}

void TQoObject::ReadChildren(TQoStream& Stream, std::uint32_t Count, std::vector<std::unique_ptr<TQoObject>>& Into) {
    // Each child takes at least its name length and an empty block (12 bytes).
    if (Count > kMaxChildCount || static_cast<std::uint64_t>(Count) * 12 > Stream.Remaining())
        throw EQoStreamError("Stream child count out of range");
    for (std::uint32_t i = 0; i < Count; ++i) {
        const std::u16string name = Stream.ReadText32(kMaxClassNameLength);
        std::unique_ptr<TQoObject> child = ObjectItemCreator.CreateItemByName(name, this);
        // A name missing from the registry stops the load, and the message names it.
        if (!child) throw EQoError("Class \"" + QoUtf16ToUtf8(name) + "\" is not registered");
        // The parent is checked before the child reads any of its stream.
        if (!CanHoldChild(*child)) throw EQoError(kQoLoadError);
        child->LoadFromStream(Stream);
        // A child joins the list only after it has loaded in full.
        Into.push_back(std::move(child));
    }
}

void TQoObject::LoadFromStream(TQoStream& Stream) { ReadBlock(Stream); }
void TQoObject::SaveToStream(TQoStream& Stream) { WriteBlock(Stream); }
void TQoObject::SaveChildItemsToStream(TQoStream& Stream) { WriteBlock(Stream); }
void TQoObject::LoadChildItemsFromStream(TQoStream& Stream) { ReadBlock(Stream); }

const TQoObjectClass* TQoObjectItemCreator::Find(std::u16string_view ClassName) const {
    for (const auto& entry : FClasses)
        if (SameName(entry.Name, ClassName)) return &entry;
    return nullptr;
}

void TQoObjectItemCreator::RegisterItemClass(const TQoObjectClass& AClass) {
    // An entry without a name or a load constructor is ignored.
    if (AClass.Name != nullptr && AClass.CreateForLoad != nullptr) FClasses.push_back(AClass);
}

std::unique_ptr<TQoObject> TQoObjectItemCreator::CreateItemByName(std::u16string_view ClassName,
                                                                  TQoObject* AOwner) const {
    const TQoObjectClass* entry = Find(ClassName);
    if (entry == nullptr) return nullptr;
    // Loading always passes 0 as the constructor's parameter.
    return entry->CreateForLoad(AOwner, 0);
}

bool TQoObjectItemCreator::IsRegistered(std::u16string_view ClassName) const { return Find(ClassName) != nullptr; }

void RegisterItemClasses(std::initializer_list<TQoObjectClass> AClasses) {
    for (const auto& c : AClasses) ObjectItemCreator.RegisterItemClass(c);
}
