// The program's icons: formats and sizes of every shipped file, the look that
// all of them share (a white bird on a dark tile with transparent corners),
// and that the committed files are what tools/make-icons renders from the
// one SVG source.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Root of the source tree, given by the build; every icon path below is relative to it.
const fs::path SOURCE = LUMORA_SOURCE_DIR;

// Reads a whole file as bytes; a missing or unreadable file yields an empty string, which the size
// assertions in the tests then catch.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads four bytes at at as a big-endian number, so 00 00 02 00 gives 512; the caller must ensure
// that at + 4 does not exceed the size.
std::uint32_t be32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint32_t(std::uint8_t(b[at + 3]));
}

std::uint32_t le16(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8;
}

// Builds 32 bits from two little-endian 16-bit halves, low half first.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

// Straight (not premultiplied) RGBA pixels, row by row from the top.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  // Pixel (x, y) starts at byte (y * width + x) * 4, and the size_t cast makes that product in
  // size_t rather than int.
  const std::uint8_t* at(int x, int y) const { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

// Decodes a PNG with gdk-pixbuf into an Image. On failure it records a non-fatal failure and
// returns an empty image, whose zero width expect_bird_on_dark_tile then asserts against.
Image load_png(const fs::path& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    ADD_FAILURE() << path << ": " << error->message;
    g_error_free(error);
    return {};
  }
  Image image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      // Rows are rowstride bytes apart, which may be more than width times channels, and a
      // three-channel image gets full opacity.
      const guchar* p = pixels + y * stride + x * channels;
      image.rgba.insert(image.rgba.end(), {p[0], p[1], p[2], std::uint8_t(channels == 4 ? p[3] : 255)});
    }
  g_object_unref(pixbuf);
  return image;
}

// The mark's look at any size: transparent corners, an opaque dark tile, and
// white bird pixels inside it.
void expect_bird_on_dark_tile(const Image& image, const std::string& name) {
  // Stops before an empty image is indexed; as an ASSERT in a void helper it returns only from
  // this function.
  ASSERT_GT(image.width, 0) << name;
  const int w = image.width, h = image.height;
  for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}})
    EXPECT_EQ(image.at(x, y)[3], 0) << name << ": corner " << x << "," << y << " is not transparent";
  int white = 0, dark = 0, other = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = image.at(x, y);
      // Partly transparent pixels, such as an antialiased rim, are not counted in any class.
      if (p[3] != 255) continue;
      if (p[0] >= 240 && p[1] >= 240 && p[2] >= 240)
        ++white;
      else if (p[0] < 110 && p[1] < 60 && p[2] < 70)
        ++dark;
      else
        ++other;
    }
  // For the 32-pixel icon the area is 1024, so more than 512 pixels must be dark, white must be
  // more than 51 and fewer than 341, and fewer than 204 may be other colours.
  const int area = w * h;
  // The tile fills most of the square; the bird a good part of it; edges
  // blend the two.
  EXPECT_GT(dark, area / 2) << name;
  EXPECT_GT(white, area / 20) << name;
  EXPECT_LT(white, area / 3) << name;
  EXPECT_LT(other, area / 5) << name;
  // The bird lies in the middle of the tile.
  const std::uint8_t* centre = image.at(w / 2, h / 2);
  EXPECT_EQ(centre[3], 255) << name;
}

struct PngCase {
  const char* path;
  int size;
};

const PngCase PNG_ICONS[] = {
    {"pages/icon.png", 512},
    {"manifest/icons/32x32.png", 32},
    {"manifest/icons/128x128.png", 128},
    {"manifest/icons/128x128@2x.png", 256},
};

TEST(Icons, PngFilesAreSquareRgbaOfTheirSize) {
  for (const auto& c : PNG_ICONS) {
    SCOPED_TRACE(c.path);
    const std::string b = read_bytes(SOURCE / c.path);
    // The first 33 bytes cover the 8-byte signature and the whole IHDR chunk (length, type, 13
    // data bytes and CRC); width and height sit at offsets 16 and 20, and bit depth and colour
    // type at 24 and 25.
    ASSERT_GT(b.size(), 33u);
    EXPECT_EQ(b.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(b.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(b, 16), std::uint32_t(c.size));
    EXPECT_EQ(be32(b, 20), std::uint32_t(c.size));
    EXPECT_EQ(int(b[24]), 8) << "bit depth";
    EXPECT_EQ(int(b[25]), 6) << "colour type: RGBA";
    expect_bird_on_dark_tile(load_png(SOURCE / c.path), c.path);
  }
}

TEST(Icons, WindowIconIsTheRawPixelsOfThe32PixelIcon) {
  const std::string raw = read_bytes(SOURCE / "manifest/icons/window-icon.rgba");
  ASSERT_EQ(raw.size(), 4096u);
  Image image;
  image.width = image.height = 32;
  image.rgba.assign(raw.begin(), raw.end());
  expect_bird_on_dark_tile(image, "window-icon.rgba");

  const Image png = load_png(SOURCE / "manifest/icons/32x32.png");
  ASSERT_EQ(png.rgba.size(), 4096u);
  EXPECT_TRUE(png.rgba == image.rgba)
      << "window-icon.rgba and 32x32.png show different pixels";
}

// An icns file is a header of magic and total length, followed by elements that each start with a
// four-byte type and a big-endian length counting its own eight header bytes.
TEST(Icons, IcnsHoldsTheMacSizesWithAlpha) {
  const std::string b = read_bytes(SOURCE / "manifest/icons/icon.icns");
  ASSERT_GE(b.size(), 8u);
  EXPECT_EQ(b.substr(0, 4), "icns");
  EXPECT_EQ(be32(b, 4), b.size()) << "declared length";
  std::set<std::string> types;
  std::size_t at = 8;
  while (at + 8 <= b.size()) {
    const std::uint32_t len = be32(b, at + 4);
    // A length under 8 would leave at stuck, for a length of 0, or land it inside the element's
    // own header.
    ASSERT_GE(len, 8u) << "element at " << at;
    types.insert(b.substr(at, 4));
    at += len;
  }
  EXPECT_EQ(at, b.size()) << "elements do not fill the file";
  // 16, 32, 48 and 128 px with their masks; 256 and 512 px as PNG.
  for (const char* type : {"is32", "s8mk", "il32", "l8mk", "ih32", "h8mk", "it32", "t8mk", "ic08", "ic09"})
    EXPECT_TRUE(types.count(type)) << "no " << type << " element";
}

// An ICO file starts with a reserved zero, type 1 and an image count, followed by one 16-byte
// directory entry per image from offset 6.
TEST(Icons, IcoHoldsWindowsSizesIn32Bits) {
  const std::string b = read_bytes(SOURCE / "manifest/icons/icon.ico");
  ASSERT_GE(b.size(), 6u);
  EXPECT_EQ(le16(b, 0), 0u);
  EXPECT_EQ(le16(b, 2), 1u) << "not an icon resource";
  const std::uint32_t count = le16(b, 4);
  ASSERT_GE(b.size(), 6 + 16 * std::size_t(count));
  std::set<int> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * std::size_t(i);
    // A width or height byte of 0 stands for 256 pixels.
    const int w = std::uint8_t(b[e]) == 0 ? 256 : std::uint8_t(b[e]);
    const int h = std::uint8_t(b[e + 1]) == 0 ? 256 : std::uint8_t(b[e + 1]);
    EXPECT_EQ(w, h);
    EXPECT_EQ(le16(b, e + 6), 32u) << w << " px image is not 32-bit";
    const std::uint32_t size = le32(b, e + 8), offset = le32(b, e + 12);
    // The sum is taken in size_t so that a large size plus offset cannot wrap around in 32 bits.
    EXPECT_LE(std::size_t(offset) + size, b.size()) << w << " px image lies outside the file";
    sizes.insert(w);
  }
  for (int want : {16, 24, 32, 48, 64, 128, 256}) EXPECT_TRUE(sizes.count(want)) << "no " << want << " px image";
}

// Every committed raster icon is exactly what the script renders from the
// SVG source now: no file is stale or drawn by hand.
TEST(Icons, CommittedFilesMatchTheirSource) {
  // The directory name carries the process id, and any earlier copy is removed so that the script
  // starts from an empty place.
  const fs::path out = fs::temp_directory_path() / ("lumora-icons-" + std::to_string(getpid()));
  fs::remove_all(out);
  const std::string command = "'" + (SOURCE / "tools/make-icons").string() + "' '" + out.string() + "'";
  // The script must exit with status 0; otherwise the test stops here, before the comparison and
  // the cleanup.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::pair<const char*, const char*> files[] = {
      {"icon.png", "pages/icon.png"},
      {"32x32.png", "manifest/icons/32x32.png"},
      {"128x128.png", "manifest/icons/128x128.png"},
      {"128x128@2x.png", "manifest/icons/128x128@2x.png"},
      {"icon.icns", "manifest/icons/icon.icns"},
      {"icon.ico", "manifest/icons/icon.ico"},
      {"window-icon.rgba", "manifest/icons/window-icon.rgba"},
  };
  for (const auto& [made, committed] : files)
    EXPECT_TRUE(read_bytes(out / made) == read_bytes(SOURCE / committed))
        << committed << " differs from what tools/make-icons renders; run it and commit the result";
  fs::remove_all(out);
}

}  // namespace
