// The listing on a console of Windows: shown as text in UTF-8's code page,
// where standard output is a console, and bytes unchanged anywhere else.
// The choice is made on the handle's kind, which is what is tested here:
// Wine's consoles are not Windows's, and what one shows cannot be read back.
#include <platform/platform.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Standard output is the handle for one test, then again what it was.
class StandardOutput {
  public:
    explicit StandardOutput(HANDLE h) : was_(GetStdHandle(STD_OUTPUT_HANDLE))
    {
        SetStdHandle(STD_OUTPUT_HANDLE, h);
    }
    ~StandardOutput() { SetStdHandle(STD_OUTPUT_HANDLE, was_); }
    StandardOutput(const StandardOutput &) = delete;
    StandardOutput &operator=(const StandardOutput &) = delete;

  private:
    HANDLE was_;
};

TEST(Console, NotAConsoleTakesTheBytesAsTheyAre)
{
    wchar_t dir[MAX_PATH + 1];
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, dir), 0U);
    const std::wstring file_name =
        std::wstring(dir) + L"console-test-" + std::to_wstring(GetCurrentProcessId());
    const HANDLE file = CreateFileW(file_name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_NE(CreatePipe(&read_end, &write_end, nullptr, 0), 0);
    // A character device as a console is, but none.
    const HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(null_device, INVALID_HANDLE_VALUE);
    const UINT page = GetConsoleOutputCP();
    const struct {
        const char *label;
        HANDLE handle;
    } cases[] = {
        {"a file", file}, {"a pipe", write_end}, {"the null device", null_device}, {"closed", nullptr}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        const StandardOutput out(tc.handle);
        EXPECT_FALSE(platform::show_utf8_on_a_console());
        EXPECT_EQ(GetConsoleOutputCP(), page);
    }
    for (const HANDLE h : {file, read_end, write_end, null_device})
        CloseHandle(h);
}

TEST(Console, AConsoleTakesUtf8sCodePage)
{
    if (GetConsoleWindow() == nullptr && AllocConsole() == 0)
        GTEST_SKIP() << "no console to be had here";
    const HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || GetConsoleMode(console, &mode) == 0)
        GTEST_SKIP() << "no console output to be had here";
    // Another code page first, so that the change is seen.
    if (SetConsoleOutputCP(437) == 0 || GetConsoleOutputCP() != 437)
        GTEST_SKIP() << "this console keeps its code page";
    {
        const StandardOutput out(console);
        EXPECT_TRUE(platform::show_utf8_on_a_console());
        EXPECT_EQ(GetConsoleOutputCP(), UINT{CP_UTF8});
    }
    CloseHandle(console);
}

} // namespace
