/*
 * Opens libcurl with dlopen, fills a table with the addresses of its functions and initialises the
 * library. curl_api() keeps the outcome in a local static, which C++ initialises once even when
 * several threads arrive together. A failure is kept the same way, so later calls repeat the first
 * reason and do not try again.
 */
#include "lib/curl_api.h"

#include <dlfcn.h>

namespace velmora::http {

namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string why;
};

template <typename Fn>
bool resolve(void* lib, const char* name, Fn& out, std::string& why) {
  out = reinterpret_cast<Fn>(::dlsym(lib, name));
  // Records the first missing name only; later ones leave `why` as it is.
  if (!out && why.empty()) why = std::string("libcurl 缺少 ") + name;
  return out != nullptr;
}

Loaded load() {
  Loaded l;
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    l.why = std::string("无法加载 libcurl（") + (e ? e : "libcurl.so.4") + "）";
    return l;
  }
  CurlApi& a = l.api;
  bool ok = resolve(lib, "curl_global_init", a.global_init, l.why);
  // resolve() stands to the left of && so that it runs for every name; the other way round, one
  // failure would skip the rest.
  ok = resolve(lib, "curl_easy_init", a.easy_init, l.why) && ok;
  ok = resolve(lib, "curl_easy_reset", a.easy_reset, l.why) && ok;
  ok = resolve(lib, "curl_easy_cleanup", a.easy_cleanup, l.why) && ok;
  ok = resolve(lib, "curl_easy_setopt", a.easy_setopt, l.why) && ok;
  ok = resolve(lib, "curl_easy_perform", a.easy_perform, l.why) && ok;
  ok = resolve(lib, "curl_easy_getinfo", a.easy_getinfo, l.why) && ok;
  ok = resolve(lib, "curl_easy_strerror", a.easy_strerror, l.why) && ok;
  ok = resolve(lib, "curl_slist_append", a.slist_append, l.why) && ok;
  ok = resolve(lib, "curl_slist_free_all", a.slist_free_all, l.why) && ok;
  ok = resolve(lib, "curl_url", a.url, l.why) && ok;
  ok = resolve(lib, "curl_url_set", a.url_set, l.why) && ok;
  ok = resolve(lib, "curl_url_get", a.url_get, l.why) && ok;
  ok = resolve(lib, "curl_url_cleanup", a.url_cleanup, l.why) && ok;
  ok = resolve(lib, "curl_free", a.free, l.why) && ok;
  if (!ok) return l;  // the library stays loaded: unloading what may have run its constructors gains nothing
  // Every pointer is resolved by now, so easy_strerror can be called in the failure branch.
  // Running inside the static's initialisation keeps other callers of curl_api() waiting until
  // this has finished.
  if (CURLcode c = a.global_init(CURL_GLOBAL_DEFAULT); c != CURLE_OK) {
    l.why = std::string("libcurl 初始化失败（") + a.easy_strerror(c) + "）";
    return l;
  }
  l.ok = true;
  return l;
}

}  // namespace

const CurlApi* curl_api(std::string* why) {
  static const Loaded loaded = load();  // never destroyed before the last request: the api holds no state
  if (!loaded.ok) {
    if (why) *why = loaded.why;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace velmora::http
