// The GIMP 2.10 plug-in: Filters ▸ Generic ▸ Morphological Thinning…
// A program GIMP starts; it reads the drawable through GEGL, hands the
// thinning plug-in beside it a 1-bit image and writes the result back.
#include <libgimp/gimp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "thinning_library.h"

namespace {

constexpr const char* procedure_name = "plug-in-morphological-thinning";
constexpr int default_iterations = 0;  // the plug-in's own default: the skeleton

// The end of GIMP's pipe this program reads from (-1: unknown). Anything
// arriving on it while the filter runs, or its closing, means that GIMP
// ends the plug-in: the user cancelled the progress, or GIMP is quitting.
int gimp_read_fd = -1;

struct last_values {
  gint32 iterations = default_iterations;
};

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
  return std::clamp<gint>(static_cast<gint>((16 << 20) / (16 * static_cast<gint64>(width))), 1, 256);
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
      present = present || (entries[i] == level && entries[i + 1] == level && entries[i + 2] == level);
    if (!present && entries.size() < 3 * 256) {
      entries.insert(entries.end(), {level, level, level});
      changed = true;
    }
  }
  if (changed) gimp_image_set_colormap(image, entries.data(), static_cast<gint>(entries.size() / 3));
}

void query() {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"),
       const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1), "
                          "RUN-WITH-LAST-VALS (2) }")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Input drawable")},
      {GIMP_PDB_INT32, const_cast<gchar*>("iterations"),
       const_cast<gchar*>("0: the skeleton setting (at most 40 iterations), N >= 1: at most N, "
                          "-1: until an iteration deletes nothing")},
  };
  std::string blurb = "Morphological thinning of black-and-white images";
  try {
    const gimp_thinning::library lib(gimp_thinning::library_beside_executable("libthinning.so"));
    if (!lib.name().empty()) blurb = lib.name() + " (" + lib.group() + ")";
  } catch (const error&) {
    // Registered all the same, so that a run can say what is missing.
  }
  gimp_install_procedure(
      procedure_name, blurb.c_str(),
      "Thins the black parts of the drawable (or of its selection), luminance below 128 "
      "being black and transparent parts white, with the thinning plug-in "
      "libthinning.so installed beside this program, and writes the result back in black "
      "and white.",
      "thinning project", "thinning project", "2026", "Morphological Thinning…",
      "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, nullptr);
  gimp_plugin_menu_register(procedure_name, "<Image>/Filters/Generic");
}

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

  last_values values_used;
  gimp_get_data(procedure_name, &values_used);
  if (mode == GIMP_RUN_NONINTERACTIVE) {
    if (nparams != 4) return fail(GIMP_PDB_CALLING_ERROR, "the procedure takes 4 arguments");
    values_used.iterations = param[3].data.d_int32;
  }
  if (values_used.iterations < -1)
    return fail(GIMP_PDB_CALLING_ERROR,
                "iterations must be -1 (until an iteration deletes nothing), 0 (the skeleton "
                "setting) or a positive number, not " + std::to_string(values_used.iterations));

  gegl_init(nullptr, nullptr);
  gint x = 0, y = 0, w = 0, h = 0;
  if (!gimp_drawable_mask_intersect(drawable, &x, &y, &w, &h)) return;  // nothing selected here
  const GeglRectangle area{x, y, w, h};

  try {
    const gimp_thinning::library lib(gimp_thinning::library_beside_executable("libthinning.so"));
    const std::string name = lib.name().empty() ? "Morphological Thinning" : lib.name();
    bitmap bits = read_bits(drawable, area);

    // The bar starts with the run itself, after the dialog has closed.
    bool started = false;
    int shown_iteration = 1;
    double shown_fraction = -1;
    const auto progress = [&](int iteration, double fraction) {
      if (gimp_is_ending_us()) return true;
      if (!started) {
        gimp_progress_init((name + "…").c_str());
        started = true;
      }
      if (iteration != shown_iteration) {
        shown_iteration = iteration;
        gimp_progress_set_text((name + " (" + std::to_string(iteration) + ")").c_str());
        shown_fraction = -1;
      }
      if (fraction - shown_fraction >= 0.01 || fraction < shown_fraction) {
        gimp_progress_update(fraction);
        shown_fraction = fraction;
      }
      return false;
    };
    const auto result = lib.thin(bits, gimp_thinning::limit_from_iterations(values_used.iterations),
                                 mode == GIMP_RUN_INTERACTIVE, progress);
    if (result.what != gimp_thinning::run_result::thinned) {
      values[0].data.d_status = GIMP_PDB_CANCEL;
      return;
    }
    if (started) gimp_progress_update(1.0);

    gimp_image_undo_group_start(image);
    if (gimp_drawable_is_indexed(drawable)) ensure_black_and_white(image);
    write_bits(drawable, area, bits);
    gimp_image_undo_group_end(image);
    if (mode != GIMP_RUN_NONINTERACTIVE) gimp_displays_flush();

    if (mode != GIMP_RUN_WITH_LAST_VALS) {
      values_used.iterations = gimp_thinning::iterations_from_limit(result.limit);
      gimp_set_data(procedure_name, &values_used, sizeof values_used);
    }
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
