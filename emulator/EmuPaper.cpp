#include "EmuPaper.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <dirent.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zkr::emu {

namespace {

const char* const fontName = "DejaVu Sans Mono";
// Letters are drawn a little narrower than their 12-dot cells, so that none
// reaches into the next cell, as on a printer's own 12 x 24 font.
constexpr double letterDots = 11.5;
// Cairo's image surfaces end here; a longer document is cut.
constexpr int maxPictureDots = 32767;

// One printed thing: a text row, or a barcode bitmap line repeated `height`
// times.
struct Printed {
  std::string text;
  BUF pixelLine;
  int height = 0;  // 0: a text row
};

struct FontFaceFree {
  void operator()(cairo_font_face_t* f) const { cairo_font_face_destroy(f); }
};
struct ScaledFontFree {
  void operator()(cairo_scaled_font_t* f) const { cairo_scaled_font_destroy(f); }
};
struct FontOptionsFree {
  void operator()(cairo_font_options_t* o) const { cairo_font_options_destroy(o); }
};
struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using ScaledFont = std::unique_ptr<cairo_scaled_font_t, ScaledFontFree>;

// A deque: growing it never copies what is printed already (a BUF is copied,
// never moved).
using Sheet = std::deque<Printed>;

// A finished document waiting to be drawn, its number given in printing order.
struct Picture {
  long number = 0;
  std::string what;
  Sheet sheet;
};

bool opened = false;
std::string paperDir;
int lineChars = 36;
long lastPictureNumber = 0;  // of the last picture handed to the drawer
ScaledFont font;             // used by the drawer only once it runs
double baseline = 0;         // from the top of a text row
Sheet sheet;                 // printed since the last document, on the register's side

// The drawer: a thread of its own draws and writes the pictures, so that the
// register's answer to the command that ends a document never waits for
// them. Until it starts, a picture is drawn at once.
std::mutex mutex;
std::condition_variable changed;
std::deque<Picture> waiting;
bool drawing = false;  // the drawer holds a picture it is drawing
bool released = true;  // the drawer has been told of every picture waiting
bool stopping = false;
std::thread drawer;

ScaledFont MakeFont(cairo_font_face_t* face, double size, bool forDrawing) {
  cairo_matrix_t matrix, identity;
  cairo_matrix_init_scale(&matrix, size, size);
  cairo_matrix_init_identity(&identity);
  std::unique_ptr<cairo_font_options_t, FontOptionsFree> options(
      cairo_font_options_create());
  // Measured unhinted; drawn as a thermal printer prints: black dots or none.
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  if (forDrawing) cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_NONE);
  ScaledFont scaled(cairo_scaled_font_create(face, &matrix, &identity, options.get()));
  if (cairo_scaled_font_status(scaled.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return scaled;
}

// The advance of every one of `letters` (UTF-8) at size 1; -1 when the
// letters differ in width or one is missing from the font (`missing`).
double FixedAdvance(cairo_scaled_font_t* probe, const std::string& letters,
                    std::string& missing) {
  cairo_glyph_t* glyphs = nullptr;
  cairo_text_cluster_t* clusters = nullptr;
  int glyphCount = 0, clusterCount = 0;
  cairo_text_cluster_flags_t flags;
  if (cairo_scaled_font_text_to_glyphs(probe, 0, 0, letters.data(), int(letters.size()),
                                       &glyphs, &glyphCount, &clusters, &clusterCount,
                                       &flags) != CAIRO_STATUS_SUCCESS)
    return -1;
  // Cairo maps every character to one glyph, so clusters and glyphs pair up.
  double advance = -1;
  size_t at = 0;
  for (int i = 0; i < clusterCount && i < glyphCount; ++i) {
    std::string letter = letters.substr(at, size_t(clusters[i].num_bytes));
    at += letter.size();
    cairo_text_extents_t extents;
    cairo_scaled_font_glyph_extents(probe, &glyphs[i], 1, &extents);
    if (glyphs[i].index == 0) missing = letter;
    if (i == 0) advance = extents.x_advance;
    if (glyphs[i].index == 0 || std::fabs(extents.x_advance - advance) > 1e-6) {
      advance = -1;
      break;
    }
  }
  cairo_glyph_free(glyphs);
  cairo_text_cluster_free(clusters);
  return advance;
}

// The fixed-width font at the size that makes a letter 12 dots wide. Font
// libraries substitute another font for a missing one without a word, so
// what was found is measured, not trusted.
bool LoadFont(const std::string& letters, std::string& error) {
  if (!FcInit()) {
    error = "cannot start fontconfig";
    return false;
  }
  std::unique_ptr<FcPattern, PatternFree> wanted(FcNameParse((const FcChar8*)fontName));
  FcConfigSubstitute(nullptr, wanted.get(), FcMatchPattern);
  FcDefaultSubstitute(wanted.get());
  FcResult result;
  std::unique_ptr<FcPattern, PatternFree> match(
      FcFontMatch(nullptr, wanted.get(), &result));
  FcChar8* file = nullptr;
  if (!match || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch) {
    error = std::string("--paper needs the font ") + fontName +
            " (Debian package fonts-dejavu-core): no font found";
    return false;
  }
  FcChar8* family = nullptr;
  std::string found =
      FcPatternGetString(match.get(), FC_FAMILY, 0, &family) == FcResultMatch
          ? (const char*)family
          : (const char*)file;
  std::unique_ptr<cairo_font_face_t, FontFaceFree> face(
      cairo_ft_font_face_create_for_pattern(match.get()));
  ScaledFont probe = MakeFont(face.get(), 1, false);
  std::string missing;
  double advance = probe ? FixedAdvance(probe.get(), letters, missing) : -1;
  if (advance <= 0) {
    error = std::string("--paper needs the fixed-width font ") + fontName +
            " (Debian package fonts-dejavu-core); found " + found + " (" +
            (const char*)file + ")" +
            (missing.empty() ? ", which is not fixed-width"
                             : ", which lacks the letter " + missing);
    return false;
  }
  font = MakeFont(face.get(), letterDots / advance, true);
  if (!font) {
    error = std::string("cannot use the font ") + (const char*)file;
    return false;
  }
  cairo_font_extents_t extents;
  cairo_scaled_font_extents(font.get(), &extents);
  baseline =
      std::round((paperRowDots - extents.ascent - extents.descent) / 2 + extents.ascent);
  return true;
}

void ReleaseFont() {
  font.reset();
  cairo_debug_reset_static_data();
  FcFini();
}

// The highest NNNN of the "NNNN-....png" files in `dir`.
long HighestNumber(const std::string& dir) {
  long highest = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    size_t digits = name.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || name[digits] != '-' ||
        name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0)
      continue;
    long n = strtol(name.substr(0, digits).c_str(), nullptr, 10);
    if (n > highest) highest = n;
  }
  closedir(d);
  return highest;
}

// Creates `dir` and whatever is missing above it, as mkdir -p does; an
// existing directory is left as it is.
bool MakeDirectory(const std::string& dir, std::string& error) {
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      error = "--paper " + dir + ": cannot create " + part + ": " + strerror(errno);
      return false;
    }
    if (end == std::string::npos) return true;
  }
}

bool CheckDirectory(const std::string& dir, std::string& error) {
  if (!MakeDirectory(dir, error)) return false;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    error = "--paper " + dir + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "--paper " + dir + ": not a directory";
    return false;
  }
  // Permission bits do not tell everything (a read-only mount, root): try.
  std::string probe = dir + "/.zkr_ecr_emu-probe-" + std::to_string(getpid());
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "--paper " + dir + ": cannot write into it: " + strerror(errno);
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}

void DrawText(cairo_t* cr, const std::string& utf8, double top) {
  cairo_glyph_t* glyphs = nullptr;
  int count = 0;
  if (cairo_scaled_font_text_to_glyphs(font.get(), 0, 0, utf8.data(), int(utf8.size()),
                                       &glyphs, &count, nullptr, nullptr,
                                       nullptr) != CAIRO_STATUS_SUCCESS)
    return;
  // Every letter in its own cell, whatever the font's advances.
  for (int i = 0; i < count; ++i) {
    glyphs[i].x = paperMarginDots + paperDotsPerChar * i;
    glyphs[i].y = top + baseline;
  }
  cairo_show_glyphs(cr, glyphs, count);
  cairo_glyph_free(glyphs);
}

void DrawBitmap(cairo_surface_t* surface, const Printed& bitmap, int top,
                int pictureHeight) {
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  int widthPixels = lineChars * paperDotsPerChar;
  for (int y = top; y < top + bitmap.height && y < pictureHeight; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride));
    for (int p = 0; p < widthPixels && DWORD(p / 8) < bitmap.pixelLine.GetSize(); ++p)
      if ((bitmap.pixelLine[DWORD(p / 8)] >> (p % 8)) & 1)
        row[paperMarginDots + p] = 0x000000;
  }
  cairo_surface_mark_dirty(surface);
}

int SheetHeight(const Sheet& rows) {
  long height = 2L * paperMarginDots;
  for (const Printed& p : rows) height += p.height > 0 ? p.height : paperRowDots;
  return height > maxPictureDots ? maxPictureDots : int(height);
}

void WritePicture(const Picture& picture) {
  char number[24];
  snprintf(number, sizeof number, "%04ld-", picture.number);
  std::string name = number + picture.what + ".png";
  std::string path = paperDir + "/" + name, temporary = paperDir + "/." + name + ".tmp";
  int width = 2 * paperMarginDots + lineChars * paperDotsPerChar,
      height = SheetHeight(picture.sheet);
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  {
    std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    cairo_set_scaled_font(cr.get(), font.get());
    long top = paperMarginDots;
    for (const Printed& p : picture.sheet) {
      if (top >= height) break;
      if (p.height > 0) {
        DrawBitmap(surface.get(), p, int(top), height);
        top += p.height;
      } else {
        DrawText(cr.get(), p.text, double(top));
        top += paperRowDots;
      }
    }
    if (top + paperMarginDots > height)
      fprintf(stderr, "zkr_ecr_emu: %s is cut at %d dots, the most a picture can hold\n",
              path.c_str(), maxPictureDots);
  }
  cairo_status_t status = cairo_surface_write_to_png(surface.get(), temporary.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    fprintf(stderr, "zkr_ecr_emu: cannot write %s: %s\n", path.c_str(),
            cairo_status_to_string(status));
    unlink(temporary.c_str());
    return;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "zkr_ecr_emu: cannot write %s: %s\n", path.c_str(), strerror(errno));
    unlink(temporary.c_str());
  }
}

void Drawer() {
  // The line comes first whenever both want the processor.
  setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), 10);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [] { return !waiting.empty() || stopping; });
    if (waiting.empty()) return;  // stopping with nothing left
    Picture picture = std::move(waiting.front());
    waiting.pop_front();
    drawing = true;
    lock.unlock();
    WritePicture(picture);
    lock.lock();
    drawing = false;
    changed.notify_all();
  }
}

// Hands the sheet over as the next picture and starts a new one.
void FinishSheet(const std::string& what) {
  Picture picture{++lastPictureNumber, what, std::move(sheet)};
  sheet.clear();
  if (!drawer.joinable()) {
    WritePicture(picture);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  waiting.push_back(std::move(picture));
  // The drawer is woken once the answer is out (Paper_Release): woken now,
  // it could take the processor the answer is about to be sent from.
  released = false;
}

}  // namespace

bool Paper_Open(const std::string& dir, int lineWidth, const std::string& letters,
                std::string& error) {
  // The font first: a start-up refused for want of it leaves no directory.
  if (!LoadFont(letters, error) || !CheckDirectory(dir, error)) {
    ReleaseFont();
    return false;
  }
  paperDir = dir;
  lineChars = lineWidth;
  lastPictureNumber = HighestNumber(dir);
  opened = true;
  return true;
}

void Paper_Text(const std::string& utf8) {
  if (opened) sheet.push_back({utf8, BUF(), 0});
}

void Paper_Bitmap(const BUF& pixelLine, int widthPixels, int height) {
  if (!opened || height < 1) return;
  BUF line(pixelLine.Data(), std::min(pixelLine.GetSize(), DWORD((widthPixels + 7) / 8)));
  sheet.push_back({"", line, height});
}

void Paper_Start() {
  if (!opened || drawer.joinable()) return;
  stopping = false;
  drawer = std::thread(Drawer);
}

void Paper_EndDocument(const std::string& what) {
  if (opened) FinishSheet(what);
}

void Paper_Release() {
  if (!drawer.joinable()) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (released) return;
  released = true;
  changed.notify_all();
}

void Paper_Sync() {
  if (!drawer.joinable()) return;
  Paper_Release();
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [] { return waiting.empty() && !drawing; });
}

void Paper_Close(const std::string& what) {
  if (!opened) return;
  if (!sheet.empty()) FinishSheet(what);
  if (drawer.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      stopping = true;
      changed.notify_all();
    }
    drawer.join();
  }
  sheet.clear();
  opened = false;
  ReleaseFont();
}

}  // namespace zkr::emu
