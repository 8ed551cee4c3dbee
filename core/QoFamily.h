#pragma once
// Device families: the top byte of a device ID, and what the program knows of
// each one. A new model is its driver and one row of kQoFamilies.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TQoObject;
struct TQoObjectClass;                       // core/QoObject.h
using TQoKey = std::array<std::uint8_t, 7>;  // core/QoCommon.h

inline constexpr std::uint8_t kFamilyPelna = 0x10;
inline constexpr std::uint8_t kFamilyVistor = 0x18;
inline constexpr std::uint8_t kFamilyHub = 0x40;
inline constexpr std::uint8_t kFamilyPower = 0x60;

inline constexpr std::uint8_t DeviceFamily(std::uint32_t id) { return static_cast<std::uint8_t>(id >> 24); }
inline constexpr std::uint8_t DeviceVariant(std::uint32_t id) { return static_cast<std::uint8_t>((id >> 20) & 0x0F); }

// The driver object of a device: created with its owner (a channel or a hub),
// not yet added to it. Each driver defines its family's creator.
using TQoDeviceFactory = std::unique_ptr<TQoObject> (*)(TQoObject* AOwner, std::uint32_t AID,
                                                        const std::u16string& ADescription, const TQoKey* AMasterCode);
std::unique_ptr<TQoObject> QoCreatePelnaDevice(TQoObject*, std::uint32_t, const std::u16string&, const TQoKey*);
std::unique_ptr<TQoObject> QoCreateVistorDevice(TQoObject*, std::uint32_t, const std::u16string&, const TQoKey*);
std::unique_ptr<TQoObject> QoCreateHubDevice(TQoObject*, std::uint32_t, const std::u16string&, const TQoKey*);
std::unique_ptr<TQoObject> QoCreatePowerDevice(TQoObject*, std::uint32_t, const std::u16string&, const TQoKey*);
// The stream class of a driver that is saved by name (core/QoClasses.cpp
// registers them in the order streams have always used).
TQoObjectClass QoPelnaClass();
TQoObjectClass QoVistorClass();
TQoObjectClass QoHubClass();

// A model that differs by the variant nibble of its ID (bits 20-23).
struct TQoFamilyVariant {
    std::uint8_t Variant = 0;
    const char* Name = "";
    std::uint8_t LoopCount = 0;
};

struct TQoFamilyTraits {
    std::uint8_t Family = 0;
    const char* Name = "";       // display name (UTF-8), unless a variant names it
    std::uint8_t LoopCount = 0;  // loops (guard areas), unless a variant gives them
    const TQoFamilyVariant* Variants = nullptr;
    std::uint8_t VariantCount = 0;
    TQoDeviceFactory Create = nullptr;
    bool Panel = false;                 // a control panel: status record, event log, keys, zones
    bool Hub = false;                   // owns devices of other families behind it
    bool BehindHub = false;             // may sit behind a hub
    bool Monitored = false;             // watched in live monitoring
    bool ProgramEditor = false;         // its program is read, edited and written
    bool ZelkEvents = false;            // its events reach the receivers' Zelk messages
    int ZelkTypeCode = -1;              // type code in a core device's Zelk UID
    std::uint8_t RevisionWhenZero = 0;  // what a revision nibble of 0 stands for
    // How a panel numbers its event log. A ring log holds N records numbered
    // 0 to N - 1 round the ring, the newest numbered with the status record's
    // log number L; LogCapacity is the longest ring of the model. Otherwise
    // messages are numbered from 1, the newest L - 1, and the panel keeps
    // the newest LogCapacity of them.
    bool LogRing = false;
    std::uint32_t LogCapacity = 0;
    std::uint8_t KeyQueryFiller = 6;  // filler bytes after the zone in command 4
};

inline constexpr TQoFamilyVariant kQoPelnaVariants[] = {
    {2, "Pelna-2", 4},
    {3, "Pelna-1", 2},
};

inline constexpr TQoFamilyTraits kQoFamilies[] = {
    // family, name, loops, variants, creator, then the traits by name
    {kFamilyPelna, "Pelna-3", 6, kQoPelnaVariants, 2, &QoCreatePelnaDevice,
     /*Panel*/ true, /*Hub*/ false, /*BehindHub*/ true, /*Monitored*/ true, /*ProgramEditor*/ true,
     /*ZelkEvents*/ true, /*ZelkTypeCode*/ 1, /*RevisionWhenZero*/ 5,
     /*LogRing*/ true, /*LogCapacity*/ 16256, /*KeyQueryFiller*/ 1},
    {kFamilyVistor, "Vistor-K", 48, nullptr, 0, &QoCreateVistorDevice,
     /*Panel*/ true, /*Hub*/ false, /*BehindHub*/ true, /*Monitored*/ true, /*ProgramEditor*/ true,
     /*ZelkEvents*/ true, /*ZelkTypeCode*/ 2, /*RevisionWhenZero*/ 4,
     /*LogRing*/ false, /*LogCapacity*/ 1024, /*KeyQueryFiller*/ 6},
    {kFamilyHub, "Zentor", 0, nullptr, 0, &QoCreateHubDevice,
     /*Panel*/ false, /*Hub*/ true, /*BehindHub*/ false, /*Monitored*/ false, /*ProgramEditor*/ true,
     /*ZelkEvents*/ false, /*ZelkTypeCode*/ 0, /*RevisionWhenZero*/ 0},
    {kFamilyPower, "Ampora", 0, nullptr, 0, &QoCreatePowerDevice,
     /*Panel*/ false, /*Hub*/ false, /*BehindHub*/ true, /*Monitored*/ true, /*ProgramEditor*/ false,
     /*ZelkEvents*/ true, /*ZelkTypeCode*/ 3, /*RevisionWhenZero*/ 0},
};

// The row of a family, or null for a family the program does not know.
inline constexpr const TQoFamilyTraits* QoFamilyTraits(std::uint8_t family) {
    for (const TQoFamilyTraits& traits : kQoFamilies)
        if (traits.Family == family) return &traits;
    return nullptr;
}
inline constexpr const TQoFamilyTraits* QoFamilyTraitsOfID(std::uint32_t id) {
    return QoFamilyTraits(DeviceFamily(id));
}

// Shorthands over the table; an unknown family has none of the traits.
inline constexpr bool IsPanelFamily(std::uint8_t family) {
    const TQoFamilyTraits* t = QoFamilyTraits(family);
    return t != nullptr && t->Panel;
}
inline constexpr bool IsHubFamily(std::uint8_t family) {
    const TQoFamilyTraits* t = QoFamilyTraits(family);
    return t != nullptr && t->Hub;
}
inline constexpr bool IsBehindHubFamily(std::uint8_t family) {
    const TQoFamilyTraits* t = QoFamilyTraits(family);
    return t != nullptr && t->BehindHub;
}
inline constexpr bool HasProgramEditorFamily(std::uint8_t family) {
    const TQoFamilyTraits* t = QoFamilyTraits(family);
    return t != nullptr && t->ProgramEditor;
}
inline constexpr bool IsMonitoredFamily(std::uint8_t family) {
    const TQoFamilyTraits* t = QoFamilyTraits(family);
    return t != nullptr && t->Monitored;
}

// The families whose row has Trait set, in the table's order.
inline std::vector<std::uint8_t> QoFamiliesWith(bool TQoFamilyTraits::*Trait) {
    std::vector<std::uint8_t> families;
    for (const TQoFamilyTraits& traits : kQoFamilies)
        if (traits.*Trait) families.push_back(traits.Family);
    return families;
}

// The model's variant row for an ID, or null when the family has none for it.
inline constexpr const TQoFamilyVariant* QoFamilyVariantOfID(std::uint32_t id) {
    const TQoFamilyTraits* t = QoFamilyTraitsOfID(id);
    if (t == nullptr) return nullptr;
    for (std::uint8_t i = 0; i < t->VariantCount; ++i)
        if (t->Variants[i].Variant == DeviceVariant(id)) return &t->Variants[i];
    return nullptr;
}

// The model's display name (UTF-8) by family and variant; "Неизвестный тип
// прибора" for a family the program does not know.
std::string GetDeviceTypeName(std::uint32_t id);
// Loops of the model: Pelna 6, 4 or 2 by variant, Vistor 48, others 0.
inline constexpr std::uint8_t GetDeviceLoopCount(std::uint32_t id) {
    if (const TQoFamilyVariant* v = QoFamilyVariantOfID(id)) return v->LoopCount;
    const TQoFamilyTraits* t = QoFamilyTraitsOfID(id);
    return t != nullptr ? t->LoopCount : 0;
}
