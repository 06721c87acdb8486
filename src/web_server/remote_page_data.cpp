// The remote page's bytes, embedded by the assembler from the document that
// web/inline_page.cmake builds out of web/ (VELMORA_REMOTE_PAGE, set by CMake,
// which also rebuilds this file when the document changes).
#include "web_server/router.h"

#ifndef VELMORA_REMOTE_PAGE
#error "VELMORA_REMOTE_PAGE must name the built remote page"
#endif

extern "C" const char velmora_remote_page_begin[];
extern "C" const char velmora_remote_page_end[];

__asm__(".pushsection .rodata.velmora_remote_page,\"a\",@progbits\n"
        ".global velmora_remote_page_begin\n"
        ".global velmora_remote_page_end\n"
        "velmora_remote_page_begin:\n"
        ".incbin \"" VELMORA_REMOTE_PAGE "\"\n"
        "velmora_remote_page_end:\n"
        ".byte 0\n"
        ".popsection\n");

namespace velmora::web_server {

const std::string& builtin_remote_page() {
  static const std::string page(velmora_remote_page_begin,
                                static_cast<size_t>(velmora_remote_page_end - velmora_remote_page_begin));
  return page;
}

}  // namespace velmora::web_server
