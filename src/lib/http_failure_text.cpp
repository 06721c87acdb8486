// The operator's words for a failed request: what went wrong and what to do,
// in Chinese; the client's or libcurl's own words follow in brackets.
#include <curl/curl.h>

#include "lib/http_client.h"

namespace velmora::http {
namespace {

// A libcurl failure before the answer's head (`in_body` false) or after it.
std::string curl_failure_reason(int code, bool in_body) {
  // An int arrives because Outcome keeps the code without a curl type. A code without a case here,
  // 0 (CURLE_OK) included, ends in the default text.
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "找不到服务器（域名解析失败）：请检查网络连接和服务地址后再试";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return "代理服务器连不上或拒绝了连接：请检查电脑的代理设置和网络连接后再试";
    case CURLE_COULDNT_CONNECT:
      return "连不上服务器（服务器没有运行，或网络不通）：请检查网络连接和服务地址后再试";
    case CURLE_INTERFACE_FAILED:
      return "网络连接出错：请检查网络连接后再试";
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl reports the connect, stall and total time limits with this one code, so only
      // `in_body` can tell a stalled download from a server that never answered.
      return in_body ? "下载太慢或停住了，超过了等待时限：请检查网络连接后再试"
                     : "服务器迟迟没有回应，超过了等待时限：请检查网络连接，稍后再试";
    // CURLE_SSL_CACERT is an alias of CURLE_PEER_FAILED_VERIFICATION in current libcurl, so adding
    // it here would be a duplicate case label.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return "无法确认服务器的身份（加密连接的证书校验没有通过）：请检查电脑的日期和时间是否正确、网络是否被拦截后再试";
    // Kept apart from the certificate failures above: here a local file could not be loaded, so
    // the advice is about that file and not about the clock or the network.
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return "读不了设定的证书文件：请检查证书文件是否还在、内容是否正确后再试";
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return "加密连接出错：请重新启动程序后再试";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_UNRECOVERABLE_POLL:
      return in_body ? "下载中途断开了，内容没有收全：请检查网络连接后再试"
                     : "与服务器的连接断开了，没有收到回答：请检查网络连接后再试";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
    case CURLE_HTTP_RETURNED_ERROR:
      return "服务器的回答不对，无法识别：请稍后再试；若一再出现，请联系服务的提供方";
    case CURLE_TOO_MANY_REDIRECTS:
      return "服务器转到别的地址的次数太多了：请检查服务地址后再试";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "服务地址不对：请检查服务地址的设置后再试";
    case CURLE_FILESIZE_EXCEEDED:
      return "要下载的内容太大，超过了允许的大小：请确认服务地址正确；若一再出现，请联系服务的提供方";
    case CURLE_READ_ERROR:
      return "读不了要上传的文件：请确认文件还在原处、可以读取后再试";
    case CURLE_WRITE_ERROR:
      return "收到的内容写不下去：请检查磁盘的剩余空间后再试";
    case CURLE_OUT_OF_MEMORY:
      return "内存不足：请关掉一些程序后再试";
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_FUNCTION_NOT_FOUND:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
      return "网络组件出错：请重新启动程序后再试；若一再出现，请把诊断信息发给技术支持";
    default:
      return std::string(in_body ? "下载出错：" : "请求出错：") + "请再试一次；若一再出现，请把诊断信息发给技术支持";
  }
}

// Empty `words` add no brackets. For example, text "A" with words "timed out" becomes "A（timed
// out）".
std::string with_curl_words(std::string text, const std::string& words) {
  if (!words.empty()) text += "（" + words + "）";
  return text;
}

}  // namespace

// The fault is looked at before the failure because it is the narrower cause. A kRefused outcome
// with kPlainHttp gets the advice to use https, while kRefused alone gets the general text;
// kTooLarge must likewise be caught before kHandler returns the bare `error`.
std::string failure_reason_text(const Outcome& o) {
  switch (o.fault) {
    // Leaves the choice to the switch on `failure` below. Neither switch has a default label, so
    // compiler switch warnings can point at an enumerator added without a text.
    case Fault::kNone: break;
    case Fault::kNoLibrary:
      return with_curl_words("网络组件加载不了，联网的功能都用不了：请重新安装程序后再试", o.error);
    case Fault::kBadAddress:
      return with_curl_words("服务地址不对，读不出来：请检查服务地址的设置后再试", o.error);
    case Fault::kPlainHttp:
      return with_curl_words("服务地址没有加密，只有本机的地址才允许这样：请改用加密的服务地址（以 https 开头）后再试", o.error);
    case Fault::kBadScheme:
      return with_curl_words("服务地址的开头不对（只能以 https 或 http 开头）：请检查服务地址的设置后再试", o.error);
    case Fault::kBadHeader:
      return with_curl_words("请求里有不能发送的字符（多半是密钥或令牌里混进了换行）：请重新填写密钥后再试", o.error);
    case Fault::kUploadFile:
      return o.error;  // the client's own Chinese text, with what to do
    case Fault::kTooLarge:
      return with_curl_words("收到的内容太大，超过了允许的大小：请确认服务地址正确；若一再出现，请联系服务的提供方", o.error);
    case Fault::kShortBody:
      return with_curl_words("下载中途断开了，内容比服务器说的少：请检查网络连接后再试", o.error);
  }
  switch (o.failure) {
    case Failure::kNone: return {};
    // Only reached without a fault, so `error` is the handler's own text and gets no brackets.
    case Failure::kHandler: return o.error;
    case Failure::kCancelled: return "已取消：需要时请重新开始";
    case Failure::kRefused: return with_curl_words("服务地址不被允许：请检查服务地址的设置后再试", o.error);
    case Failure::kSend:
    // kBody means the head had arrived, which picks the download wording: CURLE_RECV_ERROR reads
    // as a broken download for kBody and as a missing answer for kSend.
    case Failure::kBody: return with_curl_words(curl_failure_reason(o.curl_code, o.failure == Failure::kBody), o.error);
  }
  // Reached only by a value outside the enumerators; it keeps every path returning a string.
  return o.error;
}

}  // namespace velmora::http
