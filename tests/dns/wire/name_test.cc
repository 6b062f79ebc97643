/*
 * Checks how domain names move between dotted text, DNS wire bytes and comparisons.
 * NameBuffer::FromText parses text into wire bytes the buffer holds, and its View gives a NameView
 * with the reading operations. NameView::FromWire makes the same kind of view from raw bytes after
 * checking them. Expected bytes come from the builders in wire_builder.h, whose name() knows no
 * escapes, so escaped labels are spelled byte by byte.
 */
#include "dns/wire/name.h"

#include <gtest/gtest.h>

#include "wire_builder.h"

namespace veilgate::dns::wire {
namespace {

using testing::Bytes;
using testing::cat;
using testing::label;
using testing::name;

// text and shown differ where more than one spelling is accepted but a single one is printed, such
// as a missing trailing dot.
struct TextCase {
  const char* title;
  std::string_view text;
  Bytes wire;              // expected wire form
  std::string_view shown;  // text the wire form prints as
};

// The length byte counts bytes after unescaping, not characters: \000\255 is eight characters but
// gives length 2. An escaped space is accepted as backslash-space and printed back as \032.
const TextCase kTextCases[] = {
    {"root", ".", {0}, "."},
    {"fully qualified", "shop.example.", name("shop.example."), "shop.example."},
    {"no trailing dot", "shop.example", name("shop.example."), "shop.example."},
    {"case kept", "ShOp.Example.", name("ShOp.Example."), "ShOp.Example."},
    {"escaped dot inside a label", "a\\.b.example.", cat({Bytes{3, 'a', '.', 'b'}, name("example.")}),
     "a\\.b.example."},
    {"decimal escapes", "\\000\\255.x.", Bytes{2, 0, 255, 1, 'x', 0}, "\\000\\255.x."},
    {"space and specials", "a\\ b.\\(\\)\\;\\@\\$\\\".",
     Bytes{3, 'a', ' ', 'b', 6, '(', ')', ';', '@', '$', '"', 0}, "a\\032b.\\(\\)\\;\\@\\$\\\"."},
    {"backslash", "a\\\\b.", Bytes{3, 'a', '\\', 'b', 0}, "a\\\\b."},
};

TEST(NameText, ParsesAndPrintsTheTable) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.title);
    auto nb = NameBuffer::FromText(c.text);
    ASSERT_TRUE(nb) << nb.error().Message();
    EXPECT_EQ(Bytes(nb->Wire().begin(), nb->Wire().end()), c.wire);
    EXPECT_EQ(nb->ToText(), c.shown);
  }
}

// One label of 63 takes 1 + 63 + 1 = 65 bytes: the length byte, the text and the root label.
TEST(NameText, LongestLabelAndName) {
  std::string label63(63, 'a');
  auto nb = NameBuffer::FromText(label63 + ".");
  ASSERT_TRUE(nb);
  EXPECT_EQ(nb->Wire().size(), 65u);

  // 3 labels of 63 and one of 61: 64*3 + 62 + 1 = 255 bytes, the most allowed.
  std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b') + ".";
  nb = NameBuffer::FromText(longest);
  ASSERT_TRUE(nb) << nb.error().Message();
  EXPECT_EQ(nb->Wire().size(), 255u);
  EXPECT_EQ(nb->ToText(), longest);
}

struct BadTextCase {
  const char* title;
  std::string text;
  std::string error;
};

// These constants must stay above kBadTexts: globals in one source file are initialised in order
// of definition, and the table copies them. kName256 is 64*3 + 63 + 1 = 256 bytes with every label
// within 63, so only the limit on the whole name can refuse it.
const std::string kLabel64 = std::string(64, 'a') + ".";
const std::string kName256 = std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') +
                             "." + std::string(62, 'b') + ".";

const BadTextCase kBadTexts[] = {
    {"empty", "", "invalid name \"\": empty name"},
    {"empty label", "a..b", "invalid name \"a..b\": empty label"},
    {"leading dot", ".a", "invalid name \".a\": empty label"},
    {"label 64", kLabel64, "invalid name \"" + kLabel64 + "\": label longer than 63 bytes"},
    {"name 256", kName256, "invalid name \"" + kName256 + "\": name longer than 255 bytes"},
    {"lone backslash", "a\\", "invalid name \"a\\\\\": name ends in a lone backslash"},
    {"short decimal escape", "a\\25", "invalid name \"a\\\\25\": \\DDD escape needs three digits"},
    {"decimal escape over 255", "a\\256", "invalid name \"a\\\\256\": \\DDD escape over 255"},
};

TEST(NameText, RefusesBadTexts) {
  for (const BadTextCase& c : kBadTexts) {
    SCOPED_TRACE(c.title);
    auto nb = NameBuffer::FromText(c.text);
    ASSERT_FALSE(nb);
    EXPECT_EQ(nb.error().Kind(), ErrorKind::Malformed);
    EXPECT_EQ(nb.error().Message(), c.error);
  }
}

// The bytes must hold exactly one uncompressed name: a missing root label fails, and so does
// anything after it.
TEST(NameView, FromWireChecksTheName) {
  auto ok = Bytes{3, 'W', 'w', 'W', 0};
  auto v = NameView::FromWire(ok);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ToText(), "WwW.");
  EXPECT_EQ(v->WireSize(), 5u);
  EXPECT_EQ(v->LabelCount(), 1u);

  // The pointer row targets offset 0, the start of the very name being read, so following it would
  // loop. 0x40 is 64 as a length and also has top bits 01, which mark neither a plain label nor a
  // pointer.
  struct {
    const char* title;
    Bytes wire;
    const char* error;
  } bad[] = {
      {"no root label", Bytes{3, 'a', 'b', 'c'}, "name runs past the end of the message"},
      {"bytes after root", Bytes{1, 'a', 0, 0}, "bytes after the name's root label"},
      {"pointer", Bytes{1, 'a', 0xC0, 0}, "compression pointer does not point backwards"},
      {"label type", Bytes{0x40, 0}, "label longer than 63 bytes or of an unknown type"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.title);
    auto r = NameView::FromWire(c.wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(NameView, RootAndCopy) {
  NameView root;
  EXPECT_TRUE(root.IsRoot());
  EXPECT_EQ(root.ToText(), ".");
  EXPECT_EQ(root.WireSize(), 1u);

  auto nb = NameBuffer::FromText("Mail.Shop.Example");
  ASSERT_TRUE(nb);
  uint8_t out[64];
  // 19 is 5 + 5 + 8 for the three labels with their length bytes, plus the root. A buffer that is
  // too small gives 0, which no copied name can return since even the root takes one byte.
  EXPECT_EQ(nb->View().CopyTo(out), 19u);
  EXPECT_EQ(Bytes(out, out + 19), name("Mail.Shop.Example."));
  uint8_t tiny[5];
  EXPECT_EQ(nb->View().CopyTo(tiny), 0u);
}

TEST(NameCompare, CaseAndExactness) {
  auto a = *NameBuffer::FromText("ShOp.Example.");
  auto b = *NameBuffer::FromText("shop.example.");
  // The next two names guard the end of the comparison: one continues past a full match, the other
  // is a letter short.
  auto c = *NameBuffer::FromText("shop.example.net.");
  auto d = *NameBuffer::FromText("shop.exampl.");
  EXPECT_TRUE(a.View().EqualsIgnoreCase(b.View()));
  EXPECT_FALSE(a.View() == b.View());
  EXPECT_TRUE(a.View() == a.View());
  EXPECT_FALSE(a.View().EqualsIgnoreCase(c.View()));
  EXPECT_FALSE(a.View().EqualsIgnoreCase(d.View()));
  EXPECT_TRUE(NameView().EqualsIgnoreCase(NameView()));
  EXPECT_FALSE(NameView().EqualsIgnoreCase(b.View()));

  // Only ASCII letters fold: 0xC4 and 0xE4 stay different.
  auto e = *NameBuffer::FromText("\\196.");
  // 0xC4 and 0xE4 differ only in bit 0x20, just as 'A' and 'a' do, so a fold that masks that bit
  // without first checking for a letter would match them.
  auto f = *NameBuffer::FromText("\\228.");
  EXPECT_FALSE(e.View().EqualsIgnoreCase(f.View()));
}

// Texts compare as parsed names: \046 is an escaped dot and equals \. inside a label, while a bare
// dot splits labels. A text that does not parse is unequal even to itself.
TEST(NameCompare, Texts) {
  struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Shop.Example", "shop.example.", true},
      {"a\\.b.example.", "A\\046B.EXAMPLE", true},
      {"a.b.", "a\\.b.", false},
      {".", ".", true},
      {"a..b", "a..b", false},  // not names at all
      {"shop.example.", "shop.example.net.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(EqualNameTextsIgnoreCase(c.a, c.b), c.equal);
  }
}

TEST(NameText, WireToText) {
  auto t = NameWireToText(name("WwW.Shop.Example."));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "WwW.Shop.Example.");
  EXPECT_FALSE(NameWireToText(Bytes{1, 'a'}));
}

}  // namespace
}  // namespace veilgate::dns::wire
