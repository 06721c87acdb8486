#pragma once
// Posting closures to the main thread: the one way other threads reach windows.
//
// On the main thread the closure runs at once, before the call returns, so the
// caller must not hold a lock the closure takes (in particular no AppState
// lock). From any other thread it is queued behind the events already queued
// and the call returns without waiting. The closure must own what it uses
// (copies of texts, numbers, item addresses; never references into the
// AppState) and look the state up again when it runs.
#include <functional>
#include <string_view>

#include "host/host.h"
#include "lib/result.h"

namespace velmora::state {

// Log prefixes of the three posting sites that report a failed post.
inline constexpr std::string_view kPostFailedLog = "[velmora] run_on_main_thread 失败: ";
inline constexpr std::string_view kPostHideFailedLog = "[velmora] run_on_main_thread(hide) 失败: ";
inline constexpr std::string_view kPostCueShowFailedLog = "[velmora] run_on_main_thread(cue_show) 失败: ";

// Fails only when the event loop no longer accepts work (the application is
// exiting); the closure is then lost. Nothing is retried.
Status run_on_main_thread(host::Host& host, std::function<void()> fn);
// The same, writing `log_prefix` + the error as one line to standard error on failure.
Status run_on_main_thread(host::Host& host, std::function<void()> fn, std::string_view log_prefix);

}  // namespace velmora::state
