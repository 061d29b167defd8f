#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/glib_owner.h"
#include "base/result.h"
#include "shell/modules/resources.h"

namespace qdx::shell {

// An image held for the page: straight RGBA.
class ImageResource final : public Resource {
 public:
  explicit ImageResource(Image i) : image(std::move(i)) {}
  std::string_view resource_kind() const override { return "an image"; }
  Image image;
};

// Decodes PNG, JPEG, ICO and the other formats gdk-pixbuf reads.
qdx::Result<Image, std::string> decode_image(const std::vector<std::uint8_t>& bytes);
qdx::Result<Image, std::string> image_from_pixbuf(GdkPixbuf* pb);
qdx::GObjectRef<GdkPixbuf> pixbuf_of(const Image& img);
// Checks the pixel count against the size before anything uses it.
std::optional<std::string> check_image(const Image& img);

struct Core;
bool image_module(Core& core, ModuleCall& call);

}  // namespace qdx::shell
