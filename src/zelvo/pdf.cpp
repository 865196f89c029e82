// The PDF writer and the library's document class.
#include "zelvo/pdf.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "zelvo/calendar.hpp"
#include "zelvo/deflate.hpp"
#include "zelvo/files.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/host_text.hpp"
#include "zelvo/text.hpp"

namespace zelvo::pdf::metrics {
// Widths are in thousandths of the font size and are indexed by the text byte that encode_cp1252
// produces, so an index is a cp1252 code and not a Unicode code point.
extern const std::array<unsigned short, 256> helvetica;
extern const std::array<unsigned short, 256> helvetica_bold;
}  // namespace zelvo::pdf::metrics


namespace zelvo::pdf {

using host::next_code_point;
using text::append_utf8;

namespace {

constexpr std::string_view kEol = "\n";

// std::to_chars ignores the locale, so the decimal separator is a point whatever locale the host
// runs under, and fixed format yields no exponent, which PDF number syntax does not have. With the
// default precision 1/3 becomes "0.33".
std::string fmt(double v, int precision = 2) {
    char buf[64];
    if (!std::isfinite(v)) throw ValueError("coordinate is not a finite number");
    // A value such as 1e300 needs over 300 digits in fixed notation, so the 64-byte buffer also
    // sets the largest number accepted.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    // A number too long for the buffer is refused rather than written half.
    if (r.ec != std::errc()) throw ValueError("coordinate is out of range");
    return std::string(buf, r.ptr);
}

// ASCII and 0xA0 to 0xFF keep their value as the byte. Bytes 0x80 to 0x9F are reached through the
// table only: the euro sign U+20AC gives 0x80, while the control character U+0080 gives -1, the
// mark for a character without a cp1252 byte.
int cp1252_byte(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
    static const std::pair<char32_t, int> extra[] = {
        {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
        {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
        {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
        {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
        {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
    };
    for (const auto& [u, b] : extra)
        if (u == cp) return b;
    return -1;
}

// Escapes a byte string for a PDF literal string (without the parentheses).
// Line ends are escaped too, so a text never starts a line of its own in the
// file (a title or cell text cannot pose as the SEPA info line).
std::string escape_literal(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (c == '\\' || c == '(' || c == ')') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            // A PDF reader turns a bare carriage return inside a literal string into a line feed,
            // which would damage UTF-16 text from textstring. U+010D is stored as the bytes 01 0D;
            // unescaped, it would be read back as 01 0A, another letter.
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string deflate_bytes(std::string_view data) { return deflate::compress(data); }

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        // A stream does not have to set errno when opening fails, so ENOENT stands in for a zero
        // value and the error does not carry the code for success.
        throw ErrnoError(errno ? errno : ENOENT, path);
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Only the letters A to Z change. Bytes of multi-byte UTF-8 characters pass through as they are,
// and the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Python's str.isspace().
bool py_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Python's str.splitlines() boundaries.
bool line_boundary(char32_t c) {
    // This set is narrower than py_space: the space, tab, U+001F and U+00A0 are trimmed at the
    // ends of a text but do not split it.
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
           c == 0x85 || c == 0x2028 || c == 0x2029;
}

// ---------------------------------------------------------------------------
// PNG reading, as far as re-embedding the image data needs it.
struct Png {
    // colors counts colour channels without alpha: grey with alpha has 1 and RGB with alpha has 3.
    // Code that walks the raw rows of an alpha image must therefore be given the real channel
    // count separately, as split_alpha does.
    int width = 0, height = 0, bpc = 8, colors = 1;
    std::string colorspace;  // DeviceGray, DeviceRGB, Indexed
    std::string palette;     // RGB triplets for Indexed
    std::string mask;        // colour key mask array, "" when none
    std::string data;        // zlib data: the IDAT chunks, or the colour of an alpha image
    bool predicted = true;   // data rows carry the PNG filter bytes
    std::string smask;       // zlib data of the alpha channel ("" when none)
};

// PNG integers are big-endian, so 00 00 01 00 reads as 256. The casts through unsigned char keep
// bytes from 0x80 up from being sign-extended. There is no bounds check here: the caller must make
// sure that pos + 3 lies inside d.
std::uint32_t read_u32(std::string_view d, std::size_t pos) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[pos])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d[pos + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d[pos + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[pos + 3]));
}

// Decoded images with an alpha channel are held in memory up to this size.
constexpr std::uint64_t kMaxAlphaImageBytes = std::uint64_t(512) << 20;

// Inflates the image data, checking its size and the filter byte of every
// row; keeps the inflated rows in `keep` when given.
void check_png_data(const Png& png, const std::string& name, std::string* keep = nullptr, int channels = 0) {
    // Bytes per row are rounded up to whole bytes, plus one for the filter type. A 1-bit grey
    // image 10 pixels wide gives (10 * 1 * 1 + 7) / 8 + 1 = 3. A non-zero channels replaces
    // png.colors, which leaves out alpha. The 64-bit casts keep the product from overflowing int
    // for wide images.
    const std::uint64_t row =
        (static_cast<std::uint64_t>(png.width) * static_cast<std::uint64_t>(channels ? channels : png.colors) *
             static_cast<std::uint64_t>(png.bpc) + 7) / 8 + 1;
    const std::uint64_t expected = row * static_cast<std::uint64_t>(png.height);
    std::uint64_t total = 0;
    bool bad = false;
    try {
        // A bad filter byte stops the inflating at once.
        deflate::Decompressor stream(deflate::Format::Zlib, static_cast<std::size_t>(expected));
        stream.feed(png.data, [&](std::string_view piece) {
            // Pieces may end in the middle of a row, so the row start is found from the position
            // in the whole stream: total counts the bytes of earlier pieces. With 3-byte rows the
            // bytes at 0, 3 and 6 are tested. PNG defines filter types 0 to 4.
            for (std::size_t i = 0; i < piece.size(); ++i)
                if ((total + i) % row == 0 && static_cast<unsigned char>(piece[i]) > 4)
                    throw ValueError("bad filter type");
            if (keep != nullptr) keep->append(piece);
            total += piece.size();
        });
        stream.finish();
    } catch (const ValueError&) {
        // The filter error thrown above and any ValueError from the decompressor end up in one
        // message that names the image.
        bad = true;
    }
    // Comparing the total also catches data that inflates properly but holds too few rows for the
    // height in the header.
    if (bad || total != expected) throw ValueError("Corrupt PNG image data: " + name);
}

// Undoes the PNG row filters of an 8-bit image with `bpp` bytes per pixel and
// splits colour and alpha into two deflated planes.
void split_alpha(Png& png, const std::string& name, int bpp) {
    const std::size_t w = static_cast<std::size_t>(png.width), h = static_cast<std::size_t>(png.height);
    const std::size_t stride = w * static_cast<std::size_t>(bpp);
    // The size follows from the header alone and is checked before anything is reserved, so
    // dimensions that the data does not back up cannot cause a huge allocation. An RGBA image of
    // 100 by 50 pixels needs (400 + 1) * 50 = 20050 bytes.
    const std::uint64_t size = (static_cast<std::uint64_t>(stride) + 1) * h;
    if (size > kMaxAlphaImageBytes) throw ValueError("PNG image too large: " + name);
    std::string raw;
    raw.reserve(static_cast<std::size_t>(size));
    // Once this returns, raw holds exactly `size` bytes and each filter byte is at most 4. The
    // pointer arithmetic and the switch below rely on both.
    check_png_data(png, name, &raw, bpp);
    const std::size_t b = static_cast<std::size_t>(bpp);
    std::string color, alpha;
    color.reserve(w * h * (b - 1));
    alpha.reserve(w * h);
    // PNG filters treat the row above the first one as zeros, which is what prev holds at the
    // start.
    std::vector<unsigned char> prev(stride, 0), cur(stride, 0);
    for (std::size_t y = 0; y < h; ++y) {
        const unsigned char* in = reinterpret_cast<const unsigned char*>(raw.data()) + y * (stride + 1);
        const unsigned filter = in[0];
        ++in;
        for (std::size_t i = 0; i < stride; ++i) {
            // The predictors are the left, upper and upper-left bytes, one whole pixel apart,
            // after reconstruction. They are therefore read from cur and prev, not from the
            // filtered input; left of the first pixel they count as 0.
            unsigned a = i >= b ? cur[i - b] : 0, up = prev[i], c = i >= b ? prev[i - b] : 0;
            unsigned pred = 0;
            switch (filter) {
                case 1: pred = a; break;
                case 2: pred = up; break;
                case 3: pred = (a + up) / 2; break;
                case 4: {
                    // This is the Paeth predictor, which picks the neighbour closest to left + up
                    // - upper-left. With a = 10, up = 20 and c = 15, p is 15, the distances are 5,
                    // 5 and 0, and c wins. Ties must go to a, then up, then c, as PNG encoders
                    // assume, or the pixels come out wrong.
                    int p = static_cast<int>(a) + static_cast<int>(up) - static_cast<int>(c);
                    int pa = std::abs(p - static_cast<int>(a)), pb = std::abs(p - static_cast<int>(up)),
                        pc = std::abs(p - static_cast<int>(c));
                    pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? up : c);
                    break;
                }
                // This is filter 0, where bytes are stored as they are; larger values were refused
                // by check_png_data.
                default: break;
            }
            // The sum wraps modulo 256 as PNG requires: 250 + 10 gives 4.
            cur[i] = static_cast<unsigned char>(in[i] + pred);
        }
        for (std::size_t x = 0; x < w; ++x) {
            const unsigned char* px = cur.data() + x * b;
            color.append(reinterpret_cast<const char*>(px), b - 1);
            // Alpha is the last byte of a pixel in both layouts, grey with alpha (2 bytes) and
            // RGBA (4 bytes).
            alpha += static_cast<char>(px[b - 1]);
        }
        // The finished row becomes the row above for the next pass. The old contents left in cur
        // do no harm, since each byte is written before it is read.
        std::swap(prev, cur);
    }
    png.data = deflate_bytes(color);
    png.smask = deflate_bytes(alpha);
    // The new planes are plain rows without filter bytes, so put_resources must not declare a
    // predictor for them.
    png.predicted = false;
}

Png parse_png(std::string_view d, const std::string& name) {
    static const char sig[] = "\x89PNG\r\n\x1a\n";
    if (d.size() < 8 || d.substr(0, 8) != std::string_view(sig, 8)) throw ValueError("Not a PNG file: " + name);
    Png png;
    std::size_t pos = 8;
    bool header = false, end = false;
    int color_type = 0;
    std::string trns;
    while (!end) {
        // A chunk needs at least 12 bytes: length, type and CRC of 4 bytes each. pos never passes
        // d.size(), so the subtraction cannot wrap. A file that ends without IEND also stops here,
        // with an error.
        if (d.size() - pos < 12) throw ValueError("Incorrect PNG file: " + name);
        std::uint32_t len = read_u32(d, pos);
        std::string_view type = d.substr(pos + 4, 4);
        // The length is compared with the space left instead of being added to pos, so a huge
        // value cannot overflow the check.
        if (len > 0x7FFFFFFFu || len > d.size() - pos - 12) throw ValueError("Incorrect PNG file: " + name);
        std::string_view body = d.substr(pos + 8, len);
        pos += 12 + len;
        if (!header && type != "IHDR") throw ValueError("Incorrect PNG file: " + name);
        if (type == "IHDR") {
            if (header || len != 13) throw ValueError("Incorrect PNG file: " + name);
            header = true;
            std::uint32_t w = read_u32(body, 0), h = read_u32(body, 4);
            // The upper bound is the PNG limit and also makes the conversion to int below
            // lossless.
            if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu)
                throw ValueError("Incorrect PNG file: " + name);
            png.width = static_cast<int>(w);
            png.height = static_cast<int>(h);
            png.bpc = static_cast<unsigned char>(body[8]);
            color_type = static_cast<unsigned char>(body[9]);
            if (png.bpc > 8) throw ValueError("16-bit depth not supported: " + name);
            // For types 4 and 6 only the colour channels are recorded; split_alpha later takes the
            // alpha out into an image of its own.
            switch (color_type) {
                case 0: png.colorspace = "DeviceGray"; png.colors = 1; break;
                case 2: png.colorspace = "DeviceRGB"; png.colors = 3; break;
                case 3: png.colorspace = "Indexed"; png.colors = 1; break;
                case 4: png.colorspace = "DeviceGray"; png.colors = 1; break;
                case 6: png.colorspace = "DeviceRGB"; png.colors = 3; break;
                default: throw ValueError("Unknown color type: " + name);
            }
            // Depths of 1, 2 and 4 bits are valid only for grey and palette images. The test also
            // turns away odd values such as 3 or 0.
            bool depth_ok = png.bpc == 8 || ((color_type == 0 || color_type == 3) &&
                                              (png.bpc == 1 || png.bpc == 2 || png.bpc == 4));
            if (!depth_ok) throw ValueError("Incorrect PNG file: " + name);
            if (body[10] != 0) throw ValueError("Unknown compression method: " + name);
            if (body[11] != 0) throw ValueError("Unknown filter method: " + name);
            if (body[12] != 0) throw ValueError("Interlacing not supported: " + name);
        } else if (type == "PLTE") {
            if (len % 3 != 0 || len == 0 || len > 768) throw ValueError("Incorrect PNG file: " + name);
            png.palette = std::string(body);
        } else if (type == "tRNS") {
            trns = std::string(body);
        } else if (type == "IDAT") {
            // The IDAT chunks form one zlib stream cut at arbitrary points, so they have to be
            // joined in file order before they can be inflated.
            png.data.append(body);
        } else if (type == "IEND") {
            end = true;
        }
    }
    if (color_type == 3) {
        if (png.palette.empty()) throw ValueError("Missing palette in " + name);
        // A palette may not have more entries than the pixel depth can address: at 4 bits that is
        // 16 entries, or 48 bytes.
        if (png.bpc < 8 && png.palette.size() / 3 > (1u << png.bpc)) throw ValueError("Incorrect PNG file: " + name);
    }
    if (png.data.empty()) throw ValueError("Incorrect PNG file: " + name);
    if (!trns.empty()) {
        // colour key masking: the grey or RGB value, or the first palette index, that is transparent
        std::vector<unsigned> key;
        if (color_type == 0 && trns.size() >= 2) {
            key.push_back((static_cast<unsigned char>(trns[0]) << 8) | static_cast<unsigned char>(trns[1]));
        } else if (color_type == 2 && trns.size() >= 6) {
            for (std::size_t i = 0; i < 3; ++i)
                key.push_back((static_cast<unsigned char>(trns[2 * i]) << 8) | static_cast<unsigned char>(trns[2 * i + 1]));
        } else if (color_type == 3) {
            // tRNS gives one alpha byte per palette index, and the first fully transparent entry
            // becomes the key. The bytes FF 00 give index 1 and the mask "[1 1]".
            std::size_t zero = trns.find('\0');
            if (zero != std::string::npos) key.push_back(static_cast<unsigned>(zero));
        }
        for (unsigned v : key) {
            // A PDF colour key mask lists a lowest and a highest value per component, so each
            // value is written twice. The RGB key 255, 0, 255 becomes "[255 255 0 0 255 255]".
            png.mask.append(png.mask.empty() ? "[" : " ");
            png.mask.append(std::to_string(v)).append(" ").append(std::to_string(v));
        }
        if (!png.mask.empty()) png.mask.append("]");
    }
    // Both branches validate the data, but alpha images do so inside split_alpha, because the row
    // length has to include the alpha channel.
    if (color_type == 4 || color_type == 6) split_alpha(png, name, color_type == 4 ? 2 : 4);
    else check_png_data(png, name);
    return png;
}

}  // namespace

// ---------------------------------------------------------------------------
bool in_cp1252(char32_t cp) noexcept { return cp1252_byte(cp) >= 0; }

// Writes one byte per code point, so the result is never longer than the input. The position in
// the error counts code points, not bytes: in "a€中" the last character is reported at 2, though it
// starts at byte 4.
std::string encode_cp1252(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0, position = 0;
    while (i < utf8.size()) {
        char32_t cp = next_code_point(utf8, i);
        int b = cp1252_byte(cp);
        if (b < 0)
            throw host::encode_error("charmap", cp, position, position, "character maps to <undefined>");
        out += static_cast<char>(b);
        ++position;
    }
    return out;
}

// Builds a complete PDF string, parentheses included. The single-byte form is used when each
// character allows it; one exception switches the whole text to UTF-16.
std::string textstring(std::string_view utf8) {
    std::string latin1;
    bool pdfdoc = true;
    std::size_t i = 0;
    std::vector<char32_t> cps;
    while (i < utf8.size()) {
        char32_t cp = next_code_point(utf8, i);
        cps.push_back(cp);
        // Accepted are the characters whose code is the same in Latin-1 and PDFDocEncoding. 0x7F
        // to 0xA0 and 0xAD are left out because PDFDocEncoding gives them another meaning or none.
        bool ok = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) ||
                  (cp >= 0xA1 && cp <= 0xFF && cp != 0xAD);
        if (!ok) pdfdoc = false;
        // The cut to 8 bits loses data for larger code points, but latin1 is used only if all of
        // them passed the test above.
        latin1 += static_cast<char>(cp & 0xFF);
    }
    if (pdfdoc) return "(" + escape_literal(latin1) + ")";
    // The byte order mark FE FF tells a reader that the string is big-endian UTF-16 and not
    // PDFDocEncoding.
    std::string utf16 = "\xFE\xFF";
    auto put = [&](unsigned v) {
        utf16 += static_cast<char>(v >> 8);
        utf16 += static_cast<char>(v & 0xFF);
    };
    for (char32_t cp : cps) {
        // Code points above 0xFFFF need a surrogate pair. U+1F600 gives v = 0xF600, which is
        // written as D83D DE00.
        if (cp > 0xFFFF) {
            char32_t v = cp - 0x10000;
            put(0xD800 | static_cast<unsigned>(v >> 10));
            put(0xDC00 | static_cast<unsigned>(v & 0x3FF));
        } else {
            put(static_cast<unsigned>(cp));
        }
    }
    return "(" + escape_literal(utf16) + ")";
}

// ---------------------------------------------------------------------------
struct FontDef {
    const char* key;        // family + style
    const char* base_font;  // PostScript name
    const std::array<unsigned short, 256>* widths;  // nullptr: 600 throughout
};

struct Document::Page {
    std::string content;
    struct Link {
        // The origin is the bottom left of the page, as in PDF, and y is the top edge of the area:
        // put_pages takes y - h as the lower edge.
        double x, y, w, h;  // points
        std::string uri;
    };
    std::vector<Link> links;
};

// name is the key under which Document::image finds an image again, so an image drawn several
// times is stored once. obj stays 0 until put_resources gives the image its object number.
struct Document::Image {
    std::string name;
    ImageInfo info;
    Png png;
    int obj = 0;
};

namespace {
const FontDef kFonts[] = {
    {"helvetica", "Helvetica", &metrics::helvetica},
    {"helveticaB", "Helvetica-Bold", &metrics::helvetica_bold},
    {"helveticaI", "Helvetica-Oblique", &metrics::helvetica},
    {"helveticaBI", "Helvetica-BoldOblique", &metrics::helvetica_bold},
    {"courier", "Courier", nullptr},
    {"courierB", "Courier-Bold", nullptr},
    {"courierI", "Courier-Oblique", nullptr},
    {"courierBI", "Courier-BoldOblique", nullptr},
};
const FontDef* find_font(std::string_view key) {
    for (const auto& f : kFonts)
        if (key == f.key) return &f;
    return nullptr;
}

// The font of a family and style as set_font reads them; ValueError when the
// writer has none. `underline` receives the "U" flag.
const FontDef* resolve_font(std::string_view family_in, std::string_view style_in, std::string& family,
                            std::string& style, bool& underline) {
    family = lower_ascii(family_in);
    // Arial has no entry in the font table and is written as Helvetica.
    if (family == "arial") family = "helvetica";
    std::string other;
    bool bold = false, italic = false;
    underline = false;
    for (char c : style_in) {
        char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (u == 'U') underline = true;
        else if (u == 'B') bold = true;
        else if (u == 'I') italic = true;
        else other += u;  // unknown letters leave the font undefined
    }
    // The flags are put in a fixed order, so "ib", "BI" and "bi" all give "BI" and match the
    // table. An unknown letter stays in the style: "Bx" becomes "BX", finds no font and raises the
    // error below.
    style = std::string(bold ? "B" : "") + (italic ? "I" : "") + other;
    const FontDef* f = find_font(family + style);
    if (f == nullptr) throw ValueError("Undefined font: " + family + " " + style);
    return f;
}
}  // namespace

Document::Document() {
    // k_ is the number of points per user unit. At 72 / 25.4 the unit is the millimetre, and the
    // page of 595.28 by 841.89 points is A4. The margin of 28.35 points comes to about 10 mm.
    k_ = 72 / 25.4;
    w_ = 595.28 / k_;
    h_ = 841.89 / k_;
    double margin = 28.35 / k_;
    l_margin_ = t_margin_ = r_margin_ = margin;
    c_margin_ = margin / 10.0;
    line_width_ = 0.567 / k_;
    // Must come after h_ is set, because the break position is worked out from the page height. A
    // margin of 20 mm puts it at about 277 mm.
    set_auto_page_break(true, 2 * margin);
}

Document::~Document() = default;

void Document::require_open() const {
    if (state_ != State::Open) throw RuntimeError("the PDF document is already finished");
}

void Document::set_margins(double left, double top, double right) {
    l_margin_ = left;
    t_margin_ = top;
    // A negative right margin means the same as the left one.
    r_margin_ = right < 0 ? left : right;
}

void Document::set_left_margin(double margin) {
    l_margin_ = margin;
    // With a page open, the current position is moved out of the new margin but never back to the
    // left.
    if (!pages_.empty() && x_ < margin) x_ = margin;
}

void Document::set_auto_page_break(bool on, double margin) {
    auto_page_break_ = on;
    b_margin_ = margin;
    // The break position is stored and not recomputed, so it has to be updated whenever the bottom
    // margin changes.
    page_break_trigger_ = h_ - margin;
}

// A negative value counts from the right edge: on a 210 mm wide page, -20 gives 190.
void Document::set_x(double x) { x_ = x >= 0 ? x : w_ + x; }

void Document::set_y(double y) {
    x_ = l_margin_;
    y_ = y >= 0 ? y : h_ + y;
}

void Document::set_xy(double x, double y) {
    // set_y also returns x_ to the left margin, so set_x has to come second or its value would be
    // lost.
    set_y(y);
    set_x(x);
}

void Document::ln(std::optional<double> h) {
    x_ = l_margin_;
    // Without a height the line advances by the height of the last cell.
    y_ += h ? *h : lasth_;
}

void Document::out(std::string_view s) {
    require_open();
    if (pages_.empty()) throw RuntimeError("no page open: call add_page() first");
    // Content goes to the newest page only; once add_page has run, earlier pages can no longer be
    // drawn on.
    std::string& c = pages_.back()->content;
    c.append(s);
    c.append(kEol);
}

void Document::begin_page() {
    pages_.push_back(std::make_unique<Page>());
    x_ = l_margin_;
    y_ = t_margin_;
    // A page's content starts with no font selected. With the family cleared, set_font cannot take
    // its early return for an unchanged font and so writes the selection again on the new page.
    font_family_.clear();
}

void Document::add_page() {
    require_open();
    // The settings are copied first because begin_page clears the font family, and each page's
    // content stream starts from the PDF defaults. Everything still in force has to be written
    // again.
    std::string family = font_family_;
    std::string style = font_style_ + (underline_ ? "U" : "");
    double size = font_size_pt_;
    double lw = line_width_;
    std::string dc = draw_color_, fc = fill_color_, tc = text_color_;
    bool cf = color_flag_;
    begin_page();
    out("2 J");
    line_width_ = lw;
    out(fmt(lw * k_) + " w");
    if (!family.empty()) set_font(family, style, size);
    draw_color_ = dc;
    // "0 G" and "0 g" are the black that a PDF page starts with, so they need no operator. Black
    // set through color_op reads "0.000 G" and is written out. The text colour is not written
    // here, since cell applies it around the text.
    if (dc != "0 G") out(dc);
    fill_color_ = fc;
    if (fc != "0 g") out(fc);
    text_color_ = tc;
    color_flag_ = cf;
}

void Document::set_font(std::string_view family_in, std::string_view style_in, double size) {
    require_open();
    std::string family, norm;
    bool underline = false;
    // An empty family keeps the current one, and a size of 0 keeps the current size. The resolving
    // comes before any member is changed, so an unknown font leaves the settings as they were.
    const FontDef* f = resolve_font(family_in.empty() ? std::string_view(font_family_) : family_in, style_in,
                                    family, norm, underline);
    if (size == 0) size = font_size_pt_;
    // Set before the early return because cell draws the underline itself: turning it on or off
    // changes no font and needs no operator.
    underline_ = underline;
    if (font_family_ == family && font_style_ == norm && font_size_pt_ == size) return;
    // Fonts are numbered from 1 in order of first use. put_resources later writes only the fonts
    // recorded here, under the same numbers.
    if (fonts_.find(f->key) == fonts_.end()) {
        int idx = static_cast<int>(fonts_.size()) + 1;
        fonts_[f->key] = idx;
    }
    font_family_ = family;
    font_style_ = norm;
    font_size_pt_ = size;
    font_size_ = size / k_;
    current_font_ = f;
    // Without a page the choice is only remembered; add_page writes it when a page begins.
    if (!pages_.empty()) out(select_font_op());
}

std::string Document::select_font_op() const {
    // Gives, for example, "BT /F1 12.00 Tf ET". The font belongs to the graphics state and
    // outlives the text object, so cell can show text without naming it again.
    return "BT /F" + std::to_string(fonts_.at(current_font_->key)) + " " + fmt(font_size_pt_) + " Tf ET";
}

void Document::set_font_size(double size) {
    require_open();
    if (current_font_ == nullptr) throw ValueError("No font set: call set_font() first");
    if (font_size_pt_ == size) return;
    font_size_pt_ = size;
    font_size_ = size / k_;
    if (!pages_.empty()) out(select_font_op());
}

double Document::get_string_width(std::string_view utf8) const {
    if (current_font_ == nullptr) throw ValueError("No font set: call set_font() first");
    std::string bytes = encode_cp1252(utf8);
    double w = 0;
    for (char c : bytes)
        w += current_font_->widths ? (*current_font_->widths)[static_cast<unsigned char>(c)] : 600;
    // The sum is in thousandths of the font size, and font_size_ is in user units, so the width is
    // too. Three Courier characters at 12 points give 1800 * 12 / 1000 = 21.6 points, or 7.62 mm.
    return w * font_size_ / 1000.0;
}

std::string Document::color_op(int r, int g, int b, bool stroke) const {
    auto chk = [](int v) {
        if (v < 0 || v > 255) throw ValueError("colour value out of range 0..255: " + std::to_string(v));
    };
    // g = -1 marks r as a grey level, and b is then ignored. Black also takes the short grey form.
    // 128 gives "0.502 g", while 255, 0, 0 gives "1.000 0.000 0.000 rg"; capital operators set the
    // stroke colour.
    if ((r == 0 && g == 0 && b == 0) || g == -1) {
        chk(r);
        return fmt(r / 255.0, 3) + (stroke ? " G" : " g");
    }
    chk(r), chk(g), chk(b);
    return fmt(r / 255.0, 3) + " " + fmt(g / 255.0, 3) + " " + fmt(b / 255.0, 3) + (stroke ? " RG" : " rg");
}

void Document::set_draw_color(int r, int g, int b) {
    require_open();
    draw_color_ = color_op(r, g, b, true);
    if (!pages_.empty()) out(draw_color_);
}

void Document::set_fill_color(int r, int g, int b) {
    require_open();
    fill_color_ = color_op(r, g, b, false);
    // PDF paints glyphs with the fill colour, so text needs a colour change of its own only where
    // the two differ. Both setters must refresh this flag, as either can make the colours equal or
    // different.
    color_flag_ = fill_color_ != text_color_;
    if (!pages_.empty()) out(fill_color_);
}

void Document::set_text_color(int r, int g, int b) {
    require_open();
    // Nothing is written to the page here; cell switches to this colour just for its text.
    text_color_ = color_op(r, g, b, false);
    color_flag_ = fill_color_ != text_color_;
}

void Document::set_line_width(double width) {
    require_open();
    line_width_ = width;
    if (!pages_.empty()) out(fmt(width * k_) + " w");
}

void Document::line(double x1, double y1, double x2, double y2) {
    // User coordinates run down from the top of the page while PDF counts up from the bottom,
    // hence h_ - y. At a page height of 297 mm, y = 20 is drawn 277 mm above the bottom edge.
    out(fmt(x1 * k_) + " " + fmt((h_ - y1) * k_) + " m " + fmt(x2 * k_) + " " + fmt((h_ - y2) * k_) + " l S");
}

void Document::rect(double x, double y, double w, double h, std::string_view style) {
    // "F" fills, "FD" or "DF" fills and strokes, and any other style strokes only. The height is
    // written negative because y names the top edge and the rectangle extends downwards.
    const char* op = style == "F" ? "f" : (style == "FD" || style == "DF") ? "B" : "S";
    out(fmt(x * k_) + " " + fmt((h_ - y) * k_) + " " + fmt(w * k_) + " " + fmt(-h * k_) + " re " + op);
}

void Document::cell(double w, double h, std::string_view txt, const Border& border, int ln,
                    std::string_view align, bool fill, std::string_view link) {
    require_open();
    std::string bytes = encode_cp1252(txt);  // before anything is drawn
    if (!bytes.empty() && current_font_ == nullptr) throw ValueError("No font set: call set_font() first");
    if (pages_.empty()) throw RuntimeError("no page open: call add_page() first");
    const double k = k_;
    // A cell whose lower edge would pass the break position moves whole to a new page. add_page
    // resets x_ to the left margin, so the column is put back by hand.
    if (y_ + h > page_break_trigger_ && auto_page_break_) {
        double x = x_;
        add_page();
        x_ = x;
    }
    // A width of 0 stretches the cell to the right margin. It is worked out after a possible page
    // break, from the restored x_.
    if (w == 0) w = w_ - r_margin_ - x_;
    std::string s;
    if (fill || border.frame) {
        const char* op = (fill && border.frame) ? "B" : fill ? "f" : "S";
        s = fmt(x_ * k) + " " + fmt((h_ - y_) * k) + " " + fmt(w * k) + " " + fmt(-h * k) + " re " + op + " ";
    }
    // Separate sides are drawn as single lines, chosen by the letters L, T, R and B in whatever
    // order they appear.
    if (!border.sides.empty()) {
        double x = x_, y = y_;
        const std::string& b = border.sides;
        if (b.find('L') != std::string::npos)
            s += fmt(x * k) + " " + fmt((h_ - y) * k) + " m " + fmt(x * k) + " " + fmt((h_ - (y + h)) * k) + " l S ";
        if (b.find('T') != std::string::npos)
            s += fmt(x * k) + " " + fmt((h_ - y) * k) + " m " + fmt((x + w) * k) + " " + fmt((h_ - y) * k) + " l S ";
        if (b.find('R') != std::string::npos)
            s += fmt((x + w) * k) + " " + fmt((h_ - y) * k) + " m " + fmt((x + w) * k) + " " +
                 fmt((h_ - (y + h)) * k) + " l S ";
        if (b.find('B') != std::string::npos)
            s += fmt(x * k) + " " + fmt((h_ - (y + h)) * k) + " m " + fmt((x + w) * k) + " " +
                 fmt((h_ - (y + h)) * k) + " l S ";
    }
    if (!bytes.empty()) {
        double width = get_string_width(txt);
        // "R" leaves the cell padding at the right, "C" centres without padding, and any other
        // value aligns left after the padding.
        double dx = align == "R" ? w - c_margin_ - width : align == "C" ? (w - width) / 2.0 : c_margin_;
        // q saves the graphics state and the Q below restores it, so the text colour does not leak
        // into later fills. The underline is drawn before Q and therefore has the colour of the
        // text.
        if (color_flag_) s += "q " + text_color_ + " ";
        // The baseline lies 0.3 of the font size below the middle of the cell, which makes the
        // text look vertically centred. With a height of 10 and a font size of 4, it is 5 + 1.2 =
        // 6.2 below the top.
        s += "BT " + fmt((x_ + dx) * k) + " " + fmt((h_ - (y_ + 0.5 * h + 0.3 * font_size_)) * k) + " Td (" +
             escape_literal(bytes) + ") Tj ET";
        if (underline_) {
            // The underline starts a tenth of the font size below the baseline and is a twentieth
            // thick. The position uses font_size_ and is scaled by k; the thickness uses
            // font_size_pt_, which is already in points.
            double ux = x_ + dx, uy = y_ + 0.5 * h + 0.3 * font_size_;
            s += " " + fmt(ux * k) + " " + fmt((h_ - (uy + 100 / 1000.0 * font_size_)) * k) + " " + fmt(width * k) +
                 " " + fmt(-50 / 1000.0 * font_size_pt_) + " re f";
        }
        if (color_flag_) s += " Q";
        // The link covers the text and not the whole cell, so a cell without text gets none. It is
        // added to pages_.back() after the break above, which puts it on the page where the text
        // is.
        if (!link.empty())
            pages_.back()->links.push_back(
                {(x_ + dx) * k, h_ * k - (y_ + 0.5 * h - 0.5 * font_size_) * k, width * k, font_size_ * k,
                 std::string(link)});
    }
    if (!s.empty()) out(s);
    lasth_ = h;
    // ln = 0 continues to the right of the cell, 1 goes to the start of the next line, and any
    // larger value goes below the cell while keeping the column.
    if (ln > 0) {
        y_ += h;
        if (ln == 1) x_ = l_margin_;
    } else {
        x_ += w;
    }
}

ImageInfo Document::image(std::string_view name_in, std::optional<double> x, std::optional<double> y, double w,
                          double h, std::string_view type_in, std::string_view link, std::string_view stream) {
    require_open();
    std::string name(name_in);
    Image* img = nullptr;
    // A known name reuses the decoded image, and the type and stream arguments are then ignored.
    // Different images passed as streams therefore need different names.
    for (auto& i : images_)
        if (i->name == name) img = i.get();
    if (img == nullptr) {
        std::string type = lower_ascii(type_in);
        if (type.empty()) {
            std::size_t dot = name.rfind('.');
            if (dot == std::string::npos || dot + 1 == name.size())
                throw ValueError("Image file has no extension and no type was specified: " + name);
            type = lower_ascii(std::string_view(name).substr(dot + 1));
        }
        if (type != "png") throw ValueError("Unsupported image type: " + type);
        // When bytes are given, nothing is read from disk, and name serves as the key, the source
        // of a missing type and the text in errors.
        std::string data = stream.empty() ? read_file(name) : std::string(stream);
        auto fresh = std::make_unique<Image>();
        fresh->name = name;
        // Parsing comes before the image is added to images_, so a refused image leaves no entry
        // behind and takes no number.
        fresh->png = parse_png(data, name);
        fresh->info.index = static_cast<int>(images_.size()) + 1;
        fresh->info.width = fresh->png.width;
        fresh->info.height = fresh->png.height;
        fresh->info.colorspace = fresh->png.colorspace;
        fresh->info.bits_per_component = fresh->png.bpc;
        images_.push_back(std::move(fresh));
        img = images_.back().get();
    }
    if (pages_.empty()) throw RuntimeError("no page open: call add_page() first");
    const ImageInfo& info = img->info;
    // With no size given, one pixel becomes one point, so 100 pixels are about 35.3 mm wide. With
    // one side given, the other keeps the proportions: 200 by 100 pixels at w = 50 gives h = 25.
    if (w == 0 && h == 0) {
        w = info.width / k_;
        h = info.height / k_;
    } else if (w == 0) {
        w = h * info.width / info.height;
    } else if (h == 0) {
        h = w * info.height / info.width;
    }
    // Without y the image flows like a cell: it may start a new page and moves y_ below itself. An
    // explicit y draws at that place, with no page break and no change to y_.
    if (!y) {
        if (y_ + h > page_break_trigger_ && auto_page_break_) {
            double keep = x_;
            add_page();
            x_ = keep;
        }
        y = y_;
        y_ += h;
    }
    if (!x) x = x_;
    // An image fills a unit square in PDF. The matrix scales that square to the wanted size and
    // moves its lower left corner, hence y + h in the vertical offset.
    out("q " + fmt(w * k_) + " 0 0 " + fmt(h * k_) + " " + fmt(*x * k_) + " " + fmt((h_ - (*y + h)) * k_) +
        " cm /I" + std::to_string(info.index) + " Do Q");
    if (!link.empty()) pages_.back()->links.push_back({*x * k_, h_ * k_ - *y * k_, w * k_, h * k_, std::string(link)});
    return info;
}

// ---------------------------------------------------------------------------
void Document::set_sepa_info(json::Value data) {
    // The fixed record and the callback exclude each other; setting one drops the other, so the
    // last call decides.
    sepa_info_source_ = nullptr;
    sepa_info_ = std::move(data);
}

void Document::set_sepa_info(std::function<json::Value()> source) {
    sepa_info_.reset();
    // The source is not called here but while the file is being assembled, so the record reflects
    // the state at that moment.
    sepa_info_source_ = std::move(source);
}

std::vector<std::string> Document::append_text(std::string_view text, std::string_view font, double size,
                                               std::string_view style, double line_height) {
    require_open();
    // Trim as the host's str.strip() does, then split at its line boundaries.
    std::vector<std::pair<std::size_t, char32_t>> cps;  // byte offset, code point
    // The text is decoded once, with the byte offset of each code point kept, so that lines can be
    // found by character and cut out of the UTF-8 bytes without splitting one.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        cps.emplace_back(at, next_code_point(text, i));
    }
    std::size_t first = 0, last = cps.size();
    while (first < last && py_space(cps[first].second)) ++first;
    while (last > first && py_space(cps[last - 1].second)) --last;
    auto offset = [&](std::size_t idx) { return idx < cps.size() ? cps[idx].first : text.size(); };
    std::vector<std::string> lines;
    std::size_t start = first;
    for (std::size_t i = first; i < last; ++i) {
        char32_t c = cps[i].second;
        if (!line_boundary(c)) continue;
        lines.emplace_back(text.substr(offset(start), offset(i) - offset(start)));
        // A carriage return followed by a line feed counts as one break: "a\r\nb" gives two lines
        // and not an empty one between them. Two separate breaks do give an empty line.
        if (c == '\r' && i + 1 < last && cps[i + 1].second == '\n') ++i;
        start = i + 1;
    }
    if (start < last) lines.emplace_back(text.substr(offset(start), offset(last) - offset(start)));

    // Nothing reaches the document unless every line can be printed.
    for (const std::string& l : lines) encode_cp1252(l);
    {
        // The font is resolved only for the error it may raise; the results are dropped. This way
        // an unknown font is reported before the margins change and a page is added.
        std::string fam, sty;
        bool u;
        resolve_font(font, style, fam, sty, u);
    }

    set_margins(20, 15, 20);
    set_auto_page_break(true, 10);
    add_page();
    set_font(font, style, size);
    // Sizes are rounded to whole points: 12 gives 16 for headings and 9 for the small print.
    const double size_large = std::nearbyint(size * 1.333);
    const double size_small = std::nearbyint(size / 1.333);
    bool reset = false;
    Border border = 0;
    const std::size_t n = lines.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::string line = lines[i];
        // reset says that the previous line changed the style. A "===" line is then printed as an
        // empty line in the normal font. A "___" line is not printed at all: it leaves the small
        // font and a top border for the line that follows.
        if (reset) {
            reset = false;
            border = 0;
            if (line.rfind("===", 0) == 0) {
                line.clear();
            } else if (line.rfind("___", 0) == 0) {
                border = "T";
                set_font(font, style, size_small);
                continue;
            }
            set_font(font, style, size);
        }
        // The conditional yields a temporary string whose life the const reference extends to the
        // end of the pass. After the last line it is empty, so no marker is seen.
        const std::string& next = i + 1 < n ? lines[i + 1] : std::string();
        if (!next.empty() && next.find(' ') == std::string::npos) {
            if (next.rfind("===", 0) == 0) {
                // A line underlined with "===" is a heading and starts a new page, except when it
                // is the first line, since add_page has just been called.
                if (i != 0) add_page();
                set_font(font, "B", size_large);
                reset = true;
            } else if (next.rfind("___", 0) == 0) {
                set_font("Courier", "I", size);
                reset = true;
            }
        }
        cell(0, line_height, line, border, 1);
        // The top border and small font hold for one line; setting reset makes the next pass go
        // back to the normal style.
        if (border.frame || !border.sides.empty()) reset = true;
    }
    return lines;
}

void Document::code39(std::string_view txt, double x, double y, double w, double h, bool iso) {
    require_open();
    // w is the width of a wide element and a narrow one is a third of it: w = 1.5 gives 0.5. It is
    // not the width of the whole code.
    const double wide = w, narrow = w / 3.0;
    set_fill_color(0);
    std::string upper;
    icu::UnicodeString::fromUTF8(icu::StringPiece(txt.data(), static_cast<int32_t>(txt.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(upper);
    // Every character is checked before the first bar is drawn.
    upper = code39::encode(upper, iso);
    for (char c : upper) {
        std::string_view p = code39::pattern(c);
        for (std::size_t m = 0; m < p.size(); ++m) {
            double width = p[m] == 'w' ? wide : narrow;
            // Pattern elements alternate between bar and space, beginning with a bar, so only even
            // positions are drawn while x advances for both.
            if (m % 2 == 0) rect(x, y, width, h, "F");
            x += width;
        }
        // A narrow gap separates one character from the next.
        x += narrow;
    }
}

// ---------------------------------------------------------------------------
// File assembly. Every line of the file goes through put_line.
void Document::put_line(std::string_view line) {
    // The record goes in after the trailer dictionary. By then the cross-reference table is
    // written and its offset taken, so the extra line moves nothing that an offset points to.
    if (line == "startxref" && has_sepa_info()) {
        json::Value record = sepa_info_source_ ? sepa_info_source_() : *sepa_info_;
        std::string info = sepa_info::line(record);
        sepa_info::check_fits_before_trailer(info);
        buffer_ += info;
        buffer_ += kEol;
    }
    buffer_.append(line);
    buffer_.append(kEol);
}

void Document::new_obj(int n) {
    // 0 takes the next free number. The page tree and the resources pass the fixed numbers 1 and
    // 2, which other objects refer to before those two are written.
    if (n == 0) n = ++n_;
    if (offsets_.size() <= static_cast<std::size_t>(n)) offsets_.resize(static_cast<std::size_t>(n) + 1, 0);
    // The offset must be taken before the object's first line is written, because the
    // cross-reference table has to point at that line.
    offsets_[static_cast<std::size_t>(n)] = buffer_.size();
    put_line(std::to_string(n) + " 0 obj");
}

void Document::put_stream(std::string_view data) {
    put_line("stream");
    // The line end added after the data is not part of the stream, so /Length gives the size of
    // the data alone.
    put_line(data);
    put_line("endstream");
}

void Document::put_pages() {
    // Each page takes two consecutive numbers, the page itself and then its content. Numbering
    // starts at 3 in finish, so the pages are 3, 5, 7 and so on. The /Kids list below is computed
    // from this, and an extra object inside the loop would break it.
    const int first = n_ + 1;
    for (const auto& page : pages_) {
        new_obj(0);
        put_line("<</Type /Page");
        put_line("/Parent 1 0 R");
        if (!page->links.empty()) {
            std::string annots = "/Annots [";
            for (const auto& l : page->links)
                annots += "<</Type /Annot /Subtype /Link /Rect [" + fmt(l.x) + " " + fmt(l.y) + " " + fmt(l.x + l.w) +
                          " " + fmt(l.y - l.h) + "] /Border [0 0 0] /A <</S /URI /URI " +
                          "(" + escape_literal(l.uri) + ")>>>>";
            put_line(annots + "]");
        }
        put_line("/Resources 2 0 R");
        // The content is the next object to be created, so its number is known before it is
        // written.
        put_line("/Contents " + std::to_string(n_ + 1) + " 0 R>>");
        put_line("endobj");
        std::string content = compress_ ? deflate_bytes(page->content) : page->content;
        new_obj(0);
        put_line(std::string(compress_ ? "<</Filter /FlateDecode " : "<<") + "/Length " +
                 std::to_string(content.size()) + ">>");
        put_stream(content);
        put_line("endobj");
    }
    new_obj(1);
    put_line("<</Type /Pages");
    std::string kids = "/Kids [";
    for (std::size_t i = 0; i < pages_.size(); ++i)
        kids += std::to_string(first + 2 * static_cast<int>(i)) + " 0 R ";
    put_line(kids + "]");
    put_line("/Count " + std::to_string(pages_.size()));
    // Standing in the page tree root, the page size is inherited by all pages.
    put_line("/MediaBox [0 0 " + fmt(w_ * k_) + " " + fmt(h_ * k_) + "]");
    put_line(">>");
    put_line("endobj");
}

void Document::put_resources() {
    std::vector<std::pair<int, int>> font_objs;  // resource number, object
    // Objects are created in table order while resource numbers follow first use; the pairs are
    // sorted by resource number before they are listed.
    for (const auto& f : kFonts) {
        auto it = fonts_.find(f.key);
        if (it == fonts_.end()) continue;
        new_obj(0);
        font_objs.emplace_back(it->second, n_);
        put_line("<</Type /Font");
        put_line(std::string("/BaseFont /") + f.base_font);
        put_line("/Subtype /Type1");
        put_line("/Encoding /WinAnsiEncoding");
        put_line(">>");
        put_line("endobj");
    }
    for (auto& img : images_) {
        const Png& p = img->png;
        new_obj(0);
        img->obj = n_;
        put_line("<</Type /XObject");
        put_line("/Subtype /Image");
        put_line("/Width " + std::to_string(p.width));
        put_line("/Height " + std::to_string(p.height));
        // The highest palette index is the entry count minus one: 48 bytes are 16 entries and give
        // 15. The palette must be the very next object, as its number is written here in advance.
        if (p.colorspace == "Indexed")
            put_line("/ColorSpace [/Indexed /DeviceRGB " + std::to_string(p.palette.size() / 3 - 1) + " " +
                     std::to_string(n_ + 1) + " 0 R]");
        else
            put_line("/ColorSpace /" + p.colorspace);
        put_line("/BitsPerComponent " + std::to_string(p.bpc));
        // This does not depend on compress_, because the image data is a zlib stream in either
        // case.
        put_line("/Filter /FlateDecode");
        // Predictor 15 tells the reader to undo PNG row filters, so unchanged IDAT data can be
        // embedded without being decoded and packed again.
        if (p.predicted)
            put_line("/DecodeParms <</Predictor 15 /Colors " + std::to_string(p.colors) + " /BitsPerComponent " +
                     std::to_string(p.bpc) + " /Columns " + std::to_string(p.width) + ">>");
        if (!p.mask.empty()) put_line("/Mask " + p.mask);
        // This names the next object too, as the palette does. The two cannot collide: only alpha
        // images have an smask, and those are never Indexed.
        if (!p.smask.empty()) put_line("/SMask " + std::to_string(n_ + 1) + " 0 R");
        put_line("/Length " + std::to_string(p.data.size()) + ">>");
        put_stream(p.data);
        put_line("endobj");
        if (p.colorspace == "Indexed") {
            std::string pal = compress_ ? deflate_bytes(p.palette) : p.palette;
            new_obj(0);
            put_line(std::string(compress_ ? "<</Filter /FlateDecode " : "<<") + "/Length " +
                     std::to_string(pal.size()) + ">>");
            put_stream(pal);
            put_line("endobj");
        }
        if (!p.smask.empty()) {
            new_obj(0);
            put_line("<</Type /XObject");
            put_line("/Subtype /Image");
            put_line("/Width " + std::to_string(p.width));
            put_line("/Height " + std::to_string(p.height));
            put_line("/ColorSpace /DeviceGray");
            put_line("/BitsPerComponent 8");
            put_line("/Filter /FlateDecode");
            put_line("/Length " + std::to_string(p.smask.size()) + ">>");
            put_stream(p.smask);
            put_line("endobj");
        }
    }
    // Object 2 is the resource dictionary shared by all pages. It comes last because it lists the
    // numbers of the fonts and images written above.
    new_obj(2);
    put_line("<</ProcSet [/PDF /Text /ImageB /ImageC /ImageI]");
    put_line("/Font <<");
    std::sort(font_objs.begin(), font_objs.end());
    for (const auto& [res, obj] : font_objs) put_line("/F" + std::to_string(res) + " " + std::to_string(obj) + " 0 R");
    put_line(">>");
    put_line("/XObject <<");
    for (const auto& img : images_)
        put_line("/I" + std::to_string(img->info.index) + " " + std::to_string(img->obj) + " 0 R");
    put_line(">>");
    put_line(">>");
    put_line("endobj");
}

void Document::put_info() {
    new_obj(0);
    put_line("<<");
    put_line("/Producer " + textstring(std::string(writer_name) + " " + std::string(FPDF_VERSION)));
    if (!title_.empty()) put_line("/Title " + textstring(title_));
    if (!subject_.empty()) put_line("/Subject " + textstring(subject_));
    if (!author_.empty()) put_line("/Author " + textstring(author_));
    if (!keywords_.empty()) put_line("/Keywords " + textstring(keywords_));
    if (!creator_.empty()) put_line("/Creator " + textstring(creator_));
    DateTime d;
    if (creation_date_) {
        d = *creation_date_;
    } else {
        d = calendar::utc_now();
    }
    char buf[40];
    // The remainders keep each field within its fixed number of digits. The trailing Z marks the
    // time as UTC.
    std::snprintf(buf, sizeof buf, "D:%04d%02d%02d%02d%02d%02dZ", d.year % 10000, d.month % 100, d.day % 100,
                  d.hour % 100, d.minute % 100, d.second % 100);
    put_line(std::string("/CreationDate ") + textstring(buf));
    put_line(">>");
    put_line("endobj");
}

void Document::put_catalog() {
    new_obj(0);
    put_line("<<");
    put_line("/Type /Catalog");
    put_line("/Pages 1 0 R");
    put_line(">>");
    put_line("endobj");
}

void Document::finish() {
    // A document without pages gets one blank page, so the page tree is not empty.
    if (pages_.empty()) add_page();
    // Validate metadata before writing.
    for (const std::string* s : {&title_, &subject_, &author_, &keywords_, &creator_}) textstring(*s);
    state_ = State::Closed;
    try {
        buffer_.clear();
        // Numbers 0 to 2 are set aside: 0 heads the list of free entries, and 1 and 2 are filled
        // by put_pages and put_resources. With n_ at 2, the first new object becomes 3.
        offsets_.assign(3, 0);
        n_ = 2;
        put_line("%PDF-1.4");
        // A comment with bytes above 127 makes file transfer tools treat the PDF as binary and
        // leave its line ends alone.
        put_line("%\xE2\xE3\xCF\xD3");
        put_pages();
        put_resources();
        put_info();
        // Read at once, since put_catalog takes the next number. The catalog is then the last
        // object, which is why /Root below can use n_.
        const int info = n_;
        put_catalog();
        const std::size_t xref = buffer_.size();
        put_line("xref");
        put_line("0 " + std::to_string(n_ + 1));
        put_line("0000000000 65535 f ");
        for (int i = 1; i <= n_; ++i) {
            char buf[32];
            // Entries must be exactly 20 bytes long, since readers find them by position: 10
            // digits, a space, 5 digits, a space, the letter, a space and the line end. The
            // trailing space in the format is needed for that.
            std::snprintf(buf, sizeof buf, "%010zu 00000 n ", offsets_[static_cast<std::size_t>(i)]);
            put_line(buf);
        }
        put_line("trailer");
        put_line("<<");
        put_line("/Size " + std::to_string(n_ + 1));
        put_line("/Root " + std::to_string(n_) + " 0 R");
        put_line("/Info " + std::to_string(info) + " 0 R");
        put_line(">>");
        put_line("startxref");
        put_line(std::to_string(xref));
        put_line("%%EOF");
    } catch (...) {
        // Any failure, such as a throwing record source, drops the partial file and opens the
        // document again, so the caller can correct the cause and call output once more.
        state_ = State::Open;
        buffer_.clear();
        offsets_.clear();
        n_ = 2;
        throw;
    }
}

std::string Document::output() {
    // The file is assembled on the first call only. Later calls return the same bytes, with the
    // same creation date.
    if (state_ == State::Open) finish();
    return buffer_;
}

void Document::output(const std::string& path) {
    // Replaced whole through the folder's descriptor: a link at the name is
    // replaced itself, never written through.
    write_file_atomic(path, output());
}

}  // namespace zelvo::pdf
