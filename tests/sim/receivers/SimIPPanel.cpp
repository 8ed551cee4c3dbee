/*
 * Plays one panel of the IP family over a loopback TCP connection. Connect starts a reader thread
 * (Run) that cuts the incoming stream into messages. Handle checks each message's addressing,
 * counts INIT and records every CMD1 payload, and Answer passes the payload to the device model
 * and writes an ANS1 or LOG1 line back. Test calls and answers both go through Write, whose lock
 * keeps their lines from interleaving. FLock guards the model, faults and records, and FChanged
 * wakes the Wait methods whenever a record is added or the peer goes.
 */
#include "tests/sim/receivers/SimIPPanel.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qorsim {

namespace {

// The simulator keeps its own tiny codec, so it never leans on the code it tests.
std::string Hex(const Bytes& bytes) {
    // Upper-case digits, so a request recorded as "0a" from the PC would not match this encoder's
    // output byte for byte.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // -1 marks a character that is not a hex digit, which makes Unhex reject the whole text.
    return -1;
}

bool Unhex(const std::string& text, Bytes& out) {
    // An odd length cannot be whole bytes. Empty text succeeds with an empty result, which Handle
    // then leaves unanswered.
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = Nibble(text[i]), low = Nibble(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

std::string Address(unsigned value) {
    char buf[16];
    // Zero-padded to seven digits, e.g. object 42 gives "0000042". A 16-bit object number never
    // needs more, so the fixed offsets in Handle hold.
    std::snprintf(buf, sizeof buf, "%07u", value);
    return buf;
}

// Only these commands get a line back; DropAnswers also counts only these. The others still reach
// the model, but its reply is thrown away.
bool AwaitsAnswer(std::uint8_t command) {
    switch (command) {
        case 0x01:
        case 0x03:
        case 0x05:
        case 0x06:
        case 0x08:
        case 0x0B: return true;
        default: return false;
    }
}

// "$$$#" to "#" command: 3 + 8 + 8 + 5 characters.
constexpr std::size_t kHeadLength = 24;

}  // namespace

SimIPPanel::SimIPPanel(std::uint16_t object, std::shared_ptr<DeviceModel> device, IPDeviceKind kind)
    : FObject(object), FDevice(std::move(device)), FKind(kind) {}

SimIPPanel::~SimIPPanel() { Disconnect(); }

bool SimIPPanel::Connect(std::uint16_t port) {
    // Joins any earlier reader thread and closes its socket first, so a reconnect never leaves two
    // threads on the object.
    Disconnect();
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(FFd);
        FFd = -1;
        return false;
    }
    const int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FPeerClosed = false;
    // Disconnect has just signalled the stop; without the reset the new Run would return on its
    // first wait.
    FStop.Reset();
    FThread = std::thread([this] { Run(); });
    return true;
}

void SimIPPanel::Disconnect() {
    // The thread is stopped and joined before the close, so Run never reads a descriptor that is
    // closed or already reused.
    FStop.Signal();
    if (FThread.joinable()) FThread.join();
    if (FFd >= 0) {
        ::close(FFd);
        FFd = -1;
    }
}

void SimIPPanel::Reset() {
    FStop.Signal();
    if (FThread.joinable()) FThread.join();
    if (FFd >= 0) {
        // Linger on with a zero timeout makes close send a reset instead of an orderly shutdown,
        // so the server's read fails.
        const linger abort{1, 0};
        ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(FFd);
        FFd = -1;
    }
}

std::uint16_t SimIPPanel::LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // 0 when there is no socket or its address cannot be read.
    if (FFd < 0 || ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

bool SimIPPanel::Write(const std::string& bytes, bool split) {
    std::lock_guard lock(FWriteLock);
    if (FFd < 0) return false;
    const auto put = [this](const char* data, std::size_t count) {
        while (count > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE. Any error or zero return fails the whole write.
            const ssize_t n = ::send(FFd, data, count, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    };
    if (!split || bytes.size() < 2) return put(bytes.data(), bytes.size());
    // A 21-byte line goes as 10 bytes, a 20 ms pause, then 11 bytes. A line under 2 bytes cannot
    // be split.
    const std::size_t half = bytes.size() / 2;
    if (!put(bytes.data(), half)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return put(bytes.data() + half, bytes.size() - half);
}

bool SimIPPanel::SendRaw(const std::string& bytes) {
    // The fault is read under FLock, but the write happens outside it, so a slow send never blocks
    // the model or the Wait methods.
    bool split = false;
    {
        std::lock_guard lock(FLock);
        split = FFaults.SplitLines;
    }
    return Write(bytes, split);
}

bool SimIPPanel::SendLine(const std::string& cmd, const std::string& params) {
    return SendRaw("$$$#0000000#" + Address(FObject) + "#" + cmd + params + "\r\n");
}

bool SimIPPanel::SendEvent(std::int32_t rank, std::int32_t code, std::int32_t arg1, std::int32_t arg2) {
    return SendRaw(EventLine(rank, code, arg1, arg2));
}

std::string SimIPPanel::EventLine(std::int32_t rank, std::int32_t code, std::int32_t arg1, std::int32_t arg2) const {
    // For object 5, EventLine(0, 36) gives "$$$#0000000#0000005#LOG1(0)(36)(0)(0)" with CR LF. The
    // destination is zeros and the sender is the object, the reverse of what Handle expects from
    // the PC.
    return "$$$#0000000#" + Address(FObject) + "#LOG1(" + std::to_string(rank) + ")(" + std::to_string(code) + ")(" +
           std::to_string(arg1) + ")(" + std::to_string(arg2) + ")\r\n";
}

void SimIPPanel::SetFaults(const IPClientFaults& faults) {
    std::lock_guard lock(FLock);
    FFaults = faults;
}

std::vector<std::string> SimIPPanel::Requests() const {
    std::lock_guard lock(FLock);
    return FRequests;
}

std::size_t SimIPPanel::InitCount() const {
    std::lock_guard lock(FLock);
    return FInits;
}

bool SimIPPanel::WaitUntil(const std::function<bool()>& pred, int timeoutMs) const {
    std::unique_lock lock(FLock);
    // The predicate runs with FLock held; the result is false only if it still fails at the
    // timeout.
    return FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

bool SimIPPanel::WaitRequests(std::size_t count, int timeoutMs) const {
    return WaitUntil([&] { return FRequests.size() >= count; }, timeoutMs);
}

bool SimIPPanel::WaitInits(std::size_t count, int timeoutMs) const {
    return WaitUntil([&] { return FInits >= count; }, timeoutMs);
}

void SimIPPanel::Run() {
    char buf[4096];
    for (;;) {
        const qor::platform::WaitResult w = qor::platform::WaitReadable(FFd, &FStop, -1);
        if (w == qor::platform::WaitResult::Stopped) return;
        // A wait result other than Ready counts as a failed read, so it ends the thread like a
        // closed connection.
        const ssize_t n = w == qor::platform::WaitResult::Ready ? ::recv(FFd, buf, sizeof buf, 0) : -1;
        if (n <= 0) {
            // Set before the notify, so a WaitUntil on PeerClosed wakes and sees it.
            FPeerClosed = true;
            FChanged.notify_all();
            return;
        }
        FInput.append(buf, static_cast<std::size_t>(n));
        // Messages start at "$$$"; INIT has no line end, the others end at CR LF.
        for (;;) {
            // FInput is touched only by this thread. Bytes before a "$$$" are dropped, and with no
            // "$$$" at all the whole buffer goes.
            const std::size_t start = FInput.find("$$$");
            if (start == std::string::npos) {
                FInput.clear();
                break;
            }
            FInput.erase(0, start);
            // An INIT is taken as exactly the 24-byte head, because no CR LF follows it.
            if (FInput.size() >= kHeadLength && FInput.compare(kHeadLength - 4, 4, "INIT") == 0) {
                Handle(FInput.substr(0, kHeadLength));
                FInput.erase(0, kHeadLength);
                continue;
            }
            const std::size_t end = FInput.find("\r\n");
            if (end == std::string::npos) break;
            Handle(FInput.substr(0, end));
            FInput.erase(0, end + 2);
        }
    }
}

void SimIPPanel::Handle(const std::string& message) {
    // "$$$#" destination "#0000000#" command ...
    if (message.size() < kHeadLength || message.compare(3, 1, "#") != 0 ||
        message.compare(4, 7, Address(FObject)) != 0 || message.compare(11, 9, "#0000000#") != 0)
        return;
    if (message.compare(20, 4, "INIT") == 0) {
        std::lock_guard lock(FLock);
        ++FInits;
        FChanged.notify_all();
        return;
    }
    if (message.compare(20, 5, "CMD1(") != 0 || message.back() != ')') return;
    // The hex between "CMD1(" at 20-24 and the final ")".
    const std::string hex = message.substr(25, message.size() - 26);
    Bytes payload;
    {
        std::lock_guard lock(FLock);
        // Every CMD1 is recorded, even one whose hex is bad and so gets no answer.
        FRequests.push_back(hex);
        FChanged.notify_all();
    }
    if (Unhex(hex, payload) && !payload.empty()) Answer(payload);
}

void SimIPPanel::Answer(const Bytes& payload) {
    const std::uint8_t command = payload[0];
    std::optional<Bytes> reply;
    std::string line;
    bool split = false;
    unsigned delay = 0;
    {
        std::lock_guard lock(FLock);
        // Silent and dropped requests return before the model sees them, so they leave the model
        // unchanged.
        if (FFaults.Silent) return;
        if (AwaitsAnswer(command) && FFaults.DropAnswers > 0) {
            --FFaults.DropAnswers;
            return;
        }
        split = FFaults.SplitLines;
        delay = FFaults.DelayMs;
        Bytes request = payload;
        const bool memory = command == 0x06 || command == 0x07;
        // The hub's own memory requests: address (2), count, 0.
        if (FKind == IPDeviceKind::Hub && memory && payload.size() >= 4) {
            // Moves byte 1 behind bytes 2 and 3 and adds a 0: payload 06 10 00 20 becomes 06 00 20
            // 10 00, with any data after it kept.
            request = {command, payload[2], payload[3], payload[1], 0};
            request.insert(request.end(), payload.begin() + 4, payload.end());
        }
        reply = FDevice->Handle(request);
        if (!AwaitsAnswer(command) || !reply) return;
        if (command == 0x06 && !reply->empty()) {
            // The answer repeats the request's size and address before the data.
            const std::size_t skip = FKind == IPDeviceKind::Hub ? 5 : 4;
            Bytes answer{0x06, payload[1], payload[2], payload[3]};
            if (reply->size() >= skip)
                answer.insert(answer.end(), reply->begin() + static_cast<std::ptrdiff_t>(skip), reply->end());
            else answer.resize(reply->size());  // a short reply stays short
            reply = answer;
        }
        // Master mode with a non-zero mode byte, accepted by the model (reply byte 1 non-zero),
        // answers with a LOG1 of code 4 instead of ANS1.
        if (command == 0x05 && payload.size() >= 9 && payload[8] != 0 && reply->size() >= 2 && (*reply)[1] != 0)
            line = "$$$#0000000#" + Address(FObject) + "#LOG1(0)(4)(0)(0)\r\n";
        else line = "$$$#0000000#" + Address(FObject) + "#ANS1(" + Hex(*reply) + ")\r\n";
    }
    if (delay > 0) {
        // The delay is waited outside FLock. A stop during it drops the answer, so Disconnect
        // never waits the full delay.
        if (FStop.Wait(static_cast<int>(delay))) return;
    }
    Write(line, split);
}

}  // namespace qorsim
