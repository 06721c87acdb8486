#pragma once
// The alignment exactly as its definition reads: every window's comparison
// form computed from its joined text, the LCS by two rows of counters. Slow;
// the reference the fast alignment must equal cue for cue.
#include <string>
#include <vector>

#include "lib/result.h"
#include "subtitle/align.h"
#include "subtitle/sentences.h"

namespace velmora::subtitle::testing {

// The cues of `sentences` over `words` by the alignment's definition.
Result<std::vector<SubCue>> align_literal(const std::vector<SubCue>& sentences, const std::vector<SubWord>& words);

}  // namespace velmora::subtitle::testing
