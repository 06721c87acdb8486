#pragma once
// Addresses of outside services and the digests that go with them, all in one
// place. Each is read from its environment variable at every call (so a test
// may aim them at a loopback server); an unset or blank variable answers the
// empty text, and its callers then make no request. README.md lists them.
//
//   VELMORA_FFMPEG_URL, VELMORA_FFMPEG_SHA256    ffmpeg program to download
//   VELMORA_FFPROBE_URL, VELMORA_FFPROBE_SHA256  ffprobe program to download
//   VELMORA_DOWNLOAD_SERVER   the maker's download server ("https://host[:port]");
//                             the sound-effect library is below "/download/sfx"
//   VELMORA_SERVICE_URL       base address of the maker's servers ("https://host[:port]"):
//                             the room-sharing service ("/api/v1/rooms/…"), the
//                             example room and sample materials ("/download/…");
//                             unset: kDefaultServiceUrl
//   VELMORA_CA_FILE           one extra PEM file of trusted certificates for
//                             every HTTPS request (besides the system's store)
//
// Pure reads of the environment; any thread.
#include <string>

namespace velmora::endpoints {

struct ToolDownload {
  std::string url;     // full address of the program
  std::string sha256;  // lowercase hex digest it must have
  bool configured() const { return !url.empty() && !sha256.empty(); }
};

ToolDownload ffmpeg_download();
ToolDownload ffprobe_download();
// The download server without a trailing "/"; empty when unset.
std::string download_server();
// download_server() + "/download/sfx"; empty when the server is unset.
std::string sfx_base_url();
std::string extra_ca_file();
inline constexpr const char* kDefaultServiceUrl = "https://service.velmora.app";
// VELMORA_SERVICE_URL without a trailing "/", or kDefaultServiceUrl.
std::string service_url();

}  // namespace velmora::endpoints
