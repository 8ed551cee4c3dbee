// The command module's link to the device core: the two managers, the
// device-event hand-over, the current device, connecting and disconnecting,
// and reading a presented key for the editors.
#include "app/uCmdModule.h"

#include "app/uMessageSink.h"
#include "app/dialogs/uSettingsForm.h"
#include "core/QoClasses.h"
#include "core/QoDeviceEx.h"
#include "core/QoKeyManager.h"
#include "core/QoLink.h"
#include "core/QoManager.h"
#include "platform/Clock.h"

#include <QEventLoop>
#include <QTimer>

#include <cstdlib>

// Created by CreateManagers, freed and nulled by DestroyManagers; every function here tests it for
// null except ConnectDevice, which runs only after CmdSetDeviceLink has checked it.
TQoManager* DeviceManager = nullptr;
// Same lifetime as DeviceManager; reached through KeyReader(), which yields null while it does not
// exist.
TQoKeyManager* KeyReaderManager = nullptr;

namespace {

// First line of each connect-failure message; the second line is kNotFound or kCannotOpen, joined
// by kLineBreak.
const QString kLinkError = QStringLiteral("Ошибка в процессе установки связи с прибором.");
const QString kNotFound = QStringLiteral("Прибор не обнаружен.");
const QString kCannotOpen = QStringLiteral("Невозможно открыть канал связи.");
// The two sentences of a connect failure stand on two lines.
const QString kLineBreak = QStringLiteral("\r\n");

// ID given to the single channel ConnectDevice adds; the rest of this file finds that channel by
// index 0, not by this ID.
constexpr std::uint32_t kChannelID = 1;
// Codes of the messages that DeviceConnectedHandler and DeviceDisconnectedHandler make up and post
// along the same path as device log messages.
constexpr std::uint8_t kEventConnected = 254;
constexpr std::uint8_t kEventDisconnected = 255;

TQoKeyController* KeyReader() { return KeyReaderManager != nullptr ? KeyReaderManager->Controller() : nullptr; }

// The command module's view of a core device.
class TQorCoreDevice : public TQorCmdDevice {
public:
    // Stores a raw pointer without owning it; every override dereferences FDevice unchecked, so a
    // target must be set before any call.
    void SetTarget(TQoDevice* device) { FDevice = device; }

    std::uint32_t ID() const override { return FDevice->ID(); }
    // Only a TQoSimpleDevice has an owner channel here; any other device, or one with no channel,
    // reports false.
    bool ChannelConnected() override {
        auto* simple = dynamic_cast<TQoSimpleDevice*>(FDevice);
        TQoChannel* channel = simple != nullptr ? simple->OwnerChannel() : nullptr;
        return channel != nullptr && channel->Connected();
    }
    bool IsDeviceConnected() override { return FDevice->IsDeviceConnected(); }
    // Operations of TQoBaseDevice return false, or do nothing, when the target is some other kind
    // of device.
    bool IsValidMasterCode() override { return Base() != nullptr && Base()->IsValidMasterCode(); }
    void SetMasterCode(const TQoKey& code) override {
        if (Base() != nullptr) Base()->SetMasterCode(code);
    }
    bool ReadRevision(std::uint8_t& revision) override { return FDevice->ReadRevision(revision); }
    bool OpenMasterMode(std::uint8_t mode) override { return Base() != nullptr && Base()->OpenMasterMode(mode); }
    bool CloseMasterMode(std::uint8_t mode) override { return Base() != nullptr && Base()->CloseMasterMode(mode); }
    bool WriteNewMasterCode(const TQoKey& code) override {
        return Base() != nullptr && Base()->WriteNewMasterCode(code);
    }
    bool ReadRTC(double& value) override { return Base() != nullptr && Base()->ReadRTC(value); }
    bool WriteRTC(double value) override { return Base() != nullptr && Base()->WriteRTC(value); }
    // The core takes the stream by pointer, so the reference's address is handed on.
    bool ReadProgram(TQoMemoryStream& stream, TQoProgress* progress) override {
        return Base() != nullptr && Base()->ReadProgram(&stream, progress);
    }
    bool WriteProgram(TQoMemoryStream& stream, TQoProgress* progress) override {
        return Base() != nullptr && Base()->WriteProgram(&stream, progress);
    }
    bool ReadEventLog(TQoMemoryStream& stream, TQoProgress* progress) override {
        return Base() != nullptr && Base()->ReadEventLog(&stream, progress);
    }

private:
    // Cast again on every call, so a retargeted view never keeps a stale base pointer.
    TQoBaseDevice* Base() const { return dynamic_cast<TQoBaseDevice*>(FDevice); }

    TQoDevice* FDevice = nullptr;
};

// A function-local static, built on first use; empty until SetCurrentDeviceSource fills it, and
// while empty GetCurrentDevice asks the manager.
std::function<TQorCmdDevice*()>& CurrentDeviceSource() {
    static std::function<TQorCmdDevice*()> source;
    return source;
}

// The device at index 0 of the channel at index 0.
TQoDevice* ManagerDevice() {
    // Null when there are no managers, no channel, or a channel without a device.
    if (DeviceManager == nullptr) return nullptr;
    TQoChannel* channel = DeviceManager->GetChannelByIndex(0);
    return channel != nullptr ? channel->GetDeviceByIndex(0) : nullptr;
}

void PostDeviceEvent(const TQoEventMsg& msg) {
    // The lambda holds its own copy of msg, so the message reaching DeliverDeviceEvent on the GUI
    // thread does not depend on the caller's object still living.
    PostToGuiThread([msg] { DeliverDeviceEvent(msg); });
}

// Everything of a connect after the wait cursor; false on any failure.
bool ConnectDevice() {
    TQoChannel* channel = nullptr;
    // ChannelType 1 picks the serial port; any other value builds a network channel from NetPort
    // and NetAddress.
    if (QorSettings.ChannelType == 1) {
        channel = DeviceManager->AddChannel(kChannelID, QorSettings.ComPort, std::u16string());
    } else {
        channel = DeviceManager->AddChannel(kChannelID, QorSettings.NetPort, QorSettings.NetAddress, std::u16string());
        // The UDP local-port override applies only when the channel really is a TQoNetChannel;
        // without the environment variable the channel keeps its own port.
        if (auto* net = dynamic_cast<TQoNetChannel*>(channel)) {
            if (const auto local = UdpLocalPortOverride()) net->SetLocalPort(*local);
        }
    }
    // No message for a channel that could not be added; CmdSetDeviceLink then removes whatever
    // channel sits at index 0.
    if (channel == nullptr) return false;
    std::uint32_t id = 0;
    // Detection fills id, which AddDevice below registers; a failure shows the two-line message.
    if (!channel->DetectSingleDeviceID(id)) {
        ShowErrorMessage(kLinkError + kLineBreak + kNotFound);
        return false;
    }
    if (channel->AddDevice(id, std::u16string(), nullptr) == nullptr) return false;
    if (!channel->Open(true)) {
        ShowErrorMessage(kLinkError + kLineBreak + kCannotOpen);
        return false;
    }
    // The key reader is opened last and only after the channel opened; if it fails to open, the
    // connect still returns true.
    if (QorSettings.UseKeyReader) {
        if (TQoKeyController* reader = KeyReader()) {
            reader->SetPort(QorSettings.KeyReaderPort);
            reader->Open();  // a reader that does not open is not reported
        }
    }
    return true;
}

// Lets the window live for `ms` milliseconds (input is held off by the busy
// guard of the command this runs in).
void PauseProcessingMessages(int ms) {
    // A nested event loop, so painting and posted device events go on during the pause; the timer
    // is tied to the loop and ends it after ms, such as one KeyReaderPollMs between key-reader
    // polls.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

// ---------------------------------------------------------------- the current device

TQorCmdDevice* GetCurrentDevice() {
    // A source set through SetCurrentDeviceSource replaces the manager lookup completely,
    // including its null result.
    const auto& source = CurrentDeviceSource();
    if (source) return source();
    // One view shared by all callers and retargeted on each call; a pointer kept from an earlier
    // call is the same object and so follows the latest target.
    static TQorCoreDevice current;
    TQoDevice* device = ManagerDevice();
    // Null means no link, which CmdSetDeviceLink reads as a request to connect rather than
    // disconnect.
    if (device == nullptr) return nullptr;
    current.SetTarget(device);
    return &current;
}

// Passing an empty function brings back the default manager lookup.
void SetCurrentDeviceSource(std::function<TQorCmdDevice*()> source) { CurrentDeviceSource() = std::move(source); }

// Unlike GetCurrentDevice, each call makes a new view owned by the caller; the core device itself
// stays unowned.
std::unique_ptr<TQorCmdDevice> CmdDeviceOf(TQoDevice* device) {
    if (device == nullptr) return nullptr;
    auto view = std::make_unique<TQorCoreDevice>();
    view->SetTarget(device);
    return view;
}

// ---------------------------------------------------------------- managers

void CreateManagers() {
    // Destroying first means a repeated call does not leave the earlier managers allocated.
    DestroyManagers();
    RegisterQoClasses();  // done at program start; here for any other user of the module
    DeviceManager = new TQoManager();
    // The handlers are set before any channel exists, so they are in place for the first connect.
    DeviceManager->SetOnDeviceLogMsg(DeviceLogMsgHandler);
    DeviceManager->SetOnDeviceConnected(DeviceConnectedHandler);
    DeviceManager->SetOnDeviceDisconnected(DeviceDisconnectedHandler);
    KeyReaderManager = new TQoKeyManager();
    // The settings dialog hands its key-reader port on at once; the reader
    // takes it while closed.
    TfrmSettingsForm::OnKeyReaderPort = [](std::uint8_t port) {
        if (TQoKeyController* reader = KeyReader()) reader->SetPort(port);
    };
}

void DestroyManagers() {
    // Cleared first, because the callback reaches the key manager that is deleted next.
    TfrmSettingsForm::OnKeyReaderPort = nullptr;
    if (KeyReaderManager != nullptr) {
        // Each manager is deactivated before it is deleted, key reader first, and each pointer is
        // nulled, so a second call (FormClose, then the window's destructor) does nothing.
        KeyReaderManager->DeactivateKeyController();
        delete KeyReaderManager;
        KeyReaderManager = nullptr;
    }
    if (DeviceManager != nullptr) {
        DeviceManager->DeactivateQoController();
        delete DeviceManager;
        DeviceManager = nullptr;
    }
}

void DeviceLogMsgHandler(TQoObject*, std::uint32_t, const TQoEventMsg& Msg) { PostDeviceEvent(Msg); }

void DeviceConnectedHandler(TQoObject*, std::uint32_t, const void*) {
    // Only Date and Code are set; every other field keeps its default.
    TQoEventMsg msg;
    msg.Date = qor::platform::Now();
    msg.Code = kEventConnected;
    PostDeviceEvent(msg);
}

void DeviceDisconnectedHandler(TQoObject*, std::uint32_t) {
    TQoEventMsg msg;
    msg.Date = qor::platform::Now();
    msg.Code = kEventDisconnected;
    PostDeviceEvent(msg);
}

void DeliverDeviceEvent(const TQoEventMsg& Msg) {
    // Events are dropped unless the monitoring window is active and the current child form can
    // take them.
    if (!IsRTMFormActive()) return;
    if (auto* receiver = dynamic_cast<TQorEventMsgReceiver*>(CurrentChildForm.data())) receiver->AddEventMsg(Msg);
}

std::optional<std::uint16_t> UdpLocalPortOverride() {
    // Accepts 1 to 5 ASCII digits up to 65535: "5000" gives 5000, while "70000", "12a" and an
    // unset variable give nullopt. The length check comes first, so toInt never sees more than 5
    // digits.
    const QByteArray text = qgetenv("QOR_UDP_LOCAL_PORT");
    if (text.isEmpty() || text.size() > 5) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const int port = text.toInt();
    if (port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// ---------------------------------------------------------------- connecting

void CmdSetDeviceLink() {
    // A toggle: with a current device it disconnects, otherwise it connects.
    SetStatusText(QString());
    if (GetCurrentDevice() != nullptr) {
        // The child form closes before its channel does.
        CloseChildForm();
        if (DeviceManager != nullptr) {
            if (TQoChannel* channel = DeviceManager->GetChannelByIndex(0)) {
                channel->Close();
                DeviceManager->RemoveChannel(channel);
            }
        }
        // The key reader is closed only if it is connected.
        if (TQoKeyController* reader = KeyReader(); reader != nullptr && reader->Connected()) reader->Close();
        return;
    }
    if (DeviceManager == nullptr) return;
    TQorWaitCursor wait;
    bool connected = false;
    // An exception from the core counts as a failed connect and gets the same clean-up.
    try {
        connected = ConnectDevice();
    } catch (...) {
        connected = false;
    }
    if (!connected) {
        // A failed connect leaves no channel behind.
        if (TQoChannel* channel = DeviceManager->GetChannelByIndex(0)) DeviceManager->RemoveChannel(channel);
    }
}

// ---------------------------------------------------------------- presented keys

std::optional<TQoKey> ReadPresentedKey(std::uint32_t AID) {
    TQoKeyController* reader = KeyReader();
    // Two sources: a connected key reader when the settings ask for one, else the panel device
    // with ID AID.
    if (QorSettings.UseKeyReader && reader != nullptr && reader->Connected()) {
        std::uint32_t id = 0;
        std::uint8_t upgrade = 0;
        // The reader is first asked for its ID; if it does not answer, the function returns at
        // once, before the wait cursor.
        if (!reader->ReadID(id, upgrade)) return std::nullopt;
        TQorWaitCursor wait;
        // Up to kKeyReaderPolls reads with a KeyReaderPollMs pause after each miss; a key whose
        // first byte is 0 counts as no key yet.
        for (int attempt = 0; attempt < kKeyReaderPolls; ++attempt) {
            TQoKey key{};
            if (reader->ReadLastKeyID(key) && key[0] != 0) return key;
            PauseProcessingMessages(static_cast<int>(qor::platform::CurrentPauses().KeyReaderPollMs));
            // The program may have begun to close meanwhile.
            if (KeyReader() != reader || !reader->Connected()) return std::nullopt;
        }
        return std::nullopt;
    }
    if (DeviceManager == nullptr) return std::nullopt;
    // Only a connected TQoControlDevice of a panel family is asked; any other device gives
    // nullopt.
    auto* panel = dynamic_cast<TQoControlDevice*>(DeviceManager->GetDeviceByID(AID));
    if (panel == nullptr) return std::nullopt;
    if (!IsPanelFamily(panel->Family())) return std::nullopt;
    if (!panel->IsDeviceConnected()) return std::nullopt;
    TQoKey key{};
    if (!panel->ReadLastKeyID(key)) return std::nullopt;
    return key;
}
