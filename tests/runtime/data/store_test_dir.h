// A temporary directory for configuration files, removed with its files.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace store_test {

// Owns one directory from construction to destruction. If it could not be made, path_ stays empty,
// which the destructor takes as nothing to remove.
class TempDir {
 public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nvstore.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        if (path_.empty()) return;
        if (DIR *d = opendir(path_.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string name = e->d_name;
                // The entries for the directory itself and its parent must be skipped. unlink
                // takes files, and rmdir needs an empty directory, so tests should keep the
                // contents flat.
                if (name != "." && name != "..") unlink((path_ + "/" + name).c_str());
            }
            closedir(d);
        }
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
    std::string path_;
};

// A file that cannot be opened gives the same empty vector as an empty file.
inline std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(uint8_t(c));
        std::fclose(f);
    }
    return out;
}

// "%08x  xx xx ..." sixteen bytes a line.
inline std::string hexdump(const std::vector<uint8_t> &bytes) {
    std::string out;
    char buf[24];
    for (size_t i = 0; i < bytes.size(); i += 16) {
        std::snprintf(buf, sizeof(buf), "%08zx ", i);
        out += buf;
        // The last line may be short: 18 bytes give a line of 16 and one of 2.
        for (size_t k = i; k < bytes.size() && k < i + 16; ++k) {
            std::snprintf(buf, sizeof(buf), " %02x", bytes[k]);
            out += buf;
        }
        out += "\n";
    }
    return out;
}

}  // namespace store_test
