// The page in a real browser: a run writes the report of a generated archive, headless Chromium
// takes a screenshot of it, and the screenshot, read back pixel by pixel, shows every bar of both
// charts in its colour, and text.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "d2ad/json.h"
#include "report/page.h"
#include "report/test_json.h"
#include "testing/archive.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/run_program.h"
#include "testing/scratch_dir.h"

namespace threadlink::report {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first executable of that name on PATH, or "".
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string full = dir + "/" + name;
    if (!dir.empty() && access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// An 8-bit RGB or RGBA image, not interlaced, as Chromium writes its screenshots.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row
};

uint32_t BigEndian(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

platform::Result<Image> DecodePNG(const std::string& png) {
  using platform::Status;
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
    return Status::Error("not a PNG");
  Image img;
  int channels = 0;
  std::string idat;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = BigEndian(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) return Status::Error("a chunk runs past the end");
    const std::string data = png.substr(at + 8, length);
    at += 12 + length;
    if (type == "IHDR") {
      if (length != 13) return Status::Error("a bad header");
      img.width = BigEndian(data, 0);
      img.height = BigEndian(data, 4);
      const int depth = data[8], colour = data[9], interlace = data[12];
      if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0) {
        return Status::Error("not 8-bit RGB or RGBA without interlace");
      }
      channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      idat += data;
    } else if (type == "IEND") {
      break;
    }
  }
  if (channels == 0) return Status::Error("no header");
  const size_t stride = static_cast<size_t>(img.width) * channels;
  std::string raw(img.height * (stride + 1), '\0');
  uLongf size = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                 reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      size != raw.size()) {
    return Status::Error("the image data does not unpack");
  }
  std::vector<uint8_t> prev(stride, 0), line(stride);
  img.pixels.reserve(static_cast<size_t>(img.width) * img.height);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t filter = static_cast<uint8_t>(raw[y * (stride + 1)]);
    const auto* in = reinterpret_cast<const uint8_t*>(raw.data()) + y * (stride + 1) + 1;
    for (size_t x = 0; x < stride; ++x) {
      const int a = x >= static_cast<size_t>(channels) ? line[x - channels] : 0;
      const int b = prev[x];
      const int c = x >= static_cast<size_t>(channels) ? prev[x - channels] : 0;
      int p = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          p = a;
          break;
        case 2:
          p = b;
          break;
        case 3:
          p = (a + b) / 2;
          break;
        case 4: {
          const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          p = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
          break;
        }
        default:
          return Status::Error("an unknown filter");
      }
      line[x] = static_cast<uint8_t>(in[x] + p);
    }
    for (size_t x = 0; x < stride; x += channels) {
      img.pixels.push_back((static_cast<uint32_t>(line[x]) << 16) | (line[x + 1] << 8) |
                           line[x + 2]);
    }
    prev.swap(line);
  }
  return img;
}

// The pixels of exactly this colour, and the patches they form (touching at an edge).
struct Patches {
  size_t pixels = 0, patches = 0;
};

Patches Find(const Image& img, uint32_t colour) {
  Patches p;
  std::vector<uint8_t> seen(img.pixels.size(), 0);
  std::vector<size_t> stack;
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    if (img.pixels[i] != colour || seen[i]) continue;
    ++p.patches;
    seen[i] = 1;
    stack.push_back(i);
    while (!stack.empty()) {
      const size_t at = stack.back();
      stack.pop_back();
      ++p.pixels;
      const size_t x = at % img.width, y = at / img.width;
      const size_t next[] = {x > 0 ? at - 1 : at, x + 1 < img.width ? at + 1 : at,
                             y > 0 ? at - img.width : at, y + 1 < img.height ? at + img.width : at};
      for (size_t n : next) {
        if (n != at && !seen[n] && img.pixels[n] == colour) {
          seen[n] = 1;
          stack.push_back(n);
        }
      }
    }
  }
  return p;
}

uint32_t Colour(const char* hex) { return static_cast<uint32_t>(std::stoul(hex + 1, nullptr, 16)); }

// The bars of one colour in the page: how many, and their area in pixels.
Patches BarsIn(const std::string& page, const std::string& colour) {
  Patches p;
  const std::regex rect("<rect x=\"\\d+\" y=\"\\d+\" width=\"(\\d+)\" height=\"(\\d+)\" fill=\"" +
                        colour + "\">");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), rect); it != std::sregex_iterator();
       ++it) {
    ++p.patches;
    p.pixels += std::stoul((*it)[1]) * std::stoul((*it)[2]);
  }
  return p;
}

TEST(BrowserTest, ChromiumDrawsTheCharts) {
  const std::string chromium = OnPath("chromium");
  ASSERT_FALSE(chromium.empty()) << "no chromium on PATH: scripts/install-deps installs it";
  const std::string timeout = OnPath("timeout");
  ASSERT_FALSE(timeout.empty());

  // A generated archive: threads of many sizes and depths, broken chains, duplicate ids.
  std::vector<test_support::StoredDoc> docs;
  for (const d2ad::ESDoc& d : test_support::GenerateArchive(3000, 11)) {
    docs.push_back({"doc" + std::to_string(docs.size()), d2ad::ToJSON(d)});
  }
  test_support::FakeIndex fake(docs);
  test_support::HttpServer server(fake.Handler());
  test_support::ScratchDir dir("report-browser-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string report = dir.path() + "/health.html";
  const auto run = test_support::RunProgram(
      THREADLINK_BIN, {"-es", server.url(), "-step", "500", "-ghosts", "-report", report});
  ASSERT_EQ(run.status, 0) << run.log;
  const std::string page = ReadFile(report);

  // Chromium on its own profile, reaching nothing: every host name resolves to nothing, and
  // whatever it would fetch goes to a closed port on the loopback address.
  const std::string shot = dir.path() + "/shot.png";
  const auto browser = test_support::RunProgram(
      timeout,
      {"120", chromium, "--headless", "--no-sandbox", "--disable-gpu",
       "--user-data-dir=" + dir.path() + "/profile", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--disable-extensions", "--disable-default-apps", "--no-pings",
       "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9", "--hide-scrollbars",
       "--window-size=1200,1600", "--screenshot=" + shot, "file://" + report});
  ASSERT_EQ(browser.status, 0) << browser.log;
  auto img = DecodePNG(ReadFile(shot));
  ASSERT_TRUE(img.ok()) << img.status().message();
  EXPECT_EQ(img->width, 1200u);
  EXPECT_EQ(img->height, 1600u);

  // Every bar drawn whole in its colour, apart from the others; and the legend's swatch.
  for (const char* colour : {kBeforeColour, kAfterColour}) {
    const Patches want = BarsIn(page, colour);
    ASSERT_GT(want.patches, 4u) << colour;  // the archive fills several buckets of each chart
    const Patches got = Find(img.value(), Colour(colour));
    EXPECT_EQ(got.patches, want.patches + 1) << colour;
    EXPECT_GE(got.pixels, want.pixels + 100) << colour;
    EXPECT_LE(got.pixels, want.pixels + 144) << colour;
  }
  // And text: the page's dark pixels.
  size_t dark = 0;
  for (uint32_t p : img->pixels) {
    dark += ((p >> 16) & 0xFF) < 100 && ((p >> 8) & 0xFF) < 100 && (p & 0xFF) < 100;
  }
  EXPECT_GT(dark, 2000u);
}

}  // namespace
}  // namespace threadlink::report
