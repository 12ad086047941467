// thin: thins image files with the thinning plug-in, which it loads and
// drives through filter_plugin_lookup exactly as any host does.
#include <leptonica/allheaders.h>
#include <limits.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "cli.h"
#include "errors.h"
#include "huge_image.h"
#include "image_io.h"
#include "interrupt.h"
#include "job_checks.h"
#include "jobs.h"
#include "messages.h"
#include "output_file.h"
#include "plugin_host.h"
#include "settings_file.h"
#include "summary.h"
#include "tiled_run.h"
#include "tree/utf.h"
#include "version.h"

namespace thin {
namespace {

// thin's own file, links resolved, so that a link to it finds the real
// installation; empty (with `why` set) when the system will not say.
std::string own_executable(std::string& why) {
  // The link is read into a fixed buffer. readlink writes no terminating zero, so the string is
  // built from the returned length `n`.
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    why = std::string("thin's own location is unknown (/proc/self/exe: ") + std::strerror(errno) +
          "); name the plug-in with THINNING_PLUGIN or --plugin";
    return {};
  }
  return std::string(exe, static_cast<size_t>(n));
}

void print_failure(const failure& f) { print_message(f.subject(), f.what()); }

// -t and --otsu choose how grey becomes black and white: a 1-bit image
// (the first page stands for the file) has no grey to choose for.
void warn_unused_threshold(const options& o, Pix* page, const std::string& name) {
  // Both options are tested because --otsu alone also counts as a choice; when both are given, the
  // message names --otsu.
  if (pixGetDepth(page) != 1 || (!o.threshold_given && !o.binarize.otsu)) return;
  print_message(name, std::string("warning: ") + (o.binarize.otsu ? "--otsu" : "--threshold") +
                          " does nothing for a 1-bit image, which is black and white already");
}

// An image of more pixels than one call takes: read packed (`read` gives
// it, and the Otsu threshold when one was chosen), thinned in tiles,
// written row by row, never held unpacked.
void thin_huge(const plugin& p, const options& o, const job& j, thinning_request& request,
               bool show_progress, bool summary, const std::string& name,
               std::chrono::steady_clock::time_point start,
               const std::function<huge_bitmap(int* otsu)>& read) {
  const double dialog_before = request.dialog_seconds;
  int otsu = -1;
  huge_bitmap image = read(&otsu);
  if (image.one_bit && (o.threshold_given || o.binarize.otsu))
    print_message(name, std::string("warning: ") + (o.binarize.otsu ? "--otsu" : "--threshold") +
                            " does nothing for a 1-bit image, which is black and white already");
  if (interrupt_requested()) throw failure(exit_interrupted, name, "cancelled, nothing written");
  const int64_t before = count_object_pixels(image.image);
  request.label = name;
  request.bar_label = base_name(name);
  const tiled_stats stats = thin_tiled(p, image.image, request,
                                       tiling_from_test_hook().value_or(tiling{}), show_progress);
  const int64_t after = count_object_pixels(image.image);
  std::vector<uint8_t> encoded = encode_huge(image.image, j.format, o.invert, j.output);
  const int64_t width = image.image.width, height = image.image.height;
  image = huge_bitmap();
  write_output(j.output, encoded);
  if (summary) {
    file_report report;
    report.name = name;
    page_report size{static_cast<int32_t>(width), static_cast<int32_t>(height), std::nullopt};
    if (otsu >= 0) size.otsu_threshold = otsu;
    report.pages.push_back(size);
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
        (request.dialog_seconds - dialog_before);
    report.iterations_limit = request.iterations_limit;
    report.cores = cores_used(request.multi_core);
    report.before = before;
    report.after = after;
    std::fprintf(stderr, "thin: %s\n", summary_line(report).c_str());
    print_message(name, "thinned in tiles: " + stats_line(stats));
  }
}

void thin_file(const plugin& p, const options& o, const job& j, thinning_request& request,
               bool show_progress, bool summary) {
  const std::string name = j.input == "-" ? "standard input" : j.input;
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> bytes = read_input(j.input);
  if (interrupt_requested()) throw failure(exit_interrupted, name, "cancelled, nothing written");
  // The test hook also sends a small PBM file down the huge image's path.
  const std::optional<tiling> test_tiles = tiling_from_test_hook();
  const int64_t largest = test_tiles ? 0 : kLargestCall;
  const auto huge = [&](const std::function<huge_bitmap(int*)>& read) {
    thin_huge(p, o, j, request, show_progress, summary, name, start, read);
  };
  if (const auto pbm = read_pbm_header(bytes); pbm && pbm->width * pbm->height > largest)
    return huge([&](int*) { return read_huge_pbm(std::move(bytes), *pbm, name, o.invert); });
  if (const auto png = read_png_size(bytes); png && png->width * png->height > largest)
    return huge([&](int* otsu) { return read_huge_png(bytes, name, o.binarize, o.invert, otsu); });
  // A multi-page TIFF goes page by page as ever; one of its pages past one
  // call's size is refused there.
  if (const auto tiff = read_tiff_size(bytes);
      tiff && tiff->pages == 1 && tiff->width * tiff->height > largest)
    return huge([&](int* otsu) { return read_huge_tiff(bytes, name, o.binarize, o.invert, otsu); });
  page_reader reader(std::move(bytes), name);
  const size_t pages = reader.pages();
  if (pages > 1 && j.format != out_format::tiff)
    throw failure(
        exit_usage, name,
        "has " + std::to_string(pages) + " pages; only a TIFF output (.tif, .tiff) holds several");

  // One page at a time, each buffer let go as soon as the next step has
  // what it needs, so a long file takes no more memory than its largest page.
  page_writer writer(j.format, j.output);
  file_report report;
  report.name = name;
  const double dialog_before = request.dialog_seconds;
  int64_t before = 0, after = 0;
  for (size_t i = 0; i < pages; ++i) {
    pix_ptr binary;
    {
      pix_ptr page = reader.read(i);
      if (i == 0) warn_unused_threshold(o, page.get(), name);
      page_report size{pixGetWidth(page.get()), pixGetHeight(page.get()), std::nullopt};
      // 1-bit pages need no threshold (and get a warning when one is given).
      if (!o.binarize.otsu && pixGetDepth(page.get()) != 1) report.threshold = o.binarize.threshold;
      int otsu = -1;
      binary = to_binary(page.get(), o.binarize, &otsu);
      page.reset();  // the binary image now holds the only reference to its pixels
      if (otsu >= 0) size.otsu_threshold = otsu;
      report.pages.push_back(size);
    }
    // The pixels are converted where they lie and thinned in place, and
    // the same image is encoded: no copy, no second image.
    const plugin_rows image = words_to_rows(binary.get(), o.invert);
    before += count_object_pixels(image);
    request.label = name;
    request.show_progress = show_progress;
    request.bar_label = base_name(name);
    if (pages > 1)
      request.bar_label += " page " + std::to_string(i + 1) + "/" + std::to_string(pages);
    if (test_tiles) {
      thin_tiled(p, {image.width, image.height, static_cast<size_t>(image.stride), image.data},
                 request, *test_tiles, show_progress);
    } else {
      p.thin(image, request);
    }
    after += count_object_pixels(image);
    rows_to_words(binary.get(), o.invert);
    writer.add(binary.get());
  }
  write_output(j.output, writer.finish());

  if (summary) {
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
        (request.dialog_seconds - dialog_before);
    report.iterations_limit = request.iterations_limit;  // after a dialog, the chosen one
    report.cores = cores_used(request.multi_core);
    report.before = before;
    report.after = after;
    std::fprintf(stderr, "thin: %s\n", summary_line(report).c_str());
  }
}

// Prints the children of `node`, not `node` itself, each followed by its own subtree. Depth 0 has
// no indent and each level adds two spaces; empty attributes and values are left out.
void print_tree(const FilterSpace::xml_node& node, int depth) {
  using FilterSpace::text_to_utf8;
  for (const auto& child : node.children) {
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    line += text_to_utf8(child->name);
    if (!child->attributes.empty()) line += " [" + text_to_utf8(child->attributes) + "]";
    if (!child->value.empty()) line += " = " + text_to_utf8(child->value);
    std::printf("%s\n", line.c_str());
    print_tree(*child, depth + 1);
  }
}

int run(int argc, char** argv) {
  const options o = parse_command_line(argc, argv);
  if (o.what == options::action::help) {
    std::fputs(help_text().c_str(), stdout);
    return exit_ok;
  }
  std::string no_exe;
  const std::string exe = o.plugin_path ? std::string() : own_executable(no_exe);
  const std::vector<std::string> places =
      plugin_places(o.plugin_path, std::getenv("THINNING_PLUGIN"), exe, THIN_PLUGIN_RELATIVE_DIR);
  if (o.what == options::action::version) {
    setMsgSeverity(L_SEVERITY_NONE);
    return print_version(places, no_exe);
  }
  install_interrupt_handler();
  signal(SIGPIPE, SIG_IGN);         // a closed standard output is reported as a write failure
  setMsgSeverity(L_SEVERITY_NONE);  // failures are reported by thin, one line each

  const std::unique_ptr<plugin> loaded = load_first_plugin(places, no_exe);
  const plugin& p = *loaded;
  if (o.what == options::action::about) {
    const plugin_identity id = p.identity();
    std::printf("Plug-in:      %s\n", escaped(p.path()).c_str());
    std::printf("Name:         %s\n", id.name.c_str());
    std::printf("Group:        %s\n", id.group.c_str());
    std::printf("Version:      %d\n", id.version);
    std::printf("API version:  %d\n", id.api_version);
    std::printf("Localisable:  %s\n", id.localisable ? "yes" : "no");
    return exit_ok;
  }
  if (o.what == options::action::formats) {
    print_tree(*p.supported_formats(), 0);
    return exit_ok;
  }
  p.check_formats();

  const std::vector<job> jobs = plan_jobs(o);
  check_outputs(jobs);
  check_settings_files(o, jobs);
  if (o.directory) make_directory(*o.directory);
  const bool terminal = isatty(STDERR_FILENO) == 1;
  const bool show_progress = terminal && !o.quiet;
  const bool summary = (terminal && !o.quiet) || o.verbose;
  thinning_request request;
  request.iterations_limit = o.iterations_limit;
  request.dialog = o.dialog;
  request.multi_core = !o.single_core;
  settings_preset preset;
  if (o.settings_file) {
    preset = load_settings(*o.settings_file);
    if (!preset.ignored.empty() && !preset.written_by_thin) {
      std::string names;
      for (const std::string& k : preset.ignored) names += (names.empty() ? "" : ", ") + k;
      print_message(*o.settings_file, "ignored " + names +
                                          " (image geometry and memory locations come from "
                                          "this run, never from a file)");
    }
    for (const settings_preset::unknown_key& k : preset.unknown)
      print_message(*o.settings_file, "warning: " + k.name +
                                          " is no settings key and does nothing (the nearest "
                                          "settings key is " +
                                          k.nearest + ")");
    if (preset.iterations_limit && !o.iterations_given)
      request.iterations_limit = *preset.iterations_limit;
    if (preset.multi_core && !o.single_core) request.multi_core = *preset.multi_core;
    request.preset = &preset;
  }
  request.save_settings = o.save_settings_file;
  int status = exit_ok;
  for (const job& j : jobs) {
    try {
      thin_file(p, o, j, request, show_progress, summary);
    } catch (const failure& f) {
      print_failure(f);
      if (status == exit_ok) status = f.code();
      if (f.code() == exit_interrupted || f.code() == exit_dialog_cancelled) break;
    } catch (const std::bad_alloc&) {
      print_message(j.input, "out of memory");
      if (status == exit_ok) status = exit_processing_failed;
    }
  }
  return status == exit_interrupted ? interrupt_exit_status() : status;
}

}  // namespace
}  // namespace thin

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // A page, the plug-in's work buffer and the encoder's copy are each as
  // large as the image: memory one of them frees is kept for the next
  // rather than given back to the system and faulted in again, which cost
  // a tenth of a run on a 10000 x 10000 page. Blocks above 32 MiB are
  // still mapped on their own and given back.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
  try {
    return thin::run(argc, argv);
  } catch (const thin::failure& f) {
    thin::print_failure(f);
    return f.code() == thin::exit_interrupted ? thin::interrupt_exit_status() : f.code();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "thin: out of memory\n");
    return thin::exit_processing_failed;
  } catch (const std::exception& e) {
    thin::print_message("", e.what());
    return thin::exit_processing_failed;
  }
}
