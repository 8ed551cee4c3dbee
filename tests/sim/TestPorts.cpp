#include "tests/sim/TestPorts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace qorsim {

namespace {

// Below it a bind needs privileges and well-known services live.
constexpr unsigned kLowestPort = 1024;

struct Range {
    unsigned First = 0, Last = 0;
};

// The ports the kernel hands out for a port-0 bind or a connection.
Range EphemeralPorts() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    Range r;
    if (in >> r.First >> r.Last && r.First <= r.Last && r.Last <= 65535) return r;
    return {32768, 60999};  // the kernel's default
}

// The first port of every block outside the ephemeral range: above it first
// (where services seldom listen), then below it downwards. Every block when
// the range leaves none outside: the tests still share no port then, though
// another program's port-0 bind can take one.
std::vector<std::uint16_t> Blocks() {
    const Range eph = EphemeralPorts();
    std::vector<std::uint16_t> above, below, all;
    for (unsigned first = kLowestPort; first + kTestPortBlock - 1 <= 65535; first += kTestPortBlock) {
        const unsigned last = first + kTestPortBlock - 1;
        all.push_back(static_cast<std::uint16_t>(first));
        if (first > eph.Last) above.push_back(static_cast<std::uint16_t>(first));
        else if (last < eph.First) below.insert(below.begin(), static_cast<std::uint16_t>(first));
    }
    above.insert(above.end(), below.begin(), below.end());
    if (above.empty()) {
        std::fprintf(stderr, "test ports: the ephemeral range %u-%u leaves no port outside it\n", eph.First, eph.Last);
        return all;
    }
    return above;
}

TestPortError Failure(const std::string& what) {
    return TestPortError("test ports: " + what + "; no test port is handed out without the user's port lock");
}
// What failed on path, with the reason errno gives: read before anything
// else can change it.
TestPortError SystemFailure(const char* what, const std::string& path, const char* note = "") {
    const int error = errno;
    return Failure(what + (" " + path) + note + ": " + std::generic_category().message(error));
}

// An open descriptor, closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : FFd(fd) {}
    Fd(Fd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Close();
            FFd = std::exchange(other.FFd, -1);
        }
        return *this;
    }
    ~Fd() { Close(); }
    int Get() const { return FFd; }
    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }

private:
    int FFd = -1;
};

// The port lock file of folder, open for writing, with the folder kept
// open beside it; throws TestPortError. The folder is made if missing; it
// must be this user's own folder (not a link to one) that no one else may
// write in, so that no other user can have put a file or a link of theirs
// where this user's processes lock. The lock file must be a plain file of
// this user's.
struct LockFile {
    Fd Folder, File;
    std::string Path;
};

LockFile OpenLockFile(const std::string& folder) {
    LockFile lock;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw SystemFailure("cannot make the folder", folder);
    lock.Folder = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (lock.Folder.Get() < 0) throw SystemFailure("cannot open the folder", folder, " (a link, or no folder)");
    struct stat st {};
    if (::fstat(lock.Folder.Get(), &st) != 0) throw SystemFailure("cannot look at the folder", folder);
    if (st.st_uid != ::geteuid())
        throw Failure("the folder " + folder + " belongs to user " + std::to_string(st.st_uid) + ", not to this one");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw Failure("others may write in the folder " + folder + " (mode " + mode + "): make it 0700 or remove it");
    }
    // The age-based clean-up of /tmp passes over a folder held so, and the
    // hold goes with the process.
    (void)::flock(lock.Folder.Get(), LOCK_SH | LOCK_NB);
    const std::string& path = lock.Path = folder + "/ports.lock";
    lock.File = Fd(::openat(lock.Folder.Get(), "ports.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.File.Get() < 0) throw SystemFailure("cannot open the lock file", path);
    if (::fstat(lock.File.Get(), &st) != 0) throw SystemFailure("cannot look at the lock file", path);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        throw Failure("the lock file " + path + " is not a plain file of this user's");
    return lock;
}

// A socket of the type binds port on every address (no address reuse).
bool Bindable(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class Pool {
public:
    std::uint16_t Next() {
        std::lock_guard guard(FMutex);
        // A child of fork shares its parent's lock and blocks: it takes its own.
        if (FOwner != ::getpid()) Start();
        if (FFailure) throw *FFailure;
        // Own blocks looked through again without a free port.
        std::size_t barren = 0;
        for (;;) {
            while (FNext <= FLast) {
                const auto port = static_cast<std::uint16_t>(FNext++);
                if (FreeForUdpAndTcp(port)) return port;
            }
            if (FMine.size() < kTestPortBlocksPerProcess && Claim()) continue;
            // Its share is held, or no other block is to be had: its own
            // blocks again, oldest first.
            if (FMine.empty() || barren++ >= FMine.size()) return 0;
            FNext = FMine[FReuse];
            FLast = FNext + kTestPortBlock - 1;
            FReuse = (FReuse + 1) % FMine.size();
        }
    }

    void UseFolder(const std::string& folder) {
        std::lock_guard guard(FMutex);
        FFolder = folder;
    }

private:
    void Start() {
        FOwner = ::getpid();
        FNext = 1;
        FLast = 0;
        FTried = 0;
        FMine.clear();
        FReuse = 0;
        FFailure.reset();
        // Users start apart, each in a lock file of their own.
        FCursor = FBlocks.empty() ? 0 : static_cast<std::size_t>(::geteuid()) * 97 % FBlocks.size();
        // The parent's copies of the lock's descriptors close here; its locks
        // stay with its own (a lock of an open file goes with the last
        // descriptor of it). This one's locks meet them as another
        // process's would.
        try {
            FLock = OpenLockFile(FFolder.empty() ? TestPortLockFolder() : FFolder);
        } catch (const TestPortError& e) {
            FLock = {};
            FFailure = e;
        }
    }

    // The next block no other process holds, locked until this one ends.
    bool Claim() {
        for (; FTried < FBlocks.size(); ++FTried, FCursor = (FCursor + 1) % FBlocks.size()) {
            const unsigned first = FBlocks[FCursor];
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = first;
            lock.l_len = kTestPortBlock;
            // A lock of the open file, not of the process: a second
            // descriptor of this process meets it too.
            if (::fcntl(FLock.File.Get(), F_OFD_SETLK, &lock) != 0) {
                if (errno == EAGAIN || errno == EACCES) continue;  // another process holds it
                FFailure = SystemFailure("cannot lock a block of the port lock file", FLock.Path);
                throw *FFailure;
            }
            ++FTried;
            FCursor = (FCursor + 1) % FBlocks.size();
            FNext = first;
            FLast = first + kTestPortBlock - 1;
            FMine.push_back(static_cast<std::uint16_t>(first));
            return true;
        }
        return false;
    }

    std::mutex FMutex;
    const std::vector<std::uint16_t> FBlocks = Blocks();
    std::string FFolder;
    pid_t FOwner = 0;
    LockFile FLock;
    std::optional<TestPortError> FFailure;
    unsigned FNext = 1, FLast = 0;
    std::size_t FTried = 0;
    std::size_t FCursor = 0;
    // The blocks this process holds, in the order claimed, and the next of
    // them to hand out again once its share is held.
    std::vector<std::uint16_t> FMine;
    std::size_t FReuse = 0;
};

Pool& ThePool() {
    static Pool* const pool = new Pool;  // never destroyed: threads may still ask while the program ends
    return *pool;
}

}  // namespace

std::string TestPortLockFolder() { return "/tmp/qor-test-ports-" + std::to_string(::geteuid()); }

void UseTestPortLockFolder(const std::string& folder) { ThePool().UseFolder(folder); }

bool FreeForUdpAndTcp(std::uint16_t port) { return Bindable(SOCK_DGRAM, port) && Bindable(SOCK_STREAM, port); }

std::uint16_t TestPort() { return ThePool().Next(); }

std::uint16_t OpenOnTestPort(const std::function<bool(std::uint16_t)>& open) {
    for (int i = 0; i < kTestPortAttempts; ++i) {
        const std::uint16_t port = TestPort();
        if (port == 0) return 0;
        if (open(port)) return port;
    }
    return 0;
}

}  // namespace qorsim
