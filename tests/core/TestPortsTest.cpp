// The ports the tests and benchmarks give their channels: each one this
// process's alone and outside the kernel's ephemeral range, none that
// another process of the user's tests is given whatever its environment,
// none that a socket holds, and none at all without the user's port lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/TcpReactor.h"
#include "platform/UdpSocket.h"
#include "tests/sim/TestPorts.h"

using qorsim::kTestPortBlock;
using qorsim::TestPort;

namespace {

// More than a block's worth, so that a second block is claimed.
constexpr int kMany = kTestPortBlock * 3 / 2;

std::vector<std::uint16_t> Take(int n) {
    std::vector<std::uint16_t> out;
    for (int i = 0; i < n; ++i) out.push_back(TestPort());
    return out;
}

// A port whose next one is in its block and free now (a port of the block
// may still be held by a connection of the process that had it before).
std::uint16_t PortWithAFreeNextOne() {
    std::uint16_t p = 0;
    do p = TestPort();
    while (p != 0 &&
           (p % kTestPortBlock == kTestPortBlock - 1 || !qorsim::FreeForUdpAndTcp(static_cast<std::uint16_t>(p + 1))));
    return p;
}

}  // namespace

TEST(TestPorts, DistinctNonzeroAndOutsideTheEphemeralRange) {
    unsigned first = 0, last = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
    ASSERT_LT(first, last);
    std::set<std::uint16_t> seen;
    for (const std::uint16_t p : Take(kMany)) {
        ASSERT_NE(p, 0);
        EXPECT_TRUE(p < first || p > last) << p << " is in " << first << "-" << last;
        EXPECT_TRUE(seen.insert(p).second) << p << " given twice";
    }
}

// What a child of fork was given: its ports, up to the failure of its port
// request if one failed.
struct Taken {
    std::vector<std::uint16_t> Ports;
    std::string Error;  // what the TestPortError said
    bool Answered = false;
};

// A child of fork that runs Work (which asks for ports with Take below),
// hands over what it was given and lives on until Release, so that its
// locks hold while the others take theirs.
class Child {
public:
    explicit Child(const std::function<void()>& work) {
        if (::pipe(FAnswer) != 0 || ::pipe(FRelease) != 0) return;
        FPid = ::fork();
        if (FPid != 0) {
            ::close(FAnswer[1]);
            ::close(FRelease[0]);
            return;
        }
        ::close(FAnswer[0]);
        ::close(FRelease[1]);
        std::ostringstream text;
        try {
            work();
            for (const std::uint16_t p : Given()) text << p << ' ';
        } catch (const qorsim::TestPortError& e) {
            for (const std::uint16_t p : Given()) text << p << ' ';
            text << "error " << e.what();
        }
        const std::string answer = text.str();
        const bool sent = ::write(FAnswer[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        ::close(FAnswer[1]);
        char go;
        (void)::read(FRelease[0], &go, 1);  // a byte, or the end when this process is gone
        ::_exit(sent ? 0 : 1);
    }
    ~Child() { Release(); }

    // In the child: n ports more, kept for the answer.
    static void Take(int n) {
        for (int i = 0; i < n; ++i) Given().push_back(TestPort());
    }

    bool Started() const { return FPid > 0; }
    Taken Answer() {
        Taken taken;
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(FAnswer[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        std::istringstream in(text);
        std::string word;
        while (in >> word) {
            if (word == "error") {
                std::getline(in >> std::ws, taken.Error);
                break;
            }
            taken.Ports.push_back(static_cast<std::uint16_t>(std::stoul(word)));
        }
        taken.Answered = !text.empty();
        return taken;
    }
    // Lets it end; true when it ended well.
    bool Release() {
        if (FPid <= 0) return false;
        const char go = 1;
        (void)::write(FRelease[1], &go, 1);
        ::close(FRelease[1]);
        ::close(FAnswer[0]);
        int status = 0;
        const bool ok = ::waitpid(FPid, &status, 0) == FPid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        FPid = 0;
        return ok;
    }

private:
    static std::vector<std::uint16_t>& Given() {
        static std::vector<std::uint16_t> given;
        return given;
    }

    int FAnswer[2] = {-1, -1};
    int FRelease[2] = {-1, -1};
    pid_t FPid = 0;
};

// Every port of every set once, none 0; sets[i] must hold at least n.
void ExpectNoPortShared(const std::vector<std::vector<std::uint16_t>>& sets, std::size_t n) {
    std::map<std::uint16_t, std::size_t> owner;
    std::map<std::pair<std::size_t, std::size_t>, std::vector<std::uint16_t>> shared;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        ASSERT_GE(sets[i].size(), n) << "process " << i;
        for (const std::uint16_t p : sets[i]) {
            ASSERT_NE(p, 0);
            const auto [at, fresh] = owner.emplace(p, i);
            if (!fresh) shared[{at->second, i}].push_back(p);
        }
    }
    for (const auto& [pair, ports] : shared)
        ADD_FAILURE() << ports.size() << " ports, " << ports.front() << " the first, given to processes " << pair.first
                      << " and " << pair.second;
}

// Two children of fork start alike, with this process's state: each must
// still claim blocks of its own, apart from this process's and each other's.
TEST(TestPorts, EveryProcessIsGivenOtherPorts) {
    const std::vector<std::uint16_t> before = Take(3);
    Child first([] { Child::Take(kMany); }), second([] { Child::Take(kMany); });
    ASSERT_TRUE(first.Started() && second.Started());
    std::vector<std::vector<std::uint16_t>> sets = {first.Answer().Ports, second.Answer().Ports, Take(kMany)};
    EXPECT_TRUE(first.Release());
    EXPECT_TRUE(second.Release());
    sets[2].insert(sets[2].end(), before.begin(), before.end());
    ExpectNoPortShared(sets, kMany);
}

// A folder of this test's, removed with everything in it at the end.
class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/qor-test-ports-test-XXXXXX";
        if (::mkdtemp(name) != nullptr) FPath = name;
    }
    ~Scratch() {
        std::error_code ec;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
    }
    bool Ok() const { return !FPath.empty(); }
    std::string operator/(const std::string& name) const { return FPath + "/" + name; }

private:
    std::string FPath;
};

// The lock file's name depends on the user alone: processes of one user
// with their runtime folder set or not, other homes, caches and temporary
// folders lock in the same file and are never given the same port while
// they live.
TEST(TestPorts, ProcessesOfOneUserInOtherEnvironmentsAreGivenOtherPorts) {
    Scratch scratch;
    ASSERT_TRUE(scratch.Ok());
    struct Row {
        const char* Name;
        std::map<std::string, std::string> Set;
        std::vector<std::string> Unset;
    };
    const std::string a = scratch / "a", b = scratch / "b";
    ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
    const Row rows[] = {
        {"a runtime folder of its own", {{"XDG_RUNTIME_DIR", a}, {"HOME", a}, {"TMPDIR", a}}, {"XDG_CACHE_HOME"}},
        {"no runtime folder, another home and cache",
         {{"HOME", b}, {"XDG_CACHE_HOME", b}, {"TMPDIR", b}},
         {"XDG_RUNTIME_DIR"}},
        {"no runtime folder, home or temporary folder", {}, {"XDG_RUNTIME_DIR", "HOME", "XDG_CACHE_HOME", "TMPDIR"}},
    };
    std::vector<std::unique_ptr<Child>> children;
    for (const Row& row : rows)
        children.push_back(std::make_unique<Child>([&row] {
            for (const auto& [name, value] : row.Set) ::setenv(name.c_str(), value.c_str(), 1);
            for (const auto& name : row.Unset) ::unsetenv(name.c_str());
            Child::Take(kMany);
        }));
    std::vector<std::vector<std::uint16_t>> sets;
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(rows[i].Name);
        ASSERT_TRUE(children[i]->Started());
        const Taken taken = children[i]->Answer();
        EXPECT_EQ(taken.Error, "");
        sets.push_back(taken.Ports);
    }
    sets.push_back(Take(kMany));
    ExpectNoPortShared(sets, kMany);
    for (auto& child : children) EXPECT_TRUE(child->Release());
}

// The first ports of the blocks that some process holds in the lock file
// at path, looked at through a descriptor of this process's own.
std::set<std::uint16_t> HeldBlocks(const std::string& path) {
    std::set<std::uint16_t> held;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return held;
    for (unsigned first = 1024; first + kTestPortBlock - 1 <= 65535; first += kTestPortBlock) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = first;
        lock.l_len = kTestPortBlock;
        if (::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) held.insert(static_cast<std::uint16_t>(first));
    }
    ::close(fd);
    return held;
}

// A process that asks for more ports than its share of blocks holds (a long
// run of many tests in one process) is given its own free ports again and
// claims no more: however many it asks for, the user's other processes keep
// the rest of the blocks. Every port it is given lies in a block it holds.
TEST(TestPorts, AProcessHoldsNoMoreThanItsShareOfBlocks) {
    Scratch scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string folder = scratch / "share";
    constexpr int kAsked = static_cast<int>(qorsim::kTestPortBlocksPerProcess + 2) * kTestPortBlock;
    Child greedy([&] {
        qorsim::UseTestPortLockFolder(folder);
        Child::Take(kAsked);
    });
    ASSERT_TRUE(greedy.Started());
    const Taken taken = greedy.Answer();
    ASSERT_TRUE(taken.Answered);
    EXPECT_EQ(taken.Error, "");
    const std::set<std::uint16_t> held = HeldBlocks(folder + "/ports.lock");
    EXPECT_TRUE(greedy.Release());
    EXPECT_LE(held.size(), qorsim::kTestPortBlocksPerProcess);
    EXPECT_EQ(taken.Ports.size(), static_cast<std::size_t>(kAsked));
    std::size_t outside = 0, none = 0;
    for (const std::uint16_t p : taken.Ports) {
        if (p == 0) ++none;
        else if (held.count(static_cast<std::uint16_t>(p - (p - 1024) % kTestPortBlock)) == 0) ++outside;
    }
    EXPECT_EQ(none, 0u) << "ports refused while the process's own were free";
    EXPECT_EQ(outside, 0u) << "ports given outside the blocks the process holds";
}

// In a child: the port lock in folder, and inChild before the ports are
// asked for; what the child was given, up to its failure.
Taken AskInAChild(const std::string& folder, const std::function<void()>& inChild = {}) {
    Child child([&] {
        qorsim::UseTestPortLockFolder(folder);
        if (inChild) inChild();
        Child::Take(kTestPortBlock * 2);
    });
    if (!child.Started()) return {};
    Taken taken = child.Answer();
    child.Release();
    return taken;
}

// The lock's folder made on the first port request is this user's alone,
// and so is the lock file in it.
TEST(TestPorts, TheLockFolderIsMadeForThisUserAlone) {
    Scratch scratch;
    ASSERT_TRUE(scratch.Ok());
    const Taken taken = AskInAChild(scratch / "new");
    ASSERT_TRUE(taken.Answered);
    EXPECT_EQ(taken.Error, "");
    EXPECT_EQ(taken.Ports.size(), kTestPortBlock * 2u);
    struct stat st {};
    ASSERT_EQ(::lstat((scratch / "new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat((scratch / "new/ports.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The descriptor of this process's lock file, given for reading only, so
// that the file system refuses the next lock of a block.
void MakeTheLockRefused(const std::string& lockFile) {
    for (int fd = 0; fd < 1024; ++fd) {
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) != lockFile) continue;
        const int readOnly = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (readOnly < 0 || ::dup3(readOnly, fd, O_CLOEXEC) < 0) ::_exit(2);
        ::close(readOnly);
        return;
    }
    ::_exit(3);
}

// A process that cannot take the user's port lock is given no port: its
// request fails with the reason, and so does every one after it. Each row
// spoils the lock's folder in its own way.
TEST(TestPorts, NoPortWithoutTheLock) {
    Scratch scratch;
    ASSERT_TRUE(scratch.Ok());
    struct Row {
        const char* Name;
        std::function<std::string()> Make;  // the folder
        const char* Reason;                 // in the failure's text
        std::function<void(const std::string&)> InChild = {};
        std::size_t MostPorts = 0;  // given before the failure
    };
    const auto folder = [&](const std::string& name, mode_t mode) {
        const std::string path = scratch / name;
        if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << path;
        return path;
    };
    const Row rows[] = {
        {"no folder, and none can be made", [&] { return scratch / "missing/locks"; }, "No such file or directory"},
        {"the folder is a link to a folder of this user's",
         [&] {
             const std::string link = scratch / "link";
             if (::symlink(folder("real", 0700).c_str(), link.c_str()) != 0) ADD_FAILURE() << link;
             return link;
         },
         "a link"},
        {"others may write in the folder", [&] { return folder("open", 0777); }, "others may write"},
        {"the lock file's name is a folder's",
         [&] {
             const std::string path = folder("taken", 0700);
             if (::mkdir((path + "/ports.lock").c_str(), 0700) != 0) ADD_FAILURE() << path;
             return path;
         },
         "Is a directory"},
        {"the lock file is a link",
         [&] {
             const std::string path = folder("linked", 0700);
             std::ofstream(path + "/elsewhere").put('x');
             if (::symlink((path + "/elsewhere").c_str(), (path + "/ports.lock").c_str()) != 0) ADD_FAILURE() << path;
             return path;
         },
         "Too many levels of symbolic links"},
        {"the file system refuses a lock of a block", [&] { return folder("refused", 0700); }, "Bad file descriptor",
         [](const std::string& path) {
             Child::Take(1);
             MakeTheLockRefused(path + "/ports.lock");
         },
         kTestPortBlock},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string path = row.Make();
        const Taken taken = AskInAChild(path, row.InChild ? [&] { row.InChild(path); } : std::function<void()>{});
        ASSERT_TRUE(taken.Answered) << "the child answered nothing";
        EXPECT_LE(taken.Ports.size(), row.MostPorts) << "ports were given without the lock";
        EXPECT_NE(taken.Error.find(row.Reason), std::string::npos) << taken.Error;
        EXPECT_NE(taken.Error.find(path), std::string::npos) << taken.Error;
    }
}

// Another user's folder where this user's lock would be is never used.
TEST(TestPorts, NoPortWhereAnotherUserHasTheLocksFolder) {
    Scratch scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string path = scratch / "theirs";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    if (::chown(path.c_str(), other, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "only a privileged user can give a folder to another user here";
    const Taken taken = AskInAChild(path);
    ASSERT_TRUE(taken.Answered);
    EXPECT_TRUE(taken.Ports.empty());
    EXPECT_NE(taken.Error.find("belongs to user " + std::to_string(other)), std::string::npos) << taken.Error;
}

TEST(TestPorts, APortASocketHoldsIsSkipped) {
    using qor::platform::kLoopbackIPv4;
    struct Row {
        const char* Name;
        std::function<bool(std::uint16_t)> Hold;  // holds the port until the next row
        bool Skipped;
    };
    std::unique_ptr<qor::platform::UdpSocket> udp;
    std::unique_ptr<qor::platform::TcpReactor> tcp;
    const Row rows[] = {
        {"nothing holds it", [](std::uint16_t) { return true; }, false},
        {"UDP on loopback",
         [&](std::uint16_t p) {
             udp = std::make_unique<qor::platform::UdpSocket>();
             return udp->Open(p, kLoopbackIPv4);
         },
         true},
        {"UDP on every address",
         [&](std::uint16_t p) {
             udp = std::make_unique<qor::platform::UdpSocket>();
             return udp->Open(p);
         },
         true},
        {"a TCP listener on loopback",
         [&](std::uint16_t p) {
             tcp = std::make_unique<qor::platform::TcpReactor>();
             return tcp->Listen(p, kLoopbackIPv4);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::uint16_t p = PortWithAFreeNextOne();
        ASSERT_NE(p, 0);
        const auto next = static_cast<std::uint16_t>(p + 1);
        ASSERT_TRUE(row.Hold(next));
        const std::uint16_t q = TestPort();
        if (row.Skipped) EXPECT_NE(q, next);
        else EXPECT_EQ(q, next);
        udp.reset();
        tcp.reset();
    }
}

// A port another program bound between its check and the channel's bind is
// met by the next one; an open that never succeeds ends after the attempts.
TEST(TestPorts, AnOpenOnATestPortMovesOnFromAPortTakenMeanwhile) {
    qor::platform::UdpSocket other, mine;
    std::vector<std::uint16_t> tried;
    const std::uint16_t port = qorsim::OpenOnTestPort([&](std::uint16_t p) {
        tried.push_back(p);
        if (!other.IsOpen()) other.Open(p);  // taken after its check
        return mine.Open(p, qor::platform::kLoopbackIPv4);
    });
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_NE(tried[0], tried[1]);
    EXPECT_EQ(port, tried[1]);
    EXPECT_EQ(mine.LocalPort(), port);

    tried.clear();
    EXPECT_EQ(qorsim::OpenOnTestPort([&](std::uint16_t p) {
                  tried.push_back(p);
                  return false;
              }),
              0);
    EXPECT_EQ(tried.size(), static_cast<std::size_t>(qorsim::kTestPortAttempts));
    EXPECT_EQ(std::set<std::uint16_t>(tried.begin(), tried.end()).size(), tried.size());
}
