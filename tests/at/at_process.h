// Test harness for the console path: programs started in the test's own
// temporary directory (the queue key comes from the working directory), their
// output in files, and polling with generous time-outs.
#ifndef AT_PROCESS_H
#define AT_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace at_test {

// Slow builds (sanitizers, qemu-arm) start programs in seconds, not
// milliseconds; nothing here depends on how fast they are.
inline constexpr std::chrono::seconds kPatience{60};

inline bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = kPatience) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> split_words(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// A fresh temporary directory as the working directory (the console queue's
// key comes from it); left and removed at the end.
class WorkDir {
 public:
    explicit WorkDir(const char *prefix) {
        std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr && chdir(tmpl.c_str()) == 0) {
            path_ = tmpl;
        }
    }
    ~WorkDir() {
        if (!path_.empty()) {
            (void)chdir("/");
            std::string rm = "rm -rf '" + path_ + "'";
            (void)std::system(rm.c_str());
        }
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    // Empty when it could not be made or entered.
    const std::string &path() const { return path_; }

 private:
    std::string path_;
};

// A started program: its output (standard output and error) goes to a file;
// its standard input is a pipe the test writes, or /dev/null. It runs in
// workdir (the queue key comes from it; empty: the test's own) with the
// NAME=VALUE entries of env added to the test's environment.
class Program {
 public:
    Program(const std::vector<std::string> &argv, const std::string &out_path, bool with_input,
            const std::string &workdir = "", const std::vector<std::string> &env = {})
        : out_path_(out_path) {
        std::vector<std::string> full = split_words(AT_TEST_EMULATOR);
        full.insert(full.end(), argv.begin(), argv.end());
        int in_pipe[2] = {-1, -1};
        if (with_input && pipe2(in_pipe, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
            int in = with_input ? in_pipe[0] : open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            if (with_input) {
                close(in_pipe[1]);
            }
            if (!workdir.empty() && chdir(workdir.c_str()) != 0) {
                _exit(126);
            }
            for (const std::string &e : env) {
                size_t eq = e.find('=');
                if (eq != std::string::npos) {
                    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
                }
            }
            std::vector<char *> args;
            for (std::string &a : full) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (with_input) {
            close(in_pipe[0]);
            input_ = in_pipe[1];
        }
    }
    ~Program() {
        close_input();
        if (running()) {
            kill(pid_, SIGKILL);
            (void)wait_exit();
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    void write(const std::string &text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }
    void close_input() {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
    }
    std::string output() const { return read_file(out_path_); }
    bool output_has(const std::string &text) const { return output().find(text) != std::string::npos; }
    bool wait_output(const std::string &text) const {
        return wait_until([&] { return output_has(text); });
    }
    bool running() {
        if (pid_ <= 0 || status_) {
            return false;
        }
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            return false;
        }
        return true;
    }
    // The exit code, or nothing when the program did not end in time or died
    // of a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = kPatience) {
        if (!wait_until([&] { return !running(); }, limit) || !status_ || !WIFEXITED(*status_)) {
            return std::nullopt;
        }
        return WEXITSTATUS(*status_);
    }
    pid_t pid() const { return pid_; }
    void kill_hard() {
        kill(pid_, SIGKILL);
        (void)wait_exit();
    }

 private:
    std::string out_path_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
};

}  // namespace at_test

#endif
