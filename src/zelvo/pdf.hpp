// PDF output: a compact PDF writer (A4, millimetres, the standard Helvetica
// and Courier fonts, text cells, filled rectangles, PNG images, metadata) and
// the document class the modules print mandates and letters with, which adds
// the SEPA info line, text letters and Code 39 barcodes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo/code39.hpp"
#include "zelvo/core.hpp"
#include "zelvo/json.hpp"
#include "zelvo/sepa_info.hpp"
// ---------------------------------------------------------------------------
namespace zelvo::pdf {

// The writer's name and version, written as the document's producer.
inline constexpr std::string_view writer_name = "zelvo";
inline constexpr std::string_view FPDF_VERSION = version_text;

// Text of a UTF-8 string in the one-byte encoding of the standard fonts
// (Windows-1252). ValueError, worded as the host's codec error, for a
// character that encoding lacks.
std::string encode_cp1252(std::string_view utf8);

// Whether Windows-1252, and so the standard fonts, has the character.
bool in_cp1252(char32_t cp) noexcept;

// A text in the PDF string form: a literal string "(...)" in PDFDocEncoding
// where every character allows it (ASCII and Latin-1 letters), otherwise
// UTF-16BE with a byte order mark.
std::string textstring(std::string_view utf8);

struct ImageInfo {
    int index = 0;  // 1-based number of the image in the document
    int width = 0;  // pixels
    int height = 0;
    std::string colorspace;  // "DeviceGray", "DeviceRGB", "Indexed"
    int bits_per_component = 8;
};

// Border of a text cell: 0 none, 1 frame, or any of the letters "LTRB".
struct Border {
    Border(int v = 0) : frame(v == 1) {}
    Border(const char* sides) : sides(sides) {}
    Border(std::string_view sides) : sides(sides) {}
    bool frame = false;
    std::string sides;
};

struct FontDef;

// A PDF document: A4 portrait pages measured in millimetres, fonts in points.
class Document {
public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Metadata (UTF-8 texts).
    void set_title(std::string_view s) { title_ = s; }
    void set_subject(std::string_view s) { subject_ = s; }
    void set_author(std::string_view s) { author_ = s; }
    void set_creator(std::string_view s) { creator_ = s; }
    void set_keywords(std::string_view s) { keywords_ = s; }
    // Creation date written to the information dictionary (default: now, UTC).
    void set_creation_date(DateTime when) { creation_date_ = when; }
    void set_compression(bool on) { compress_ = on; }

    // Layout.
    void set_margins(double left, double top, double right = -1);
    void set_left_margin(double margin);
    void set_top_margin(double margin) { t_margin_ = margin; }
    void set_right_margin(double margin) { r_margin_ = margin; }
    void set_auto_page_break(bool on, double margin = 0);
    void add_page();
    int page_no() const noexcept { return static_cast<int>(pages_.size()); }
    double width() const noexcept { return w_; }
    double height() const noexcept { return h_; }
    double get_x() const noexcept { return x_; }
    double get_y() const noexcept { return y_; }
    void set_x(double x);
    void set_y(double y);
    void set_xy(double x, double y);
    void ln(std::optional<double> h = std::nullopt);

    // Fonts: "Helvetica" (also "Arial") and "Courier", any letter case; style
    // "", "B", "I", "BI" (any order), optionally with "U" for underline.
    // Size 0 keeps the current size. ValueError for another family.
    void set_font(std::string_view family, std::string_view style = "", double size = 0);
    void set_font_size(double size);
    double font_size_pt() const noexcept { return font_size_pt_; }
    // Width of a text in the current font, in millimetres.
    double get_string_width(std::string_view utf8) const;

    // Colours: one argument grey (0..255), three arguments RGB.
    void set_draw_color(int r, int g = -1, int b = -1);
    void set_fill_color(int r, int g = -1, int b = -1);
    void set_text_color(int r, int g = -1, int b = -1);
    void set_line_width(double width);

    // Drawing. rect style: "" or "D" outline, "F" fill, "FD"/"DF" both.
    void line(double x1, double y1, double x2, double y2);
    void rect(double x, double y, double w, double h, std::string_view style = "");

    // One line of text in a cell. w 0 reaches the right margin; ln 0 moves
    // right, 1 to the start of the next line, 2 below; align "L", "C", "R".
    // ValueError (before anything is drawn) for characters outside the
    // standard fonts' encoding.
    void cell(double w, double h = 0, std::string_view txt = "", const Border& border = 0, int ln = 0,
              std::string_view align = "", bool fill = false, std::string_view link = "");

    // Places a PNG image (grey at 1, 2, 4 or 8 bits, RGB, palette, grey or
    // RGB with alpha at 8 bits; not interlaced). Without `stream` the file
    // `name` is read; with a non-empty `stream` (the whole PNG file in
    // memory) `name` only labels the image. ValueError for image data that
    // cannot be read, OSError for a file that cannot be opened. The same name placed again reuses the first image. x/y
    // absent: the current position (y flows down and may start a new page);
    // w and h 0: the image's size at 72 dpi, one of them 0: kept in ratio.
    ImageInfo image(std::string_view name, std::optional<double> x = std::nullopt,
                    std::optional<double> y = std::nullopt, double w = 0, double h = 0,
                    std::string_view type = "", std::string_view link = "", std::string_view stream = {});

    // --- additions for the library's documents --------------------------

    // The record for the SEPA info line ("Sepa mandate data"). It is turned
    // into JSON only when the document is finished; the last value set
    // counts. The source form is called at that moment (its errors pass to
    // the caller of output()).
    void set_sepa_info(json::Value data);
    void set_sepa_info(std::function<json::Value()> source);
    bool has_sepa_info() const noexcept { return static_cast<bool>(sepa_info_source_) || sepa_info_.has_value(); }
    // The record held (nullptr when none or given as a source); changes made
    // through it before output() appear in the file.
    json::Value* sepa_info() noexcept { return sepa_info_ ? &*sepa_info_ : nullptr; }

    // Prints a plain text as a letter on a new page, one line per text line,
    // with heading ("===") and signature rule ("___") marker lines. Returns
    // the lines of the text. Every line is checked against the fonts'
    // encoding before anything is added to the document.
    std::vector<std::string> append_text(std::string_view text, std::string_view font = "Helvetica",
                                         double size = 12, std::string_view style = "",
                                         double line_height = 5);

    // Draws `txt` as Code 39 bars at (x, y): w the wide mark, h the height.
    // iso adds the start/stop characters and the modulo-43 check character.
    // Every character is checked before the first bar is drawn: ValueError
    // "substring not found" (iso) or KeyError naming the character.
    void code39(std::string_view txt, double x, double y, double w = 1.5, double h = 5.0, bool iso = false);

    // Output. Finishes the document on the first call (adding an empty page
    // when there is none); later calls give the same bytes.
    std::string output();
    void output(const std::string& path);

private:
    struct Page;
    struct Image;

    void out(std::string_view s);           // page content
    void put_line(std::string_view line);   // the file, one line per call
    void begin_page();
    void finish();
    void require_open() const;
    std::string select_font_op() const;
    std::string color_op(int r, int g, int b, bool stroke) const;

    // File assembly.
    void new_obj(int n);
    void put_stream(std::string_view data);
    void put_pages();
    void put_resources();
    void put_info();
    void put_catalog();

    double k_;        // points per user unit
    double w_, h_;    // page size in user units
    double l_margin_, t_margin_, r_margin_, b_margin_, c_margin_;
    double x_ = 0, y_ = 0, lasth_ = 0;
    double line_width_;
    bool auto_page_break_ = true;
    double page_break_trigger_;
    bool compress_ = true;

    std::string font_family_, font_style_;
    bool underline_ = false;
    double font_size_pt_ = 12, font_size_ = 12 / (72 / 25.4);
    const FontDef* current_font_ = nullptr;
    std::map<std::string, int> fonts_;  // font key -> resource number
    std::string draw_color_ = "0 G", fill_color_ = "0 g", text_color_ = "0 g";
    bool color_flag_ = false;

    std::vector<std::unique_ptr<Page>> pages_;
    std::vector<std::unique_ptr<Image>> images_;

    std::string title_, subject_, author_, creator_, keywords_;
    std::optional<DateTime> creation_date_;
    std::optional<json::Value> sepa_info_;
    std::function<json::Value()> sepa_info_source_;

    enum class State { Open, Closed } state_ = State::Open;
    std::string buffer_;
    std::vector<std::size_t> offsets_;  // by object number
    int n_ = 2;                         // last object number (1: pages, 2: resources)
};

}  // namespace zelvo::pdf
