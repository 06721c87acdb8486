#pragma once
// libcurl, loaded when the program first talks to a server. The program starts
// without it: libcurl and what it pulls in (a second TLS stack, LDAP, SSH,
// RTMP, about twenty libraries and 3-4 MB of memory) serve only the cloud
// services and downloads, never a cue.
#include <curl/curl.h>

#include <string>

namespace velmora::http {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// The library, loaded and initialised (curl_global_init) by the first call;
// nullptr when it cannot be loaded, with the reason in `why` (the same on
// every later call). Any thread; the loaded library stays for the process.
const CurlApi* curl_api(std::string* why = nullptr);

}  // namespace velmora::http
