#include "tests/sim/TestPorts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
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

bool OwnFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// A folder only this user writes to: the runtime folder, else the user's
// cache folder, else the build's own.
std::string LockFolder() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && OwnFolder(run)) return run;
    std::string cache;
    if (const char* c = std::getenv("XDG_CACHE_HOME"); c != nullptr && *c == '/') {
        cache = c;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home != '/') {
            const passwd* pw = ::getpwuid(::geteuid());
            home = pw != nullptr ? pw->pw_dir : nullptr;
        }
        if (home != nullptr && *home == '/') cache = std::string(home) + "/.cache";
    }
    if (!cache.empty()) {
        ::mkdir(cache.c_str(), 0700);
        if (OwnFolder(cache)) return cache;
    }
#ifdef QOR_TEST_TEMP_DIR
    if (OwnFolder(QOR_TEST_TEMP_DIR)) return QOR_TEST_TEMP_DIR;
#endif
    return {};
}

// The lock file every test process of this user locks its blocks in; -1
// when there is none to be had.
int OpenLockFile() {
    const std::string folder = LockFolder();
    if (folder.empty()) return -1;
    const std::string path = folder + "/qor-test-ports.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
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
        for (;;) {
            while (FNext <= FLast) {
                const auto port = static_cast<std::uint16_t>(FNext++);
                if (FreeForUdpAndTcp(port)) return port;
            }
            if (!Claim()) return 0;
        }
    }

private:
    void Start() {
        FOwner = ::getpid();
        // The parent's descriptor stays open here, its locks its own: this
        // one's locks meet them as another process's would.
        FLockFd = OpenLockFile();
        if (FLockFd < 0)
            std::fprintf(stderr, "test ports: no lock file; other test processes may be given the same ports\n");
        FNext = 1;
        FLast = 0;
        FTried = 0;
        // Users with other lock files mostly start apart.
        FCursor = FBlocks.empty() ? 0 : static_cast<std::size_t>(::geteuid()) * 97 % FBlocks.size();
    }

    // The next block no other process holds, locked until this one ends.
    bool Claim() {
        for (; FTried < FBlocks.size(); ++FTried, FCursor = (FCursor + 1) % FBlocks.size()) {
            const unsigned first = FBlocks[FCursor];
            if (FLockFd >= 0) {
                struct flock lock {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                lock.l_start = first;
                lock.l_len = kTestPortBlock;
                // A lock of the open file, not of the process: a second
                // descriptor of this process meets it too.
                if (::fcntl(FLockFd, F_OFD_SETLK, &lock) != 0) continue;
            }
            ++FTried;
            FCursor = (FCursor + 1) % FBlocks.size();
            FNext = first;
            FLast = first + kTestPortBlock - 1;
            return true;
        }
        return false;
    }

    std::mutex FMutex;
    const std::vector<std::uint16_t> FBlocks = Blocks();
    pid_t FOwner = 0;
    int FLockFd = -1;
    unsigned FNext = 1, FLast = 0;
    std::size_t FTried = 0;
    std::size_t FCursor = 0;
};

}  // namespace

bool FreeForUdpAndTcp(std::uint16_t port) { return Bindable(SOCK_DGRAM, port) && Bindable(SOCK_STREAM, port); }

std::uint16_t TestPort() {
    static Pool* const pool = new Pool;  // never destroyed: threads may still ask while the program ends
    return pool->Next();
}

std::uint16_t OpenOnTestPort(const std::function<bool(std::uint16_t)>& open) {
    for (int i = 0; i < kTestPortAttempts; ++i) {
        const std::uint16_t port = TestPort();
        if (port == 0) return 0;
        if (open(port)) return port;
    }
    return 0;
}

}  // namespace qorsim
