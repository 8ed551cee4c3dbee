/*
 * Streams the channel base's shared fields and a Tarvo object's settings and link state, gives
 * typed lookups and adds for channels and objects, and supplies the factories that build empty
 * channels, objects and sub-objects for loading. Each Load reads fields in exactly the order its
 * Save writes them. The object's load rejects a PIMA mode above 1 or a station ID outside
 * 1792..2042 instead of clamping them as the setters do.
 */
#include "receivers/tarvo/QoTarvoLink.h"

// ---- channel base ----------------------------------------------------------

void TQoTarvoChannelBase::LoadBaseFields(TQoStream& Stream) {
    // The block tag comes first, and the fields follow in the order SaveBaseFields writes them, so
    // a change to one must be made in the other as well.
    ReadBlock(Stream);
    FID = ReadChannelID(Stream);
    FDescription = ReadRxText(Stream);
    FBSActivityTimeout = ReadRxTimeout(Stream);
    FObjectStatusValidTimeout = ReadRxTimeout(Stream);
}

void TQoTarvoChannelBase::SaveBaseFields(TQoStream& Stream) {
    WriteBlock(Stream);
    // The ID goes out as one byte, which ReadChannelID reads back on load.
    Stream.WriteU8(FID);
    WriteRxText(Stream, FDescription);
    Stream.WriteU16(FBSActivityTimeout);
    Stream.WriteU16(FObjectStatusValidTimeout);
}

// ---- Tarvo channel ---------------------------------------------------------

bool TQoTarvoChannel::HoldsObject(const TQoObject& Child) const { return RxIsA<TQoTarvoObject>(Child); }

TQoTarvoObject* TQoTarvoChannel::GetObjectByIndex(std::uint16_t Index) const {
    // The static_cast assumes every child of this channel is a TQoTarvoObject, the only kind
    // HoldsObject accepts.
    return static_cast<TQoTarvoObject*>(TQoRxChannel::GetObjectByIndex(Index));
}

TQoTarvoObject* TQoTarvoChannel::GetObjectByID(std::uint16_t AID) const {
    return static_cast<TQoTarvoObject*>(TQoRxChannel::GetObjectByID(AID));
}

TQoTarvoObject* TQoTarvoChannel::AddObject(std::uint16_t AID, const std::u16string& ADescription) {
    return AddObjectOf<TQoTarvoObject>(AID, ADescription);
}

std::unique_ptr<TQoObject> TQoTarvoSerialChannel::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    // The byte parameter is ignored, and the channel is built with its owner only, so its settings
    // stay at their defaults until a stream load fills them.
    return std::make_unique<TQoTarvoSerialChannel>(AOwner);
}

std::unique_ptr<TQoObject> TQoTarvoNetChannel::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoTarvoNetChannel>(AOwner);
}

// ---- Tarvo object ----------------------------------------------------------

std::unique_ptr<TQoObject> TQoTarvoObject::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoTarvoObject>(AOwner);
}

bool TQoTarvoObject::HoldsSubObject(const TQoObject& Child) const { return RxIsA<TQoTarvoSubObject>(Child); }

TQoTarvoSubObject* TQoTarvoObject::GetSubObjectByIndex(std::uint8_t Index) const {
    return static_cast<TQoTarvoSubObject*>(SubObjectAt(Index));
}

TQoTarvoSubObject* TQoTarvoObject::GetSubObjectByID(std::uint8_t AID) const {
    return static_cast<TQoTarvoSubObject*>(TQoRxZonedObject::GetSubObjectByID(AID));
}

TQoTarvoSubObject* TQoTarvoObject::AddSubObject(std::uint8_t AID, const std::u16string& ADescription) {
    return AddSubObjectOf<TQoTarvoSubObject>(AID, ADescription);
}

void TQoTarvoObject::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        ReadBlock(Stream);
        FID = Stream.ReadU16();
        FDescription = ReadRxText(Stream);
        FIsExtMode = ReadRxBool(Stream);
        FIsRedirectSubObjectAlarms = ReadRxBool(Stream);
        FPIMAMode = Stream.ReadU8();
        // A mode above 1 rejects the load, whereas SetPIMAMode would store 1 instead.
        RxLoadCheck(FPIMAMode <= 1);
        FPIMAStationID = Stream.ReadU16();
        // An ID such as 1791 or 2043 rejects the load here; SetPIMAStationID would store 1792
        // instead.
        RxLoadCheck(IsPIMAStationID(FPIMAStationID));
        FActivityTimeout = ReadRxTimeout(Stream);
        // The previous status and extended status come last, the same order SaveToStream writes
        // them in.
        FPrevStatus = ReadTarvoPrevObjectStatus(Stream);
        FPrevZelkStatusExt = ReadZelkPrevStatusExt(Stream);
    });
}

void TQoTarvoObject::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU16(FID);
        WriteRxText(Stream, FDescription);
        WriteRxBool(Stream, FIsExtMode);
        WriteRxBool(Stream, FIsRedirectSubObjectAlarms);
        Stream.WriteU8(FPIMAMode);
        Stream.WriteU16(FPIMAStationID);
        // The time-out is written as a plain 16-bit value and read back through ReadRxTimeout.
        Stream.WriteU16(FActivityTimeout);
        WriteTarvoPrevObjectStatus(Stream, FPrevStatus);
        WriteZelkPrevStatusExt(Stream, FPrevZelkStatusExt);
    });
}

std::unique_ptr<TQoObject> TQoTarvoSubObject::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoTarvoSubObject>(AOwner);
}
