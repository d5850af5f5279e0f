// The renderer's default style sheet: how HTML elements look before the document's own styles.
#include "htmlview/master_css.hpp"

namespace vemo::htmlview {

// The first rule gives display none to every element it lists, so document heads, scripts, form
// controls, embedded media and svg are not drawn at all. Nested lists change their marker by
// depth: disc, then circle, then square from the third level. Table borders come only from the
// border attribute and reach only cells that are direct children of rows inside thead, tbody or
// tfoot. A bare [border] and [border="0"] have equal specificity, so the border="0" rules win only
// because they come later; placing them first would bring the borders back.
const char* const kMasterCss = R"css(
html { display: block; position: relative; }
head, style, script, title, meta, link, base, template, noscript, iframe, frame, frameset, object, embed,
video, audio, track, source, param, applet, map, area, datalist, dialog, input, select, textarea, button, svg {
  display: none;
}
form { display: block; }
body { display: block; margin: 8px; height: auto; }
div, p, section, article, aside, header, footer, nav, main, address, figure, figcaption, center, hgroup,
details, summary, fieldset, legend, dl, dd, dt { display: block; }
p, dl, blockquote, figure { margin-top: 1em; margin-bottom: 1em; }
dd { margin-left: 40px; }
blockquote { margin-left: 40px; margin-right: 40px; }
center { text-align: center; }
h1 { display: block; font-size: 2em; margin: 0.67em 0; font-weight: bold; }
h2 { display: block; font-size: 1.5em; margin: 0.83em 0; font-weight: bold; }
h3 { display: block; font-size: 1.17em; margin: 1em 0; font-weight: bold; }
h4 { display: block; margin: 1.33em 0; font-weight: bold; }
h5 { display: block; font-size: 0.83em; margin: 1.67em 0; font-weight: bold; }
h6 { display: block; font-size: 0.67em; margin: 2.33em 0; font-weight: bold; }
b, strong, th { font-weight: bold; }
i, em, cite, var, dfn { font-style: italic; }
u, ins { text-decoration: underline; }
s, strike, del { text-decoration: line-through; }
small { font-size: 0.83em; }
big { font-size: 1.17em; }
sub { vertical-align: sub; font-size: 0.83em; }
sup { vertical-align: super; font-size: 0.83em; }
code, kbd, samp, tt { font-family: monospace; }
pre, xmp, listing, plaintext { display: block; font-family: monospace; white-space: pre; margin: 1em 0; }
hr { display: block; margin: 0.5em auto; border-style: inset; border-width: 1px; border-color: #555a66; }
a { text-decoration: underline; cursor: pointer; }
img { display: inline-block; }
br { display: block; }
ul, menu, dir { display: block; list-style-type: disc; margin: 1em 0; padding-left: 40px; }
ol { display: block; list-style-type: decimal; margin: 1em 0; padding-left: 40px; }
li { display: list-item; }
ul ul, ol ul { list-style-type: circle; }
ol ol ul, ol ul ul, ul ol ul, ul ul ul { list-style-type: square; }
ul ul, ul ol, ol ol, ol ul { margin-top: 0; margin-bottom: 0; }
table { display: table; border-collapse: separate; border-spacing: 2px; }
thead { display: table-header-group; vertical-align: middle; }
tbody { display: table-row-group; vertical-align: middle; }
tfoot { display: table-footer-group; vertical-align: middle; }
tr { display: table-row; vertical-align: inherit; }
td, th { display: table-cell; vertical-align: inherit; padding: 1px; }
th { text-align: center; }
caption { display: table-caption; text-align: center; }
table[border] { border: 1px outset #808080; }
table[border] > tbody > tr > td, table[border] > tbody > tr > th, table[border] > thead > tr > th,
table[border] > thead > tr > td, table[border] > tfoot > tr > td { border: 1px inset #808080; }
table[border="0"] { border-style: none; }
table[border="0"] > tbody > tr > td, table[border="0"] > tbody > tr > th, table[border="0"] > thead > tr > th,
table[border="0"] > thead > tr > td, table[border="0"] > tfoot > tr > td { border-style: none; }
col { display: table-column; }
colgroup { display: table-column-group; }
)css";

}  // namespace vemo::htmlview
