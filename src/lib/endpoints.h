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
//                             unset: none of them is asked (no built-in address)
//   VELMORA_CA_FILE           one extra PEM file of trusted certificates for
//                             every HTTPS and WSS connection (besides the system's store)
//
// Speech synthesis services; each has a built-in default that an unset or
// blank variable keeps (a trailing "/" is dropped from the addresses):
//   VELMORA_MINIMAX_URL       MiniMax API host ("https://host[:port]")
//   VELMORA_MINIMAX_SITE      MiniMax web site's domain name, shown in the balance hint
//   VELMORA_DASHSCOPE_URL     Aliyun DashScope host
//   VELMORA_VOLCANO_TTS_URL   Volcano speech host
//   VELMORA_EDGE_TTS_URL      read-aloud service address ("wss://host/path", without query)
//   VELMORA_EDGE_TTS_ORIGIN   extension origin sent as `origin` in its handshake
//   VELMORA_EDGE_TTS_TOKEN    its client token (32 upper-case hex digits)
//
// Speech services (each defaults to the real service when its variable is unset
// or blank; the value is a base address without the fixed path):
//   VELMORA_VOLCANO_ASR_URL   Volcano flash recognition   (https://openspeech.bytedance.com)
//   VELMORA_DASHSCOPE_WS_URL  DashScope real-time recognition websocket (wss://dashscope.aliyuncs.com)
//   VELMORA_LLM_DEEPSEEK_URL, VELMORA_LLM_QWEN_URL, VELMORA_LLM_ZHIPU_URL,
//   VELMORA_LLM_MINIMAX_URL, VELMORA_LLM_MIMO_URL   the chat-completion services
//                             of sentence grouping
//   VELMORA_PIP_INDEX_URL     the package-index mirror of the local recogniser's
//                             set-up, ending in "/simple"
//
// Pure reads of the environment; any thread.
#include <string>
#include <string_view>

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
// VELMORA_SERVICE_URL without a trailing "/"; empty when unset.
std::string service_url();
// What the users of service_url() say when it is empty, before their own
// consequence ("…：不下载示例素材").
inline constexpr const char* kServiceUnset = "未设置服务地址（VELMORA_SERVICE_URL）";

// Speech services; never empty (a trailing "/" removed).
std::string volcano_asr_base();
std::string dashscope_ws_base();
// The chat-completion base of a grouping provider ("deepseek", "qwen", "zhipu",
// "minimax", "mimo"); empty for any other name.
std::string chat_base(std::string_view provider);
std::string pip_index_url();
std::string minimax_api_base();
std::string minimax_site();
std::string dashscope_base();
std::string volcano_tts_base();
std::string edge_tts_url();
std::string edge_tts_origin();
std::string edge_tts_client_token();

}  // namespace velmora::endpoints
