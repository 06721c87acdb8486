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

namespace {

std::string base_or(const char* name, const char* fallback) {
  std::string s = env(name);
  if (s.empty()) s = fallback;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string volcano_asr_base() { return base_or("VELMORA_VOLCANO_ASR_URL", "https://openspeech.bytedance.com"); }
std::string dashscope_ws_base() { return base_or("VELMORA_DASHSCOPE_WS_URL", "wss://dashscope.aliyuncs.com"); }

std::string chat_base(std::string_view provider) {
  if (provider == "deepseek") return base_or("VELMORA_LLM_DEEPSEEK_URL", "https://api.deepseek.com");
  if (provider == "qwen") return base_or("VELMORA_LLM_QWEN_URL", "https://dashscope.aliyuncs.com");
  if (provider == "zhipu") return base_or("VELMORA_LLM_ZHIPU_URL", "https://open.bigmodel.cn");
  if (provider == "minimax") return base_or("VELMORA_LLM_MINIMAX_URL", "https://api.minimaxi.com");
  if (provider == "mimo") return base_or("VELMORA_LLM_MIMO_URL", "https://api.xiaomimimo.com");
  return {};
}

std::string pip_index_url() {
  std::string s = env("VELMORA_PIP_INDEX_URL");
  return s.empty() ? "https://pypi.tuna.tsinghua.edu.cn/simple" : s;
}

}  // namespace velmora::endpoints
