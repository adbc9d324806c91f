// READMEs rendered once per content, and shown as text above the bound.
#include "web/readme.hpp"

#include <gtest/gtest.h>

namespace {

using vardek_web::ReadmeMemo;

TEST(ReadmeMemo, RendersEachContentOnce) {
  ReadmeMemo memo(1024);
  // `render` returns a shared pointer. Rendering the same text again returns that same pointer
  // without a new render, because the memo is keyed by content.
  const auto first = memo.render("# A\n\n*a*\n");
  EXPECT_EQ(first->html, views::job::render_readme("# A\n\n*a*\n", 1024).html);
  EXPECT_EQ(memo.render("# A\n\n*a*\n"), first);
  EXPECT_EQ(memo.renders(), 1u);
  EXPECT_NE(memo.render("# B\n")->html, first->html);
  EXPECT_EQ(memo.renders(), 2u);
}

TEST(ReadmeMemo, KeepsNoMoreThanItsCapacity) {
  // Two texts of 3000 characters do not fit together in 4096, so the third call renders the first
  // text again, for three renders in all.
  ReadmeMemo memo(1 << 20, 4096);
  const std::string big(3000, 'x');
  memo.render(big);
  memo.render(big + "y");  // pushes the first one out
  memo.render(big);
  EXPECT_EQ(memo.renders(), 3u);
}

TEST(RenderReadme, AboveTheBoundTheTextIsEscapedAfterANote) {
  const std::string text = "<script>alert(1)</script> & *not emphasis*";
  // A bound equal to the text's size still renders it as Markdown, and the raw script tag does not
  // survive.
  EXPECT_EQ(views::job::render_readme(text, text.size()).html.find("<script>"), std::string::npos);
  // One byte under the bound, the page shows a note with the bound and then the text escaped
  // inside a pre block.
  EXPECT_EQ(views::job::render_readme(text, text.size() - 1).html,
            "<p>This README is larger than 41B and is shown as plain text.</p>"
            "<pre>&lt;script&gt;alert(1)&lt;/script&gt; &amp; *not emphasis*</pre>");
}

}  // namespace
