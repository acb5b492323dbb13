// The store of the Android SLE library: with no directory registered, the
// files go to "/data/misc/zevodoza/". A test must not write there, so this
// program watches the opens the store makes and refuses those under that
// directory (open is defined here, for this program only). Built against the
// Android runtime; log lines go to the Android log, here standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "data/nv_store.h"
#include "store_test_dir.h"

#if !defined(BT_ANDROID_BUILD)
#error "built against the Android runtime (runtime_android)"
#endif

namespace {

constexpr char kAndroidDirectory[] = "/data/misc/zevodoza/";

std::mutex g_lock;
std::vector<std::string> g_refused;

std::vector<std::string> refused() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_refused;
}

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (std::strncmp(path, kAndroidDirectory, sizeof(kAndroidDirectory) - 1) == 0) {
        std::lock_guard<std::mutex> g(g_lock);
        g_refused.push_back(path);
        errno = EACCES;
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

using store_test::TempDir;

TEST(AndroidStore, WithoutARegisteredDirectoryTheAndroidDirectoryIsUsed) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(bgh_init_config("sle_conf"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused(), std::vector<std::string>{"/data/misc/zevodoza/sle_conf"});
    EXPECT_NE(err.find("E/[BT_APP]: bgh_new_config_file open file failed, errno:13"), std::string::npos) << err;
    EXPECT_NE(err.find("E/[BT_APP]: bgh_init_config bgh_new_config_file faild"), std::string::npos) << err;
    EXPECT_EQ(err.find("file path is zero"), std::string::npos) << err;

    // The fallback stays the directory, with room for 129 more characters in
    // the 150-byte path.
    EXPECT_EQ(bgh_init_config(std::string(129, 'n').c_str()), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bgh_init_config(std::string(130, 'n').c_str()), nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("bgh_init_config memcpy file name faild"), std::string::npos) << err;
    EXPECT_EQ(refused().size(), 2u);
    EXPECT_EQ(refused().back(), kAndroidDirectory + std::string(129, 'n'));

    // A directory the application registers replaces it.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(bgh_register_file_path(dir.path().c_str()), 0u);
    nv_file_ops_t *f = bgh_init_config("sle_conf");
    ASSERT_NE(f, nullptr);
    bgh_release_config_file(f);
    struct stat st {};
    EXPECT_EQ(stat(dir.file("sle_conf").c_str(), &st), 0);
    EXPECT_EQ(refused().size(), 2u);
}

}  // namespace
