/*
 * Turns pictures from a page, from encoded bytes or from disk into straight RGBA held as
 * resources, and hands their size and pixels back on request. Raw pixels pass through check_image;
 * encoded data and files are decoded by gdk-pixbuf and end in image_from_pixbuf, which applies the
 * same side limit. The page then holds a resource id, with which other modules find the picture.
 * pixbuf_of goes the other way and makes a GdkPixbuf for GTK.
 */
#include "shell/modules/image.h"

#include <sys/stat.h>

#include <cstring>

#include "shell/core.h"
#include "shell/modules/args.h"

namespace qdx::shell {

namespace {

// Icons and small pictures: a side of 8192 pixels is 256 MiB of RGBA,
// already more than any page should hand over.
constexpr std::uint32_t kMaxSide = 8192;
// Limits the encoded file in from_path, before it is read. The limit on the sides is still needed,
// since a small file can unpack to a huge picture.
constexpr std::size_t kMaxFile = 32 * 1024 * 1024;

// One element that is negative, fractional, no number or above 255 refuses the whole list. An
// empty array is a valid, empty list.
std::optional<std::vector<std::uint8_t>> byte_list(const Json& a, std::string_view key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
  }
  return out;
}

}  // namespace

std::optional<std::string> check_image(const Image& img) {
  if (img.width == 0 || img.height == 0) return std::string("image width and height must be above 0");
  if (img.width > kMaxSide || img.height > kMaxSide)
    return fmt::format("image larger than {0}x{0} pixels", kMaxSide);
  // The sides are checked first, so this is at most 8192 * 8192 * 4 = 268435456. A picture of 2x3
  // pixels needs 24 bytes.
  const std::size_t want = std::size_t(img.width) * img.height * 4;
  if (img.rgba.size() != want)
    return fmt::format("rgba holds {} bytes; {}x{} pixels need {}", img.rgba.size(), img.width, img.height, want);
  return std::nullopt;
}

qdx::Result<Image, std::string> image_from_pixbuf(GdkPixbuf* pb) {
  if (!pb) return qdx::err(std::string("no image"));
  // add_alpha makes a new pixbuf with four channels, opaque where the source had no alpha, so the
  // copy below can count on 4 bytes a pixel.
  auto rgba = qdx::GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8)
    return qdx::err(std::string("unsupported pixel format"));
  Image img;
  img.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  img.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  if (img.width > kMaxSide || img.height > kMaxSide)
    return qdx::err(fmt::format("image larger than {0}x{0} pixels", kMaxSide));
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* px = gdk_pixbuf_read_pixels(rgba.get());
  img.rgba.resize(std::size_t(img.width) * img.height * 4);
  // Rows in a pixbuf may be padded, so the source steps by stride while the target is packed at
  // width * 4.
  for (std::uint32_t y = 0; y < img.height; ++y)
    std::memcpy(img.rgba.data() + std::size_t(y) * img.width * 4, px + std::size_t(y) * stride,
                std::size_t(img.width) * 4);
  return img;
}

qdx::Result<Image, std::string> decode_image(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return qdx::err(std::string("no image data"));
  auto loader = qdx::GObjectRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
  qdx::GErrorOwner err;
  if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), err.out())) {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return qdx::err("image not readable: " + err.message("unknown format"));
  }
  // Data cut short can pass the write and fail here, because closing tells the loader that no more
  // will come.
  if (!gdk_pixbuf_loader_close(loader.get(), err.out()))
    return qdx::err("image not readable: " + err.message("unknown format"));
  return image_from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

qdx::GObjectRef<GdkPixbuf> pixbuf_of(const Image& img) {
  // The pixbuf doesn't copy the data it is given, so it gets a vector of its own, which the
  // callback deletes with it. It reads height rows of width * 4 bytes unchecked: img must have
  // passed check_image.
  auto* copy = new std::vector<std::uint8_t>(img.rgba);
  return qdx::GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width), static_cast<int>(img.height),
      static_cast<int>(img.width * 4),
      [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy));
}

// Returns true once the call is answered, errors included, and false without an answer when the
// command is not one of its own.
bool image_module(Core& core, ModuleCall& call) {
  const std::string& c = call.command;
  const Json& a = call.args;
  auto fail = [&](std::string text) { call.respond(Answer::err_text(std::move(text))); };
  auto keep = [&](Image img) {
    call.respond(Answer::ok(core.resources->add(std::make_shared<ImageResource>(std::move(img)))));
  };
  if (c == "new") {
    auto rgba = byte_list(a, "rgba");
    auto w = args::integer(a, "width");
    auto h = args::integer(a, "height");
    if (!rgba || !w || !h || *w < 0 || *h < 0)
      return fail(args::bad(call, "`rgba` (list of bytes), `width` and `height` are required")), true;
    // Clamped instead of cut: a width of 4294967297 would become 1 in 32 bits, but this way it
    // stays above the limit and check_image refuses it.
    Image img{std::move(*rgba), static_cast<std::uint32_t>(std::min<std::int64_t>(*w, UINT32_MAX)),
              static_cast<std::uint32_t>(std::min<std::int64_t>(*h, UINT32_MAX))};
    if (auto e = check_image(img)) return fail(*e), true;
    return keep(std::move(img)), true;
  }
  if (c == "from_bytes") {
    auto bytes = byte_list(a, "bytes");
    if (!bytes) return fail(args::bad(call, "`bytes` (list of bytes) is required")), true;
    auto img = decode_image(*bytes);
    if (!img.ok()) return fail(img.error()), true;
    return keep(std::move(img.value())), true;
  }
  if (c == "from_path") {
    auto path = args::text(a, "path");
    if (!path || path->empty() || path->find('\0') != std::string::npos)
      return fail(args::bad(call, "`path` (text) is required")), true;
    struct stat st{};
    // Opening a pipe that has no writer would block, so nothing but a regular file goes on to
    // gdk-pixbuf.
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("image file not found: " + *path), true;
    if (static_cast<std::size_t>(st.st_size) > kMaxFile) return fail("image file larger than 32 MiB"), true;
    qdx::GErrorOwner err;
    auto pb = qdx::GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(path->c_str(), err.out()));
    if (!pb) return fail("image not readable: " + err.message("unknown format")), true;
    auto img = image_from_pixbuf(pb.get());
    if (!img.ok()) return fail(img.error()), true;
    return keep(std::move(img.value())), true;
  }
  if (c == "rgba" || c == "size") {
    auto img = core.resources->get_as<ImageResource>(a, "rid", "an image");
    if (!img.ok()) return fail(img.error()), true;
    const Image& i = img.value()->image;
    if (c == "size") return call.respond(Answer::ok(Json{{"width", i.width}, {"height", i.height}})), true;
    return call.respond(Answer::bytes(qdx::Bytes(i.rgba.begin(), i.rgba.end()))), true;
  }
  return false;
}

std::optional<Image> AppImpl::default_window_icon() {
  auto c = core();
  if (!c || !c->ctx.default_window_icon) return std::nullopt;
  const auto* icon = c->ctx.default_window_icon;
  Image img;
  img.width = icon->width;
  img.height = icon->height;
  img.rgba.assign(icon->rgba, icon->rgba + icon->size);
  return img;
}

}  // namespace qdx::shell
