/*
 * Turns a libzip error into a Chinese sentence for the operator. A system errno is told first,
 * then known codes are grouped by what the operator can do, and the rest get a general text with
 * libzip's words.
 */
#include "room_share/zip_error_text.h"

#include <cerrno>

#include "lib/file_io.h"

namespace velmora::room_share {

std::string zip_reason_text(zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  const int sys = zip_error_code_system(error);
  // The errno says more than the libzip code around it: a failed write on a full disk is told as
  // ENOSPC.
  if (zip_error_system_type(error) == ZIP_ET_SYS && sys != 0) return files::os_reason_text(sys);
  switch (code) {
    case ZIP_ER_NOZIP:
      return "这不是一个 zip 压缩包（可能选错了文件，或文件没有下载完整）：请重新选择直播间压缩包后再试";
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return "压缩包已损坏（不完整，或内容的校验不对）：请重新下载或重新导出这个压缩包后再试";
    case ZIP_ER_COMPNOTSUPP:
      return "压缩包用了不支持的压缩方式：请用普通的 zip 格式重新压缩后再试";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "压缩包加了密码：请用不加密的 zip 格式重新压缩后再试";
    case ZIP_ER_CHANGED:
      return "文件在打包时被改动了（可能正被别的程序写入）：请等它写完后再试";
    case ZIP_ER_MULTIDISK:
      return "不支持分卷压缩包：请合成一个 zip 文件后再试";
    case ZIP_ER_MEMORY:
      return files::os_reason_text(ENOMEM);
    case ZIP_ER_NOENT:
      return files::os_reason_text(ENOENT);
    case ZIP_ER_EXISTS:
      return files::os_reason_text(EEXIST);
    default: {
      // Anything else: libzip's words kept after it for the diagnosis.
      const char* words = zip_error_strerror(error);
      return std::string("压缩包处理出错：请再试一次；若一再出现，请把诊断信息发给技术支持（") + (words ? words : "") +
             "）";
    }
  }
}

std::string zip_code_text(int code) {
  zip_error_t e;
  // For codes of the system kind libzip takes the current errno here, so call this right after the
  // failing call, before errno can change.
  zip_error_init_with_code(&e, code);
  std::string text = zip_reason_text(&e);
  zip_error_fini(&e);
  return text;
}

}  // namespace velmora::room_share
