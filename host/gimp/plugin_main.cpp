// The GIMP 2.10 plug-in: Filters ▸ Generic ▸ Morphological Thinning…
// A program GIMP starts; it reads the drawable through GEGL, hands the
// thinning plug-in beside it a 1-bit image and writes the result back.
// Its dialog is GIMP's own kind (libgimpui): GIMP's users expect GIMP's
// look, a preview, and a choice the plug-in's own 0–40 slider lacks.
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "thinning_library.h"

namespace {

constexpr const char* procedure_name = "plug-in-morphological-thinning";
constexpr const char* title = "Morphological Thinning";
// Until nothing changes: a thick shape is thinned to the end, as the menu
// promises; the plug-in's skeleton setting would stop after 40 iterations.
constexpr gint32 default_iterations = -1;
constexpr gint32 default_shown_limit = 10;
constexpr gint32 largest_limit = 1000000;
// The preview thins the whole area up to this size (well under a second
// even for a solid disk that large), else what it shows plus a margin that
// is exact up to the skeleton setting's 40 iterations.
constexpr gint64 preview_whole_pixels = 2048 * 2048;
constexpr gint32 preview_max_margin = 8 * 40;

// The end of GIMP's pipe this program reads from (-1: unknown). Anything
// arriving on it while the filter runs, or its closing, means that GIMP
// ends the plug-in: the user cancelled the progress, or GIMP is quitting.
int gimp_read_fd = -1;

// What GIMP keeps between runs of one session: the procedure's argument,
// and the number the dialog's "At most" showed, kept while "Until nothing
// changes" is chosen.
struct last_values {
  gint32 iterations = default_iterations;
  gint32 shown_limit = default_shown_limit;
};

last_values remembered() {
  last_values v;
  if (gimp_get_data_size(procedure_name) == sizeof v) gimp_get_data(procedure_name, &v);
  if (v.iterations < -1) v.iterations = default_iterations;
  v.shown_limit = std::clamp(v.shown_limit, 1, largest_limit);
  return v;
}

using gimp_thinning::bitmap;
using gimp_thinning::error;

bool gimp_is_ending_us() { return gimp_read_fd >= 0 && gimp_thinning::pipe_speaks(gimp_read_fd); }

// Luminance below 128 is the object, transparent parts count as the white
// paper they lie on: the same arithmetic as `thin`, so both give one image.
bool is_object(const guchar* rgba) {
  const float a = static_cast<float>(rgba[3]) / 255.f;
  int c[3];
  for (int k = 0; k < 3; ++k) c[k] = static_cast<int>((1.0 - a) * 255 + a * rgba[k]);
  const int luminance = static_cast<int>(0.3f * c[0] + 0.5f * c[1] + 0.2f * c[2] + 0.5f);
  return luminance < 128;
}

// Rows per strip, so that a strip of floats stays near 16 MB however wide.
gint strip_rows(gint width) {
  return std::clamp<gint>(static_cast<gint>((16 << 20) / (16 * static_cast<gint64>(width))), 1,
                          256);
}

bitmap read_bits(gint32 drawable, const GeglRectangle& area) {
  bitmap image = gimp_thinning::make_bitmap(area.width, area.height);
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  const Babl* format = babl_format("R'G'B'A u8");
  const gint step = strip_rows(area.width);
  std::vector<guchar> strip(static_cast<size_t>(area.width) * 4 * step);
  for (gint y0 = 0; y0 < area.height; y0 += step) {
    const gint rows = std::min(step, area.height - y0);
    const GeglRectangle r{area.x, area.y + y0, area.width, rows};
    gegl_buffer_get(buffer, &r, 1.0, format, strip.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    for (gint y = 0; y < rows; ++y) {
      guint8* row = image.bits.get() + static_cast<size_t>(y0 + y) * image.stride;
      const guchar* px = strip.data() + static_cast<size_t>(y) * area.width * 4;
      for (gint x = 0; x < area.width; ++x, px += 4)
        if (is_object(px)) row[x >> 3] &= static_cast<guint8>(~(0x80u >> (x & 7)));
    }
  }
  g_object_unref(buffer);
  return image;
}

// Black and white in the drawable's own format; alpha stays as it was.
// Written through the shadow buffer, so GIMP applies the selection and
// keeps the old pixels for undo.
void write_bits(gint32 drawable, const GeglRectangle& area, const bitmap& image) {
  GeglBuffer* source = gimp_drawable_get_buffer(drawable);
  GeglBuffer* shadow = gimp_drawable_get_shadow_buffer(drawable);
  const Babl* format = babl_format("R'G'B'A float");
  const gint step = strip_rows(area.width);
  std::vector<float> strip(static_cast<size_t>(area.width) * 4 * step);
  for (gint y0 = 0; y0 < area.height; y0 += step) {
    const gint rows = std::min(step, area.height - y0);
    const GeglRectangle r{area.x, area.y + y0, area.width, rows};
    gegl_buffer_get(source, &r, 1.0, format, strip.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    for (gint y = 0; y < rows; ++y) {
      const guint8* row = image.bits.get() + static_cast<size_t>(y0 + y) * image.stride;
      float* px = strip.data() + static_cast<size_t>(y) * area.width * 4;
      for (gint x = 0; x < area.width; ++x, px += 4) {
        const float v = (row[x >> 3] & (0x80u >> (x & 7))) ? 1.f : 0.f;
        px[0] = px[1] = px[2] = v;
      }
    }
    gegl_buffer_set(shadow, &r, 0, format, strip.data(), GEGL_AUTO_ROWSTRIDE);
  }
  gegl_buffer_flush(shadow);
  g_object_unref(shadow);
  g_object_unref(source);
  gimp_drawable_merge_shadow(drawable, TRUE);
  gimp_drawable_update(drawable, area.x, area.y, area.width, area.height);
}

// An indexed image gets pure black and white in its colour map where they
// are missing and there is room, so the result is exactly black and white;
// a full map keeps its nearest colours.
void ensure_black_and_white(gint32 image) {
  gint colours = 0;
  guchar* map = gimp_image_get_colormap(image, &colours);
  std::vector<guchar> entries(map, map + 3 * std::max(colours, 0));
  g_free(map);
  bool changed = false;
  for (guchar level : {guchar(0), guchar(255)}) {
    bool present = false;
    for (size_t i = 0; i + 2 < entries.size(); i += 3)
      present =
          present || (entries[i] == level && entries[i + 1] == level && entries[i + 2] == level);
    if (!present && entries.size() < 3 * 256) {
      entries.insert(entries.end(), {level, level, level});
      changed = true;
    }
  }
  if (changed)
    gimp_image_set_colormap(image, entries.data(), static_cast<gint>(entries.size() / 3));
}

// The dialog's state while it is open.
struct dialog_state {
  const gimp_thinning::library* lib = nullptr;
  gint32 image = -1, drawable = -1;
  GeglRectangle area{};  // what a run thins
  bool until_done = true;
  gint32 limit = default_shown_limit;
  GtkWidget* preview = nullptr;
  GtkWidget* note = nullptr;
  // The thinned input of the last preview, kept while it still serves.
  std::optional<gimp_thinning::preview_plan> cached_plan;
  gint32 cached_limit = 0;
  bitmap cached;
  bool busy = false, stale = false, closing = false;

  gint32 tree_limit() const { return until_done ? INT32_MAX : limit; }
};

bool bit_is_object(const bitmap& b, gint x, gint y) {
  return (b.bits[static_cast<size_t>(y) * b.stride + (x >> 3)] & (0x80u >> (x & 7))) == 0;
}

void set_note(dialog_state& s, const char* text) {
  gtk_label_set_text(GTK_LABEL(s.note), text ? text : "");
  if (text)
    gtk_widget_show(s.note);
  else
    gtk_widget_hide(s.note);
}

// One drawing of the preview; false when it was given up because the
// settings, the view or the dialog changed meanwhile.
bool draw_preview_once(dialog_state& s) {
  GimpPreview* preview = GIMP_PREVIEW(s.preview);
  gint px = 0, py = 0, pw = 0, ph = 0;
  gimp_preview_get_position(preview, &px, &py);
  gimp_preview_get_size(preview, &pw, &ph);
  if (pw <= 0 || ph <= 0) return true;
  const gimp_thinning::rect area{s.area.x, s.area.y, s.area.width, s.area.height};
  const auto plan = gimp_thinning::plan_preview(area, {px, py, pw, ph}, s.tree_limit(),
                                                preview_whole_pixels, preview_max_margin);
  if (!s.cached_plan || s.cached_plan->input != plan.input || s.cached_limit != s.tree_limit()) {
    s.cached_plan.reset();
    bitmap bits =
        read_bits(s.drawable, {plan.input.x, plan.input.y, plan.input.width, plan.input.height});
    // The run goes on beside GTK, which is kept answering; it is given up
    // as soon as its answer would be out of date.
    const auto keep_answering = [&](int, double) {
      while (gtk_events_pending()) gtk_main_iteration();
      return s.stale || s.closing || gimp_is_ending_us();
    };
    if (s.lib->thin(bits, s.tree_limit(), keep_answering) != gimp_thinning::run_result::thinned)
      return false;
    s.cached = std::move(bits);
    s.cached_plan = plan;
    s.cached_limit = s.tree_limit();
  }

  // Black and white where the run writes, mixed with the old pixels by the
  // selection as GIMP will mix them; the alpha as it was.
  std::vector<guchar> rgba(static_cast<size_t>(pw) * ph * 4);
  GeglBuffer* buffer = gimp_drawable_get_buffer(s.drawable);
  const GeglRectangle shown{px, py, pw, ph};
  gegl_buffer_get(buffer, &shown, 1.0, babl_format("R'G'B'A u8"), rgba.data(), GEGL_AUTO_ROWSTRIDE,
                  GEGL_ABYSS_NONE);
  g_object_unref(buffer);
  std::vector<guchar> mask;
  if (!gimp_selection_is_empty(s.image)) {
    gint ox = 0, oy = 0;
    gimp_drawable_offsets(s.drawable, &ox, &oy);
    mask.resize(static_cast<size_t>(pw) * ph);
    GeglBuffer* selection = gimp_drawable_get_buffer(gimp_image_get_selection(s.image));
    const GeglRectangle in_image{px + ox, py + oy, pw, ph};
    gegl_buffer_get(selection, &in_image, 1.0, babl_format("Y u8"), mask.data(),
                    GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    g_object_unref(selection);
  }
  const auto& in = plan.input;
  for (gint y = 0; y < ph; ++y)
    for (gint x = 0; x < pw; ++x) {
      const gint ix = px + x - in.x, iy = py + y - in.y;
      if (ix < 0 || iy < 0 || ix >= in.width || iy >= in.height) continue;
      const size_t at = static_cast<size_t>(y) * pw + x;
      const int m = mask.empty() ? 255 : mask[at];
      const int v = bit_is_object(s.cached, ix, iy) ? 0 : 255;
      for (int k = 0; k < 3; ++k) {
        guchar& c = rgba[4 * at + k];
        c = static_cast<guchar>((c * (255 - m) + v * m + 127) / 255);
      }
    }
  gimp_preview_area_draw(GIMP_PREVIEW_AREA(gimp_preview_get_area(preview)), 0, 0, pw, ph,
                         GIMP_RGBA_IMAGE, rgba.data(), pw * 4);
  set_note(s, plan.exact ? nullptr
                         : "Only the part shown is thinned here: near its edges the "
                           "result may differ.");
  return true;
}

void update_preview(GimpPreview*, dialog_state* s) {
  if (s->busy) {  // a drawing is on its way further up the stack
    s->stale = true;
    return;
  }
  s->busy = true;
  try {
    do {
      s->stale = false;
    } while (!draw_preview_once(*s) && s->stale && !s->closing);
  } catch (const std::exception& e) {
    set_note(*s, e.what());
  }
  s->busy = false;
}

void settings_changed(dialog_state& s) {
  s.stale = true;
  gimp_preview_invalidate(GIMP_PREVIEW(s.preview));
}

// Shows the dialog; the values to run with, or none when cancelled.
std::optional<last_values> ask(const gimp_thinning::library& lib, gint32 image, gint32 drawable,
                               const GeglRectangle& area, last_values start) {
  gimp_ui_init("thinning", FALSE);
  dialog_state s;
  s.lib = &lib;
  s.image = image;
  s.drawable = drawable;
  s.area = area;
  // A script's skeleton setting is at most 40 iterations.
  s.until_done = start.iterations < 0;
  s.limit = start.iterations > 0    ? start.iterations
            : start.iterations == 0 ? 40
                                    : start.shown_limit;
  s.limit = std::clamp(s.limit, 1, largest_limit);

  GtkWidget* dialog = gimp_dialog_new(title, "thinning", nullptr, GtkDialogFlags(0),
                                      gimp_standard_help_func, procedure_name, "_Cancel",
                                      GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_alternative_button_order(GTK_DIALOG(dialog), GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL,
                                          -1);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gimp_window_set_transient(GTK_WINDOW(dialog));

  GtkWidget* vbox = gtk_vbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(vbox), 12);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), vbox, TRUE, TRUE, 0);

  s.preview = gimp_drawable_preview_new_from_drawable_id(drawable);
  gtk_box_pack_start(GTK_BOX(vbox), s.preview, TRUE, TRUE, 0);
  s.note = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(s.note), TRUE);
  gtk_misc_set_alignment(GTK_MISC(s.note), 0.0, 0.5);
  gimp_label_set_attributes(GTK_LABEL(s.note), PANGO_ATTR_STYLE, PANGO_STYLE_ITALIC, -1);
  gtk_box_pack_start(GTK_BOX(vbox), s.note, FALSE, FALSE, 0);

  GtkWidget* frame = gimp_frame_new("Iterations");
  gtk_box_pack_start(GTK_BOX(vbox), frame, FALSE, FALSE, 0);
  GtkWidget* choices = gtk_vbox_new(FALSE, 6);
  gtk_container_add(GTK_CONTAINER(frame), choices);
  GtkWidget* until = gtk_radio_button_new_with_mnemonic(nullptr, "_Until nothing changes");
  gtk_box_pack_start(GTK_BOX(choices), until, FALSE, FALSE, 0);
  GtkWidget* row = gtk_hbox_new(FALSE, 6);
  gtk_box_pack_start(GTK_BOX(choices), row, FALSE, FALSE, 0);
  GtkWidget* at_most =
      gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(until), "At _most");
  gtk_box_pack_start(GTK_BOX(row), at_most, FALSE, FALSE, 0);
  GtkWidget* spin = gimp_spin_button_new_with_range(1, largest_limit, 1);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), s.limit);
  gtk_entry_set_activates_default(GTK_ENTRY(spin), TRUE);
  gtk_box_pack_start(GTK_BOX(row), spin, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), gtk_label_new("iterations"), FALSE, FALSE, 0);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.until_done ? until : at_most), TRUE);

  struct widgets {
    dialog_state* s;
    GtkWidget *until, *at_most, *spin;
  } w{&s, until, at_most, spin};
  g_signal_connect_swapped(until, "toggled", G_CALLBACK(+[](widgets* w) {
                             w->s->until_done =
                                 gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w->until));
                             settings_changed(*w->s);
                           }),
                           &w);
  // Setting a number means wanting it.
  g_signal_connect_swapped(spin, "value-changed", G_CALLBACK(+[](widgets* w) {
                             w->s->limit =
                                 gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(w->spin));
                             gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w->at_most), TRUE);
                             settings_changed(*w->s);
                           }),
                           &w);
  g_signal_connect(s.preview, "invalidated", G_CALLBACK(update_preview), &s);
  g_signal_connect_swapped(dialog, "response",
                           G_CALLBACK(+[](dialog_state* s) { s->closing = true; }), &s);

  gtk_widget_show_all(dialog);
  set_note(s, nullptr);
  // Enter applies from the start: the choice, not the preview's toggle,
  // holds the focus.
  gtk_widget_grab_focus(s.until_done ? until : at_most);
  const bool ok = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
  if (ok) {
    gtk_spin_button_update(GTK_SPIN_BUTTON(spin));
    s.limit = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin));
  }
  gtk_widget_destroy(dialog);
  if (!ok) return std::nullopt;
  return last_values{s.until_done ? -1 : s.limit, s.limit};
}

void query() {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"),
       const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1), "
                          "RUN-WITH-LAST-VALS (2) }")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Input drawable")},
      {GIMP_PDB_INT32, const_cast<gchar*>("iterations"),
       const_cast<gchar*>("-1: until an iteration deletes nothing, N >= 1: at most N, "
                          "0: the skeleton setting (at most 40 iterations)")},
  };
  gimp_install_procedure(
      procedure_name, "Thin black shapes down to lines (morphological thinning)",
      "Thins the black parts of the drawable (or of its selection) by morphological "
      "thinning: luminance below 128 is black, transparent parts count as white paper. "
      "\"Until nothing changes\" thins every shape to the end, however thick; \"At most N "
      "iterations\" stops earlier, each iteration peeling about one pixel off every side. "
      "The result is written back in black and white. The work is done by the thinning "
      "plug-in libthinning.so installed beside this program.",
      "thinning project", "thinning project", "2026", "Morphological _Thinning…",
      "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, nullptr);
  gimp_plugin_menu_register(procedure_name, "<Image>/Filters/Generic");
}

// The status bar while a run goes on. The plug-in counts each iteration's
// share anew and does not say how many iterations are left, so the bar
// only pulses; the elapsed seconds show it is working.
class status_bar {
 public:
  void update() {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (!started_) {
      gimp_progress_init("Thinning…");
      started_ = true;
      start_ = shown_ = now;
      return;
    }
    if (now - shown_ >= milliseconds(100)) {
      gimp_progress_pulse();
      const auto seconds = duration_cast<std::chrono::seconds>(now - start_).count();
      if (seconds != seconds_) {
        seconds_ = seconds;
        gimp_progress_set_text(("Thinning… " + std::to_string(seconds) + " s").c_str());
      }
      shown_ = now;
    }
  }
  void finish() {
    if (started_) gimp_progress_update(1.0);
  }

 private:
  bool started_ = false;
  std::chrono::steady_clock::time_point start_, shown_;
  long long seconds_ = 0;
};

void run(const gchar*, gint nparams, const GimpParam* param, gint* nreturn_vals,
         GimpParam** return_vals) {
  static GimpParam values[2];
  static std::string message;
  *nreturn_vals = 1;
  *return_vals = values;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_SUCCESS;
  const auto fail = [&](GimpPDBStatusType status, const std::string& why) {
    message = why;
    values[0].data.d_status = status;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = const_cast<gchar*>(message.c_str());
    *nreturn_vals = 2;
  };

  if (nparams < 3) return fail(GIMP_PDB_CALLING_ERROR, "too few arguments");
  const auto mode = static_cast<GimpRunMode>(param[0].data.d_int32);
  const gint32 image = param[1].data.d_image;
  const gint32 drawable = param[2].data.d_drawable;

  last_values values_used = remembered();
  if (mode == GIMP_RUN_NONINTERACTIVE) {
    if (nparams != 4) return fail(GIMP_PDB_CALLING_ERROR, "the procedure takes 4 arguments");
    values_used.iterations = param[3].data.d_int32;
    if (values_used.iterations > 0)
      values_used.shown_limit = std::min(values_used.iterations, largest_limit);
  }
  if (values_used.iterations < -1)
    return fail(GIMP_PDB_CALLING_ERROR,
                "iterations must be -1 (until an iteration deletes nothing), 0 (the skeleton "
                "setting) or a positive number, not " +
                    std::to_string(values_used.iterations));

  gegl_init(nullptr, nullptr);
  gint x = 0, y = 0, w = 0, h = 0;
  if (!gimp_drawable_mask_intersect(drawable, &x, &y, &w, &h)) return;  // nothing selected here
  const GeglRectangle area{x, y, w, h};

  try {
    const gimp_thinning::library lib(gimp_thinning::library_beside_executable("libthinning.so"));
    if (mode == GIMP_RUN_INTERACTIVE) {
      const auto chosen = ask(lib, image, drawable, area, values_used);
      if (!chosen) {
        values[0].data.d_status = GIMP_PDB_CANCEL;
        return;
      }
      values_used = *chosen;
    }
    bitmap bits = read_bits(drawable, area);

    // The bar starts with the run itself, after the dialog has closed.
    status_bar bar;
    const auto progress = [&](int, double) {
      if (gimp_is_ending_us()) return true;
      bar.update();
      return false;
    };
    if (lib.thin(bits, gimp_thinning::limit_from_iterations(values_used.iterations), progress) !=
        gimp_thinning::run_result::thinned) {
      values[0].data.d_status = GIMP_PDB_CANCEL;
      return;
    }
    bar.finish();

    gimp_image_undo_group_start(image);
    if (gimp_drawable_is_indexed(drawable)) ensure_black_and_white(image);
    write_bits(drawable, area, bits);
    gimp_image_undo_group_end(image);
    if (mode != GIMP_RUN_NONINTERACTIVE) gimp_displays_flush();

    if (mode != GIMP_RUN_WITH_LAST_VALS)
      gimp_set_data(procedure_name, &values_used, sizeof values_used);
  } catch (const error& e) {
    fail(GIMP_PDB_EXECUTION_ERROR, e.what());
  } catch (const std::bad_alloc&) {
    fail(GIMP_PDB_EXECUTION_ERROR, "not enough memory for the image");
  }
}

const GimpPlugInInfo plug_in_info = {nullptr, nullptr, query, run};

}  // namespace

int main(int argc, char* argv[]) {
  // GIMP starts plug-ins as: program -gimp READ-FD WRITE-FD -run|-query ...
  if (argc > 3 && std::strcmp(argv[1], "-gimp") == 0) gimp_read_fd = std::atoi(argv[2]);
  return gimp_main(&plug_in_info, argc, argv);
}
