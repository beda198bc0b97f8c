// The process on Windows: Ctrl-C and Ctrl-Break, which end a console
// program, remove the run's incomplete file first; its standard streams.
#include "win32.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {

namespace {

// The incomplete file, guarded: the console's handler runs on a thread of
// its own while the run's threads make and place files.
struct stop_watch {
    std::mutex lock;
    std::wstring path;
    bool held = false;
    UINT console_page = 0; // the console's own code page, to give back; 0: none taken
};

stop_watch &watch()
{
    static stop_watch w;
    return w;
}

// Ends the run as a Windows program ends on Ctrl-C, once nothing incomplete
// is left behind; after the work is done (held), the end waits for exit.
BOOL WINAPI on_console_stop(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    stop_watch &w = watch();
    const std::lock_guard<std::mutex> guard(w.lock);
    if (w.held)
        return TRUE;
    if (!w.path.empty())
        DeleteFileW(w.path.c_str());
    // ExitProcess runs nothing of the C library's exit.
    if (w.console_page != 0)
        SetConsoleOutputCP(w.console_page);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

void give_back_console_page()
{
    stop_watch &w = watch();
    const std::lock_guard<std::mutex> guard(w.lock);
    if (w.console_page != 0)
        SetConsoleOutputCP(w.console_page);
    w.console_page = 0;
}

} // namespace

void windows::note_incomplete_file(const std::wstring &path)
{
    const std::lock_guard<std::mutex> guard(watch().lock);
    watch().path = path;
}

void windows::forget_incomplete_file()
{
    const std::lock_guard<std::mutex> guard(watch().lock);
    watch().path.clear();
}

void catch_stop_signals() { SetConsoleCtrlHandler(on_console_stop, TRUE); }

void hold_stop_signals()
{
    const std::lock_guard<std::mutex> guard(watch().lock);
    watch().held = true;
}

// The console's events come to a thread of their own, never to the caller's.
void block_stop_signals_here() {}

void remove_incomplete_file() noexcept
{
    stop_watch &w = watch();
    const std::lock_guard<std::mutex> guard(w.lock);
    if (!w.path.empty())
        DeleteFileW(w.path.c_str());
    w.path.clear();
}

// Windows has no limit on the address space that a process sets itself.
void fit_threads_to_a_memory_limit() {}

// A console is a character device, as the null device is, that takes a
// console's mode.
bool show_utf8_on_a_console()
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || GetFileType(out) != FILE_TYPE_CHAR ||
        GetConsoleMode(out, &mode) == 0)
        return false;
    stop_watch &w = watch();
    const std::lock_guard<std::mutex> guard(w.lock);
    const UINT page = GetConsoleOutputCP();
    if (w.console_page == 0 && page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8) != 0) {
        w.console_page = page;
        std::atexit(give_back_console_page);
    }
    return true;
}

// A stream closed when the run began has no handle: the C library's stream
// for it then writes nowhere and fails, which is reported for standard
// output as on Linux.
error open_closed_standard_streams(bool output_is_stdout)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output_is_stdout && (out == nullptr || out == INVALID_HANDLE_VALUE))
        return windows::with_code(
            fault(error_kind::write, "Cannot write standard output: %s", "Bad file descriptor"), EBADF);
    return {};
}

} // namespace platform
