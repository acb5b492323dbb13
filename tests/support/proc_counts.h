// What this process holds, counted from /proc: its threads and its open
// descriptors, for tests and test programs that check nothing is left over.
#pragma once

#include <dirent.h>
#include <stddef.h>

namespace test_support {

// The entries of a directory, "." and ".." left out.
inline size_t count_dir(const char *path) {
    size_t n = 0;
    if (DIR *d = opendir(path)) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
inline size_t thread_count() { return count_dir("/proc/self/task"); }
inline size_t fd_count() { return count_dir("/proc/self/fd"); }

}  // namespace test_support
