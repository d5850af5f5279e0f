// Normalisation and tokenisation of search texts.
#include <gtest/gtest.h>

#include "search/search_catalog.hpp"

using namespace vemo::ui;

// "ß" folds to "ss", and the ligature and circled digit decompose under NFKD. Each of the bytes
// \xff and \xfe becomes U+FFFD (EF BF BD). Bytes 0x01 and 0x7f separate words. The emoji stays,
// being neither a mark nor a space.
TEST(SearchText, NormalizesCaseAccentsAndSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Launch   PLAN\n\tfor\r\nQ3  ", "launch plan for q3"},
      {"Café Crème", "cafe creme"},
      {"STRASSE straße", "strasse strasse"},
      {"ﬁle ①", "file 1"},  // compatibility forms
      {"ÅNGSTRÖM", "angstrom"},
      {std::string("bad \xff\xfe bytes"), "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
      {"line\x01with\x7f" "controls", "line with controls"},
      {"", ""},
      {"🎉 You WON", "🎉 you won"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(normalize_search_text(in), out) << in;
}

// Punctuation and '@' split words. "plan" and "planet" share "pla" and "lan", which appear once,
// and the short "ab" stays whole.
TEST(SearchText, TokensAndGrams) {
  EXPECT_EQ(index_tokens("re: launch-plan, v2 (draft) übung"),
            (std::vector<std::string>{"re", "launch", "plan", "v2", "draft", "übung"}));
  EXPECT_EQ(index_tokens("a.b@example.test"), (std::vector<std::string>{"a", "b", "example", "test"}));
  EXPECT_TRUE(index_tokens(" -- ").empty());
  EXPECT_EQ(index_grams("plan planet ab"), (std::vector<std::string>{"pla", "lan", "ane", "net", "ab"}));
  EXPECT_EQ(index_grams("übung"), (std::vector<std::string>{"übu", "bun", "ung"}));
}
