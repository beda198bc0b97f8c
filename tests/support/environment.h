// Setting and removing a variable of the test process's environment, which
// the library reads (BUNDLE_NUM_THREADS) and the programs it starts inherit:
// POSIX has setenv, Windows's C library _putenv_s.
#ifndef UNWRAP_BUNDLE_TESTS_ENVIRONMENT_H
#define UNWRAP_BUNDLE_TESTS_ENVIRONMENT_H

#include <cstdlib>

inline void set_environment(const char *name, const char *value)
{
#ifdef _WIN32
    // An empty value removes the variable: Windows holds no empty ones.
    _putenv_s(name, value);
#else
    ::setenv(name, value, 1);
#endif
}

inline void unset_environment(const char *name)
{
#ifdef _WIN32
    _putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

#endif
