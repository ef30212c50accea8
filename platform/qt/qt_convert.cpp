// Texts, pictures, mouse keys and fonts in the toolkit's terms.
#include "qt_front_end_impl.h"

#include <QApplication>
#include <QFontMetrics>

#include <algorithm>

#include "platform/text.h"

namespace plat {

// Text that is not valid UTF-8 is read as Latin-1, one character for each byte, so any byte string
// can be shown.
QString ToQt(const std::string& s) {
  return IsValidUtf8(s) ? QString::fromUtf8(s.data(), int(s.size())) : QString::fromLatin1(s.data(), int(s.size()));
}

QString WithoutMnemonic(const std::string& s) {
  QString in = ToQt(s), out;
  for (int i = 0; i < in.size(); ++i) {
    // Skips one ampersand and copies the next character unseen: "&File" gives "File", "A && B"
    // gives "A & B", and an ampersand at the very end stays.
    if (in[i] == '&' && i + 1 < in.size()) ++i;
    out += in[i];
  }
  return out;
}

// Keeps edited text in the encoding of the text it replaces. An earlier text that was pure ASCII
// counts as not UTF-8, so single bytes are tried first. The flag in *utf8 is what ToModelOffset
// needs to turn positions in this text into byte offsets.
std::string ToModelText(const QString& s, const std::string& was, bool* utf8) {
  bool wasUtf8 = false;
  for (char c : was)
    if (static_cast<unsigned char>(c) >= 0x80) wasUtf8 = IsValidUtf8(was);
  bool fits = true;
  for (QChar c : s) fits = fits && c.unicode() <= 0xFF;
  if (!wasUtf8 && fits) {
    const QByteArray b = s.toLatin1();
    std::string single(b.constData(), size_t(b.size()));
    // Bytes that read as UTF-8 would show as other characters.
    bool high = false;
    for (char c : single) high = high || static_cast<unsigned char>(c) >= 0x80;
    // A lone é becomes the byte E9, which is not valid UTF-8, and stays single. The pair Ã© would
    // become C3 A9, which ToQt would read back as é, so it is stored as UTF-8 instead.
    if (!high || !IsValidUtf8(single)) {
      *utf8 = false;
      return single;
    }
  }
  *utf8 = true;
  return FromQt(s);
}

size_t ToModelOffset(const QString& s, int pos, bool utf8) {
  pos = std::clamp(pos, 0, int(s.size()));
  // Encodes the part before the position and measures it: position 1 in "éa" is offset 2 in UTF-8
  // but 1 in single bytes.
  return utf8 ? size_t(s.left(pos).toUtf8().size()) : size_t(pos);
}

int ToQtOffset(const std::string& text, size_t offset) {
  offset = std::min(offset, text.size());
  return IsValidUtf8(text) ? int(QString::fromUtf8(text.data(), int(offset)).size()) : int(offset);
}

QImage ToImage(const Surface& s) {
  // A QImage without width or height is a null image, so an empty surface becomes at least one
  // black pixel.
  QImage img(std::max(s.Width(), 1), std::max(s.Height(), 1), QImage::Format_RGB32);
  img.fill(Qt::black);
  for (int y = 0; y < s.Height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < s.Width(); ++x) {
      const Color c = s.Pixel(x, y);
      line[x] = qRgb(int(RedOf(c)), int(GreenOf(c)), int(BlueOf(c)));
    }
  }
  return img;
}

// A picture of the language library: its magenta shows what lies beneath.
constexpr Color kPictureKey = Rgb(255, 0, 255);

QPixmap ToPixmap(const Surface& s) {
  QImage img(std::max(s.Width(), 1), std::max(s.Height(), 1), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  for (int y = 0; y < s.Height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < s.Width(); ++x) {
      const Color c = s.Pixel(x, y);
      // Only the exact key colour turns transparent; qRgb makes the rest fully opaque.
      line[x] = c == kPictureKey ? qRgba(0, 0, 0, 0) : qRgb(int(RedOf(c)), int(GreenOf(c)), int(BlueOf(c)));
    }
  }
  return QPixmap::fromImage(img);
}

QRect ToQt(const Rect& r) { return QRect(r.left, r.top, std::max(r.Width(), 0), std::max(r.Height(), 0)); }

unsigned MouseKeys(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons) {
  unsigned k = 0;
  if (buttons & Qt::LeftButton) k |= MK_LBUTTON;
  if (buttons & Qt::RightButton) k |= MK_RBUTTON;
  if (mods & Qt::ShiftModifier) k |= MK_SHIFT;
  if (mods & Qt::ControlModifier) k |= MK_CONTROL;
  return k;
}

std::string FromQt(const QString& s) {
  const QByteArray b = s.toUtf8();
  return std::string(b.constData(), size_t(b.size()));
}

namespace {

// ---- fonts ----------------------------------------------------------------

class QtFontMetrics : public FontMetrics {
 public:
  // Both fonts are rendered once here, and later calls only read the tables. QApplication must
  // exist by now, since its font is the base of both.
  QtFontMetrics() {
    QFont gui = QApplication::font();
    Render(fonts_[0], gui);
    QFont system = gui;
    system.setBold(true);
    Render(fonts_[1], system);
  }
  int CharWidth(StockFont font, unsigned char c) const override { return Of(font).width[c]; }
  int LineHeight(StockFont font) const override { return Of(font).height; }
  // Blends the colour into what the surface already holds, by the glyph's coverage: white over
  // black at 128 gives 255 * 128 / 255 = 128. The background of the cell is not filled, and pixels
  // are tested against clip alone, not against the surface's size.
  void DrawChar(Surface& s, StockFont font, int x, int y, unsigned char c, Color color,
                const Rect& clip) const override {
    const Font& f = Of(font);
    const std::vector<uint8_t>& alpha = f.alpha[c];
    const int w = f.width[c];
    for (int row = 0; row < f.height; ++row)
      for (int col = 0; col < w; ++col) {
        const unsigned a = alpha[size_t(row * w + col)];
        const Point p{x + col, y + row};
        if (!a || !clip.Contains(p)) continue;
        const Color under = s.Pixel(p.x, p.y);
        auto mix = [a](unsigned fg, unsigned bg) { return (fg * a + bg * (255 - a)) / 255; };
        s.SetPixel(p.x, p.y,
                   Rgb(mix(RedOf(color), RedOf(under)), mix(GreenOf(color), GreenOf(under)),
                       mix(BlueOf(color), BlueOf(under))));
      }
  }

 private:
  struct Font {
    int height = 0;
    int width[256] = {};
    std::vector<uint8_t> alpha[256];
  };
  const Font& Of(StockFont font) const { return fonts_[font == StockFont::kSystem ? 1 : 0]; }
  static void Render(Font& out, const QFont& font) {
    const QFontMetrics fm(font);
    out.height = std::max(fm.height(), 1);
    for (int c = 0; c < 256; ++c) {
      // Control codes are measured as a space, so they take up room.
      const QChar ch = QChar::fromLatin1(char(c < 0x20 ? ' ' : c));
      const int w = std::max(fm.horizontalAdvance(ch), 0);
      out.width[c] = w;
      // Sized before the skip below, because DrawChar indexes the table for blank characters too
      // and has to find zeros there.
      out.alpha[c].assign(size_t(w * out.height), 0);
      if (w == 0 || c <= 0x20) continue;
      QImage img(w, out.height, QImage::Format_ARGB32_Premultiplied);
      img.fill(Qt::transparent);
      {
        // White on a transparent image leaves the coverage in the alpha channel. The inner block
        // ends the painter before the pixels are read. Parts of a glyph that reach beyond its
        // advance width are cut off at the image's edge.
        QPainter p(&img);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(0, fm.ascent(), QString(ch));
      }
      for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < w; ++x) out.alpha[c][size_t(y * w + x)] = uint8_t(qAlpha(img.pixel(x, y)));
    }
  }
  Font fonts_[2];
};

}  // namespace

std::shared_ptr<const FontMetrics> MakeQtFontMetrics() { return std::make_shared<QtFontMetrics>(); }

}  // namespace plat
