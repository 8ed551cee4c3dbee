#pragma once
// Bit helpers and a thread that runs one routine once.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>

// Bit Bit (0 to 7) of Value is 1; a Bit of 8 or more gives false.
inline bool IsBitSet(std::uint8_t value, std::uint8_t bit) { return bit < 8 && ((value >> bit) & 1u) != 0; }

// Sets bit Bit of Value when Flag is true, clears it when false; a Bit of 8
// or more leaves Value as it is.
inline void SetBit(std::uint8_t& value, std::uint8_t bit, bool flag) {
    if (bit >= 8) return;
    const auto mask = static_cast<std::uint8_t>(1u << bit);
    value = flag ? static_cast<std::uint8_t>(value | mask) : static_cast<std::uint8_t>(value & ~mask);
}

// Runs one routine once on a thread of its own, started as soon as the object
// is constructed. The object owns the thread: WaitFor() and the destructor
// join it, so the routine never outlives the object that started it. The
// routine must take whatever locks its data need, and must not destroy its
// own TExecuteThread (a thread cannot join itself).
//
// An exception that escapes the routine ends the thread and is kept in
// FatalException(); it never takes the program down.
class TExecuteThread final {
public:
    using TProcedure = void (*)();
    using TMethodProcedure = std::function<void()>;
    using TNotifyEvent = std::function<void(TExecuteThread* sender)>;

    // A plain procedure. (A template so that a lambda goes to the method
    // overload instead of being ambiguous with it.)
    template <typename F>
    requires std::is_same_v<std::decay_t<F>, TProcedure>
    explicit TExecuteThread(F procedure) : FProcedure(procedure) { Start(); }
    // A method bound to its object.
    explicit TExecuteThread(TMethodProcedure method);
    // A notify event; it receives this thread as the sender.
    explicit TExecuteThread(TNotifyEvent notify);

    ~TExecuteThread();
    TExecuteThread(const TExecuteThread&) = delete;
    TExecuteThread& operator=(const TExecuteThread&) = delete;

    // Waits until the routine has returned. Called by the owner, never from
    // the routine itself.
    void WaitFor();
    // The routine has returned.
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    // The exception that ended the routine, or null. Read after WaitFor().
    std::exception_ptr FatalException() const { return FFatalException; }

private:
    void Start();
    void Execute();

    TProcedure FProcedure = nullptr;
    TMethodProcedure FMethod;
    TNotifyEvent FNotify;
    std::exception_ptr FFatalException;
    std::atomic<bool> FFinished{false};
    std::thread FThread;  // last: started once everything above is set
};

// Starts AMethod on a thread of its own; the caller owns the returned thread
// and keeps it until the method has returned (its destructor waits for that).
std::unique_ptr<TExecuteThread> ExecuteMethod(TExecuteThread::TMethodProcedure method);
