// The sidecar script's bytes, embedded by the assembler from
// src/asr/data/whisper_sidecar.py (VELMORA_WHISPER_SIDECAR, set by CMake, which
// also rebuilds this file when the script changes).
#include "asr/local_whisper.h"

#ifndef VELMORA_WHISPER_SIDECAR
#error "VELMORA_WHISPER_SIDECAR must name the script file"
#endif

extern "C" const char velmora_whisper_sidecar_begin[];
extern "C" const char velmora_whisper_sidecar_end[];

__asm__(".pushsection .rodata.velmora_whisper_sidecar,\"a\",@progbits\n"
        ".global velmora_whisper_sidecar_begin\n"
        ".global velmora_whisper_sidecar_end\n"
        "velmora_whisper_sidecar_begin:\n"
        ".incbin \"" VELMORA_WHISPER_SIDECAR "\"\n"
        "velmora_whisper_sidecar_end:\n"
        ".byte 0\n"
        ".popsection\n");

namespace velmora::asr {

std::string_view sidecar_script() {
  return std::string_view(velmora_whisper_sidecar_begin,
                          static_cast<size_t>(velmora_whisper_sidecar_end - velmora_whisper_sidecar_begin));
}

}  // namespace velmora::asr
