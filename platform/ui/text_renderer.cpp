// Text on Pango/PangoCairo with a private fontconfig configuration.
//
// Determinism: the font map sees the font files below (Debian's fonts-inter, fonts-dejavu-core,
// fonts-noto-color-emoji, fonts-droid-fallback for Chinese and Japanese, fonts-nanum for Korean),
// never the user's or the system's font configuration; glyph positions are not rounded and hint
// metrics are off, so a text measures the same at every device scale and on every machine with these
// packages.
// A program with a window may also let the system's fonts draw what none of these has
// (use_system_fonts_for_fallback); the headless harness never does.
//
// One Pango context and one layout cache serve every TextRenderer of the process (the UI thread
// only): renderers are cheap to create, and measurements survive a renderer's end.
#include "ui/text_renderer.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <unordered_map>

#include "base/log.hpp"
#include "ui/paint.hpp"

namespace vemo::ui {

namespace {

// Each file is added to the private configuration one at a time, and a missing file is skipped in
// Impl(), so a partial install still draws text with fewer faces.
constexpr const char* kFontFiles[] = {
    "/usr/share/fonts/opentype/inter/Inter-Regular.otf",
    "/usr/share/fonts/opentype/inter/Inter-Medium.otf",
    "/usr/share/fonts/opentype/inter/Inter-SemiBold.otf",
    "/usr/share/fonts/opentype/inter/Inter-Bold.otf",
    "/usr/share/fonts/opentype/inter/Inter-Italic.otf",
    "/usr/share/fonts/opentype/inter/Inter-MediumItalic.otf",
    "/usr/share/fonts/opentype/inter/Inter-SemiBoldItalic.otf",
    "/usr/share/fonts/opentype/inter/Inter-BoldItalic.otf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    // HTML mail asks for serif families (Georgia, Times) by name or generically.
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Italic.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif-BoldItalic.ttf",
    "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
    "/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf",
};
// Pango family lists in fallback order: for each character the first family with a glyph draws it,
// so the Latin face wins and the emoji, Chinese, Japanese and Korean fonts only fill in what it
// lacks.
constexpr const char* kSansFamilies = "Inter, DejaVu Sans, Noto Color Emoji, Droid Sans Fallback, NanumGothic";
// The same fallbacks as the sans list; only the first family changes to the monospace face.
constexpr const char* kMonoFamilies = "DejaVu Sans Mono, Noto Color Emoji, Droid Sans Fallback, NanumGothic";

// Read once, when the shared Impl is built on first use, so use_system_fonts_for_fallback only
// takes effect if it is called before any TextRenderer exists.
bool g_system_font_fallback = false;

// The font folders of the system's own configuration (and so the user's), for characters that
// none of the toolkit's fonts has. They rank after the named families, so they never replace them.
int add_system_font_dirs(FcConfig* config) {
  // The system's full configuration is loaded only to read its font directory list, and it is
  // destroyed again before returning.
  FcConfig* system = FcInitLoadConfigAndFonts();
  // If the system configuration cannot be loaded, nothing is added.
  if (!system) return 0;
  int added = 0;
  if (FcStrList* dirs = FcConfigGetConfigDirs(system)) {
    while (FcChar8* dir = FcStrListNext(dirs)) {
      // Directories that no longer exist are skipped; the count holds only the directories
      // fontconfig accepted.
      if (std::filesystem::is_directory(reinterpret_cast<const char*>(dir)) && FcConfigAppFontAddDir(config, dir)) ++added;
    }
    FcStrListDone(dirs);
  }
  FcConfigDestroy(system);
  // The caller in Impl() ignores this count.
  return added;
}
// Bounds both caches: the layout cache evicts one least recently used entry at a time, while the
// elision cache is emptied all at once.
constexpr size_t kCacheLimit = 4096;

// Maps the toolkit's 0..3 weight scale onto Pango weights; out-of-range values clamp, so -2 draws
// normal and 7 draws bold.
int pango_weight(int weight) {
  switch (std::clamp(weight, 0, 3)) {
    case 0: return PANGO_WEIGHT_NORMAL;
    case 1: return PANGO_WEIGHT_MEDIUM;
    case 2: return PANGO_WEIGHT_SEMIBOLD;
    default: return PANGO_WEIGHT_BOLD;
  }
}

// OpenType features turned off for literal text.
constexpr const char* kLiteralFeatures = "liga 0, clig 0, dlig 0, calt 0";

// Key of one cached layout: text, font, width limit and mode.
struct LayoutKey {
  std::string text;
  int64_t size_milli;  // scaled pixel size × 1000
  int weight;
  bool italic;
  bool mono;
  // Part of the key because literal text is shaped without ligatures, so the same string can
  // measure differently.
  bool literal;
  int64_t width_milli;  // -1: unbounded
  int mode;             // 0 plain, 1 elided, 2 wrapped
  // Only mode 2 uses this; 0 means no line limit.
  int max_lines;
  // The defaulted equality compares every field, so a cached layout is reused only for an exact
  // match of text and all parameters.
  bool operator==(const LayoutKey&) const = default;
};

// Combines the field hashes in the usual hash_combine style; a collision only costs an extra
// equality check, never a wrong layout.
struct LayoutKeyHash {
  size_t operator()(const LayoutKey& k) const {
    size_t h = std::hash<std::string>()(k.text);
    auto mix = [&](uint64_t v) { h ^= std::hash<uint64_t>()(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(static_cast<uint64_t>(k.size_milli));
    // make_key clamps weight to 0..3, so it fills the low two bits and never overlaps the flag
    // bits 16, 32 and 64.
    mix(static_cast<uint64_t>(k.weight) | (k.italic ? 16u : 0u) | (k.mono ? 32u : 0u) | (k.literal ? 64u : 0u));
    mix(static_cast<uint64_t>(k.width_milli));
    // Mode and line limit are folded into one number, e.g. mode 2 with 3 lines hashes as 2003.
    mix(static_cast<uint64_t>(k.mode) * 1000 + static_cast<uint64_t>(k.max_lines));
    return h;
  }
};

// Each entry owns one reference to its layout, which is released on eviction or clear(); metrics
// are computed once at creation, and lru points at the key's node in Impl::lru so a hit moves it
// to the front in constant time.
struct CachedLayout {
  PangoLayout* layout = nullptr;
  TextMetrics metrics;
  std::list<LayoutKey>::iterator lru;
};

// There are no italic, monospace or literal fields because elide() takes only a size and a weight.
struct ElideKey {
  std::string text;
  int64_t size_milli;
  int weight;
  int64_t width_milli;
  bool operator==(const ElideKey&) const = default;
};
// Equal keys always hash equally; unequal keys that collide are told apart by operator==.
struct ElideKeyHash {
  size_t operator()(const ElideKey& k) const {
    return std::hash<std::string>()(k.text) ^ (std::hash<int64_t>()(k.size_milli) * 31) ^
           (std::hash<int64_t>()(k.width_milli) * 131) ^ static_cast<size_t>(k.weight);
  }
};

}  // namespace

// layouts and lru together form an LRU cache with the most recent key at the front; elided holds
// elide() results; fonts holds font descriptions under a packed key and never frees them.
struct TextRenderer::Impl {
  PangoFontMap* font_map = nullptr;
  PangoContext* context = nullptr;
  std::unordered_map<LayoutKey, CachedLayout, LayoutKeyHash> layouts;
  std::list<LayoutKey> lru;
  std::unordered_map<ElideKey, std::string, ElideKeyHash> elided;
  std::unordered_map<uint64_t, PangoFontDescription*> fonts;

  // The fontconfig configuration must be complete before it is handed to the font map, and the
  // context must be made from that map, so the order of these steps matters.
  Impl() {
    FcConfig* config = FcConfigCreate();
    // A private configuration starts without Debian's rules; without this one, bitmap-only fonts
    // (Noto Color Emoji) are drawn at their native 128 px whatever size was asked for.
    static constexpr const char* kScaleBitmapFonts = "/etc/fonts/conf.d/10-scale-bitmap-fonts.conf";
    if (std::filesystem::exists(kScaleBitmapFonts)) {
      FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(kScaleBitmapFonts), FcFalse);
    }
    // The font cache lives where the user's other fontconfig caches do ($XDG_CACHE_HOME/fontconfig);
    // a configuration without a cache folder complains on every start that it cannot write one.
    static constexpr const char* kCacheDir =
        "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">"
        "<fontconfig><cachedir prefix=\"xdg\">fontconfig</cachedir></fontconfig>";
    FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kCacheDir), FcFalse);
    // Counts the files and directories that were actually added; zero only logs an error, and
    // rendering goes on with whatever Pango finds.
    int added = 0;
    for (const char* f : kFontFiles) {
      if (std::filesystem::exists(f) && FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(f))) ++added;
    }
    // A colon-separated list of extra font directories with empty entries skipped: "a::b" adds a
    // and b, and a trailing colon yields an empty last entry and then stops the loop.
    if (const char* extra = std::getenv("VEMO_UI_FONT_DIRS")) {
      std::string dirs = extra;
      size_t start = 0;
      while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string d = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!d.empty() && FcConfigAppFontAddDir(config, reinterpret_cast<const FcChar8*>(d.c_str()))) ++added;
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    if (added == 0) vemo::log::error("ui: none of the toolkit's fonts is installed (run scripts/install-deps)");
    // System directories come after the toolkit's own fonts and are only added when the program
    // opted in.
    if (g_system_font_fallback) add_system_font_dirs(config);
    // A FreeType font map is fontconfig-based, which pango_fc_font_map_set_config needs; the type
    // check guards that call.
    font_map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (font_map && PANGO_IS_FC_FONT_MAP(font_map)) {
      pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(font_map), config);
    }
    FcConfigDestroy(config);  // the font map keeps its own reference
    context = pango_font_map_create_context(font_map);
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_SLIGHT);
    // With hint metrics off and unrounded glyph positions, widths stay fractional and scale
    // linearly, so text at 26 px measures about twice its width at 13 px.
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, opts);
    cairo_font_options_destroy(opts);
    // Fixes the point-to-pixel ratio; fonts here are sized absolutely in pixels in any case.
    pango_cairo_context_set_resolution(context, 96.0);
    pango_context_set_round_glyph_positions(context, FALSE);
    // Text whose direction Pango cannot infer is laid out left to right.
    pango_context_set_base_dir(context, PANGO_DIRECTION_LTR);
  }

  // Drops every cached layout and elision but keeps font descriptions; lru must be cleared
  // together with layouts because its nodes name their keys.
  void clear() {
    for (auto& [k, v] : layouts) g_object_unref(v.layout);
    layouts.clear();
    lru.clear();
    elided.clear();
  }

  // The key packs size_milli above bit 8, the clamped weight in bits 2–3, italic in bit 1 and
  // monospace in bit 0; e.g. 13 px regular sans is 13000 << 8 = 3328000.
  PangoFontDescription* font(int64_t size_milli, int weight, bool italic, bool mono) {
    uint64_t key = (static_cast<uint64_t>(size_milli) << 8) | (static_cast<uint64_t>(std::clamp(weight, 0, 3)) << 2) |
                   (italic ? 2u : 0u) | (mono ? 1u : 0u);
    auto it = fonts.find(key);
    if (it != fonts.end()) return it->second;
    PangoFontDescription* d = pango_font_description_from_string(mono ? kMonoFamilies : kSansFamilies);
    // An absolute size is in device units, not points, so the resolution does not change it; 13000
    // milli becomes 13 × 1024 = 13312 Pango units.
    pango_font_description_set_absolute_size(d, static_cast<double>(size_milli) / 1000.0 * PANGO_SCALE);
    pango_font_description_set_weight(d, static_cast<PangoWeight>(pango_weight(weight)));
    pango_font_description_set_style(d, italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    fonts.emplace(key, d);
    return d;
  }

  // A hit moves the key to the front and returns the entry; a miss may evict the least recently
  // used entry and then builds and measures a new layout, so a returned reference is meant to be
  // used at once.
  CachedLayout& get(const LayoutKey& key) {
    auto it = layouts.find(key);
    if (it != layouts.end()) {
      lru.splice(lru.begin(), lru, it->second.lru);
      return it->second;
    }
    // The victim is looked up and erased from the map before its key is popped, because lru.back()
    // is the key used for the lookup.
    if (layouts.size() >= kCacheLimit) {
      auto victim = layouts.find(lru.back());
      if (victim != layouts.end()) {
        g_object_unref(victim->second.layout);
        layouts.erase(victim);
      }
      lru.pop_back();
    }
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, font(key.size_milli, key.weight, key.italic, key.mono));
    pango_layout_set_text(layout, key.text.data(), static_cast<int>(key.text.size()));
    // Without these features "-->" could be shaped as a single arrow ligature; the attribute
    // covers the whole text.
    if (key.literal) {
      PangoAttrList* attrs = pango_attr_list_new();
      pango_attr_list_insert(attrs, pango_attr_font_features_new(kLiteralFeatures));
      pango_layout_set_attributes(layout, attrs);
      pango_attr_list_unref(attrs);
    }
    // A width of -1 sets no width, so there is no wrapping and no ellipsis.
    if (key.width_milli >= 0) {
      // Integer conversion to Pango units, e.g. 120 px: 120000 × 1024 / 1000 = 122880.
      pango_layout_set_width(layout, static_cast<int>(key.width_milli * PANGO_SCALE / 1000));
      if (key.mode == 1) {
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        // Single paragraph mode keeps newlines from starting new lines, so the whole text becomes
        // one ellipsized line.
        pango_layout_set_single_paragraph_mode(layout, TRUE);
      } else if (key.mode == 2) {
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        if (key.max_lines > 0) {
          // A negative height is a limit in lines, and the last line that is kept is ellipsized at
          // its end.
          pango_layout_set_height(layout, -key.max_lines);
          pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        }
      }
    }
    CachedLayout c;
    c.layout = layout;
    PangoRectangle logical;
    // Logical extents, not ink extents, so the width follows glyph advances and the height follows
    // line spacing; the baseline is that of the first line.
    pango_layout_get_extents(layout, nullptr, &logical);
    c.metrics.width = static_cast<double>(logical.width) / PANGO_SCALE;
    c.metrics.height = static_cast<double>(logical.height) / PANGO_SCALE;
    c.metrics.baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
    lru.push_front(key);
    c.lru = lru.begin();
    // The map and the lru node each hold their own copy of the key.
    return layouts.emplace(key, c).first->second;
  }
};

namespace {
// The process's shared text machinery (UI thread only), created on first use.
TextRenderer::Impl& shared_impl() {
  // Created once and never destroyed, so layouts and fonts outlive every renderer; the first call
  // loads the fonts and reads g_system_font_fallback.
  static TextRenderer::Impl* impl = new TextRenderer::Impl();
  return *impl;
}

// Drawing must not be fed invalid UTF-8 (Pango warns and replaces); make it valid first.
std::string valid_utf8(std::string_view s) {
  const gchar* end = nullptr;
  // Valid input is returned as it is; otherwise g_utf8_make_valid replaces the invalid bytes with
  // U+FFFD.
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), &end)) return std::string(s);
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Rounds to integer thousandths so that nearly equal doubles share a cache key, e.g. 13 × 1.25 =
// 16.25 gives 16250.
int64_t milli(double v) { return static_cast<int64_t>(std::llround(v * 1000.0)); }

void set_source(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }
}  // namespace

// This must run before the first TextRenderer is constructed to have any effect.
void TextRenderer::use_system_fonts_for_fallback() { g_system_font_fallback = true; }

// The constructor forces the shared Impl into existence, so font loading happens here rather than
// at the first measurement.
TextRenderer::TextRenderer() : impl_(nullptr) { (void)shared_impl(); }
TextRenderer::~TextRenderer() = default;

void TextRenderer::set_text_scale(double scale) {
  // NaN, infinity, zero or negative values give 1, and the rest clamp to 0.25..8, e.g. 10 gives 8
  // and 0.1 gives 0.25.
  scale_ = (std::isfinite(scale) && scale > 0) ? std::clamp(scale, 0.25, 8.0) : 1.0;
}

// An opaque pointer to the shared context, which callers cast back to PangoContext*.
void* TextRenderer::pango_context() { return shared_impl().context; }

// Uses the same font cache and text scale as layouts, so the string describes exactly the font
// that text in this style gets.
std::string TextRenderer::font_description(const TextStyle& style) const {
  PangoFontDescription* d = shared_impl().font(milli(style.size * scale_), style.weight, style.italic, style.monospace);
  char* s = pango_font_description_to_string(d);
  std::string out(s);
  g_free(s);
  return out;
}

// The caches are shared, so this empties them for every renderer in the process.
void TextRenderer::clear_cache() { shared_impl().clear(); }

namespace {
// Normalizes the inputs into a key: invalid UTF-8 is repaired, size clamps to 1..512 with NaN
// becoming 13, and a negative or non-finite width means unbounded; e.g. size 600 at scale 2 gives
// 512 × 2 = 1024000 milli.
LayoutKey make_key(std::string_view text, const TextStyle& st, double scale, double width, int mode, int max_lines) {
  double size = std::isfinite(st.size) ? std::clamp(st.size, 1.0, 512.0) : 13.0;
  return LayoutKey{valid_utf8(text),
                   milli(size * scale),
                   std::clamp(st.weight, 0, 3),
                   st.italic,
                   st.monospace,
                   st.literal,
                   (std::isfinite(width) && width >= 0) ? milli(width) : -1,
                   mode,
                   max_lines};
}
}  // namespace

TextMetrics TextRenderer::measure(std::string_view text, double size, int weight) {
  return measure(text, TextStyle{size, weight});
}

TextMetrics TextRenderer::measure(std::string_view text, const TextStyle& style) {
  // Width -1 and mode 0 make this the same key that draw() uses, so a measured text draws without
  // reshaping.
  return shared_impl().get(make_key(text, style, scale_, -1, 0, 0)).metrics;
}

// "Ag" has both an ascender and a descender; its logical height is the line height of the font.
double TextRenderer::line_height(double size, int weight) { return measure("Ag", size, weight).height; }

TextMetrics TextRenderer::measure_wrapped(std::string_view text, const TextStyle& style, double max_width) {
  // Negative widths become 0, and max_lines 0 means no line limit.
  return shared_impl().get(make_key(text, style, scale_, std::max(0.0, max_width), 2, 0)).metrics;
}

// The result is cached by ElideKey; a miss binary-searches over character counts, calling measure
// for each probe, and each of those measurements is cached too.
std::string TextRenderer::elide(std::string_view text_in, double size, int weight, double max_width) {
  std::string text = valid_utf8(text_in);
  // The negated test also catches NaN widths.
  if (!(max_width > 0)) return {};
  auto& impl = shared_impl();
  ElideKey key{text, milli(size * scale_), std::clamp(weight, 0, 3), milli(max_width)};
  if (auto it = impl.elided.find(key); it != impl.elided.end()) return it->second;
  std::string result;
  // A text that fits is returned unchanged, with no ellipsis.
  if (measure(text, size, weight).width <= max_width) {
    result = text;
  } else {
    static const std::string kEllipsis = "…";
    // Character boundaries, then the longest prefix (trailing spaces dropped) that fits with "…".
    std::vector<size_t> cuts;
    // cuts[i] is the byte offset where character i starts, so cuts.size() is the character count.
    for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) cuts.push_back(static_cast<size_t>(p - text.c_str()));
    size_t lo = 0, hi = cuts.size();  // answer: number of characters kept, in [0, hi)
    while (lo < hi) {
      // mid rounds up, so lo = mid always moves; e.g. with lo 0 and hi 10 the probe is 5, and it
      // either keeps 5 or sets hi to 4.
      size_t mid = (lo + hi + 1) / 2;
      std::string candidate = text.substr(0, mid < cuts.size() ? cuts[mid] : text.size());
      if (measure(candidate + kEllipsis, size, weight).width <= max_width) lo = mid;
      else hi = mid - 1;
    }
    // Trailing spaces are dropped only after the search, so the result can be narrower than the
    // widest prefix that fits.
    std::string kept = text.substr(0, lo < cuts.size() ? cuts[lo] : text.size());
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();
    // When no character fits and not even the ellipsis fits (e.g. a width of 1), the result is
    // empty.
    if (lo == 0 && measure(kEllipsis, size, weight).width > max_width) result.clear();
    else result = kept + kEllipsis;
  }
  // The elision cache is cleared all at once once it grows past the limit.
  if (impl.elided.size() > kCacheLimit) impl.elided.clear();
  impl.elided.emplace(std::move(key), result);
  return result;
}

namespace {
// save and restore keep the colour and the current point from leaking into the caller's drawing;
// the cached metrics are returned unchanged, not moved by the drawing position.
TextMetrics show(Painter& p, PangoLayout* layout, const TextMetrics& m, Point at, Color color) {
  cairo_t* cr = p.native();
  cairo_save(cr);
  set_source(cr, color);
  cairo_move_to(cr, at.x, at.y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  return m;
}
}  // namespace

TextMetrics TextRenderer::draw(Painter& p, std::string_view text, Point top_left, double size, int weight, Color color) {
  return draw(p, text, top_left, TextStyle{size, weight}, color);
}

TextMetrics TextRenderer::draw(Painter& p, std::string_view text, Point top_left, const TextStyle& style, Color color) {
  auto& c = shared_impl().get(make_key(text, style, scale_, -1, 0, 0));
  return show(p, c.layout, c.metrics, top_left, color);
}

// One layout per (text, style, width): Pango ellipsizes only what does not fit, so a text that
// fits costs a single shaping pass and no separate measurement.
TextMetrics TextRenderer::draw_elided(Painter& p, std::string_view text, Point top_left, double size, int weight,
                                      Color color, double max_width) {
  if (!(max_width > 0)) return {};
  // Mode 1 with a width lets Pango ellipsize only when the text is too wide.
  auto& c = shared_impl().get(make_key(text, TextStyle{size, weight}, scale_, max_width, 1, 0));
  return show(p, c.layout, c.metrics, top_left, color);
}

TextMetrics TextRenderer::draw_in(Painter& p, std::string_view text, Rect box, const TextStyle& style, Color color,
                                  Align align) {
  double max_width = box.width();
  // A zero, negative or NaN box width draws nothing and returns empty metrics.
  if (!(max_width > 0)) return {};
  auto& c = shared_impl().get(make_key(text, style, scale_, max_width, 1, 0));
  // The width is clamped to the box; e.g. text 60 wide in a box 100 wide starts at left + 20 when
  // centred and at right − 60 at End, and the text is centred vertically by its logical height.
  double w = std::min(c.metrics.width, max_width);
  double x = box.left;
  if (align == Align::Center) x = box.left + (max_width - w) / 2;
  else if (align == Align::End) x = box.right - w;
  double y = box.top + (box.height() - c.metrics.height) / 2;
  return show(p, c.layout, c.metrics, {x, y}, color);
}

TextMetrics TextRenderer::draw_wrapped(Painter& p, std::string_view text, Point top_left, const TextStyle& style,
                                       Color color, double max_width, int max_lines, Align align) {
  auto& c = shared_impl().get(make_key(text, style, scale_, std::max(0.0, max_width), 2, std::max(0, max_lines)));
  // Alignment is not part of the key, so it is set on the shared cached layout before each draw.
  pango_layout_set_alignment(c.layout, align == Align::Center ? PANGO_ALIGN_CENTER
                                       : align == Align::End  ? PANGO_ALIGN_RIGHT
                                                              : PANGO_ALIGN_LEFT);
  return show(p, c.layout, c.metrics, top_left, color);
}

namespace {
// A fresh layout is built on every call and is not cached; the caller must unref it. Run texts are
// joined, and each non-empty run gets attributes over its byte range.
PangoLayout* rich_layout(TextRenderer::Impl& impl, std::span<const TextRun> runs, double scale, double max_width) {
  std::string text;
  PangoAttrList* attrs = pango_attr_list_new();
  for (const TextRun& run : runs) {
    std::string t = valid_utf8(run.text);
    auto start = static_cast<guint>(text.size());
    text += t;
    auto end = static_cast<guint>(text.size());
    if (start == end) continue;
    // The same size normalization as make_key, so rich runs and plain text get the same fonts.
    double size = std::isfinite(run.style.size) ? std::clamp(run.style.size, 1.0, 512.0) : 13.0;
    auto add = [&](PangoAttribute* a) {
      a->start_index = start;
      a->end_index = end;
      pango_attr_list_insert(attrs, a);
    };
    add(pango_attr_font_desc_new(impl.font(milli(size * scale), run.style.weight, run.style.italic, run.style.monospace)));
    // Maps 0..1 to 0..65535 with rounding, e.g. 0.5 gives 32768.
    auto c16 = [](double v) { return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5); };
    add(pango_attr_foreground_new(c16(run.color.r), c16(run.color.g), c16(run.color.b)));
    add(pango_attr_foreground_alpha_new(c16(run.color.a)));
    if (run.style.literal) add(pango_attr_font_features_new(kLiteralFeatures));
    if (run.underline) add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (run.strikethrough) add(pango_attr_strikethrough_new(TRUE));
    // A background is added only for runs whose background has any opacity.
    if (run.background.a > 0) {
      add(pango_attr_background_new(c16(run.background.r), c16(run.background.g), c16(run.background.b)));
      add(pango_attr_background_alpha_new(c16(run.background.a)));
    }
  }
  PangoLayout* layout = pango_layout_new(impl.context);
  // Every byte lies in some run's font range, so this base 13 px font only shows when all runs are
  // empty, giving the metrics of an empty line.
  pango_layout_set_font_description(layout, impl.font(milli(13 * scale), 0, false, false));
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
  // Unlike LayoutKey widths, this width is not rounded to thousandths; a zero, negative or NaN
  // width means no wrapping.
  if (std::isfinite(max_width) && max_width > 0) {
    pango_layout_set_width(layout, static_cast<int>(max_width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  return layout;
}

// The same extents computation as in Impl::get, for layouts outside the cache.
TextMetrics metrics_of(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE,
          static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE};
}
}  // namespace

// The layout is built and thrown away, so measuring rich text shapes it again on every call.
TextMetrics TextRenderer::measure_rich(std::span<const TextRun> runs, double max_width) {
  PangoLayout* layout = rich_layout(shared_impl(), runs, scale_, max_width);
  TextMetrics m = metrics_of(layout);
  g_object_unref(layout);
  return m;
}

// No source colour is set, because each run's colour comes from its foreground attributes.
TextMetrics TextRenderer::draw_rich(Painter& p, std::span<const TextRun> runs, Point top_left, double max_width) {
  PangoLayout* layout = rich_layout(shared_impl(), runs, scale_, max_width);
  TextMetrics m = metrics_of(layout);
  cairo_t* cr = p.native();
  cairo_save(cr);
  cairo_move_to(cr, top_left.x, top_left.y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
  return m;
}

}  // namespace vemo::ui
