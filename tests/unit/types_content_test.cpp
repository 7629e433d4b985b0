// The plain-text view of message content: text_content, its formatting, contains.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "types/content.hpp"
#include "types/content_format.hpp"

namespace quorvane::types {
namespace {

// Gives the braced lists in the tables a concrete type. `parts({})` is a list with no parts, a
// different input from the empty string.
std::vector<ContentPart> parts(std::initializer_list<ContentPart> list) { return list; }
ContentPart text(std::string s) { return TextPart{std::move(s)}; }
// The URL contains "data" so that a search for that word can show image URLs stay out of the text
// view.
ContentPart image() { return ImagePart{ImageUrl{"data:image/png;base64,AAAA", std::nullopt}}; }

struct ViewCase {
  const char* name;
  MessageContent content;
  std::string view;
};

class TextContent : public testing::TestWithParam<ViewCase> {};

TEST_P(TextContent, JoinsTextPartsWithLineFeeds) {
  EXPECT_EQ(text_content(GetParam().content), GetParam().view);
  EXPECT_EQ(fmt::format("{}", GetParam().content), GetParam().view);
  // Checks that the formatted view lands between surrounding characters without disturbing them.
  EXPECT_EQ(fmt::format("<{}>", GetParam().content), "<" + GetParam().view + ">");
}

// The line feed goes between text parts, not after each one: two empty texts give a single "\n".
// An image adds neither text nor separator, so a, image, b gives "a\nb" and a leading image leaves
// no line feed before "x".
INSTANTIATE_TEST_SUITE_P(
    Table, TextContent,
    testing::Values(ViewCase{"Text", std::string("ls -la"), "ls -la"}, ViewCase{"EmptyText", std::string(), ""},
                    ViewCase{"TextImageText", parts({text("a"), image(), text("b")}), "a\nb"},
                    ViewCase{"ImageOnly", parts({image()}), ""}, ViewCase{"NoParts", parts({}), ""},
                    ViewCase{"EmptyTextParts", parts({text(""), text("")}), "\n"},
                    ViewCase{"ImageFirst", parts({image(), text("x")}), "x"}),
    [](const testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

struct ContainsCase {
  const char* name;
  MessageContent content;
  std::string pattern;
  bool found;
};

class Contains : public testing::TestWithParam<ContainsCase> {};

TEST_P(Contains, ExactByteSubstringOfTheView) {
  EXPECT_EQ(contains(GetParam().content, GetParam().pattern), GetParam().found);
}

// The empty pattern is found even where the view is empty. In the last row the literal is split
// after \x9F because a hex escape takes in every hex digit that follows and would swallow the "e".
INSTANTIATE_TEST_SUITE_P(
    Table, Contains,
    testing::Values(ContainsCase{"AcrossPartsNeedsTheLineFeed", parts({text("foo"), text("bar")}), "foobar", false},
                    ContainsCase{"SpelledLineFeedMatches", parts({text("foo"), text("bar")}), "foo\nbar", true},
                    ContainsCase{"CaseSensitive", std::string("ls -la"), "LS", false},
                    ContainsCase{"EmptyPatternInEmptyText", std::string(), "", true},
                    ContainsCase{"EmptyPatternInImageOnly", parts({image()}), "", true},
                    ContainsCase{"LongerPattern", std::string("ab"), "abc", false},
                    ContainsCase{"ImageUrlIsNotText", parts({image()}), "data", false},
                    ContainsCase{"Utf8Bytes", std::string("stra\xC3\x9F" "e"), "\xC3\x9F", true}),
    [](const testing::TestParamInfo<ContainsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::types
