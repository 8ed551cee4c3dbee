/*
 * Models a hub that answers its own identification, takes forward requests (command 22) carrying
 * an inner request for an attached device, and queues that device's reply. Queued replies are
 * handed out one per fetch request (command 21), each optionally held back by time or by a count
 * of fetches. Faults apply to every hub reply, fetch replies included. AddStraightOrBehindHub
 * places a device on the line either directly or behind a new hub.
 */
#include "tests/sim/SimHub.h"

#include <algorithm>

namespace qorsim {

namespace {

// The fetch reply carries 21 and five bytes before the inner reply, all
// within 255 data bytes.
constexpr std::size_t kFetchHeader = 6;
// The inner reply can be at most 255 - 6 = 249 bytes.
constexpr std::size_t kMaxInner = 255 - kFetchHeader;

// The layout is 21, the device ID low byte first, the inner length, then the inner bytes; for
// example, a 3-byte inner reply gives 9 bytes.
Bytes FetchReply(std::uint32_t device, const Bytes& inner) {
    Bytes out(kFetchHeader + inner.size());
    out[0] = 21;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(device >> (8 * i));
    out[5] = static_cast<std::uint8_t>(inner.size());
    std::copy(inner.begin(), inner.end(), out.begin() + kFetchHeader);
    return out;
}

}  // namespace

std::optional<Bytes> HubModel::Handle(const Bytes& request) {
    if (request.empty()) return std::nullopt;
    std::optional<Bytes> reply;
    switch (request[0]) {
        case 21:
            // A fetch request with extra bytes gets no reply.
            if (request.size() == 1) reply = Fetch();
            break;
        case 22: reply = Forward(request); break;
        default: reply = AnswerOwn(request); break;
    }
    return Faults.Apply(std::move(reply));
}

std::optional<Bytes> HubModel::AnswerOwn(const Bytes& request) {
    if (request.size() == 1 && request[0] == 1) return IdentityReply(State.ID, State.Upgrade);
    return std::nullopt;
}

void HubModel::Queue(Pending entry) {
    if (entry.Reply.empty() || entry.Reply.size() > kMaxInner) return;
    // When the queue is full the oldest reply is dropped to make room.
    if (FQueue.size() >= kMaxWaiting) FQueue.pop_front();
    FQueue.push_back(std::move(entry));
}

void HubModel::QueueStale(std::uint32_t deviceID, Bytes reply) {
    // A stale reply is ready at once and needs no extra fetches.
    Queue({deviceID, std::move(reply), std::chrono::steady_clock::now(), 0});
}

Bytes HubModel::Forward(const Bytes& request) {
    const Bytes refused{22, 0};
    // The request is 22, a 4-byte device ID low byte first, a length n, then n inner bytes; any
    // bytes after those are ignored.
    if (request.size() < 7) return refused;
    const std::uint32_t device = request[1] | (request[2] << 8) | (request[3] << 16) |
                                 (static_cast<std::uint32_t>(request[4]) << 24);
    const std::size_t n = request[5];
    // The declared length decides what is passed on; more than is there is refused.
    if (n == 0 || 6 + n > request.size()) return refused;
    const Bytes inner(request.begin() + 6, request.begin() + 6 + static_cast<std::ptrdiff_t>(n));
    // The request is recorded even when it is refused below.
    State.Forwarded.emplace_back(device, inner);
    if (State.RefuseForward || device == 0) return refused;
    // Only the first device that accepts gets the request; it is accepted with {22, 1} even if
    // that device stays silent.
    for (const auto& d : FDevices) {
        if (!d->Accepts(device)) continue;
        if (std::optional<Bytes> reply = d->Handle(inner))
            Queue({device, std::move(*reply),
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(State.ReplyDelayMs),
                   State.LateFetches});
        return Bytes{22, 1};
    }
    return refused;
}

Bytes HubModel::Fetch() {
    // Every fetch is counted, including those that return a bare {21}.
    ++State.Fetches;
    if (State.EndlessData) return FetchReply(0, Bytes{0xAA, 0x55, 0xAA});
    if (FQueue.empty()) return Bytes{21};
    Pending& front = FQueue.front();
    // Only the front of the queue is served, so a reply that is held back also holds back every
    // reply behind it.
    if (front.FetchesLeft > 0 || std::chrono::steady_clock::now() < front.ReadyAt) {
        if (front.FetchesLeft > 0) --front.FetchesLeft;
        return Bytes{21};
    }
    Bytes reply = FetchReply(front.Device, front.Reply);
    FQueue.pop_front();
    return reply;
}

void AddStraightOrBehindHub(SimTransport& line, std::shared_ptr<DeviceModel> device, bool behindHub,
                            std::uint32_t hubID) {
    if (!behindHub) {
        line.Add(std::move(device));
        return;
    }
    // Apart from its ID, the new hub keeps the default HubState.
    HubState hub;
    hub.ID = hubID;
    auto model = std::make_shared<HubModel>(std::move(hub));
    model->Attach(std::move(device));
    line.Add(model);
}

}  // namespace qorsim
