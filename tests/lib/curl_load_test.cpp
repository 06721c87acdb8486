// libcurl is not part of the program until it first sends a request. Checked
// in a fresh process of this binary (which is not linked with libcurl): the
// other tests here load it.
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include <gtest/gtest.h>

#include "lib/http_client.h"

namespace velmora::http {
namespace {

bool libcurl_mapped() {
  int found = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "libcurl")) *static_cast<int*>(data) = 1;
        return 0;
      },
      &found);
  return found != 0;
}

[[noreturn]] void first_request_loads_libcurl() {
  if (libcurl_mapped()) {
    std::cerr << "libcurl was there before any request";
    std::exit(1);
  }
  Request r;
  r.url = "http://127.0.0.1:1/";  // nothing listens: the answer is a refused connection
  r.connect_timeout = std::chrono::seconds(60);  // refused at once; the limit is only a fault's
  Outcome o = fetch(r);
  if (!libcurl_mapped() || o.failure != Failure::kSend || o.error.empty()) {
    std::cerr << "after the request: mapped " << libcurl_mapped() << ", failure "
              << static_cast<int>(o.failure) << ", error '" << o.error << "'";
    std::exit(1);
  }
  std::exit(0);
}

TEST(CurlLoad, LibcurlComesWithTheFirstRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
  EXPECT_EXIT(first_request_loads_libcurl(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::http
