#pragma once
// The TarvoFlex tree under the controller: the Tarvo channels with the
// family's own object class, which has no sub-objects, no ext mode, no
// redirection and no PIMA mode, and carries a Template that tells the host
// which conversion its messages need.
#include <cstdint>
#include <memory>
#include <string>

#include "receivers/tarvo/QoTarvoLink.h"

class TQoTarvoFlexObject;

class TQoTarvoFlexChannel : public TQoTarvoChannelBase {
public:
    using TQoTarvoChannelBase::TQoTarvoChannelBase;

    TQoTarvoFlexObject* GetObjectByIndex(std::uint16_t Index) const;
    TQoTarvoFlexObject* GetObjectByID(std::uint16_t AID) const;
    // Null when the ID is already used.
    TQoTarvoFlexObject* AddObject(std::uint16_t AID, const std::u16string& ADescription);

protected:
    bool HoldsObject(const TQoObject& Child) const override;

private:
    bool FlexDialect() const override { return true; }
    std::uint8_t PimaMode(const TQoRxObject&) const override { return 12; }
    // The host converts: OnObjectMsg, then OnConvertObjectMsg gives the Zelk
    // event and a status hint that this channel applies.
    void ProcessObjectMsg(std::uint16_t Account, std::uint8_t ReceiverNum, std::uint8_t LineNum,
                          std::uint8_t ReceiveLevel, const TQoTarvoEventMsg& Msg) override;
};

class TQoTarvoFlexSerialChannel : public TTarvoSerialChannelOf<TQoTarvoFlexChannel> {
public:
    static constexpr const char* kClassName = "TQoTarvoFlexSerialChannel";
    using TTarvoSerialChannelOf::TTarvoSerialChannelOf;
    ~TQoTarvoFlexSerialChannel() override { EndLinkForDestruction(); }
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }
};

class TQoTarvoFlexNetChannel : public TTarvoNetChannelOf<TQoTarvoFlexChannel> {
public:
    static constexpr const char* kClassName = "TQoTarvoFlexNetChannel";
    using TTarvoNetChannelOf::TTarvoNetChannelOf;
    ~TQoTarvoFlexNetChannel() override { EndLinkForDestruction(); }
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }
};

class TQoTarvoFlexObject : public TQoRxObject, public TTarvoObjectLinkState {
public:
    static constexpr const char* kClassName = "TQoTarvoFlexObject";

    TQoTarvoFlexObject(TQoObject* AOwner, std::uint16_t AID, const std::u16string& ADescription)
        : TQoRxObject(AOwner, AID, ADescription) {
        FLastMsg.Code = -1;
    }
    explicit TQoTarvoFlexObject(TQoObject* AOwner) : TQoRxObject(AOwner) { FLastMsg.Code = -1; }
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }

    std::uint8_t UIDFamily() const override { return kZelkFamilyTarvoFlex; }

    // Which conversion the host applies to this object's messages (default 0).
    std::int32_t Template() const { return FTemplate; }
    void SetTemplate(std::int32_t Value) { FTemplate = Value; }

    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

private:
    std::int32_t FTemplate = 0;
};
