// Starting the plan maker: a process of its own, detached from the render that asked for it, with
// the lock of the plans file already held for it, so that renders that start at once (a batch)
// start one maker between them. The maker lowers its priority, keeps to one CPU and measures
// (make_measured_plans_in_background); the render goes on with plans made by estimate, and every
// render after the file is written finds the measured ones.
#include "streaming/plan_maker.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "streaming/measured_plans.hpp"
#include "tavrenox/measured_plans.hpp"

extern char** environ;

namespace tavrenox {

namespace {

struct PlanMaker {
    std::mutex lock;
    bool command_set = false;
    std::vector<std::string> command;
    std::set<std::size_t> asked;  // lengths asked for by this process
    std::vector<pid_t> started;   // makers not yet reaped
};

PlanMaker& plan_maker() {
    static PlanMaker maker;
    return maker;
}

// tavrenox-plans beside the running program, when it is there.
std::vector<std::string> helper_beside_program() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const std::string helper = (program.parent_path() / "tavrenox-plans").string();
    if (access(helper.c_str(), X_OK) != 0) return {};
    return {helper, "--background"};
}

// Makers started earlier leave at once (they go on in a process of their own): reaped here.
void reap_makers(PlanMaker& maker) {
    std::erase_if(maker.started, [](pid_t pid) {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) != 0;
    });
}

// The cache folder can take the file: it is there and writable, or it can be made.
bool folder_writable(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::path existing = folder;
    while (!std::filesystem::exists(existing, error)) {
        if (!existing.has_parent_path() || existing.parent_path() == existing) return false;
        existing = existing.parent_path();
    }
    return access(existing.c_str(), W_OK | X_OK) == 0;
}

pid_t spawn_maker(const std::vector<std::string>& command, std::size_t length, int lock) {
    std::vector<std::string> words = command;
    words.push_back(std::to_string(length));
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    pid_t pid = -1;
    const bool prepared =
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, lock, 3) == 0 &&
        posix_spawn_file_actions_addclosefrom_np(&actions, 4) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 && posix_spawnattr_setsigdefault(&attributes, &defaults) == 0;
    if (prepared && posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return prepared ? pid : -1;
}

}  // namespace

bool background_plans_enabled() {
    const char* value = std::getenv("TAVRENOX_BACKGROUND_PLANS");
    if (value == nullptr) return true;
    for (const char* off : {"0", "off", "no", "false"})
        if (strcasecmp(value, off) == 0) return false;
    return true;
}

void set_plan_maker_command(const std::vector<std::string>& command) {
    PlanMaker& maker = plan_maker();
    const std::lock_guard<std::mutex> guard(maker.lock);
    maker.command = command;
    maker.command_set = true;
}

bool ask_for_measured_plans(std::size_t length) {
    try {
        if (!background_plans_enabled()) return false;
        PlanMaker& maker = plan_maker();
        const std::lock_guard<std::mutex> guard(maker.lock);
        reap_makers(maker);
        if (maker.asked.count(length) != 0) return false;
        const std::vector<std::string> command = maker.command_set ? maker.command : helper_beside_program();
        if (command.empty() || command.front().empty() || command.front()[0] != '/') return false;
        const std::string path = measured_plans_path();
        if (path.empty() || !folder_writable(std::filesystem::path(path).parent_path())) return false;
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
        int lock = open(measured_plans_lock_path(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0) return false;
        if (lock <= 3) {  // the maker's descriptor 3 is made from it: another number keeps that plain
            const int moved = fcntl(lock, F_DUPFD_CLOEXEC, 4);
            close(lock);
            if (moved < 0) return false;
            lock = moved;
        }
        // Held already: a maker is at work (it measures what it was asked for; a render after it
        // asks again for what is still missing).
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);
            return false;
        }
        const pid_t pid = spawn_maker(command, length, lock);
        close(lock);  // the maker holds the lock now, or nobody does
        if (pid < 0) return false;
        maker.asked.insert(length);
        maker.started.push_back(pid);
        return true;
    } catch (...) {
        return false;  // a render never fails for want of measured plans
    }
}

}  // namespace tavrenox
