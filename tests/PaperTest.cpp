// The pictures of the paper (zkr_ecr_emu --paper): the real driver prints
// documents on the emulator, and each picture is checked against what the
// register printed by its journal and took in by its command log: the
// paper's width and height at the printer's dots, every text row in its
// place with ink in exactly the character cells that are not blank, every
// barcode dot for dot as sent (and readable by a barcode reader), the file
// names and their numbering.
#include <cairo.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DriverRunFixture.h"
#include "TestSupport.h"

namespace {

constexpr int dotsPerChar = 12;
constexpr int rowDots = 24;
constexpr int marginDots = 24;

struct Picture {
  int width = 0, height = 0;
  std::vector<bool> ink;  // row by row; anything not white
  bool Ink(int x, int y) const { return ink[size_t(y) * size_t(width) + size_t(x)]; }
  bool AnyInk(int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (Ink(x, y)) return true;
    return false;
  }
  // The dots of one character cell, for comparing letters.
  std::vector<bool> Cell(int column, int top) const {
    std::vector<bool> dots;
    for (int y = top; y < top + rowDots; ++y)
      for (int x = 0; x < dotsPerChar; ++x)
        dots.push_back(Ink(marginDots + column * dotsPerChar + x, y));
    return dots;
  }
};

Picture LoadPicture(const std::string& path) {
  Picture p;
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    ADD_FAILURE() << "cannot read " << path;
    return p;
  }
  cairo_format_t format = cairo_image_surface_get_format(surface.get());
  EXPECT_TRUE(format == CAIRO_FORMAT_RGB24 || format == CAIRO_FORMAT_ARGB32) << path;
  p.width = cairo_image_surface_get_width(surface.get());
  p.height = cairo_image_surface_get_height(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < p.height; ++y) {
    auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    for (int x = 0; x < p.width; ++x) p.ink.push_back((row[x] & 0xFFFFFF) != 0xFFFFFF);
  }
  return p;
}

// The pictures in `dir`, in name order (the printing order).
std::vector<std::string> PictureNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name[0] != '.' && name.substr(name.size() - 4) == ".png")
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The journal's documents: the lines up to each blank line, and what is
// left after the last one.
std::vector<std::vector<std::string>> JournalDocuments(const std::string& journal) {
  std::vector<std::vector<std::string>> documents(1);
  for (const std::string& line : Lines(journal)) {
    if (line.empty())
      documents.emplace_back();
    else
      documents.back().push_back(line);
  }
  if (documents.back().empty()) documents.pop_back();
  return documents;
}

std::vector<unsigned> CodePoints(const std::string& utf8) {
  std::vector<unsigned> codes;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = utf8[i];
    int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    unsigned code = length == 1 ? c : c & (0x3F >> (length - 1));
    for (int k = 1; k < length && i + size_t(k) < utf8.size(); ++k)
      code = code << 6 | (utf8[i + size_t(k)] & 0x3F);
    codes.push_back(code);
    i += size_t(length);
  }
  return codes;
}

struct Barcode {
  std::vector<bool> dots;  // the pixel line, leftmost first
  int height = 0;
};

// The barcodes the register took in (EXEC C6 lines of the command log), in
// order: pixel line, then the height, low byte first.
std::vector<Barcode> BarcodesSent(const std::string& commands, int lineWidth) {
  std::vector<Barcode> barcodes;
  for (const std::string& line : Lines(commands)) {
    if (line.rfind("EXEC C6 ", 0) != 0) continue;
    std::string hex = line.substr(line.rfind(' ') + 1);
    std::vector<int> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    Barcode b;
    size_t lineBytes = size_t(lineWidth * dotsPerChar / 8);
    for (size_t p = 0; p < lineBytes * 8; ++p)
      b.dots.push_back((bytes[p / 8] >> (p % 8)) & 1);
    b.height = bytes[lineBytes] | bytes[lineBytes + 1] << 8;
    barcodes.push_back(b);
  }
  return barcodes;
}

// Checks one picture against the journal lines of its document: the paper
// is the line width at 12 dots a character with the margin around; from the
// top, every journal line is a row of 24 dots with ink in exactly the cells
// of its letters, and a barcode note stands for the bars, each row of them
// dot for dot the pixel line sent. The journal names a barcode picture once
// per barcode printed, so its notes map to the barcodes in the order sent.
// Returns the number of text rows the picture holds.
int ExpectPaperMatches(const Picture& picture, const std::vector<std::string>& document,
                       std::map<std::string, Barcode>& barcodeOfNote,
                       std::vector<Barcode>& unusedBarcodes, int lineWidth,
                       const std::string& name) {
  SCOPED_TRACE(name);
  const int paperDots = lineWidth * dotsPerChar;
  EXPECT_EQ(picture.width, paperDots + 2 * marginDots);
  int expectedHeight = 2 * marginDots;
  for (const std::string& line : document) {
    if (line.rfind("[BARCODE ", 0) == 0) {
      if (!barcodeOfNote.count(line)) {
        if (unusedBarcodes.empty()) {
          ADD_FAILURE() << "no barcode was sent for " << line;
          return 0;
        }
        barcodeOfNote[line] = unusedBarcodes.front();
        unusedBarcodes.erase(unusedBarcodes.begin());
      }
      expectedHeight += barcodeOfNote[line].height;
    } else {
      expectedHeight += rowDots;
    }
  }
  EXPECT_EQ(picture.height, expectedHeight);
  if (picture.width != paperDots + 2 * marginDots || picture.height != expectedHeight)
    return 0;
  const int right = marginDots + paperDots;
  EXPECT_FALSE(picture.AnyInk(0, 0, picture.width, marginDots)) << "top margin";
  EXPECT_FALSE(
      picture.AnyInk(0, picture.height - marginDots, picture.width, picture.height))
      << "bottom margin";
  EXPECT_FALSE(picture.AnyInk(0, 0, marginDots, picture.height)) << "left margin";
  EXPECT_FALSE(picture.AnyInk(right, 0, picture.width, picture.height)) << "right margin";

  int top = marginDots, textRows = 0;
  for (const std::string& line : document) {
    if (line.rfind("[BARCODE ", 0) == 0) {
      const Barcode& b = barcodeOfNote[line];
      int wrong = 0;
      for (int y = top; y < top + b.height; ++y)
        for (int p = 0; p < paperDots; ++p)
          if (picture.Ink(marginDots + p, y) != b.dots[size_t(p)]) ++wrong;
      EXPECT_EQ(wrong, 0) << "dots differing from the barcode sent, rows " << top << "+";
      top += b.height;
      continue;
    }
    std::vector<unsigned> letters = CodePoints(line);
    EXPECT_LE(letters.size(), size_t(lineWidth)) << line;
    for (int column = 0; column < lineWidth; ++column) {
      bool blank = size_t(column) >= letters.size() || letters[size_t(column)] == ' ';
      int x = marginDots + column * dotsPerChar;
      EXPECT_EQ(picture.AnyInk(x, top, x + dotsPerChar, top + rowDots), !blank)
          << "row '" << line << "' column " << column << " at y " << top;
    }
    top += rowDots;
    ++textRows;
  }
  return textRows;
}

int NonNoteLines(const std::vector<std::string>& document) {
  return int(std::count_if(document.begin(), document.end(), [](const std::string& l) {
    return l.rfind("[BARCODE ", 0) != 0;
  }));
}

// Every picture in `paperDir` against the journal's documents, in order.
void ExpectPicturesMatchJournal(const std::string& paperDir, Emulator& emu,
                                int lineWidth) {
  std::vector<std::string> names = PictureNames(paperDir);
  auto documents = JournalDocuments(emu.Journal());
  ASSERT_EQ(names.size(), documents.size()) << emu.Journal();
  std::map<std::string, Barcode> barcodeOfNote;
  std::vector<Barcode> barcodes = BarcodesSent(emu.Commands(), lineWidth);
  for (size_t i = 0; i < names.size(); ++i) {
    Picture picture = LoadPicture(paperDir + "/" + names[i]);
    int rows = ExpectPaperMatches(picture, documents[i], barcodeOfNote, barcodes,
                                  lineWidth, names[i]);
    EXPECT_EQ(rows, NonNoteLines(documents[i])) << names[i];
  }
  EXPECT_TRUE(barcodes.empty()) << "barcodes sent but not on the paper";
}

std::string ReadBarcode(const std::string& path) {
  RunResult r =
      RunProgram("/usr/bin/zbarimg", {"--nodbus", "--raw", "-q", path}, "/", {}, 30);
  return r.out;
}

const char* const receiptWithBarcode =
    "COMMENT: TEXT=\"Welcome\"\n"
    "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=2\n"
    "BARCODE: DATA=5901234123457\n"
    "TENDER: MEDIA=CASH; AMOUNT=5.00\n";

}  // namespace

// A receipt with a barcode: one picture when it closes, the paper as wide as
// the model prints, every journal line a text row in its place, the barcode
// dot for dot as sent and readable as the data of the BARCODE command.
TEST(PaperTest, DrawsAReceiptWithItsBarcodeAtThePrintersDots) {
  TempDir paper;
  DriverRig rig({"--model", "7400T", "--paper", paper.Path(), "--receipt-number", "101"});
  DriverOutcome run = rig.Run(receiptWithBarcode);
  ASSERT_EQ(run.exitCode, 0) << run.result;
  // Written when the receipt closed, not when the emulator stops.
  ASSERT_EQ(PictureNames(paper.Path()), std::vector<std::string>{"0001-receipt-101.png"});
  Picture picture = LoadPicture(paper.File("0001-receipt-101.png"));
  EXPECT_EQ(picture.width, 36 * 12 + 2 * marginDots);
  ExpectPicturesMatchJournal(paper.Path(), rig.Emu(), 36);
  const std::vector<std::vector<std::string>> documents =
      JournalDocuments(rig.Emu().Journal());
  ASSERT_FALSE(documents.empty()) << "nothing printed";
  EXPECT_EQ(documents[0].size(), 10u) << rig.Emu().Journal();
  EXPECT_EQ(ReadBarcode(paper.File("0001-receipt-101.png")), "5901234123457\n");
}

// Every model prints its own line width: 36, 32 or 20 characters of 12 dots.
TEST(PaperTest, PaperIsAsWideAsTheModelPrints) {
  struct Case {
    const char* model;
    int lineWidth;
  } cases[] = {{"7400T", 36}, {"7900T", 32}, {"4200T", 20}, {"4700T", 32}, {"6100T", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    TempDir paper;
    bool is6100 = std::string(c.model) == "6100T";
    std::vector<std::string> args = {"--model", c.model, "--paper", paper.Path()};
    if (is6100) args.insert(args.end(), {"--formatting", "6100"});
    DriverRig rig(args);
    std::vector<std::string> keys;
    if (is6100) keys.push_back("ProtocolFormatting=1");
    DriverOutcome run = rig.Run(receiptWithBarcode, keys);
    ASSERT_EQ(run.exitCode, 0) << run.result;
    std::vector<std::string> names = PictureNames(paper.Path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(LoadPicture(paper.File(names[0])).width, c.lineWidth * 12 + 2 * marginDots);
    ExpectPicturesMatchJournal(paper.Path(), rig.Emu(), c.lineWidth);
    EXPECT_EQ(ReadBarcode(paper.File(names[0])), "5901234123457\n");
  }
}

// Documents one after the other: a receipt, its copy (barcode included), an
// X and a Z report, named in printing order after the pictures already in
// the directory; files that are not numbered pictures do not count.
TEST(PaperTest, NamesDocumentsInPrintingOrderAfterThoseInTheDirectory) {
  TempDir paper;
  paper.Write("0041-receipt-7.png", "");
  paper.Write("9999-notes.txt", "");
  paper.Write("12345.png", "");
  DriverRig rig({"--model", "4200T", "--paper", paper.Path(), "--clock", "2024-01-02"});
  ASSERT_EQ(rig.Run(receiptWithBarcode).exitCode, 0);
  ASSERT_EQ(rig.Run("LAST_RECEIPT_COPY\n").exitCode, 0);
  ASSERT_EQ(rig.Run("REPORT: TYPE=X\n").exitCode, 0);
  ASSERT_EQ(rig.Run("REPORT: TYPE=Z\n").exitCode, 0);
  std::vector<std::string> expected = {"0041-receipt-7.png", "0042-receipt-1.png",
                                       "0043-copy-1.png",    "0044-report-x.png",
                                       "0045-report-z.png",  "12345.png"};
  ASSERT_EQ(PictureNames(paper.Path()), expected);
  for (const char* stale : {"0041-receipt-7.png", "12345.png"})
    unlink(paper.File(stale).c_str());
  ExpectPicturesMatchJournal(paper.Path(), rig.Emu(), 20);
  EXPECT_EQ(ReadBarcode(paper.File("0043-copy-1.png")), "5901234123457\n");
}

// The Latvian letters, sent in the register's code page, are drawn as
// themselves: each in its cell, each different from the others, from its
// letter without the mark and from the '?' of an unknown byte.
TEST(PaperTest, DrawsTheLatvianLetters) {
  TempDir paper;
  DriverRig rig({"--model", "7400T", "--paper", paper.Path()});
  // Ā Č Ē Ģ Ī Ķ Ļ Ņ Š Ū Ž ā č ē ģ ī ķ ļ ņ š ū ž at their device bytes.
  const std::string latvian =
      "\xC2\xC8\xC7\xCC\xCE\xCD\xCF\xD2\xD0\xDB\xDE\xE2\xE8\xE7\xEC\xEE\xED\xEF\xF2\xF0"
      "\xFB"
      "\xFE";
  const std::string plain = "ACEGIKLNSUZacegiklnsuz";
  DriverOutcome run =
      rig.Run("COMMENT: TEXT=\"" + latvian + "\"\nCOMMENT: TEXT=\"" + plain +
                  "?\"\nSALE: DEPTNR=1; NAME=\"" + latvian.substr(0, 18) +
                  "\"; AMOUNT=1\nTENDER: MEDIA=CASH\n",
              {"CodePage=RIM"});
  ASSERT_EQ(run.exitCode, 0) << run.result;
  ExpectPicturesMatchJournal(paper.Path(), rig.Emu(), 36);
  std::vector<std::string> names = PictureNames(paper.Path());
  ASSERT_EQ(names.size(), 1u);
  Picture picture = LoadPicture(paper.File(names[0]));
  const int latvianRow = marginDots, plainRow = marginDots + rowDots;
  std::set<std::vector<bool>> shapes;
  for (int i = 0; i < 22; ++i) {
    std::vector<bool> letter = picture.Cell(i, latvianRow);
    EXPECT_NE(letter, picture.Cell(i, plainRow)) << "letter " << i << " has no mark";
    EXPECT_NE(letter, picture.Cell(22, plainRow)) << "letter " << i << " drawn as '?'";
    shapes.insert(letter);
  }
  EXPECT_EQ(shapes.size(), 22u);
  // The item name is the first 18 letters again, drawn alike.
  for (int i = 0; i < 18; ++i)
    EXPECT_EQ(picture.Cell(i, latvianRow), picture.Cell(i, marginDots + 2 * rowDots))
        << i;
}

// What is still on the paper when the emulator stops: a receipt left open
// for a later run, or lines printed outside any document.
TEST(PaperTest, WritesWhatIsLeftOnThePaperWhenStopped) {
  struct Case {
    const char* commandFile;
    const char* picture;
  } cases[] = {
      {"SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nBARCODE: DATA=5901234123457\nCONTINUE\n",
       "0001-receipt-1-open.png"},
      {"COMMENT: TEXT=\"Shop No. 1\"\n", "0001-open.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandFile);
    TempDir paper;
    DriverRig rig({"--model", "4200T", "--paper", paper.Path()});
    ASSERT_EQ(rig.Run(c.commandFile).exitCode, 0);
    EXPECT_TRUE(PictureNames(paper.Path()).empty()) << "written before the end";
    EXPECT_EQ(rig.Emu().Stop(), 0);
    EXPECT_EQ(PictureNames(paper.Path()), std::vector<std::string>{c.picture});
    ExpectPicturesMatchJournal(paper.Path(), rig.Emu(), 20);
  }
}

// A directory that cannot take the pictures, or a font that cannot draw the
// paper, stops the start-up with a message and exit status 2, before the
// terminal is named; so does any other failed start-up with the pictures
// ready (a sanitizer build also sees that the font was let go).
TEST(PaperTest, RefusesToStartWithoutAPlaceOrAFontForThePictures) {
  TempDir dir;
  dir.Write("a-file", "");
  mkdir(dir.File("read-only").c_str(), 0555);
  // Font configurations that offer no font at all, or only a proportional one.
  mkdir(dir.File("no-fonts").c_str(), 0755);
  mkdir(dir.File("proportional").c_str(), 0755);
  symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
          dir.File("proportional/DejaVuSans.ttf").c_str());
  for (const char* fonts : {"no-fonts", "proportional"})
    dir.Write(std::string(fonts) + ".conf",
              "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + dir.File(fonts) +
                  "</dir><cachedir>" + dir.File("cache") + "</cachedir></fontconfig>\n");
  struct Case {
    std::string paperDir;
    std::string fontConfig;  // empty: the system's
    std::string message;
    std::vector<std::string> moreArgs;
  } cases[] = {
      {dir.File("a-file"), "", "--paper " + dir.File("a-file") + ": not a directory", {}},
      {dir.File("a-file/below"),
       "",
       "--paper " + dir.File("a-file/below") + ": cannot create " + dir.File("a-file"),
       {}},
      {"/proc/self", "", "--paper /proc/self: cannot write into it", {}},
      {dir.File("read-only"), "", "cannot write into it", {}},
      {dir.Path(),
       dir.File("no-fonts.conf"),
       "--paper needs the font DejaVu Sans Mono",
       {}},
      {dir.Path(), dir.File("proportional.conf"), "which is not fixed-width", {}},
      // The pictures were ready when a later step of the start-up failed.
      {dir.Path(), "", "cannot create the link", {"--link", dir.File("missing/link")}},
  };
  for (const Case& c : cases) {
    // Root writes into a read-only directory; the other cases still hold.
    if (c.paperDir == dir.File("read-only") && geteuid() == 0) continue;
    std::vector<std::string> env;
    if (!c.fontConfig.empty()) env.push_back("FONTCONFIG_FILE=" + c.fontConfig);
    std::vector<std::string> args = {"--journal",   dir.File("j"), "--state",
                                     dir.File("s"), "--commands",  dir.File("c"),
                                     "--paper",     c.paperDir};
    args.insert(args.end(), c.moreArgs.begin(), c.moreArgs.end());
    RunResult r = RunProgram(ZKR_ECR_EMU_BIN, args, dir.Path(), env, 20);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.message;
    // Refused before anything was written, unless a later step failed.
    if (c.moreArgs.empty()) {
      for (const char* file : {"j", "s", "c"})
        EXPECT_FALSE(PathExists(dir.File(file))) << c.message << ": " << file;
    }
    unlink(dir.File("j").c_str());
    unlink(dir.File("s").c_str());
    unlink(dir.File("c").c_str());
  }
  EXPECT_TRUE(PictureNames(dir.Path()).empty());
}

// A directory for the pictures that does not exist yet is created, with
// what is missing above it, and the pictures go there; a start-up refused
// for want of the font creates none.
TEST(PaperTest, CreatesTheDirectoryOfThePictures) {
  TempDir place;
  const std::string paper = place.File("pictures/today");
  {
    TempDir dir;
    dir.Write("no-fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" +
                                   dir.File("cache") + "</cachedir></fontconfig>\n");
    RunResult r = RunProgram(ZKR_ECR_EMU_BIN, {"--paper", paper}, dir.Path(),
                             {"FONTCONFIG_FILE=" + dir.File("no-fonts.conf")}, 20);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_FALSE(PathExists(place.File("pictures")));
  }
  DriverRig rig({"--model", "4200T", "--paper", paper});
  DriverOutcome outcome = rig.Run(receiptWithBarcode);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.result;
  rig.Emu().Settle();
  EXPECT_EQ(PictureNames(paper), std::vector<std::string>{"0001-receipt-1.png"});
}

// A picture that cannot be written once the emulator runs (the directory
// gone) is the emulator's own trouble: the register goes on, the driver's
// runs succeed, and the emulator ends normally.
TEST(PaperTest, GoesOnWhenAPictureCannotBeWritten) {
  TempDir place;
  std::string paper = place.File("paper");
  ASSERT_EQ(mkdir(paper.c_str(), 0755), 0);
  DriverRig rig({"--model", "4200T", "--paper", paper});
  ASSERT_EQ(rmdir(paper.c_str()), 0);
  for (int run = 1; run <= 2; ++run) {
    DriverOutcome outcome = rig.Run(receiptWithBarcode);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.result;
    EXPECT_EQ(ResultValue(outcome.result, "LastReceiptNo"), std::to_string(run));
  }
  EXPECT_EQ(rig.Emu().Stop(), 0);
  EXPECT_FALSE(PathExists(paper));
}

// The paper does not depend on the journal: with --paper alone the picture
// is the very one drawn beside a journal (which the checks above hold to
// the journal line by line), ink and barcode included, and no barcode file
// is written beside a journal that is not kept.
TEST(PaperTest, DrawsThePaperWithoutAJournal) {
  std::vector<Picture> pictures;
  for (Emulator::Paper journal : {Emulator::Paper::Journal, Emulator::Paper::NoJournal}) {
    SCOPED_TRACE(journal == Emulator::Paper::Journal ? "with --journal"
                                                     : "--paper alone");
    TempDir dir, paper;
    Emulator emu(dir,
                 {"--model", "7400T", "--paper", paper.Path(), "--clock", "2024-01-02"},
                 ZKR_ECR_EMU_BIN, journal);
    dir.WriteIni(BaseConfig(emu.Device()));
    dir.Write("cmd.txt", receiptWithBarcode);
    RunResult run = RunDriverOn(emu, dir, {"cmd.txt"});
    ASSERT_EQ(run.exitCode, 0) << dir.Read("result.txt");
    ASSERT_EQ(PictureNames(paper.Path()), std::vector<std::string>{"0001-receipt-1.png"});
    if (journal == Emulator::Paper::Journal) {
      ExpectPicturesMatchJournal(paper.Path(), emu, 36);
    } else {
      EXPECT_FALSE(PathExists(dir.File("journal.txt")));
      for (const char* name : {"-barcode-1.pbm", "journal-barcode-1.pbm"})
        EXPECT_FALSE(PathExists(dir.File(name))) << name;
    }
    pictures.push_back(LoadPicture(paper.File("0001-receipt-1.png")));
    EXPECT_EQ(ReadBarcode(paper.File("0001-receipt-1.png")), "5901234123457\n");
  }
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[1].width, pictures[0].width);
  EXPECT_EQ(pictures[1].height, pictures[0].height);
  EXPECT_TRUE(pictures[1].ink == pictures[0].ink) << "the pictures differ";
  // A receipt of ten text rows and a barcode: the rows below the barcode
  // carry letters.
  EXPECT_TRUE(pictures[1].AnyInk(marginDots, marginDots, pictures[1].width - marginDots,
                                 marginDots + rowDots))
      << "the first row is blank";
}

// Pictures are drawn beside the line, not before the register answers: a
// tall receipt's picture may still be in the making when the driver is done.
// `settle` waits for it, and so does a stop right after the driver's run.
TEST(PaperTest, SettleAndStopWaitForPicturesStillBeingDrawn) {
  std::string receipt;
  for (int i = 0; i < 300; ++i)
    receipt += "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=1\n";
  receipt += "TENDER: MEDIA=CASH\n";
  const int height = 2 * marginDots + (2 * 300 + 4) * rowDots;  // items, TOTAL .. time
  TempDir dir, paper;
  Emulator emu(dir, {"--model", "4200T", "--paper", paper.Path()});
  dir.WriteIni(BaseConfig(emu.Device()));
  dir.Write("cmd.txt", receipt);
  ASSERT_EQ(RunDriverOn(emu, dir, {"cmd.txt"}).exitCode, 0) << dir.Read("result.txt");
  ASSERT_EQ(PictureNames(paper.Path()), std::vector<std::string>{"0001-receipt-1.png"});
  EXPECT_EQ(LoadPicture(paper.File("0001-receipt-1.png")).height, height);
  // Stopped as soon as the driver has ended, with no settle in between.
  ASSERT_EQ(RunDriver(dir, {"cmd.txt"}).exitCode, 0) << dir.Read("result.txt");
  EXPECT_EQ(emu.Stop(), 0);
  ASSERT_EQ(PictureNames(paper.Path()),
            (std::vector<std::string>{"0001-receipt-1.png", "0002-receipt-2.png"}));
  EXPECT_EQ(LoadPicture(paper.File("0002-receipt-2.png")).height, height);
}

// A receipt the cashier closes at the keyboard is drawn then, not when the
// next driver comes or the line is settled.
TEST(PaperTest, DrawsAReceiptClosedByHandWithoutWaitingForTheLine) {
  TempDir paper;
  DriverRig rig({"--model", "4200T", "--paper", paper.Path()});
  // Handed to the cashier: the keyboard is free only out of fiscal mode.
  ASSERT_EQ(
      rig.Run("SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nCONTINUE_MANUALLY\n").exitCode,
      0);
  rig.Emu().Control("close-receipt");
  std::vector<std::string> names;
  for (int i = 0; i < 1000 && names.empty(); ++i) {
    usleep(10 * 1000);
    names = PictureNames(paper.Path());
  }
  EXPECT_EQ(names, std::vector<std::string>{"0001-receipt-1.png"});
}
