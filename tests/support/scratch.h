// What the tests that run on every system share: which system this is, and
// a directory of a test's own in the system's temporary directory, removed
// after it, read-only files and all.
#ifndef UNWRAP_BUNDLE_TESTS_SCRATCH_H
#define UNWRAP_BUNDLE_TESTS_SCRATCH_H

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

class scratch_dir {
  public:
    explicit scratch_dir(const std::string &prefix)
    {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    // Never throwing: a path too long for the C++ library's own calls on
    // Windows is left behind.
    ~scratch_dir()
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::filesystem::path &path() const { return path_; }

    // A path in UTF-8, as the programs and the platform layer take it.
    static std::string utf8(const std::filesystem::path &p)
    {
        const std::u8string s = p.u8string();
        return {s.begin(), s.end()};
    }

  private:
    std::filesystem::path path_;
};

#endif
