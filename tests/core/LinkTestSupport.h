#pragma once
// Shared helpers of the link and channel tests.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/QoLink.h"
#include "platform/FakeSerialPort.h"
#include "tests/sim/SimFrame.h"
#include "tests/sim/SimPty.h"

namespace linktest {

using Bytes = std::vector<std::uint8_t>;

// A COM number of its own for each use within this test process (the
// QOR_COM<N> variables belong to the process, so no other binary sees them).
inline unsigned NextCom() {
    static std::atomic<unsigned> next{40};
    return next++;
}

// Fixes the key byte of every request while alive.
class ScopedLinkKey {
public:
    explicit ScopedLinkKey(std::uint8_t key) {
        SetQoLinkKeySource([key] { return key; });
    }
    ~ScopedLinkKey() { SetQoLinkKeySource({}); }
};

// Installs link plugs while alive; the previous ones come back after.
class ScopedPlugs {
public:
    explicit ScopedPlugs(TQoLinkPlugs plugs) : FSaved(QoLinkPlugs()) { SetQoLinkPlugs(std::move(plugs)); }
    ~ScopedPlugs() { SetQoLinkPlugs(FSaved); }

private:
    TQoLinkPlugs FSaved;
};

// A serial channel on a recording fake port. Answer() decides, for every
// request the channel writes, which bytes the port then delivers (a whole
// reply frame, garbage, nothing).
struct FakeLink {
    std::function<std::optional<Bytes>(const qorsim::SimRequest&)> Answer;
    qor::platform::FakeSerialPort* Port = nullptr;
    std::unique_ptr<TQoSerialChannel> Channel;
    Bytes Written;

    explicit FakeLink(bool hubMode = false) {
        const unsigned com = NextCom();
        qorsim::BindCom(com, "/dev/fake-com");
        Channel = std::make_unique<TQoSerialChannel>(nullptr, 1, static_cast<std::uint8_t>(com), u"");
        Channel->SetHubMode(hubMode);
        Channel->SetPortFactory([this] {
            auto port = std::make_unique<qor::platform::FakeSerialPort>();
            Port = port.get();
            port->OnWrite = [this](qor::platform::FakeSerialPort& p, const Bytes& bytes) {
                Written.insert(Written.end(), bytes.begin(), bytes.end());
                std::size_t consumed = 0;
                auto request = qorsim::FindRequest(Written, true, true, consumed);
                if (!request) return;
                Written.clear();
                if (Answer) {
                    if (auto reply = Answer(*request)) p.QueueInput(*reply);
                }
            };
            return port;
        });
    }

    // A reply of the right form to a request, with these data.
    static Bytes Reply(const qorsim::SimRequest& r, const Bytes& data, std::uint8_t key = 0x33) {
        return qorsim::BuildReply(r.Mode, key, r.Address, data);
    }
};

}  // namespace linktest
