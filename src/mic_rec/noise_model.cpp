// The noise model's bytes, embedded by the assembler from data/rnnoise/mp.rnnn
// (VELMORA_RNNOISE_MODEL, set by CMake, which also rebuilds this file when the
// model changes). Origin and terms: data/rnnoise/NOTICE.
#include "mic_rec/record_audio.h"

#ifndef VELMORA_RNNOISE_MODEL
#error "VELMORA_RNNOISE_MODEL must name the model file"
#endif

extern "C" const char velmora_rnnoise_model_begin[];
extern "C" const char velmora_rnnoise_model_end[];

__asm__(".pushsection .rodata.velmora_rnnoise,\"a\",@progbits\n"
        ".global velmora_rnnoise_model_begin\n"
        ".global velmora_rnnoise_model_end\n"
        ".balign 16\n"
        "velmora_rnnoise_model_begin:\n"
        ".incbin \"" VELMORA_RNNOISE_MODEL "\"\n"
        "velmora_rnnoise_model_end:\n"
        ".byte 0\n"
        ".popsection\n");

namespace velmora::mic_rec {

std::string_view builtin_noise_model() {
  return std::string_view(velmora_rnnoise_model_begin,
                          static_cast<size_t>(velmora_rnnoise_model_end - velmora_rnnoise_model_begin));
}

}  // namespace velmora::mic_rec
