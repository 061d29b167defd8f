/*
 * Checks how the text of a mail is chosen from its body structure: part numbers, content types,
 * file names, the plain part with the HTML beside it, and the part for the preview. Small builders
 * make the structures by hand, without the response parser, and nest into each other to form
 * trees. The tables compare part numbers, since these show which node was chosen; a few single
 * checks compare the whole reference.
 */
#include "mail/mime/body_parts.h"

#include <gtest/gtest.h>

namespace qdx::mail::mime {
namespace {

using imap::BodyParams;
using imap::BodyStructure;
using imap::Disposition;

BodyStructure leaf(std::string type, std::string subtype, std::optional<BodyParams> params = std::nullopt,
                   std::optional<Disposition> disposition = std::nullopt, std::string encoding = "7BIT") {
  BodyStructure b;
  // The kind has to be set before the next line moves the type away. The comparison is exact:
  // "TEXT" gives Text, while "message" or an empty type gives Basic.
  b.kind = type == "TEXT" ? BodyStructure::Kind::Text : BodyStructure::Kind::Basic;
  b.type = std::move(type);
  b.subtype = std::move(subtype);
  b.params = std::move(params);
  b.disposition = std::move(disposition);
  b.encoding = std::move(encoding);
  return b;
}

// The charset and encoding differ from the defaults in leaf, so a test can see that they were
// taken from the part.
BodyStructure plain(std::optional<Disposition> d = std::nullopt) {
  return leaf("TEXT", "PLAIN", BodyParams{{"CHARSET", "ISO-8859-1"}}, std::move(d), "QUOTED-PRINTABLE");
}
// The parameter name is in lower case here and in upper case in plain(), so the lookup has to
// ignore case.
BodyStructure html() { return leaf("TEXT", "HTML", BodyParams{{"charset", "utf-8"}}, std::nullopt, "BASE64"); }

BodyStructure multi(std::string subtype, std::vector<BodyStructure> parts,
                    std::optional<Disposition> d = std::nullopt) {
  BodyStructure b;
  b.kind = BodyStructure::Kind::Multipart;
  b.type = "MULTIPART";
  b.subtype = std::move(subtype);
  b.parts = std::move(parts);
  b.disposition = std::move(d);
  return b;
}

BodyStructure message(BodyStructure inner) {
  // leaf sets the kind to Basic, so it is overwritten afterwards. The embedded message's structure
  // is the one entry in parts, the same field that holds a multipart's children.
  BodyStructure b = leaf("MESSAGE", "RFC822");
  b.kind = BodyStructure::Kind::Message;
  b.parts.push_back(std::move(inner));
  return b;
}

Disposition disp(std::string type, std::optional<BodyParams> params = std::nullopt) {
  return Disposition{std::move(type), std::move(params)};
}

// The index counts from 0 and the number from 1, so index 9 below "2.1" is "2.1.10". An empty
// parent adds no dot.
TEST(BodyParts, NumbersAndContentTypes) {
  EXPECT_EQ(child_part_number("", 0), "1");
  EXPECT_EQ(child_part_number("", 1), "2");
  EXPECT_EQ(child_part_number("1", 1), "1.2");
  EXPECT_EQ(child_part_number("2.1", 9), "2.1.10");
  EXPECT_EQ(content_type_text(leaf("TEXT", "HTML")), "text/html");
  EXPECT_EQ(content_type_text(multi("Mixed", {})), "multipart/mixed");
  EXPECT_EQ(content_type_text(leaf("message", "RFC822")), "message/rfc822");
  // No valid Content-Type, as servers hand it over: text/plain.
  EXPECT_EQ(content_type_text(leaf("", "")), "text/plain");
  // A missing subtype invalidates the whole type, so IMAGE is not kept.
  EXPECT_EQ(content_type_text(leaf("IMAGE", "")), "text/plain");
}

// What counts is whether the disposition has a filename, not whether it is usable: an empty one
// gives no name at all, even though the Content-Type offers "b.pdf". In the RFC 2231 form %C3%A4
// is decoded to ä.
TEST(BodyParts, FileNameFromDispositionThenContentType) {
  struct Row {
    const char* name;
    BodyStructure node;
    std::optional<std::string> file;
  };
  const Row rows[] = {
      {"disposition filename", leaf("APPLICATION", "PDF", BodyParams{{"NAME", "b.pdf"}},
                                    disp("ATTACHMENT", BodyParams{{"FILENAME", "a.pdf"}})), "a.pdf"},
      {"no disposition: name", leaf("APPLICATION", "PDF", BodyParams{{"name", "b.pdf"}}), "b.pdf"},
      {"disposition without filename: name", leaf("APPLICATION", "PDF", BodyParams{{"name", "b.pdf"}},
                                                  disp("attachment")), "b.pdf"},
      {"empty filename does not fall back", leaf("APPLICATION", "PDF", BodyParams{{"name", "b.pdf"}},
                                                 disp("attachment", BodyParams{{"filename", ""}})), std::nullopt},
      {"RFC 2231 filename", leaf("APPLICATION", "PDF", std::nullopt,
                                 disp("attachment", BodyParams{{"filename*", "UTF-8''M%C3%A4rz.pdf"}})),
       "M\xC3\xA4rz.pdf"},
      {"neither", leaf("APPLICATION", "PDF"), std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(part_file_name(r.node), r.file) << r.name;
}

// The search has two results: it returns the plain part and leaves the first HTML part in the
// slot. The slot is filled even when the HTML comes after the plain part, as in the first row.
// Named parts, attachments and embedded messages are passed over, and a multipart marked as an
// attachment takes its children with it.
TEST(BodyParts, FindsThePlainPartAndRemembersTheFirstHtml) {
  struct Row {
    const char* name;
    BodyStructure root;
    std::optional<std::string> found;  // part number
    std::optional<std::string> slot;   // part number in the HTML slot
  };
  const Row rows[] = {
      {"alternative: plain, html slot", multi("ALTERNATIVE", {plain(), html()}), "1", "2"},
      {"alternative: html first", multi("ALTERNATIVE", {html(), plain()}), "2", "1"},
      {"only text part is named", multi("MIXED", {plain(disp("INLINE", BodyParams{{"filename", "a.txt"}}))}),
       std::nullopt, std::nullopt},
      {"named through Content-Type", multi("MIXED", {leaf("TEXT", "PLAIN", BodyParams{{"name", "a.txt"}})}),
       std::nullopt, std::nullopt},
      {"empty file name is no name", multi("MIXED", {plain(disp("inline", BodyParams{{"filename", ""}}))}), "1",
       std::nullopt},
      {"attachment never chosen", multi("MIXED", {plain(disp("Attachment")), html()}), std::nullopt, "2"},
      {"nested alternative in mixed", multi("MIXED", {multi("ALTERNATIVE", {plain(), html()}),
                                                      leaf("APPLICATION", "PDF", BodyParams{{"name", "a.pdf"}})}),
       "1.1", "1.2"},
      {"first html wins the slot", multi("MIXED", {html(), html()}), std::nullopt, "1"},
      {"embedded message not entered", multi("MIXED", {message(plain())}), std::nullopt, std::nullopt},
      {"multipart marked attachment not searched", multi("MIXED", {multi("ALTERNATIVE", {plain()}, disp("attachment"))}),
       std::nullopt, std::nullopt},
      {"related html with an image", multi("RELATED", {html(), leaf("IMAGE", "PNG")}), std::nullopt, "1"},
  };
  for (const Row& r : rows) {
    // Each row needs its own empty slot, because the first HTML found keeps the slot and one left
    // from an earlier row would stay.
    std::optional<TextPartRef> slot;
    // The root has no number of its own here, so its children are "1" and "2" without a prefix.
    auto found = find_text_part(r.root, "", true, slot);
    EXPECT_EQ(found ? std::optional(found->part_number) : std::nullopt, r.found) << r.name;
    EXPECT_EQ(slot ? std::optional(slot->part_number) : std::nullopt, r.slot) << r.name;
  }
}

// Named text parts are the text only when there is no other; the preview
// takes the first plain part, else HTML, of the text shown.
TEST(BodyParts, NamedTextPartsStandInWhenThereIsNoOtherText) {
  // Gives the part a name through Content-Type. The disposition is optional, so the same part can
  // also be made an attachment.
  auto named = [](const char* subtype, const char* name, const char* disposition = nullptr) {
    std::optional<Disposition> d;
    if (disposition) d = disp(disposition);
    return leaf("TEXT", subtype, BodyParams{{"NAME", name}}, std::move(d));
  };
  struct Row {
    const char* name;
    BodyStructure root;
    // Empty as soon as one unnamed text part exists, whether plain or HTML, and also when the mail
    // has no text.
    std::vector<std::string> shown;    // part numbers of named_text_parts
    std::optional<std::string> preview;
  };
  // Plain is preferred over HTML regardless of order: with a named HTML part 1 and a named plain
  // part 2 both are shown, but 2 is previewed. The last root has the kind Basic and still counts
  // as text, because its empty type reads as text/plain.
  const Row rows[] = {
      {"two inline named parts", multi("MIXED", {plain(disp("INLINE", BodyParams{{"FILENAME", "msg.txt"}})),
                                                 named("PLAIN", "msg.txt")}),
       {"1", "2"}, "1"},
      {"an unnamed text part is the text", multi("MIXED", {named("PLAIN", "a.txt"), plain()}), {}, "2"},
      {"unnamed HTML is the text", multi("MIXED", {named("PLAIN", "a.txt"), html()}), {}, "2"},
      {"named HTML and plain: plain previewed", multi("MIXED", {named("HTML", "a.html"), named("PLAIN", "a.txt")}),
       {"1", "2"}, "2"},
      {"named HTML alone", multi("MIXED", {named("HTML", "a.html")}), {"1"}, "1"},
      {"attachments stay out", multi("MIXED", {named("PLAIN", "a.txt", "attachment"), named("PLAIN", "b.txt")}),
       {"2"}, "2"},
      {"nested", multi("MIXED", {multi("MIXED", {leaf("IMAGE", "PNG"), named("PLAIN", "a.txt")})}), {"1.2"}, "1.2"},
      {"embedded message not entered", multi("MIXED", {message(named("PLAIN", "a.txt"))}), {}, std::nullopt},
      {"no text at all", multi("MIXED", {leaf("IMAGE", "PNG")}), {}, std::nullopt},
      {"alternative", multi("ALTERNATIVE", {plain(), html()}), {}, "1"},
      {"no valid Content-Type at the root", leaf("", ""), {}, "1"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> shown;
    for (const TextPartRef& ref : named_text_parts(r.root)) shown.push_back(ref.part_number);
    EXPECT_EQ(shown, r.shown) << r.name;
    auto preview = preview_part(r.root);
    EXPECT_EQ(preview ? std::optional(preview->part_number) : std::nullopt, r.preview) << r.name;
  }
  // The whole reference: number, encoding in lower case, charset and the HTML flag. The part has
  // no charset parameter, so "utf-8" is the fallback.
  EXPECT_EQ(preview_part(multi("MIXED", {named("HTML", "a.html")})), (TextPartRef{"1", "7bit", "utf-8", true}));
}

// A root that is a single part is handed in with the number "1". Here a name does not rule it out,
// whereas inside a multipart the same part would be passed over.
TEST(BodyParts, SinglePartRootAndTheReference) {
  std::optional<TextPartRef> slot;
  auto named = leaf("TEXT", "PLAIN", BodyParams{{"name", "notiz.txt"}});
  EXPECT_EQ(find_text_part(named, "1", true, slot), (TextPartRef{"1", "7bit", "utf-8", false}));

  // The encoding is lowered to "quoted-printable", but the charset keeps its spelling.
  EXPECT_EQ(find_text_part(plain(), "1", true, slot), (TextPartRef{"1", "quoted-printable", "ISO-8859-1", false}));

  // HTML is reported through the slot and not as the result. The slot was still empty, because the
  // two plain parts above did not touch it.
  EXPECT_EQ(find_text_part(html(), "1", true, slot), std::nullopt);
  EXPECT_EQ(slot, (TextPartRef{"1", "base64", "utf-8", true}));

  // A second slot is needed, as the first one now holds the HTML part.
  std::optional<TextPartRef> none;
  EXPECT_EQ(find_text_part(leaf("IMAGE", "PNG"), "1", true, none), std::nullopt);
  EXPECT_EQ(none, std::nullopt);
}

}  // namespace
}  // namespace qdx::mail::mime
