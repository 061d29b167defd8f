/*
 * Checks the owning wrappers for GLib objects, variants and errors, the first of these by watching
 * when an object dies. The GObject tests put a weak pointer on a fresh object, pass the raw
 * pointer through an owner in an inner scope and look at the weak pointer after that scope. The
 * variant and error tests go through the wrappers' own accessors instead.
 */
#include "base/glib_owner.h"

#include <glib.h>

#include <gtest/gtest.h>

namespace qdx {
namespace {

// Watches one object: the pointer is cleared when the object is finalized.
struct Watched {
  GObject* obj;
  // GLib nulls this through the weak pointer, while obj keeps its stale address, so test this
  // before using obj.
  gpointer alive;
  // obj is declared before alive and so is initialized first, which alive(obj) relies on.
  explicit Watched(GType type) : obj(static_cast<GObject*>(g_object_new(type, nullptr))), alive(obj) {
    g_object_add_weak_pointer(obj, &alive);
  }
  // An object that outlives the watcher would later write into the destroyed alive field, so the
  // weak pointer comes off first. After finalization there is nothing left to remove.
  ~Watched() {
    if (alive) g_object_remove_weak_pointer(obj, &alive);
  }
};

TEST(GObjectRef, OwnsExactlyOneReference) {
  struct Row {
    const char* name;
    GType type;
    // What the caller still holds after the owner is gone: 0 or 1 reference.
    GObjectRef<GObject> (*take)(GObject*);
    int caller_refs_left;
  } rows[] = {
      {"adopting a full reference frees it", G_TYPE_OBJECT, [](GObject* o) { return GObjectRef<GObject>::adopt(o); },
       0},
      {"adopting a floating reference sinks and frees it", G_TYPE_INITIALLY_UNOWNED,
       [](GObject* o) { return GObjectRef<GObject>::adopt(o); }, 0},
      {"a borrowed pointer keeps the caller's reference", G_TYPE_OBJECT,
       [](GObject* o) { return GObjectRef<GObject>::ref(o); }, 1},
      {"a copy keeps the object until both are gone", G_TYPE_OBJECT,
       [](GObject* o) {
         auto a = GObjectRef<GObject>::adopt(o);
         // The copy takes its own reference: the count goes from 1 to 2, and back to 1 when the
         // local owners are gone and only the returned one remains.
         GObjectRef<GObject> b = a;
         return b;
       },
       0},
  };
  for (const auto& r : rows) {
    Watched w(r.type);
    if (r.type == G_TYPE_INITIALLY_UNOWNED) {
      ASSERT_TRUE(g_object_is_floating(w.obj)) << r.name;
    }
    {
      auto owner = r.take(w.obj);
      EXPECT_EQ(owner.get(), w.obj) << r.name;
      EXPECT_FALSE(g_object_is_floating(w.obj)) << r.name;
    }
    EXPECT_EQ(w.alive != nullptr, r.caller_refs_left == 1) << r.name;
    // Drops the reference the caller kept in the borrowed row. The object is finalized while w
    // still exists, so its destructor finds alive null.
    if (w.alive) g_object_unref(w.obj);
  }
}

TEST(GObjectRef, ReleaseHandsTheReferenceOn) {
  Watched w(G_TYPE_OBJECT);
  GObject* handed = nullptr;
  {
    auto owner = GObjectRef<GObject>::adopt(w.obj);
    // release empties the owner without an unref, so the end of the scope leaves the count at 1
    // and handed carries that reference.
    handed = owner.release();
    EXPECT_FALSE(owner);
  }
  ASSERT_TRUE(w.alive);
  g_object_unref(handed);
  EXPECT_FALSE(w.alive);
}

TEST(GVariantRef, SinksFloatingValuesAndSharesOnCopy) {
  auto v = GVariantRef::adopt(g_variant_new_string("Grüße"));
  EXPECT_FALSE(g_variant_is_floating(v.get()));
  GVariantRef copy = v;
  // The copy holds a reference of its own, so the string must survive this reset.
  v.reset();
  ASSERT_TRUE(copy);
  EXPECT_STREQ(g_variant_get_string(copy.get(), nullptr), "Grüße");
}

TEST(GErrorOwner, ReportsTheErrorOfTheLastCall) {
  GErrorOwner e;
  EXPECT_EQ(e.message("keine Angabe"), "keine Angabe");
  g_set_error_literal(e.out(), G_FILE_ERROR, G_FILE_ERROR_NOENT, "first");
  // A second call through out() drops the first error before GLib fills it.
  g_set_error_literal(e.out(), G_FILE_ERROR, G_FILE_ERROR_PERM, "second");
  EXPECT_TRUE(e.matches(G_FILE_ERROR, G_FILE_ERROR_PERM));
  EXPECT_EQ(e.message(), "second");
}

}  // namespace
}  // namespace qdx
