// Short stop-word lists per language. They are kept short on purpose: a word
// missing here only costs a little ranking, a content word wrongly listed
// here can no longer be searched for at all.
#include "knowledge/stop_words.h"

#include <string>
#include <unordered_set>

namespace knowledge {

namespace {

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = {
      // English: articles, pronouns, auxiliaries, prepositions, conjunctions
      // and the words questions are made of.
      "a", "about", "am", "an", "and", "any", "are", "as", "at", "be", "been", "but", "by", "can", "could", "did",
      "do", "does", "for", "from", "had", "has", "have", "he", "her", "his", "how", "i", "if", "in", "into", "is",
      "it", "its", "me", "my", "of", "on", "or", "our", "she", "should", "so", "some", "than", "that", "the",
      "their", "them", "then", "there", "these", "they", "this", "those", "to", "was", "we", "were", "what", "when",
      "where", "which", "who", "whom", "why", "will", "with", "would", "you", "your", "s", "t", "don", "doesn", "isn", "aren",
      // Chinese: particles, pronouns, question words and light verbs.
      "的", "了", "吗", "呢", "吧", "啊", "呀", "么", "着", "过", "得", "地", "之", "是", "在", "和", "与", "及",
      "或", "或者", "而", "并", "也", "都", "就", "还", "又", "把", "被", "让", "给", "对", "从", "向", "用", "以",
      "于", "为", "上", "中", "里", "我", "你", "您", "他", "她", "它", "我们", "你们", "他们", "自己", "这", "那",
      "这个", "那个", "这些", "那些", "这样", "那样", "哪", "哪个", "哪些", "哪里", "什么", "怎么", "怎样",
      "怎么样", "如何", "为什么", "为何", "是否", "能否", "可否", "可以", "能", "能够", "会", "要", "想", "应该",
      "应当", "需要", "请", "请问", "一下", "一个", "一些", "有", "有没有", "没有", "哪儿", "多少", "几",
      // Japanese particles and endings.
      "の", "は", "が", "を", "に", "へ", "と", "で", "も", "や", "か", "な", "ね", "よ", "です", "ます", "する",
      "し", "して", "した", "ありますか", "どう", "どのように", "何", "なに",
  };
  return words;
}

}  // namespace

bool is_stop_word(std::string_view folded) { return stop_words().contains(folded); }

}  // namespace knowledge
