// wrap-bundle started in a sandbox and acted on while it packs: stopped,
// signalled, or its tree changed under it at a chosen moment.
#ifndef UNWRAP_BUNDLE_TESTS_WRAP_RUN_H
#define UNWRAP_BUNDLE_TESTS_WRAP_RUN_H

#include "sandbox.h"

#include <sys/types.h>

#include <functional>
#include <optional>

// Starts wrap-bundle on in, into dest/out.bin, with its standard error in
// the file err, and calls act(pid) once ready(pid) holds, asked every pause_us
// microseconds (0: without a pause). The run's wait status, or none when it
// ended first.
std::optional<int> act_when(const sandbox &sb, const std::function<bool(pid_t)> &ready,
                            const std::function<void(pid_t)> &act, const std::function<void()> &in_child = {},
                            useconds_t pause_us = 200);

// The same, once the new file in dest/ has its first bytes: the walk is
// then over.
std::optional<int> act_on_new_file(const sandbox &sb, const std::function<void(pid_t)> &act,
                                   const std::function<void()> &in_child = {});

#endif
