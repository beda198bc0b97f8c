#include "sandbox.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef UNWRAP_BUNDLE_BIN
#error "UNWRAP_BUNDLE_BIN must name the built tool"
#endif
#ifndef WRAP_BUNDLE_BIN
#error "WRAP_BUNDLE_BIN must name the built packer"
#endif
#ifndef UNWRAP_BUNDLE_EMULATOR
#define UNWRAP_BUNDLE_EMULATOR ""
#endif

std::string tool_path() { return UNWRAP_BUNDLE_BIN; }

std::vector<std::string> tool_command()
{
    std::vector<std::string> cmd;
    // A ;-separated list, as CMake hands over an emulator with its arguments.
    std::stringstream emulator(UNWRAP_BUNDLE_EMULATOR);
    for (std::string part; std::getline(emulator, part, ';');)
        if (!part.empty())
            cmd.push_back(part);
    // The tool's path stays last, after the emulator's words: wrap_tool_command replaces exactly
    // that one.
    cmd.push_back(tool_path());
    return cmd;
}

bytes read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + p.string());
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path &p, const bytes &data)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

#ifndef _WIN32

bool make_fifo(const fs::path &p) { return mkfifo(p.c_str(), 0644) == 0; }

// Device 1, 3 is Linux's null device. Making one takes privilege, so an ordinary user gets false
// here.
bool make_null_device(const fs::path &p) { return mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0; }

bool make_socket(const fs::path &p)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its NUL must fit the fixed array in the address; a longer one is reported as
    // false, not cut.
    if (p.string().size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, p.c_str(), p.string().size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const bool bound = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    // The socket's file stays in the directory after the descriptor is closed.
    close(fd);
    return bound;
}

// Makes openat fail with EOPNOTSUPP when asked for an unnamed temporary file. The filter cannot be
// taken off again and survives exec, so it belongs in a child about to start the tool.
bool refuse_unnamed_files()
{
    // The low half of the flags argument, a 64-bit field.
    constexpr unsigned flags_at =
        offsetof(seccomp_data, args[2]) + (std::endian::native == std::endian::big ? 4 : 0);
    // A call other than openat jumps three instructions ahead to the allow. O_TMPFILE contains the
    // O_DIRECTORY bit, which is masked out so that plain directory opens still pass.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_at),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog fprog{sizeof program / sizeof program[0], program};
    // The order matters: without privilege the kernel accepts a filter only once no-new-privileges
    // is set.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

void stdout_to_full_device()
{
    const int fd = open("/dev/full", O_WRONLY);
    if (fd < 0 || dup2(fd, 1) < 0)
        _exit(124);
}

#else

// Windows has no FIFOs, no device nodes a user makes, no filter of system
// calls and no device that is always full.
bool make_fifo(const fs::path & /*p*/) { return false; }
bool make_null_device(const fs::path & /*p*/) { return false; }
bool make_socket(const fs::path & /*p*/) { return false; }
bool refuse_unnamed_files() { return false; }
void stdout_to_full_device() {}

#endif

static std::string slurp(const fs::path &p)
{
    const bytes b = read_file(p);
    return std::string(b.begin(), b.end());
}

sandbox::sandbox()
{
#ifdef _WIN32
    // A directory of its own in the user's temporary directory.
    for (unsigned n = GetTickCount();; n++) {
        const fs::path candidate =
            fs::temp_directory_path() /
            ("unwrap-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            root_ = candidate;
            break;
        }
        if (ec)
            throw std::runtime_error("cannot make a directory in " + fs::temp_directory_path().string());
    }
#else
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/unwrap-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
#endif
    work_ = root_ / "work";
    outside_ = root_ / "outside";
    fs::create_directory(work_);
    fs::create_directory(outside_);
}

#ifdef _WIN32
namespace {
// Removes root with the system's own rm where a test made a link; false
// where none was made.
bool removed_natively(const fs::path &root);
} // namespace
#endif

sandbox::~sandbox()
{
#ifdef _WIN32
    if (removed_natively(root_))
        return;
#endif
    std::error_code ec;
    // Tests may leave read-only directories behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

void sandbox::write(const fs::path &rel, const bytes &data) const
{
    if (rel.has_parent_path())
        fs::create_directories(work_ / rel.parent_path());
    write_file(work_ / rel, data);
}

bytes sandbox::read(const fs::path &rel) const { return read_file(work_ / rel); }

bool sandbox::exists(const fs::path &rel) const
{
    std::error_code ec;
    // A dangling symbolic link counts as existing, since the link is not followed.
    return fs::exists(fs::symlink_status(work_ / rel, ec));
}

std::vector<std::string> sandbox::tree() const
{
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(work_)) {
        std::string rel = fs::relative(e.path(), work_).generic_string();
        if (e.is_directory() && !e.is_symlink())
            rel += '/';
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

#ifdef _WIN32

namespace {

std::wstring wide(const std::string &utf8)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

// One word of a command line as a Windows program's C library splits it
// again: quoted, its quotes escaped, and the backslashes before a quote
// doubled.
void append_quoted(std::wstring &line, const std::wstring &word)
{
    if (!line.empty())
        line += L' ';
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

HANDLE inheritable(const fs::path &p, bool write)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(p.wstring().c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts the command in dir with the three handles as its standard streams.
PROCESS_INFORMATION start(const std::vector<std::string> &command, const std::vector<std::string> &args,
                          const fs::path &dir, HANDLE in, HANDLE out, HANDLE err)
{
    std::wstring line;
    for (const std::string &w : command)
        append_quoted(line, wide(w));
    for (const std::string &w : args)
        append_quoted(line, wide(w));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    const std::wstring program = wide(command[0]);
    // Under Wine, with many tests starting programs at once, a start now and
    // then fails for a moment (the server busy): that is no test's fault, and
    // a few more tries start it.
    DWORD code = 0;
    for (int tries = 0; tries < 5; tries++) {
        // A native program under Wine is found by its command line alone:
        // an application's name is taken for a Windows path.
        if (CreateProcessW(command[0].starts_with('/') ? nullptr : program.c_str(), line.data(), nullptr,
                           nullptr, TRUE, 0, nullptr, dir.wstring().c_str(), &si, &pi) != 0)
            return pi;
        code = GetLastError();
        Sleep(200);
    }
    throw std::runtime_error("cannot start " + command[0] + ": error " + std::to_string(code));
}

run_result reap(PROCESS_INFORMATION &pi, const fs::path &out_path, const fs::path &err_path)
{
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    run_result r;
    r.status = int(code);
    if (fs::exists(out_path)) // not made where standard output was a pipe or closed
        r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

} // namespace

run_result sandbox::run_command(std::vector<std::string> command, const std::vector<std::string> &args,
                                const run_options &opts) const
{
    if (opts.in_child)
        throw std::runtime_error("nothing runs in the child before the program on Windows");
    const fs::path out_path = root_ / "stdout";
    const fs::path err_path = root_ / "stderr";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // A closed stream is a null handle, as a program started without one has.
    HANDLE out = nullptr;
    HANDLE drain = INVALID_HANDLE_VALUE;
    switch (opts.stdout_to) {
    case run_options::output::file: out = inheritable(out_path, true); break;
    case run_options::output::pipe:
        if (CreatePipe(&drain, &out, &sa, 0) == 0)
            throw std::runtime_error("CreatePipe failed");
        SetHandleInformation(drain, HANDLE_FLAG_INHERIT, 0);
        fs::remove(out_path);
        break;
    case run_options::output::closed: fs::remove(out_path); break;
    case run_options::output::path:
        out = CreateFileW((work_ / opts.stdout_path).wstring().c_str(),
                          opts.stdout_appends ? FILE_APPEND_DATA : GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot open " + opts.stdout_path);
        fs::remove(out_path);
        break;
    }
    const HANDLE err = inheritable(err_path, true);
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE feed = INVALID_HANDLE_VALUE;
    switch (opts.stdin_from) {
    case run_options::input::none: in = inheritable("NUL", false); break;
    case run_options::input::file: in = inheritable(work_ / opts.stdin_path, false); break;
    case run_options::input::pipe:
        if (CreatePipe(&in, &feed, &sa, 0) == 0)
            throw std::runtime_error("CreatePipe failed");
        SetHandleInformation(feed, HANDLE_FLAG_INHERIT, 0);
        break;
    }
    PROCESS_INFORMATION pi = start(command, args, work_, in, out, err);
    CloseHandle(in);
    if (out != nullptr)
        CloseHandle(out);
    CloseHandle(err);
    bytes piped;
    std::thread reader;
    if (drain != INVALID_HANDLE_VALUE)
        reader = std::thread([drain, &piped] {
            u8 buf[65536];
            DWORD got = 0;
            while (ReadFile(drain, buf, sizeof buf, &got, nullptr) != 0 && got > 0)
                piped.insert(piped.end(), buf, buf + got);
            CloseHandle(drain);
        });
    if (feed != INVALID_HANDLE_VALUE) {
        const u8 *p = opts.stdin_bytes.data();
        size_t left = opts.stdin_bytes.size();
        DWORD put = 0;
        while (left > 0 && WriteFile(feed, p, DWORD(std::min<size_t>(left, 1 << 20)), &put, nullptr) != 0 &&
               put > 0) {
            p += put;
            left -= put;
        }
        CloseHandle(feed);
    }
    run_result r = reap(pi, out_path, err_path);
    if (reader.joinable()) {
        reader.join();
        r.out.assign(piped.begin(), piped.end());
    }
    return r;
}

#else

namespace {

// The tool's command line with its arguments, as execv takes it.
struct exec_args {
    std::vector<std::string> words;
    // Points into the strings of words, which is why copying is forbidden and why the pointers are
    // taken only once words has its full length.
    std::vector<char *> argv;

    exec_args(std::vector<std::string> command, const std::vector<std::string> &args)
        : words(std::move(command))
    {
        words.insert(words.end(), args.begin(), args.end());
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
    }
    exec_args(const exec_args &) = delete;
    exec_args &operator=(const exec_args &) = delete;
};

// Waits for the tool and collects its status, peak memory and output.
run_result reap(pid_t pid, const fs::path &out_path, const fs::path &err_path)
{
    int wstatus = 0;
    struct rusage usage {};
    if (wait4(pid, &wstatus, 0, &usage) != pid)
        throw std::runtime_error("wait4 failed");
    run_result r;
    r.max_rss_kib = usage.ru_maxrss;
    r.minor_faults = usage.ru_minflt;
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        r.signal = WTERMSIG(wstatus);
    if (fs::exists(out_path)) // not made where standard output was a pipe
        r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

} // namespace

run_result sandbox::run_command(std::vector<std::string> command, const std::vector<std::string> &args,
                                const run_options &opts) const
{
    exec_args cmd(std::move(command), args);
    std::vector<char *> &argv = cmd.argv;

    const fs::path out_path = root_ / "stdout";
    const fs::path err_path = root_ / "stderr";
    int pipe_fds[2] = {-1, -1};
    if (opts.stdin_from == run_options::input::pipe && pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    int out_fds[2] = {-1, -1};
    if (opts.stdout_to == run_options::output::pipe) {
        if (pipe(out_fds) != 0)
            throw std::runtime_error("pipe failed");
    }
    if (opts.stdout_to == run_options::output::pipe || opts.stdout_to == run_options::output::path)
        fs::remove(out_path); // what an earlier run left is no output of this one
    // The tool may stop reading early; its refusal must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        if (chdir(work_.c_str()) != 0)
            _exit(125);
        int in = -1;
        switch (opts.stdin_from) {
        case run_options::input::none: in = open("/dev/null", O_RDONLY); break;
        case run_options::input::file: in = open(opts.stdin_path.c_str(), O_RDONLY); break;
        case run_options::input::pipe:
            in = pipe_fds[0];
            close(pipe_fds[1]);
            break;
        }
        const int out =
            opts.stdout_to == run_options::output::pipe ? out_fds[1]
            : opts.stdout_to == run_options::output::path
                ? open(opts.stdout_path.c_str(),
                       opts.stdout_appends ? O_WRONLY | O_CREAT | O_APPEND : O_RDWR | O_CREAT, 0644)
                : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(125);
        // The tool starts with its three streams alone, as from a shell.
        for (const int fd : {in, out, err})
            if (fd > 2)
                close(fd);
        if (out_fds[0] >= 0)
            close(out_fds[0]);
        if (opts.stdout_to == run_options::output::closed)
            close(1);
        if (opts.in_child)
            opts.in_child();
        execv(argv[0], argv.data());
        _exit(127);
    }
    bytes piped;
    std::thread reader;
    if (out_fds[0] >= 0) {
        close(out_fds[1]);
        reader = std::thread([fd = out_fds[0], &piped] {
            u8 buf[65536];
            for (ssize_t k; (k = ::read(fd, buf, sizeof buf)) > 0;)
                piped.insert(piped.end(), buf, buf + k);
            close(fd);
        });
    }
    if (opts.stdin_from == run_options::input::pipe) {
        close(pipe_fds[0]);
        const u8 *p = opts.stdin_bytes.data();
        size_t left = opts.stdin_bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(pipe_fds[1], p, left);
            if (n <= 0)
                break; // the tool has stopped reading
            p += n;
            left -= size_t(n);
        }
        close(pipe_fds[1]);
    }
    run_result r = reap(pid, out_path, err_path);
    if (reader.joinable()) {
        reader.join();
        r.out.assign(piped.begin(), piped.end());
    }
    return r;
}

#endif

#ifdef _WIN32

namespace {

// The path the system under Wine knows p by; empty where there is none
// (not under Wine).
std::string unix_name(const fs::path &p)
{
    using unix_name_of = char *(CDECL *)(LPCWSTR);
    const auto of = reinterpret_cast<unix_name_of>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (of == nullptr)
        return {};
    char *name = of(fs::absolute(p).wstring().c_str());
    if (name == nullptr)
        return {};
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Runs a shell script of the system under Wine, which Wine starts as it
// starts a Windows program, and returns what it printed. Wine gives no
// handle that a native program's end can be waited on with, nor its exit
// status: the script's last line, which this adds, says it has ended, and
// what it prints before says how it went. It has no standard input: Wine
// starts no native program given NUL for one.
std::string native_output(const std::string &script, const std::vector<std::string> &args)
{
    wchar_t where[MAX_PATH + 1];
    const DWORD got = GetTempPathW(MAX_PATH + 1, where);
    static std::atomic<unsigned> runs{0};
    const fs::path out_path =
        fs::path(std::wstring(where, got)) /
        ("native-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(runs++));
    const HANDLE out = inheritable(out_path, true);
    PROCESS_INFORMATION pi = start({"/bin/sh", "-c", script + "; echo end", "sh"}, args, fs::current_path(),
                                   INVALID_HANDLE_VALUE, out, out);
    CloseHandle(out);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    std::string printed;
    for (int waited = 0; waited < 30000; waited += 10) {
        printed = slurp(out_path);
        if (printed.ends_with("end\n"))
            break;
        Sleep(10);
    }
    fs::remove(out_path);
    if (!printed.ends_with("end\n"))
        throw std::runtime_error("/bin/sh -c " + script + " did not end");
    printed.resize(printed.size() - 4);
    return printed;
}

// A link made in a sandbox's tree, which a Windows program under Wine
// takes for what it names: a link to a directory above would be followed
// for ever by std::filesystem there, so the sandbox is removed by the
// system's own rm.
std::atomic<bool> links_made{false};

bool removed_natively(const fs::path &root)
{
    const std::string name = links_made ? unix_name(root) : std::string();
    if (name.empty())
        return false;
    native_output("rm -rf -- \"$1\"", {name});
    return true;
}

} // namespace

bool make_symlink(const fs::path &target, const fs::path &at)
{
    const std::string link = unix_name(at);
    const std::string to = target.is_absolute() ? unix_name(target) : target.generic_string();
    if (link.empty() || to.empty()) {
        errno = ENOSYS;
        return false;
    }
    links_made = true;
    if (native_output("ln -s -- \"$1\" \"$2\" && test -L \"$2\" && echo made", {to, link}) != "made\n") {
        errno = EIO;
        return false;
    }
    return true;
}

bool is_symlink_at(const fs::path &p)
{
    const std::string name = unix_name(p);
    return !name.empty() && native_output("test -L \"$1\" && echo link", {name}) == "link\n";
}

#else

bool make_symlink(const fs::path &target, const fs::path &at)
{
    std::error_code ec;
    fs::create_symlink(target, at, ec);
    errno = ec.value();
    return !ec;
}

bool is_symlink_at(const fs::path &p) { return fs::is_symlink(fs::symlink_status(p)); }

#endif

run_result sandbox::run(const std::vector<std::string> &args, const run_options &opts) const
{
    return run_command(tool_command(), args, opts);
}

std::string wrap_tool_path() { return WRAP_BUNDLE_BIN; }

std::vector<std::string> wrap_tool_command()
{
    std::vector<std::string> cmd = tool_command();
    // An emulator with one argument gives {emulator, argument, packer}.
    cmd.back() = wrap_tool_path();
    return cmd;
}

run_result sandbox::run_wrap(const std::vector<std::string> &args, const run_options &opts) const
{
    return run_command(wrap_tool_command(), args, opts);
}

#ifdef _WIN32

// Windows has no signals to stop a run at a chosen byte with, nor a way to
// see that a process waits for input: the tests that need either are not
// run there.
tool_process::tool_process(const sandbox & /*sb*/, const std::vector<std::string> & /*args*/)
{
    throw std::runtime_error("a program held at a byte of its input needs POSIX signals");
}

tool_process::~tool_process() = default;

bool tool_process::feed(const u8 * /*p*/, size_t /*n*/) { return false; }

void tool_process::wait_until_starved() const {}

void tool_process::signal(int /*sig*/) const {}

std::string tool_process::printed() const { return {}; }

run_result tool_process::finish() { return {}; }

#else

tool_process::tool_process(const sandbox &sb, const std::vector<std::string> &args)
    : out_path_(sb.work().parent_path() / "stdout"), err_path_(sb.work().parent_path() / "stderr")
{
    exec_args cmd(tool_command(), args);
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    std::signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        close(fds[1]);
        const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(sb.work().c_str()) != 0 || out < 0 || err < 0 || dup2(fds[0], 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0)
            _exit(125);
        execv(cmd.argv[0], cmd.argv.data());
        _exit(127);
    }
    close(fds[0]);
    input_ = fds[1];
}

tool_process::~tool_process()
{
    // After finish() both fields are -1 and nothing happens here; otherwise the tool is killed and
    // waited for, so no zombie is left.
    if (input_ >= 0)
        close(input_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Not const: it changes what the tool has been given, whatever the fields say.
bool tool_process::feed(const u8 *p, size_t n) // NOLINT(readability-make-member-function-const)
{
    while (n > 0) {
        // Blocks while the pipe is full. A failed write means the tool no longer reads, and feed
        // returns false.
        const ssize_t k = ::write(input_, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// Waiting for more means: nothing left in the pipe, and the process asleep.
// Nothing else puts it to sleep interruptibly: writes to files sleep, if at
// all, uninterruptibly.
static bool starved(pid_t pid, int input)
{
    int queued = 0;
    if (ioctl(input, FIONREAD, &queued) != 0 || queued != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The last parenthesis is the one to find, as the program's name stands in parentheses and may
    // hold some itself: in "12 (a) b) S 1" the state is the S.
    const size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= line.size())
        return true; // gone
    const char state = line[close_paren + 2];
    // Z is a tool that has exited but has not been waited for; it counts as starved so that the
    // wait ends.
    return state == 'S' || state == 'Z';
}

void tool_process::wait_until_starved() const
{
    // Twice in a row, so that a process just woken by the last bytes and not
    // yet running is not taken for one waiting.
    int seen = 0;
    // At 1 ms or more a try, it gives up after no less than 200 seconds.
    for (int tries = 0; tries < 200000 && seen < 2; tries++) {
        seen = starved(pid_, input_) ? seen + 1 : 0;
        usleep(1000);
    }
    if (seen < 2)
        throw std::runtime_error("the tool never waited for input");
}

// Call it only before finish(), which sets pid_ to -1: kill takes -1 to mean every process the
// caller may signal.
void tool_process::signal(int sig) const { kill(pid_, sig); }

std::string tool_process::printed() const
{
    // Nothing yet, before the tool has opened it.
    std::ifstream out(out_path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(out), {}};
}

run_result tool_process::finish()
{
    close(input_);
    input_ = -1;
    const pid_t pid = pid_;
    pid_ = -1;
    return reap(pid, out_path_, err_path_);
}

#endif
