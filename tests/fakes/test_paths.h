#pragma once
// Where a test finds the checkout, its fixtures and its helper programs. The
// folders are compiled into one generated source of the fakes library
// (test_paths.cpp in the build folder), never onto a test's command line: a test
// object is then the same in every checkout of the same code, so a second clone
// of it (CI's) is served from ccache.
#include <string>

namespace velmora::testing {

// The checkout the tests were built from (absolute).
std::string source_dir();
// The program of tests/web_server/lan_server_child.cpp (absolute).
std::string lan_server_child();
// The program of tests/workspace/command_child.cpp (absolute).
std::string command_child();

#ifdef VELMORA_TEST_MODULE
// This test binary's fixtures: tests/<module>/data.
inline std::string data_dir() { return source_dir() + "/tests/" VELMORA_TEST_MODULE "/data"; }
#endif

}  // namespace velmora::testing
