// screen-art — draws the pictures of the installer's screens.
//
//   screen-art <folder>
//
// Writes every picture the screen descriptions name, as PNG, into the
// folder (which must exist): the window's background, the ember emblem,
// the buttons in their four states, the title-bar buttons, the progress
// bar's track, fill and lead, the checkbox, and the small signs of the
// install form and the error screen. The build runs it into the bundle's
// resources; the pictures are drawn, not stored, so they stay sharp and
// small in the repository. Exit status 0 when every picture was written.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

// Channels run from 0 to 1, as cairo takes them, not from 0 to 255.
struct Rgb {
  double red, green, blue;
};

// The palette: slate for the window, ember for what acts.
constexpr Rgb kSlateTop{0.153, 0.173, 0.224}, kSlateBottom{0.071, 0.082, 0.114};
constexpr Rgb kEdge{0.235, 0.259, 0.325}, kPanel{0.110, 0.125, 0.161};
constexpr Rgb kEmberLight{0.976, 0.647, 0.306}, kEmber{0.941, 0.541, 0.235}, kEmberDark{0.824, 0.392, 0.122};
constexpr Rgb kAlarm{0.851, 0.286, 0.235};

void Source(cairo_t* cairo, const Rgb& colour, double alpha = 1.0) {
  cairo_set_source_rgba(cairo, colour.red, colour.green, colour.blue, alpha);
}

// Adds the outline to the path without painting it, so the caller chooses to fill, stroke or clip.
// The radius must not exceed half the shorter side, or the corner arcs overlap; at exactly half,
// the ends become semicircles, as on the progress bar.
void RoundedRectangle(cairo_t* cairo, double x, double y, double width, double height, double radius) {
  cairo_new_sub_path(cairo);
  // With y pointing down, growing angles turn clockwise: this arc is the top right corner, and the
  // others follow round. cairo_arc draws the straight side from the previous arc's end by itself,
  // and the new sub-path above keeps a stray line from an earlier point out.
  cairo_arc(cairo, x + width - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cairo, x + width - radius, y + height - radius, radius, 0, M_PI / 2);
  cairo_arc(cairo, x + radius, y + height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cairo, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cairo);
}

// A vertical gradient between two colours over [top, bottom].
void VerticalGradient(cairo_t* cairo, double top, double bottom, const Rgb& from, const Rgb& to) {
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, top, 0, bottom);
  cairo_pattern_add_color_stop_rgb(gradient, 0, from.red, from.green, from.blue);
  cairo_pattern_add_color_stop_rgb(gradient, 1, to.red, to.green, to.blue);
  cairo_set_source(cairo, gradient);
  // The context holds its own reference to the source, so the pattern can be let go here and still
  // paint later.
  cairo_pattern_destroy(gradient);
}

// Set by a picture that could not be written and not cleared again: the remaining pictures are
// still tried, and main turns the flag into the exit status.
bool failed = false;

// Draws one picture of that size and writes it as <folder>/<name>.png.
void Picture(const std::string& folder, const char* name, int width, int height,
             const std::function<void(cairo_t*)>& draw) {
  // A new ARGB32 surface starts fully transparent, so whatever a drawing leaves untouched, such as
  // the corners outside a rounded shape, is transparent in the PNG.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cairo = cairo_create(surface);
  draw(cairo);
  cairo_destroy(cairo);
  const std::string path = folder + "/" + name + ".png";
  // A surface that could not be created also ends up here, since cairo hands back an error surface
  // and the write then reports its status.
  if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "screen-art: cannot write %s\n", path.c_str());
    failed = true;
  }
  cairo_surface_destroy(surface);
}

// The window: rounded slate with a faint ember glow from below and a hair
// line under the title bar.
void Background(cairo_t* cairo) {
  RoundedRectangle(cairo, 0, 0, 500, 350, 10);
  // Clips to the rounded outline but keeps the path for the fill below. The clip stays in force
  // for the rest of the drawing, so painting the glow over everything leaves the corners
  // transparent.
  cairo_clip_preserve(cairo);
  VerticalGradient(cairo, 0, 350, kSlateTop, kSlateBottom);
  cairo_fill(cairo);
  // The centre lies 70 below the bottom edge and the glow fades out at radius 330, so it reaches
  // up to y = 90 in the middle. At the bottom edge the distance is 70, which is (70 - 40) / 290,
  // about 0.10 of the way, for an alpha near 0.20.
  cairo_pattern_t* glow = cairo_pattern_create_radial(250, 420, 40, 250, 420, 330);
  cairo_pattern_add_color_stop_rgba(glow, 0, kEmber.red, kEmber.green, kEmber.blue, 0.22);
  cairo_pattern_add_color_stop_rgba(glow, 1, kEmber.red, kEmber.green, kEmber.blue, 0);
  cairo_set_source(cairo, glow);
  cairo_paint(cairo);
  cairo_pattern_destroy(glow);
  Source(cairo, kEdge, 0.6);
  // Whole coordinates make the filled line cover one row of pixels exactly, with 16 left free on
  // both sides.
  cairo_rectangle(cairo, 16, 44, 468, 1);
  cairo_fill(cairo);
  // The half-pixel inset centres the one-wide stroke on the outermost pixels. On whole coordinates
  // half of it would fall outside the picture and the rest would blur.
  RoundedRectangle(cairo, 0.5, 0.5, 499, 349, 10);
  Source(cairo, kEdge);
  cairo_set_line_width(cairo, 1);
  cairo_stroke(cairo);
}

// The ember: a flame of two tongues inside a diamond ring, at any size.
void Emblem(cairo_t* cairo, double size) {
  // All coordinates below are on a 96 by 96 grid. The scale applies to line widths too: at size 32
  // the ring's width of 3 becomes 1 pixel. It is not undone, as Picture gives each drawing a
  // context of its own.
  cairo_scale(cairo, size / 96.0, size / 96.0);
  cairo_move_to(cairo, 48, 4);
  cairo_line_to(cairo, 92, 48);
  cairo_line_to(cairo, 48, 92);
  cairo_line_to(cairo, 4, 48);
  cairo_close_path(cairo);
  Source(cairo, kEmber, 0.9);
  cairo_set_line_width(cairo, 3);
  cairo_stroke(cairo);

  // The outline runs from the tall tip down the right side to the base at y = 80, up the left side
  // to the shorter tip at (38, 34), into the notch at (44, 50) and back to the tall tip.
  cairo_move_to(cairo, 48, 16);
  cairo_curve_to(cairo, 58, 32, 70, 42, 68, 58);
  cairo_curve_to(cairo, 66, 72, 56, 80, 48, 80);
  cairo_curve_to(cairo, 38, 80, 28, 72, 28, 60);
  cairo_curve_to(cairo, 28, 48, 36, 44, 38, 34);
  cairo_curve_to(cairo, 42, 40, 42, 46, 44, 50);
  cairo_curve_to(cairo, 48, 40, 50, 28, 48, 16);
  cairo_close_path(cairo);
  // The inner circle sits 10 lower than the outer one, which puts the hottest colour near the
  // base. The tip at y = 16 is outside the outer circle, whose top is at 22, and takes the last
  // colour because cairo extends gradients by padding.
  cairo_pattern_t* fire = cairo_pattern_create_radial(48, 66, 2, 48, 56, 34);
  cairo_pattern_add_color_stop_rgb(fire, 0, 1.0, 0.902, 0.627);
  cairo_pattern_add_color_stop_rgb(fire, 0.45, kEmberLight.red, kEmberLight.green, kEmberLight.blue);
  cairo_pattern_add_color_stop_rgb(fire, 1, kEmberDark.red, kEmberDark.green, kEmberDark.blue);
  cairo_set_source(cairo, fire);
  cairo_fill(cairo);
  cairo_pattern_destroy(fire);

  // The pale core goes on after the flame, as it would be hidden beneath it.
  cairo_move_to(cairo, 48, 54);
  cairo_curve_to(cairo, 54, 62, 58, 66, 56, 72);
  cairo_curve_to(cairo, 54, 77, 42, 77, 40, 72);
  cairo_curve_to(cairo, 39, 66, 44, 62, 48, 54);
  cairo_close_path(cairo);
  cairo_set_source_rgba(cairo, 1, 0.96, 0.85, 0.9);
  cairo_fill(cairo);
}

// A push button: rounded, lit from above, with a fine highlight.
void Button(cairo_t* cairo, const Rgb& top, const Rgb& bottom, double highlight) {
  RoundedRectangle(cairo, 0.5, 0.5, 179, 37, 6);
  // Setting a source leaves the path alone, so the outline added above is still there to fill, and
  // the preserving fill keeps it for the dark edge.
  VerticalGradient(cairo, 0, 38, top, bottom);
  cairo_fill_preserve(cairo);
  cairo_set_source_rgba(cairo, 0, 0, 0, 0.35);
  cairo_set_line_width(cairo, 1);
  cairo_stroke(cairo);
  cairo_set_source_rgba(cairo, 1, 1, 1, highlight);
  // Starts and ends 6 in from the sides, the corner radius, so that the highlight stays on the
  // straight part of the top. At y = 1.5 it covers half of two pixel rows, which softens it.
  cairo_rectangle(cairo, 6, 1.5, 168, 1);
  cairo_fill(cairo);
}

// The title bar's buttons: a glyph, on a disc when hovered or pressed.
void TitleButton(cairo_t* cairo, bool close, double disc, double glyph) {
  // `disc` and `glyph` are opacities from 0 to 1; a `disc` of 0 leaves the glyph alone on a
  // transparent ground.
  if (disc > 0) {
    cairo_arc(cairo, 10, 10, 9, 0, 2 * M_PI);
    if (close) {
      Source(cairo, kAlarm, disc);
    } else {
      // White is cut to a quarter to stay a faint tint: the pressed minimize button's 0.6 gives an
      // alpha of 0.15.
      cairo_set_source_rgba(cairo, 1, 1, 1, disc * 0.25);
    }
    cairo_fill(cairo);
  }
  cairo_set_source_rgba(cairo, 1, 1, 1, glyph);
  cairo_set_line_width(cairo, 1.6);
  cairo_set_line_cap(cairo, CAIRO_LINE_CAP_ROUND);
  if (close) {
    // Both strokes of the cross belong to one path and are painted by one call. Stroked
    // separately, a translucent glyph would show a brighter spot where they cross.
    cairo_move_to(cairo, 6.5, 6.5);
    cairo_line_to(cairo, 13.5, 13.5);
    cairo_move_to(cairo, 13.5, 6.5);
    cairo_line_to(cairo, 6.5, 13.5);
  } else {
    cairo_move_to(cairo, 6, 10.5);
    cairo_line_to(cairo, 14, 10.5);
  }
  cairo_stroke(cairo);
}

// A sign in a shape: the warning triangle and the error disc, with "!".
void Exclamation(cairo_t* cairo, double x, double top, double bottom, double width) {
  cairo_set_source_rgb(cairo, 1, 1, 1);
  // A corner radius of half the width rounds the bar's ends fully, which needs a bar at least as
  // tall as it is wide.
  RoundedRectangle(cairo, x - width / 2, top, width, bottom - top, width / 2);
  cairo_fill(cairo);
  // The dot hangs below `bottom`, so callers must leave room for twice the width there. In the
  // error icon, with bottom 29 and width 5, its centre is at 36 and its radius 3: a gap of 4 under
  // the bar, ending at 39.
  cairo_arc(cairo, x, bottom + width * 1.4, width * 0.6, 0, 2 * M_PI);
  cairo_fill(cairo);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: screen-art <folder>\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];

  Picture(folder, "background", 500, 350, Background);
  Picture(folder, "emblem", 96, 96, [](cairo_t* c) { Emblem(c, 96); });
  Picture(folder, "emblem_small", 32, 32, [](cairo_t* c) { Emblem(c, 32); });
  Picture(folder, "panel", 440, 150, [](cairo_t* c) {
    RoundedRectangle(c, 0.5, 0.5, 439, 149, 8);
    Source(c, kPanel, 0.85);
    cairo_fill_preserve(c);
    Source(c, kEdge);
    cairo_set_line_width(c, 1);
    cairo_stroke(c);
  });
  Picture(folder, "notice_border", 440, 42, [](cairo_t* c) {
    RoundedRectangle(c, 0.5, 0.5, 439, 41, 6);
    Source(c, kEmber, 0.7);
    cairo_set_line_width(c, 1);
    cairo_stroke(c);
  });

  // The states share one shape and differ in colours and highlight: hovering moves the gradient a
  // step lighter, pressing a step darker.
  Picture(folder, "button_up", 180, 38, [](cairo_t* c) { Button(c, kEmber, kEmberDark, 0.35); });
  Picture(folder, "button_hover", 180, 38, [](cairo_t* c) { Button(c, kEmberLight, kEmber, 0.45); });
  Picture(folder, "button_down", 180, 38,
          [](cairo_t* c) { Button(c, kEmberDark, {0.659, 0.278, 0.059}, 0.1); });
  Picture(folder, "button_disabled", 180, 38,
          [](cairo_t* c) { Button(c, {0.290, 0.314, 0.369}, {0.239, 0.259, 0.306}, 0.1); });

  Picture(folder, "close_up", 20, 20, [](cairo_t* c) { TitleButton(c, true, 0, 0.7); });
  Picture(folder, "close_hover", 20, 20, [](cairo_t* c) { TitleButton(c, true, 1, 1); });
  Picture(folder, "close_down", 20, 20, [](cairo_t* c) { TitleButton(c, true, 0.7, 0.8); });
  Picture(folder, "minimize_up", 20, 20, [](cairo_t* c) { TitleButton(c, false, 0, 0.7); });
  Picture(folder, "minimize_hover", 20, 20, [](cairo_t* c) { TitleButton(c, false, 1, 1); });
  Picture(folder, "minimize_down", 20, 20, [](cairo_t* c) { TitleButton(c, false, 0.6, 0.8); });

  Picture(folder, "progress_empty", 400, 10, [](cairo_t* c) {
    RoundedRectangle(c, 0.5, 0.5, 399, 9, 4.5);
    cairo_set_source_rgb(c, 0.043, 0.051, 0.071);
    cairo_fill_preserve(c);
    Source(c, kEdge);
    cairo_set_line_width(c, 1);
    cairo_stroke(c);
  });
  Picture(folder, "progress_full", 400, 10, [](cairo_t* c) {
    // Fills the whole 400 by 10 without the half-pixel inset, since no outline is stroked here.
    RoundedRectangle(c, 0, 0, 400, 10, 5);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 400, 0);
    cairo_pattern_add_color_stop_rgb(fill, 0, kEmberDark.red, kEmberDark.green, kEmberDark.blue);
    cairo_pattern_add_color_stop_rgb(fill, 1, kEmberLight.red, kEmberLight.green, kEmberLight.blue);
    cairo_set_source(c, fill);
    cairo_fill(c);
    cairo_pattern_destroy(fill);
    cairo_set_source_rgba(c, 1, 1, 1, 0.25);
    cairo_rectangle(c, 3, 1, 394, 2);
    cairo_fill(c);
  });
  Picture(folder, "progress_lead", 16, 16, [](cairo_t* c) {
    // The glow reaches alpha 0 at radius 8, the picture's edge, and the padding beyond stays at 0.
    // So the plain paint below leaves no visible square around it.
    cairo_pattern_t* glow = cairo_pattern_create_radial(8, 8, 0, 8, 8, 8);
    cairo_pattern_add_color_stop_rgba(glow, 0, 1, 0.95, 0.8, 0.95);
    cairo_pattern_add_color_stop_rgba(glow, 0.5, 1, 0.75, 0.4, 0.5);
    cairo_pattern_add_color_stop_rgba(glow, 1, 1, 0.6, 0.2, 0);
    cairo_set_source(c, glow);
    cairo_paint(c);
    cairo_pattern_destroy(glow);
  });

  Picture(folder, "checkbox_bg", 16, 16, [](cairo_t* c) {
    RoundedRectangle(c, 0.5, 0.5, 15, 15, 3);
    cairo_set_source_rgb(c, 0.055, 0.063, 0.086);
    cairo_fill_preserve(c);
    cairo_set_source_rgb(c, 0.349, 0.380, 0.459);
    cairo_set_line_width(c, 1);
    cairo_stroke(c);
  });
  // Only the tick, on a transparent ground and at the box picture's size, so that the two line up
  // when one is laid over the other.
  Picture(folder, "checkbox_checked", 16, 16, [](cairo_t* c) {
    Source(c, kEmberLight);
    cairo_set_line_width(c, 2.2);
    cairo_set_line_cap(c, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(c, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(c, 4, 8.5);
    cairo_line_to(c, 7, 11.5);
    cairo_line_to(c, 12.5, 4.5);
    cairo_stroke(c);
  });

  Picture(folder, "warning", 14, 14, [](cairo_t* c) {
    cairo_move_to(c, 7, 0.5);
    cairo_line_to(c, 13.5, 13);
    cairo_line_to(c, 0.5, 13);
    cairo_close_path(c);
    Source(c, kAlarm);
    cairo_fill(c);
    // The dot's centre comes to 9 + 1.8 * 1.4 = 11.52 and its lower edge to 12.6, just inside the
    // triangle's base at 13.
    Exclamation(c, 7, 4.5, 9, 1.8);
  });
  Picture(folder, "error_icon", 48, 48, [](cairo_t* c) {
    cairo_arc(c, 24, 24, 23, 0, 2 * M_PI);
    Source(c, kAlarm);
    cairo_fill(c);
    Exclamation(c, 24, 10, 29, 5);
  });
  Picture(folder, "link_arrow", 6, 10, [](cairo_t* c) {
    Source(c, kEmber);
    cairo_set_line_width(c, 1.6);
    // Round caps reach 0.8 past the end points, so ends placed at 1 keep clear of the picture's
    // edge.
    cairo_set_line_cap(c, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(c, 1, 1);
    cairo_line_to(c, 5, 5);
    cairo_line_to(c, 1, 9);
    cairo_stroke(c);
  });
  return failed ? 1 : 0;
}
