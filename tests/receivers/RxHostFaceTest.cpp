// What a host can call on the threaded families' classes (Tarvo and TarvoFlex
// over serial and UDP, Nesk, Sedra), stated where the compiler checks it.
// The steps each family gives its comm thread, its timer, its parser or its
// switch-off are the family's own: a host that ran them would report an
// object online or offline without the traffic behind it, count a station's
// packet as a repeat, or speak on a line beside its thread. The operations
// a host does call stay callable.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/Thread.h"
#include "receivers/QoRxHost.h"
#include "receivers/nesk/QoNeskManager.h"
#include "receivers/sedra/QoSedraManager.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "receivers/tarvoflex/QoTarvoFlexManager.h"

namespace {

// ---- the family's own steps --------------------------------------------------

template <class T>
concept ObjectConnectable = requires(T& c, std::uint16_t a) { c.DoObjectConnected(a); };
template <class T>
concept ObjectDisconnectable = requires(T& c, std::uint16_t a) { c.DoObjectDisconnected(a); };
template <class T>
concept ObjectTimeable = requires(T& c, std::uint16_t a) { c.DoObjectResponseTimeout(a); };
template <class T>
concept MessageParsable = requires(T& c, std::string_view m, bool& n) { c.ParseMessage(m, n); };
template <class T>
concept ObjectMsgProcessable = requires(T& c, std::uint16_t a, std::uint8_t b, const TQoTarvoEventMsg& m) {
    c.ProcessObjectMsg(a, b, b, b, m);
};
template <class T>
concept TimerTickable = requires(T& c) { c.ActivityTimerTick(); };

// Sedra object.
template <class T>
concept ZelkMsgNotable = requires(T& o, std::uint16_t code) { o.NoteZelkMsg(code); };
template <class T>
concept RepeatAskable = requires(const T& o, std::uint16_t code) { o.IsRepeat(code); };
template <class T>
concept OfflineSendable = requires(T& o, TQoObject* sender) { o.GoOffline(sender); };

// Sedra channel: the line and the poll.
template <class T>
concept LineWritable = requires(T& c, std::uint8_t& n, const std::uint8_t* b) { c.WriteData(n, b, n); };
template <class T>
concept LineReadable = requires(T& c, std::uint8_t& n, std::uint8_t* b) { c.ReadData(n, b, n); };
template <class T>
concept ModemCommandable = requires(T& c, const std::string& s) { c.SendModemCommand(s); };
template <class T>
concept ModemReadable = requires(T& c, std::string& s) { c.ReadModemReply(s); };
template <class T>
concept CallAnswerable = requires(T& c) { c.AnswerCall(); };
template <class T>
concept PacketExchangeable = requires(T& c, std::uint8_t& n, std::uint8_t* b) { c.DataExchange(n, b, n); };
template <class T>
concept HubPollable = requires(T& c) { c.PollHub(); };
template <class T>
concept PollReplyApplicable = requires(T& c, const std::uint8_t* b) { c.ApplyPollReply(b, std::size_t{0}); };
template <class T>
concept NodeCommandable = requires(T& c, std::uint8_t n, TSedraBytes& r) { c.NodeCommand(n, n, n, true, r, 0u); };
template <class T>
concept ItemStatusAskable = requires(T& c, std::uint8_t n, std::uint32_t s) { c.NodeItemStatus(n, true, s); };
template <class T>
concept LineReplaceable = requires(T& c) { c.SetExchangeSeam(nullptr); };

// Sedra node command's line call.
template <class T>
concept LineCallBegun = requires(T& l, TQoSedraChannel* c, std::uint8_t n) { l.Begin(c, n, n, n, true); };
template <class T>
concept LineCallMade = requires(T& l, TSedraBytes& r) { l.Make(r); };

// The receiver lock's counted reasons and an item's keep record.
template <class T>
concept UseCountable = requires(T& l, const TQoObject* o) {
    l.BeginUse(o);
    l.EndUse(o);
};
template <class T>
concept Pinnable = requires(T& l, const std::vector<const TQoObject*>& chain) {
    l.Pin(chain);
    l.Unpin(chain);
};
template <class T>
concept KeptFreeable = requires(T& l, const void* tag) { l.FreeKept(tag); };
template <class T>
concept ThreadStopSettable = requires(T& l) { T::SetThreadStop(nullptr); };
// What only the tests and the benchmarks ask of the lock.
template <class T>
concept KeptCountable = requires(const T& l) { l.KeptCount(); };
template <class T>
concept WaiterAwaitable = requires(const T& l) { l.WaitForWaiter(1); };
template <class T>
concept Timeable = requires(T& l) {
    l.SetTiming(true);
    l.Times();
};
template <class T>
concept KeepRecordWritable = requires(const T& o) { o.SetKeepRecord(nullptr); };
// A channel's session and its users.
template <class T>
concept SessionReadable = requires(const T& c) { c.Session(); };
template <class T>
concept UsersAskable = requires(const T& c) { c.CanGo(); };

// ---- what a host calls ------------------------------------------------------

template <class T>
concept Lockable = requires(T& l, int ms) {
    l.lock();
    l.unlock();
    l.WaitUntilNothingKept(ms);
};

template <class T>
concept Switchable = requires(T& c) { c.SetActive(true); };
template <class T>
concept Tickable = requires(T& c) { c.UpdateObjectState(); };
template <class T>
concept ObjectsEditable = requires(T& c, std::uint16_t a) {
    c.AddObject(a, std::u16string());
    c.RemoveObjectByID(a);
    c.GetObjectByID(a);
};
template <class T>
concept SubObjectsEditable = requires(T& o, std::uint8_t a, bool v) {
    o.AddSubObject(a, std::u16string());
    o.RemoveSubObjectByID(a);
    o.SetExtMode(v);
    o.SetRedirectSubObjectAlarms(v);
};
template <class T>
concept NodeCommandsCallable = requires(T& n, std::uint8_t a) {
    n.CheckNode();
    n.GetNodeItemStatus();
    n.ClearNodeObjects();
    n.SetNodeType(a);
    n.AddNodeObject(a, a, true);
    n.RemoveNodeObject(a, a, true);
};

// The object transitions, the parse and the conversion of a channel of the
// status-keeping families: none is a host's.
template <class T>
constexpr bool TransitionsAreTheFamilys = !ObjectConnectable<T> && !ObjectDisconnectable<T> && !ObjectTimeable<T>;
template <class T>
constexpr bool TrafficIsTheThreads = !MessageParsable<T> && !ObjectMsgProcessable<T>;

static_assert(TransitionsAreTheFamilys<TQoRxChannel> && TrafficIsTheThreads<TQoTarvoChannelBase>);
static_assert(TransitionsAreTheFamilys<TQoTarvoSerialChannel> && TrafficIsTheThreads<TQoTarvoSerialChannel> &&
              Switchable<TQoTarvoSerialChannel> && Tickable<TQoTarvoSerialChannel> &&
              ObjectsEditable<TQoTarvoSerialChannel>);
static_assert(TransitionsAreTheFamilys<TQoTarvoNetChannel> && TrafficIsTheThreads<TQoTarvoNetChannel> &&
              Switchable<TQoTarvoNetChannel> && Tickable<TQoTarvoNetChannel> && ObjectsEditable<TQoTarvoNetChannel>);
static_assert(TransitionsAreTheFamilys<TQoTarvoFlexSerialChannel> && TrafficIsTheThreads<TQoTarvoFlexSerialChannel> &&
              Switchable<TQoTarvoFlexSerialChannel> && Tickable<TQoTarvoFlexSerialChannel> &&
              ObjectsEditable<TQoTarvoFlexSerialChannel>);
static_assert(TransitionsAreTheFamilys<TQoTarvoFlexNetChannel> && TrafficIsTheThreads<TQoTarvoFlexNetChannel> &&
              Switchable<TQoTarvoFlexNetChannel> && Tickable<TQoTarvoFlexNetChannel> &&
              ObjectsEditable<TQoTarvoFlexNetChannel>);
static_assert(TransitionsAreTheFamilys<TQoNeskChannel> && TrafficIsTheThreads<TQoNeskChannel> &&
              !TimerTickable<TQoNeskChannel> && Switchable<TQoNeskChannel> && ObjectsEditable<TQoNeskChannel>);
// The zoned objects keep their Part's operations.
static_assert(SubObjectsEditable<TQoTarvoObject> && SubObjectsEditable<TQoNeskObject>);

// The Sedra object: its repeat memory and its offline sequence are the
// polls', a removal's and a switch-off's.
static_assert(!ZelkMsgNotable<TQoSedraObject> && !RepeatAskable<TQoSedraObject> && !OfflineSendable<TQoSedraObject>);
static_assert(SubObjectsEditable<TQoSedraObject>);

// The Sedra channel: its line, its poll and the poll's records are its
// thread's; switching it is the host's. The node and hub commands reach the
// line through a line call only they make.
static_assert(!LineWritable<TQoSedraChannel> && !LineReadable<TQoSedraChannel>);
static_assert(!ModemCommandable<TQoSedraChannel> && !ModemReadable<TQoSedraChannel>);
static_assert(!CallAnswerable<TQoSedraChannel> && !PacketExchangeable<TQoSedraChannel>);
static_assert(!HubPollable<TQoSedraChannel> && !PollReplyApplicable<TQoSedraChannel>);
static_assert(!NodeCommandable<TQoSedraChannel> && !ItemStatusAskable<TQoSedraChannel>);
static_assert(!LineReplaceable<TQoSedraChannel>);
static_assert(Switchable<TQoSedraChannel>);
static_assert(!std::is_default_constructible_v<TSedraLineCall> && !LineCallBegun<TSedraLineCall> &&
              !LineCallMade<TSedraLineCall>);
static_assert(NodeCommandsCallable<TQoSedraNode>);

// The receiver lock a host holds for its reads: it locks and waits; what it
// keeps and counts is the library's. An item's keep record is the lock's.
static_assert(Lockable<TRxLock> && !UseCountable<TRxLock> && !Pinnable<TRxLock> && !KeptFreeable<TRxLock> &&
              !ThreadStopSettable<TRxLock> && !KeptCountable<TRxLock> && !WaiterAwaitable<TRxLock> &&
              !Timeable<TRxLock>);
static_assert(!KeepRecordWritable<TQoObject> && !KeepRecordWritable<TQoTarvoObject>);
static_assert(!SessionReadable<TQoTarvoSerialChannel> && !UsersAskable<TQoTarvoSerialChannel> &&
              !SessionReadable<TQoNeskChannel> && !UsersAskable<TQoNeskChannel> &&
              !SessionReadable<TQoSedraChannel> && !UsersAskable<TQoSedraChannel>);

// The Sedra comm thread: only its channel makes it, and the sender a host
// is given is a TQoObject and nothing more.
static_assert(!std::is_constructible_v<TSedraCommThread, TQoSedraChannel*>);
static_assert(std::is_convertible_v<TSedraCommThread*, TQoObject*>);
static_assert(!std::is_convertible_v<TSedraCommThread*, TRxCommThread*> &&
              !std::is_convertible_v<TSedraCommThread*, qor::platform::Thread*>);

}  // namespace
