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
    const std::uint32_t activation = FLife.Session();
    lines.Handling = true;
    FHandling.push_back(Connection.Id);
    while (!lines.InHand.empty()) {
        // A switch-off drops the rest.
        if (FLife.Session() != activation) {
            DropLines(lines);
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
    const std::size_t from = Lines.InHand.size();
    for (const std::uint8_t b : bytes) {
        if (Lines.Assembler.Feed(b) != TQoLineAssembler::Result::Line) continue;
        Lines.InHandBytes += Lines.Assembler.Line().size();
        Lines.InHand.push_back({Lines.Assembler.Line()});
    }
    // Each line takes its place in the received-line list as it is read,
    // whenever it is queued there.
    if (const std::size_t cut = Lines.InHand.size() - from; cut != 0) {
        const std::uint64_t seq = FIncomingMsgList.Reserve(cut);
        for (std::size_t i = 0; i < cut; ++i) Lines.InHand[from + i].Seq = seq + i;
    }
    FMostLineBytesInHand = std::max(FMostLineBytesInHand, Lines.InHandBytes);
    return taken;
}

void TQoIPController::DropLines(TConnectionLines& Lines) {
    for (const TLineInHand& line : Lines.InHand)
        if (line.Listed) FIncomingMsgList.Remove(line.Seq);
    Lines.InHand.clear();
    Lines.InHandBytes = 0;
}

bool TQoIPController::QueueAsRead(const TcpConnectionInfo& Connection, const TIPLine& Line, std::uint64_t Seq) {
    TIPHeld o(*this, Line.Source);
    if (!o) return false;
    const std::uint32_t allowed = o->AllowedAddress();
    if (allowed != 0 && Connection.RemoteAddress != allowed) return false;
    FIncomingMsgList.Add(Line.Source, Line.Cmd, Line.Params, Seq);
    return true;
}

void TQoIPController::PullInHand() {
    // Two reads' worth of lines in hand at most: a connection is read again
    // only while a whole read still fits; beyond, it waits in the kernel
    // until its handler is done (a request whose answer lies that far back
    // goes unanswered).
    const std::size_t turn = std::max<std::size_t>(1, FSettings.Server.MaxReadPerTurn);
    // The handlers of the answers may pump further and change the list.
    const std::vector<TcpConnectionId> handling = FHandling;
    for (const TcpConnectionId id : handling) {
        const auto it = FLines.find(id);
        TcpConnectionInfo info;
        if (it == FLines.end() || it->second.Closed || it->second.InHandBytes > turn ||
            !FServerSocket.Connection(id, info))
            continue;
        const std::size_t from = it->second.InHand.size();
        TakeLines(info, it->second);
        TakeAnswers(info, it->second, from);
    }
}

void TQoIPController::TakeAnswers(const TcpConnectionInfo& Connection, TConnectionLines& Lines, std::size_t From) {
    std::vector<TLineInHand> now;
    for (std::size_t i = From; i < Lines.InHand.size();) {
        TLineInHand& line = Lines.InHand[i];
        TIPLine parsed;
        if (ParseIPLine(line.Text, parsed) != TIPLineStage::Complete ||
            !FIncomingMsgList.Awaits(parsed.Source, parsed.Cmd, parsed.Params, line.Seq)) {
            ++i;
            continue;
        }
        if (parsed.Cmd == kIPEventCmd) {
            // It carries an event, which waits its turn; the request gets it now.
            line.Listed = QueueAsRead(Connection, parsed, line.Seq);
            ++i;
            continue;
        }
        Lines.InHandBytes -= line.Text.size();
        now.push_back(std::move(line));
        Lines.InHand.erase(Lines.InHand.begin() + static_cast<std::ptrdiff_t>(i));
    }
    const std::uint32_t activation = FLife.Session();
    for (const TLineInHand& line : now) {
        // A switch-off in the handler of one drops the rest.
        if (FLife.Session() != activation) return;
        try {
            TcpConnectionInfo info;
            const bool open = FServerSocket.Connection(Connection.Id, info);
            HandleLine(open ? info : Connection, line, open, activation);
        } catch (...) {}
    }
}

void TQoIPController::HandleLine(const TcpConnectionInfo& Connection, const TLineInHand& Line, bool Open,
                                 std::uint32_t Activation) {
    // A line put on the list ahead of its turn leaves it again unless its
    // turn keeps it: a line dropped unhandled is not listed.
    struct TUnlist {
        TIncomingMsgList* List;
        std::uint64_t Seq;
        ~TUnlist() {
            if (List != nullptr) List->Remove(Seq);
        }
    } unlist{Line.Listed ? &FIncomingMsgList : nullptr, Line.Seq};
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
    if (stage != TIPLineStage::Complete || FLife.Session() != Activation) return;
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
    if (!Reporting(*o.get(), epoch) || !o->Connected() || FLife.Session() != Activation) return;
    o->FActivityCounter = 0;
    if (Line.Listed) unlist.List = nullptr;
    else FIncomingMsgList.Add(line.Source, line.Cmd, line.Params, Line.Seq);
    if (line.Cmd != kIPEventCmd) return;
    TIPLogGroups groups;
    if (!ReadIPLogGroups(line.Params, groups)) return;
    if (IsIPEventPassedOn(groups.Code)) ProcessObjectMsg(line.Source, IPLogEvent(groups));
}
