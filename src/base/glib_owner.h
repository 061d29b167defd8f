// Owners for GLib, GObject and GVariant handles, GErrors and g_free'd
// memory, so that no path has to remember an unref or a free.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qdx {

// Deleter calling a C free function; the pointer may be null.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

// A handle freed by one C function: GBytes, GDBusNodeInfo, GVariantIter,
// boxed types of other libraries.
template <class T, auto Free>
using GOwned = std::unique_ptr<T, FreeWith<Free>>;

// Memory that GLib hands over for g_free (strings, arrays).
template <class T>
using GFreed = std::unique_ptr<T, FreeWith<g_free>>;

using GStrv = GOwned<gchar*, g_strfreev>;
using GBytesOwner = GOwned<GBytes, g_bytes_unref>;

// A text GLib allocated, as std::string; null gives "".
inline std::string take_text(gchar* p) {
  GFreed<gchar> owned(p);
  return p ? std::string(p) : std::string();
}

// One strong reference to a GObject. Copies take another reference.
template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  ~GObjectRef() { reset(); }
  GObjectRef(const GObjectRef& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  GObjectRef(GObjectRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectRef& operator=(GObjectRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Takes over the reference a constructor or getter returned (transfer
  // full). A floating reference (GInitiallyUnowned) is sunk, so the owner
  // holds a normal one either way.
  static GObjectRef adopt(T* p) {
    GObjectRef r;
    r.p_ = p;
    if (p && g_object_is_floating(p)) g_object_ref_sink(p);
    return r;
  }
  // Adds a reference to a borrowed pointer (transfer none).
  static GObjectRef ref(T* p) {
    GObjectRef r;
    r.p_ = p ? static_cast<T*>(g_object_ref(p)) : nullptr;
    return r;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference on to a function that takes it over.
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) g_object_unref(p);
  }

 private:
  T* p_ = nullptr;
};

// One reference to a GVariant; floating values (g_variant_new) are sunk.
class GVariantRef {
 public:
  GVariantRef() = default;
  ~GVariantRef() { reset(); }
  GVariantRef(const GVariantRef& o) : p_(o.p_ ? g_variant_ref(o.p_) : nullptr) {}
  GVariantRef(GVariantRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GVariantRef& operator=(GVariantRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  static GVariantRef adopt(GVariant* p) {
    GVariantRef r;
    r.p_ = p;
    if (p && g_variant_is_floating(p)) g_variant_ref_sink(p);
    return r;
  }
  static GVariantRef ref(GVariant* p) {
    GVariantRef r;
    r.p_ = p ? g_variant_ref_sink(p) : nullptr;
    return r;
  }

  GVariant* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (GVariant* p = std::exchange(p_, nullptr)) g_variant_unref(p);
  }

 private:
  GVariant* p_ = nullptr;
};

// The GError slot of one call: pass out(), then read message().
class GErrorOwner {
 public:
  GErrorOwner() = default;
  ~GErrorOwner() { reset(); }
  GErrorOwner(const GErrorOwner&) = delete;
  GErrorOwner& operator=(const GErrorOwner&) = delete;
  GErrorOwner(GErrorOwner&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
  GErrorOwner& operator=(GErrorOwner&& o) noexcept {
    if (this != &o) {
      reset();
      e_ = std::exchange(o.e_, nullptr);
    }
    return *this;
  }

  // GLib requires an empty slot; an earlier error is dropped first.
  GError** out() {
    reset();
    return &e_;
  }
  GError* get() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }
  std::string message(std::string_view fallback = {}) const {
    return e_ && e_->message ? std::string(e_->message) : std::string(fallback);
  }
  bool matches(GQuark domain, int code) const { return e_ && g_error_matches(e_, domain, code); }
  void reset() {
    if (GError* e = std::exchange(e_, nullptr)) g_error_free(e);
  }

 private:
  GError* e_ = nullptr;
};

}  // namespace qdx
