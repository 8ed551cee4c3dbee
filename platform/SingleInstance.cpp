/*
 * Finds a per-user folder for lock files, turns an instance name into a file name without slashes
 * or control characters, and holds an exclusive non-blocking flock on that file through
 * SingleInstanceLock. Acquire runs LockFolder, then LockFileName, then open and flock, and keeps
 * the descriptor and path only on success. CheckSingleInstance keeps one lock object for the whole
 * process and reports a clash only for HeldElsewhere.
 */
#include "platform/SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::platform {

namespace {

bool IsFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FromEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string LockFolder() {
    // The runtime folder is used only when it already exists; it is never created.
    if (const std::string runtime = FromEnv("XDG_RUNTIME_DIR"); IsFolder(runtime)) return runtime;
    std::string cache = FromEnv("XDG_CACHE_HOME");
    // An unset or relative XDG_CACHE_HOME falls back to $HOME/.cache, and a relative or unset HOME
    // gives an empty result.
    if (cache.empty() || cache.front() != '/') {
        const std::string home = FromEnv("HOME");
        if (home.empty() || home.front() != '/') return {};
        cache = home + "/.cache";
    }
    // EEXIST is accepted because another process may create the folder between the check and
    // mkdir; the next line checks again in case a file now stands there.
    if (!IsFolder(cache) && ::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return IsFolder(cache) ? cache : std::string();
}

std::string LockFileName(const std::string& name) {
    std::string file;
    file.reserve(name.size() + 5);
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        file.push_back(c == '/' || u < 0x20 || u == 0x7F ? '_' : c);
    }
    // Examples: "a/b" gives "a_b.lock", "" gives "_.lock", and ".." gives "_...lock".
    if (file.empty() || file == "." || file == "..") file = "_" + file;
    return file + ".lock";
}

SingleInstanceLock::~SingleInstanceLock() { Release(); }

SingleInstanceLock::Result SingleInstanceLock::Acquire(const std::string& name) {
    // A second call returns Acquired without looking at the new name.
    if (FFd >= 0) return Result::Acquired;
    const std::string folder = LockFolder();
    if (folder.empty()) return Result::Unavailable;
    const std::string path = folder + "/" + LockFileName(name);
    // With O_NOFOLLOW, a symbolic link in place of the file makes open fail, which gives
    // Unavailable.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Result::Unavailable;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is saved first because close may change it.
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? Result::HeldElsewhere : Result::Unavailable;
    }
    FFd = fd;
    FPath = path;
    return Result::Acquired;
}

void SingleInstanceLock::Release() {
    if (FFd < 0) return;
    ::close(FFd);  // closing the last descriptor drops the flock
    FFd = -1;
    FPath.clear();
}

bool CheckSingleInstance(const std::string& name) {
    // Held until the process ends; never freed, so no exit-time order matters.
    static SingleInstanceLock* lock = new SingleInstanceLock();
    // Unavailable also returns true.
    return lock->Acquire(name) != SingleInstanceLock::Result::HeldElsewhere;
}

}  // namespace qor::platform
