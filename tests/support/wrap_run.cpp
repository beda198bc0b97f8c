#include "wrap_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Whether the run pid holds open a regular file in dir of at least the given
// size: its new file, named or not. The system shows a file of no name as
// "<dir>/#<inode> (deleted)", a hidden one under its name.
bool run_has_new_file(pid_t pid, const fs::path &dir, std::uintmax_t at_least)
{
    const std::string prefix = fs::canonical(dir).string() + "/";
    std::error_code ended; // the run may end while it is looked at
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ended)) {
        std::error_code gone;
        const std::string target = fs::read_symlink(e.path(), gone).string();
        struct stat st {};
        if (!gone && target.rfind(prefix, 0) == 0 && stat(e.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && std::uintmax_t(st.st_size) >= at_least)
            return true;
    }
    return false;
}

} // namespace

std::optional<int> act_when(const sandbox &sb, const std::function<bool(pid_t)> &ready,
                            const std::function<void(pid_t)> &act, const std::function<void()> &in_child,
                            useconds_t pause_us)
{
    std::vector<std::string> cmd = wrap_tool_command();
    cmd.insert(cmd.end(), {"in", "dest/out.bin"});
    std::vector<char *> argv;
    argv.reserve(cmd.size() + 1);
    for (auto &s : cmd)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    // Made before the fork: the child only makes system calls until exec.
    const std::string work = sb.work().string();
    const std::string err_path = (sb.work() / "err").string();
    const pid_t pid = fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(work.c_str()) != 0 || err < 0 || dup2(err, 2) != 2)
            _exit(125);
        if (in_child)
            in_child();
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (ready(pid)) {
            act(pid);
            if (waitpid(pid, &wstatus, 0) != pid)
                return std::nullopt;
            return wstatus;
        }
        if (pause_us > 0)
            usleep(pause_us);
    }
    return std::nullopt;
}

std::optional<int> act_on_new_file(const sandbox &sb, const std::function<void(pid_t)> &act,
                                   const std::function<void()> &in_child)
{
    const fs::path dest = sb.work() / "dest";
    return act_when(
        sb, [&](pid_t pid) { return run_has_new_file(pid, dest, 1); }, act, in_child);
}
