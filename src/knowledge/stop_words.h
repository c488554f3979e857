// Words that carry no meaning of their own in a question ("how", "the",
// "如何", "的"): the question's other words decide what it finds.
#pragma once

#include <string_view>

namespace knowledge {

/// Whether `folded` (a word as the segmenter folds it: lower case) is an
/// English, Chinese or Japanese function word or question word.
bool is_stop_word(std::string_view folded);

}  // namespace knowledge
