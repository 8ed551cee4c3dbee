/*
 * Tests SingleInstanceLock, which makes a per-name lock file in XDG_RUNTIME_DIR, or in
 * XDG_CACHE_HOME when that folder is missing. The lock file is readable and writable by its owner
 * only, and a second holder is refused until the first releases or its process ends. Names are
 * rewritten so the file stays in the lock folder. The fixture points XDG_RUNTIME_DIR at a fresh
 * temporary folder for each test and restores the old value afterwards, so tests never touch real
 * lock files.
 */
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qor::platform::SingleInstanceLock;

namespace {

// Points XDG_RUNTIME_DIR at a fresh folder of this test for its lifetime.
class RuntimeDirFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/qor-lock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        FDir = tmpl;
        // The value is copied at once because a later setenv may invalidate the pointer; FHadOld
        // tells TearDown whether to restore or unset.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) FOld = old, FHadOld = true;
        setenv("XDG_RUNTIME_DIR", FDir.c_str(), 1);
    }
    void TearDown() override {
        if (FHadOld) setenv("XDG_RUNTIME_DIR", FOld.c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(FDir, ec);
    }
    std::string FDir, FOld;
    bool FHadOld = false;
};

}  // namespace

TEST_F(RuntimeDirFixture, SecondHolderIsRefusedUntilTheFirstReleases) {
    SingleInstanceLock first, second;
    ASSERT_EQ(first.Acquire("Melvotex QOR Programming Utility"), SingleInstanceLock::Result::Acquired);
    EXPECT_EQ(first.Path(), FDir + "/Melvotex QOR Programming Utility.lock");
    struct stat st {};
    ASSERT_EQ(stat(first.Path().c_str(), &st), 0);
    // Only the owner's read and write bits may be set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second lock object in the same process must be refused, so holding is per object and not
    // per process.
    EXPECT_EQ(second.Acquire("Melvotex QOR Programming Utility"), SingleInstanceLock::Result::HeldElsewhere);
    EXPECT_FALSE(second.Held());
    // Another name is another lock.
    SingleInstanceLock other;
    EXPECT_EQ(other.Acquire("another program"), SingleInstanceLock::Result::Acquired);

    first.Release();
    EXPECT_EQ(second.Acquire("Melvotex QOR Programming Utility"), SingleInstanceLock::Result::Acquired);
}

TEST_F(RuntimeDirFixture, LockOfAnEndedProcessIsFree) {
    // A child takes the lock and dies without releasing it: the kernel frees it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SingleInstanceLock lock;
        const bool ok = lock.Acquire("crashing copy") == SingleInstanceLock::Result::Acquired;
        // _exit skips destructors, so Release never runs and only the end of the process can free
        // the lock.
        _exit(ok ? 0 : 1);  // no destructor runs
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    SingleInstanceLock lock;
    EXPECT_EQ(lock.Acquire("crashing copy"), SingleInstanceLock::Result::Acquired);
}

TEST_F(RuntimeDirFixture, NamesNeverLeaveTheLockFolder) {
    // A slash becomes an underscore, and a bare ".." is kept from naming the parent folder.
    EXPECT_EQ(qor::platform::LockFileName("a/../b"), "a_.._b.lock");
    EXPECT_EQ(qor::platform::LockFileName(".."), "_...lock");
    // The length 3 is needed so the embedded newline is part of the name; it becomes an
    // underscore.
    EXPECT_EQ(qor::platform::LockFileName(std::string("x\ny", 3)), "x_y.lock");
    SingleInstanceLock lock;
    ASSERT_EQ(lock.Acquire("../escape"), SingleInstanceLock::Result::Acquired);
    // Even "../escape" must give a file directly inside the lock folder.
    EXPECT_EQ(fs::path(lock.Path()).parent_path(), fs::path(FDir));
}

TEST_F(RuntimeDirFixture, FallsBackToTheCacheFolder) {
    // Pointing XDG_RUNTIME_DIR at a folder that does not exist forces the fallback to
    // XDG_CACHE_HOME.
    setenv("XDG_RUNTIME_DIR", (FDir + "/missing").c_str(), 1);
    const std::string oldCache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    const bool hadCache = std::getenv("XDG_CACHE_HOME") != nullptr;
    setenv("XDG_CACHE_HOME", (FDir + "/cache").c_str(), 1);
    EXPECT_EQ(qor::platform::LockFolder(), FDir + "/cache");
    SingleInstanceLock lock;
    EXPECT_EQ(lock.Acquire("cached"), SingleInstanceLock::Result::Acquired);
    EXPECT_EQ(lock.Path(), FDir + "/cache/cached.lock");
    lock.Release();
    // The fixture restores only XDG_RUNTIME_DIR, so the cache variable is put back here.
    if (hadCache) setenv("XDG_CACHE_HOME", oldCache.c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
}
