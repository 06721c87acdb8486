#pragma once
// Log lines. Each call writes one whole line (a line end is added) in a single
// write, so lines from several threads never interleave. Callers pass the tag
// themselves ("[velmora] ", "[web] ", ...). Never pass a secret.
#include <string_view>

namespace velmora {

void log_line(std::string_view line);  // standard error
void out_line(std::string_view line);  // standard output, flushed

}  // namespace velmora
