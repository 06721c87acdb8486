/*
 * Answers service addresses and related settings from the environment, with nothing cached between
 * calls. env() trims the value, so a blank variable counts as unset. The address helpers also cut
 * trailing slashes, so that a path beginning with "/" can be appended directly. Some functions
 * fall back on a built-in default; the others answer the empty text.
 */
#include "lib/endpoints.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "lib/utf8.h"

namespace velmora::endpoints {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // getenv answers null for an unset variable, and null must not be read as text.
  if (!v) return {};
  return std::string(trim_unicode_space(v));
}

// An address variable without its trailing "/"; empty when unset or blank.
std::string address(const char* name) {
  std::string s = env(name);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string lower(std::string s) {
  // tolower is defined only for unsigned char values and EOF; a plain char may be negative, hence
  // the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Only the digest is lower-cased, since hex digits mean the same in either case while the path of
// an address may not.
ToolDownload ffmpeg_download() { return {env("VELMORA_FFMPEG_URL"), lower(env("VELMORA_FFMPEG_SHA256"))}; }
ToolDownload ffprobe_download() { return {env("VELMORA_FFPROBE_URL"), lower(env("VELMORA_FFPROBE_SHA256"))}; }

std::string download_server() { return address("VELMORA_DOWNLOAD_SERVER"); }

std::string sfx_base_url() {
  std::string s = download_server();
  // An empty server stays empty; otherwise the fixed path would stand alone and no longer look
  // unset to a caller.
  return s.empty() ? s : s + "/download/sfx";
}

std::string extra_ca_file() { return env("VELMORA_CA_FILE"); }

namespace {

std::string env_or(const char* name, const char* fallback) {
  std::string s = env(name);
  if (s.empty()) s = fallback;
  return s;
}

std::string address_or(const char* name, const char* fallback) {
  std::string s = env_or(name, fallback);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string minimax_api_base() { return address_or("VELMORA_MINIMAX_URL", "https://api.minimaxi.com"); }
// A bare domain name rather than an address, so it is taken without the slash trimming.
std::string minimax_site() { return env_or("VELMORA_MINIMAX_SITE", "minimaxi.com"); }
std::string dashscope_base() { return address_or("VELMORA_DASHSCOPE_URL", "https://dashscope.aliyuncs.com"); }
std::string volcano_tts_base() { return address_or("VELMORA_VOLCANO_TTS_URL", "https://openspeech.bytedance.com"); }
std::string edge_tts_url() {
  return address_or("VELMORA_EDGE_TTS_URL",
                    "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1");
}
std::string edge_tts_origin() {
  return env_or("VELMORA_EDGE_TTS_ORIGIN", "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold");
}
std::string edge_tts_client_token() { return env_or("VELMORA_EDGE_TTS_TOKEN", "6A5AA1D4EAFF4E9FB37E23D68491D6F4"); }

std::string volcano_asr_base() { return address_or("VELMORA_VOLCANO_ASR_URL", "https://openspeech.bytedance.com"); }
std::string dashscope_ws_base() { return address_or("VELMORA_DASHSCOPE_WS_URL", "wss://dashscope.aliyuncs.com"); }

std::string chat_base(std::string_view provider) {
  // Names are compared exactly, so "Qwen" gets the empty answer. "qwen" and "minimax" share their
  // default hosts with dashscope_base() and minimax_api_base() but read their own variables, so
  // redirecting one leaves the other where it was.
  if (provider == "deepseek") return address_or("VELMORA_LLM_DEEPSEEK_URL", "https://api.deepseek.com");
  if (provider == "qwen") return address_or("VELMORA_LLM_QWEN_URL", "https://dashscope.aliyuncs.com");
  if (provider == "zhipu") return address_or("VELMORA_LLM_ZHIPU_URL", "https://open.bigmodel.cn");
  if (provider == "minimax") return address_or("VELMORA_LLM_MINIMAX_URL", "https://api.minimaxi.com");
  if (provider == "mimo") return address_or("VELMORA_LLM_MIMO_URL", "https://api.xiaomimimo.com");
  return {};
}

std::string pip_index_url() {
  std::string s = env("VELMORA_PIP_INDEX_URL");
  return s.empty() ? "https://pypi.tuna.tsinghua.edu.cn/simple" : s;
}

std::string service_url() { return address("VELMORA_SERVICE_URL"); }

}  // namespace velmora::endpoints
