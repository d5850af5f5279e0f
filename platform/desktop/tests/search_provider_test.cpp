// What the search provider hands its handlers of the words the shell sends: bounded in number,
// in length and as a whole, so that no search can be made to take long.
#include "desktop/search_provider.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace vemo::ui {
namespace {

GVariant* array_of(const std::vector<std::string>& items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

TEST(SearchTerms, AreBoundedInNumberLengthAndAsAWhole) {
  const std::string e_acute = "\xc3\xa9";  // two bytes
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("w" + std::to_string(i));
  std::vector<std::string> first_sixteen(forty.begin(), forty.begin() + 16);
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  std::vector<Case> cases = {
      {"ordinary words", {"zebra", "report"}, {"zebra", "report"}},
      {"a 100,000-character word", {std::string(100'000, 'x')}, {std::string(256, 'x')}},
      {"cut between characters, not inside one", {"a" + std::string(200, 'b') + [&] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += e_acute;
         return s;
       }()},
       {"a" + std::string(200, 'b') + [&] {
         std::string s;
         for (int i = 0; i < 27; ++i) s += e_acute;
         return s;
       }()}},
      {"too many words", forty, first_sixteen},
      {"empty words left out", {"", "zebra", ""}, {"zebra"}},
      {"the whole query", std::vector<std::string>(8, std::string(300, 'q')),
       {std::string(256, 'q'), std::string(256, 'q'), std::string(256, 'q'), std::string(256, 'q')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GVariant* terms = array_of(c.in);
    EXPECT_EQ(search_terms(terms), c.out);
    g_variant_unref(terms);
  }
}

}  // namespace
}  // namespace vemo::ui
