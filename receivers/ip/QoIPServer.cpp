// The IP controller's server: binding connections to objects and the
// lines of each connection, handled one at a time in the order they came.
#include <algorithm>

#include "receivers/ip/QoIPManager.h"
#include "receivers/ip/QoIPEventRules.h"
#include "receivers/ip/QoIPUse.h"

using qor::platform::TcpConnectionId;
using qor::platform::TcpConnectionInfo;
using qor::platform::TcpReactor;

// ---- the server's notifications --------------------------------------------

std::uint16_t TQoIPController::BindingOf(TcpConnectionId Connection) const {
    std::lock_guard lock(FBindLock);
    const auto was = FBindingOf.find(Connection);
    return was == FBindingOf.end() ? 0 : was->second;
}

bool TQoIPController::SendOn(TcpConnectionId Connection, const std::string& Line) {
    if (Connection == 0) return false;
    if (FServerSocket.Send(Connection, Line)) return true;
    // Refused: gone, or its queue is full because the peer takes nothing.
    // Such a peer is dropped; its close reports it like any other.
    CloseConnection(Connection);
    return false;
}

TcpConnectionId TQoIPController::BoundConnection(std::uint16_t AID) const {
    if (AID == 0) return 0;
    std::lock_guard lock(FBindLock);
    const auto b = FBound.find(AID);
    return b == FBound.end() ? 0 : *b->second.begin();
}

void TQoIPController::Bind(TcpConnectionId Connection, std::uint16_t AID) {
    std::lock_guard lock(FBindLock);
    if (!FServerSocket.SetData(Connection, AID)) return;
    if (const auto was = FBindingOf.find(Connection); was != FBindingOf.end()) {
        if (was->second == AID) return;
        if (const auto b = FBound.find(was->second); b != FBound.end()) {
            b->second.erase(Connection);
            if (b->second.empty()) FBound.erase(b);
        }
        FBindingOf.erase(was);
    }
    if (AID == 0) return;
    FBindingOf.emplace(Connection, AID);
    FBound[AID].insert(Connection);
}

void TQoIPController::ForgetConnection(TcpConnectionId Connection) {
    std::lock_guard lock(FBindLock);
    const auto was = FBindingOf.find(Connection);
    if (was == FBindingOf.end()) return;
    if (const auto b = FBound.find(was->second); b != FBound.end()) {
        b->second.erase(Connection);
        if (b->second.empty()) FBound.erase(b);
    }
    FBindingOf.erase(was);
}

void TQoIPController::CloseConnection(TcpConnectionId Connection) {
    // Its Data slot stays as it was: the disconnect reports it.
    ForgetConnection(Connection);
    FServerSocket.Close(Connection);
}

void TQoIPController::ServerSocketClientConnect(const TcpConnectionInfo& Connection) { Bind(Connection.Id, 0); }

void TQoIPController::ServerSocketClientDisconnect(const TcpConnectionInfo& Connection) {
    // Lines of it still in hand further up are handled as those of a closed
    // connection; its entry goes when they are done.
    if (const auto it = FLines.find(Connection.Id); it != FLines.end()) {
        if (it->second.Handling) it->second.Closed = true;
        else FLines.erase(it);
    }
    ForgetConnection(Connection.Id);
    try {
        if (Connection.Data < 1 || Connection.Data > 65535) return;
        const auto id = static_cast<std::uint16_t>(Connection.Data);
        EndObjectInfo(id, Connection.Id);
        TIPHeld o(*this, id);
        if (o && o->GoOffline()) ReportOffline(*o.get());
    } catch (...) {}
}

void TQoIPController::ServerSocketClientError(const TcpConnectionInfo& Connection, int& ErrorCode) {
    try {
        if (Connection.Data >= 1 && Connection.Data <= 65535) {
            const auto id = static_cast<std::uint16_t>(Connection.Data);
            EndObjectInfo(id, Connection.Id);
            TIPHeld o(*this, id);
            if (o && o->GoOffline()) ReportOffline(*o.get());
        }
    } catch (...) {}
    // Bound or not, a failed connection is closed: left open it would keep signalling.
    Bind(Connection.Id, 0);
    CloseConnection(Connection.Id);
    ErrorCode = 0;
}

void TQoIPController::ServerSocketClientRead(const TcpConnectionInfo& Connection) {
    // Never raised for a connection whose lines are being handled further up
    // (the server holds its reads back; PullInHand takes them): this frame
    // handles the connection's lines, those pulled meanwhile included, one
    // at a time in the order they came.
    TConnectionLines& lines = FLines[Connection.Id];
    if (TakeLines(Connection, lines) == 0 || lines.InHand.empty()) return;
    const std::uint32_t activation = FActivation;
    lines.Handling = true;
    FHandling.push_back(Connection.Id);
    while (!lines.InHand.empty()) {
        // A switch-off drops the rest.
        if (FActivation != activation) {
            lines.InHand.clear();
            lines.InHandBytes = 0;
            break;
        }
        const TLineInHand line = std::move(lines.InHand.front());
        lines.InHand.pop_front();
        lines.InHandBytes -= line.Text.size();
        try {
            TcpConnectionInfo now;
            const bool open = FServerSocket.Connection(Connection.Id, now);
            HandleLine(open ? now : Connection, line, open, activation);
        } catch (...) {
            // A failure in one line's handling leaves the next line to be read.
        }
    }
    FHandling.pop_back();
    lines.Handling = false;
    if (lines.Closed) FLines.erase(Connection.Id);
}

std::size_t TQoIPController::TakeLines(const TcpConnectionInfo& Connection, TConnectionLines& Lines) {
    std::vector<std::uint8_t> bytes;
    const std::size_t taken = FServerSocket.Receive(Connection.Id, bytes);
    for (const std::uint8_t b : bytes) {
        if (Lines.Assembler.Feed(b) != TQoLineAssembler::Result::Line) continue;
        TLineInHand line{Lines.Assembler.Line()};
        // Behind lines being handled: on the list now, for the requests that
        // wait in their handlers.
        if (Lines.Handling) line.Queued = QueueAsRead(Connection, line.Text);
        Lines.InHandBytes += line.Text.size();
        Lines.InHand.push_back(std::move(line));
    }
    return taken;
}

bool TQoIPController::QueueAsRead(const TcpConnectionInfo& Connection, const std::string& Text) {
    TIPLine line;
    if (ParseIPLine(Text, line) != TIPLineStage::Complete) return false;
    TIPHeld o(*this, line.Source);
    if (!o) return false;
    const std::uint32_t allowed = o->AllowedAddress();
    if (allowed != 0 && Connection.RemoteAddress != allowed) return false;
    AddIncomingMsg(line.Source, line.Cmd, line.Params);
    return true;
}

void TQoIPController::PullInHand() {
    // Two turns' worth of lines in hand at most; beyond, the connection
    // waits in the kernel until its handler is done (a request whose answer
    // lies that far back goes unanswered).
    const std::size_t bound = 2 * std::max<std::size_t>(1, FSettings.Server.MaxReadPerTurn);
    for (const TcpConnectionId id : FHandling) {
        const auto it = FLines.find(id);
        TcpConnectionInfo info;
        if (it == FLines.end() || it->second.Closed || it->second.InHandBytes >= bound ||
            !FServerSocket.Connection(id, info))
            continue;
        TakeLines(info, it->second);
    }
}

void TQoIPController::HandleLine(const TcpConnectionInfo& Connection, const TLineInHand& Line, bool Open,
                                 std::uint32_t Activation) {
    TIPLine line;
    const TIPLineStage stage = ParseIPLine(Line.Text, line);
    if (stage == TIPLineStage::Dropped) return;
    if (!Open) {
        // Its connection closed while it waited: reported only while its
        // object is online through another connection.
        TIPHeld o(*this, line.Source);
        if (!o || !o->Connected()) return;
    }
    OnRawMsg(this, line.Source, line.Raw);
    if (stage != TIPLineStage::Complete || FActivation != Activation) return;
    TIPHeld o(*this, line.Source);
    if (!o) return;
    const std::uint32_t allowed = o->AllowedAddress();
    if (allowed != 0 && Connection.RemoteAddress != allowed) return;

    // Only a connection still open on a server still on binds (the handler
    // of the raw report may have closed it or switched the server off).
    TcpConnectionInfo now;
    Open = Open && FServerSocket.Connection(Connection.Id, now);
    std::uint32_t epoch = o->LinkEpoch();
    if (Open) {
        const bool fresh = BindingOf(Connection.Id) != line.Source;
        Bind(Connection.Id, line.Source);
        std::vector<TcpConnectionId> others;
        if (line.Source != 0) {
            std::lock_guard lock(FBindLock);
            if (const auto b = FBound.find(line.Source); b != FBound.end())
                for (TcpConnectionId id : b->second)
                    if (id != Connection.Id) others.push_back(id);
        }
        for (TcpConnectionId id : others) {
            TcpConnectionInfo other;
            if (!FServerSocket.Connection(id, other)) continue;
            if (other.RemoteAddress == Connection.RemoteAddress && other.RemotePort == Connection.RemotePort) continue;
            // Taken over: its close reports nothing.
            Bind(id, 0);
            CloseConnection(id);
        }
        if (o->GoOnline()) {
            epoch = o->LinkEpoch();
            DoObjectConnected(line.Source);
        } else if (fresh && !o->FRemoved) {
            // A new connection of an object already online (one that took
            // over): the panel behind it is read anew.
            StartObjectInfo(*o.get(), Connection.Id);
        }
    }
    // Nothing more once a handler has removed the object or taken it offline.
    if (!Reporting(*o.get(), epoch) || !o->Connected() || FActivation != Activation) return;
    o->FActivityCounter = 0;
    if (!Line.Queued) AddIncomingMsg(line.Source, line.Cmd, line.Params);
    if (line.Cmd != kIPEventCmd) return;
    TIPLogGroups groups;
    if (!ReadIPLogGroups(line.Params, groups)) return;
    if (IsIPEventPassedOn(groups.Code)) ProcessObjectMsg(line.Source, IPLogEvent(groups));
}
