#include "lib/endpoints.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "lib/utf8.h"

namespace velmora::endpoints {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return {};
  return std::string(trim_unicode_space(v));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

ToolDownload ffmpeg_download() { return {env("VELMORA_FFMPEG_URL"), lower(env("VELMORA_FFMPEG_SHA256"))}; }
ToolDownload ffprobe_download() { return {env("VELMORA_FFPROBE_URL"), lower(env("VELMORA_FFPROBE_SHA256"))}; }

std::string download_server() {
  std::string s = env("VELMORA_DOWNLOAD_SERVER");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string sfx_base_url() {
  std::string s = download_server();
  return s.empty() ? s : s + "/download/sfx";
}

std::string extra_ca_file() { return env("VELMORA_CA_FILE"); }

std::string service_url() {
  std::string s = env("VELMORA_SERVICE_URL");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? std::string(kDefaultServiceUrl) : s;
}

}  // namespace velmora::endpoints
