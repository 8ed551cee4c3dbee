#pragma once
// One running copy of a program per user.
//
// The lock is an flock() on a file named after the program's instance name in
// $XDG_RUNTIME_DIR (else the user's cache folder). The kernel drops the lock
// when the holder ends, crash included, so a stale file never blocks a start.
#include <string>

namespace qor::platform {

class SingleInstanceLock {
public:
    SingleInstanceLock() = default;
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    enum class Result {
        Acquired,       // this is the only copy; the lock is held until Release or destruction
        HeldElsewhere,  // another copy holds the lock
        Unavailable,    // no lock file could be made (no usable folder); nothing is held
    };

    // Tries to take the lock named `name`. Taking it twice through the same
    // object keeps the first one.
    Result Acquire(const std::string& name);
    void Release();
    bool Held() const { return FFd >= 0; }
    const std::string& Path() const { return FPath; }

private:
    int FFd = -1;
    std::string FPath;
};

// The folder that holds the lock files: $XDG_RUNTIME_DIR when it names a
// folder, else $XDG_CACHE_HOME, else $HOME/.cache (made when missing).
// Empty when none can be had.
std::string LockFolder();

// The lock file's name for an instance name: the name with '/' and control
// characters replaced by '_', then ".lock".
std::string LockFileName(const std::string& name);

// The program-wide check: true when this is the only running copy of the
// program named `name` (or when no lock can be made at all, so the program
// still starts). The lock stays held for the life of the process.
bool CheckSingleInstance(const std::string& name);

}  // namespace qor::platform
