// The packer's scanner for inline scripts: what a browser's parser counts as
// the text of a script element, and what it does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "html_scripts.h"

namespace {

using Scripts = std::vector<std::string>;

// The expected scripts are in document order. An empty list means no inline script was found,
// while a list holding one empty string means a script element without text was found; the scanner
// has to tell these apart.
struct Case {
  const char* name;
  std::string html;
  Scripts scripts;
};

// Compares the complete list for each input, so a script that is missed, invented, merged with
// another or returned out of order fails its case.
TEST(InlineScripts, FoundAsTheParserFindsThem) {
  // Script text has its own escape states. In "double escape ends at its own end tag", the comment
  // opener and the inner <script> enter the double escape, the first </script> only leaves it, and
  // the second closes the element, so z is a separate script. The NUL case passes its length, 8 +
  // 3 + 9 = 20, because the literal would otherwise be cut at the NUL. Its expected text is split
  // before "b", since b is a hex digit and would be read as part of \xBD.
  const Case cases[] = {
      {"none", "<!doctype html><p>text</p>", {}},
      {"plain", "<script>a()</script>", {"a()"}},
      {"in order", "<head><script>one</script></head><body><script>two</script></body>", {"one", "two"}},
      {"empty", "<script></script>", {""}},
      {"external skipped", "<script src=/a.js></script><script type=module src='/b.js'>x</script>", {}},
      {"src in any case", "<script SRC=\"/a.js\"></script>", {}},
      {"src-like names are not src", "<script data-src=x srcset=y>s</script>", {"s"}},
      {"upper-case tags", "<SCRIPT>up</SCRIPT>", {"up"}},
      {"quoted >", "<script data-x=\"a>b\" data-y='c>d'>q</script>", {"q"}},
      {"unquoted value", "<script type=module>m</script>", {"m"}},
      {"valueless attributes", "<script async defer nomodule>v</script>", {"v"}},
      {"self-closing is ignored", "<script/>inside</script>", {"inside"}},
      {"end tag with space", "<script>a</script >b", {"a"}},
      {"end tag with attributes", "<script>a</script foo=\">\">", {"a"}},
      {"end tag with slash", "<script>a</script/>", {"a"}},
      {"longer end tag is text", "<script>a</scripty>b</script>", {"a</scripty>b"}},
      {"end tag in upper case", "<script>a</SCRIPT>", {"a"}},
      {"markup inside is text", "<script>if (a < b && c > d) x('<p>');</script>", {"if (a < b && c > d) x('<p>');"}},
      {"references stay", "<script>x = '&amp;';</script>", {"x = '&amp;';"}},
      {"CR LF and CR become LF", "<script>a\r\nb\rc\n</script>", {"a\nb\nc\n"}},
      {"NUL becomes U+FFFD", std::string("<script>a\0b</script>", 20), {"a\xEF\xBF\xBD" "b"}},
      {"comment hides a script", "<!-- <script>no</script> --><script>yes</script>", {"yes"}},
      {"short comments", "<!--><script>a</script><!---><script>b</script>", {"a", "b"}},
      {"comment closed by --!>", "<!-- x --!><script>c</script>", {"c"}},
      {"comment with extra dashes", "<!-- x ---><script>d</script>", {"d"}},
      {"bogus comment ends at the first >", "<!DOCTYPE html><?xml x><!x <script>no</script>>", {}},
      {"style is raw text", "<style>p::after{content:'<script>no</script>'}</style><script>yes</script>", {"yes"}},
      {"textarea and title", "<title><script>t</script></title><textarea><script>u</script></TEXTAREA ><script>v</script>",
       {"v"}},
      {"noscript is raw text", "<noscript><script>n</script></noscript><script>s</script>", {"s"}},
      {"escaped comment inside script", "<script><!-- a </script> b", {"<!-- a "}},
      {"double-escaped script stays open",
       "<script><!--<script>x</script>y--></script>",
       {"<!--<script>x</script>y-->"}},
      {"double escape ends at its own end tag",
       "<script><!--<script></script></script><p>after</p><script>z</script>",
       {"<!--<script></script>", "z"}},
      {"escape start needs two dashes", "<script><!-x</script>", {"<!-x"}},
      {"foreign content closed", "<svg><circle/></svg><script>after</script>", {"after"}},
      {"self-closing svg", "<svg/><script>after</script>", {"after"}},
      {"end tag outside", "</div><script>a</script></>", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scripts = pack_assets::inline_scripts(c.html);
    // Stops this test at the first refused input, because the next line dereferences the result.
    ASSERT_TRUE(scripts.has_value()) << scripts.error();
    EXPECT_EQ(*scripts, c.scripts);
  }
}

// An error is returned instead of a partial list, so a caller cannot mistake a doubtful page for
// one with fewer scripts. In the fourth input the single </script> ends only the double escape,
// which leaves the outer element open. The last two have a script inside svg or math; foreign
// content without a script is accepted in the cases above.
TEST(InlineScripts, RefusesWhatItCannotJudge) {
  for (const char* html : {
           "<script>never closed",
           "<script>a</script",
           "<script>a</script x=\"unterminated",
           "<script><!--<script></script>",
           "<svg><script>alert(1)</script></svg>",
           "<math><script>m</script></math>",
       }) {
    SCOPED_TRACE(html);
    EXPECT_FALSE(pack_assets::inline_scripts(html).has_value());
  }
}

// The cut-off tag here is an opening one, so no script text has begun and the scripts found
// earlier still count: the result is just "a". A cut inside an end tag is refused in the test
// above, because there the script itself is never closed.
TEST(InlineScripts, AnUnfinishedTagEndsTheDocument) {
  // The parser drops a tag cut off by the end of the input.
  const auto scripts = pack_assets::inline_scripts("<script>a</script><script data-x=\"");
  ASSERT_TRUE(scripts.has_value());
  EXPECT_EQ(*scripts, Scripts{"a"});
}

}  // namespace
