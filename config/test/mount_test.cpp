/*
 * Runs the mount parser over a table of JSON texts and compares each outcome with a whole mount
 * list or with a part of the error message. The accepted rows show that the parser keeps names and
 * paths as written, leaving their checks to a later step. The refused rows pin the wording, the
 * name of the mount at fault and the position in the text. A second test ties the preset names to
 * their enum values in both directions.
 */
#include "tarn/config/mount.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tarn::config {
namespace {

using P = MountPreset;

// The type of the third initializer decides what a row expects: a MountList means success, and a
// string literal becomes the std::string alternative and means refusal.
struct ParseCase {
  const char* name;
  std::string text;
  // The list, or a part of the refusal's description.
  std::variant<MountList, std::string> expected;
};

// Repeats are treated differently by level. A mount name given twice keeps the later value, so `a`
// ends as the home preset and its path is gone. Inside one mount object a second member is
// refused, even when it repeats the same kind.
TEST(ParseMounts, Cases) {
  // Positions count lines and columns from 1 and point at the last character of the token at
  // fault. In `{"a": {"Path": "/x"}}` the key `"Path"` spans columns 8 to 13, so 13 is reported;
  // `true` in the three-line text spans 19 to 22, so 22 is reported. For `-1.5e3` on the second
  // line that is column 6. In `01` the number ends after the 0, and the type error for it comes
  // before any complaint about the digit that follows.
  const ParseCase cases[] = {
      {"empty object", "{}", MountList{}},
      {"white space around", " \n\t{ } \r\n", MountList{}},
      {"every kind",
       R"({"Docs": {"path": "/var/mobile/Documents"},
           "Notes": {"icloudbundle": "com.apple.notes"},
           "App": {"bundle": "group.com.example"},
           "Photos": {"preset": "photos"},
           "Local": {"preset": "localfiles"},
           "Home": {"preset": "home"},
           "Documents": {"preset": "documents"}})",
       MountList{{"Docs", MountType::path("/var/mobile/Documents")},
                 {"Notes", MountType::icloudbundle("com.apple.notes")},
                 {"App", MountType::bundle("group.com.example")},
                 {"Photos", MountType::preset(P::photos)},
                 {"Local", MountType::preset(P::localfiles)},
                 {"Home", MountType::preset(P::home)},
                 {"Documents", MountType::preset(P::documents)}}},
      {"preset object form",
       R"({"a": {"preset": {"photos": null}}, "b": {"preset": { "home" : null }}})",
       MountList{{"a", MountType::preset(P::photos)}, {"b", MountType::preset(P::home)}}},
      {"later duplicate wins",
       R"({"a": {"path": "/one"}, "b": {"bundle": "x"}, "a": {"preset": "home"}})",
       MountList{{"a", MountType::preset(P::home)}, {"b", MountType::bundle("x")}}},
      {"names that resolution refuses later",
       R"({"my files": {"path": "/x"}, "a/b": {"path": "/y"}, "": {"path": "/z"}, "Fotos \u00e9": {"path": "/w"}})",
       MountList{{"my files", MountType::path("/x")},
                 {"a/b", MountType::path("/y")},
                 {"", MountType::path("/z")},
                 {"Fotos \xc3\xa9", MountType::path("/w")}}},
      {"paths stay literal",
       R"({"t": {"path": "~/x"}, "r": {"path": "rel/../x/"}, "e": {"path": ""}})",
       MountList{{"t", MountType::path("~/x")},
                 {"r", MountType::path("rel/../x/")},
                 {"e", MountType::path("")}}},
      {"bare preset string", R"({"a": "photos"})",
       "mount \"a\": invalid type: string \"photos\", expected a mount"},
      {"mount null", R"({"a": null})", "mount \"a\": invalid type: null, expected a mount"},
      {"mount array", R"({"a": [{"path": "/x"}]})", "mount \"a\": invalid type: array"},
      {"capital kind", R"({"a": {"Path": "/x"}})",
       "mount \"a\": unknown mount kind \"Path\", expected one of `path`, `icloudbundle`, "
       "`bundle`, `preset` at line 1, column 13"},
      {"capital preset", R"({"a": {"preset": "Photos"}})",
       "mount \"a\": unknown preset \"Photos\", expected one of `photos`, `localfiles`, `home`, "
       "`documents`"},
      {"capital preset object", R"({"a": {"preset": {"Photos": null}}})",
       "unknown preset \"Photos\""},
      {"unknown preset", R"({"a": {"preset": "camera"}})", "unknown preset \"camera\""},
      {"two kinds", R"({"a": {"path": "/x", "bundle": "y"}})",
       "mount \"a\": mount object has a second member \"bundle\", expected exactly one"},
      {"same kind twice", R"({"a": {"path": "/x", "path": "/y"}})", "second member \"path\""},
      {"empty mount object", R"({"a": {}})", "mount \"a\": empty object, expected a mount"},
      {"path a number", R"({"a": {"path": 5}})",
       "mount \"a\": invalid type: integer 5, expected a string at line 1, column 16"},
      {"path an array", R"({"a": {"path": ["/x"]}})", "invalid type: array, expected a string"},
      {"bundle null", R"({"a": {"bundle": null}})", "invalid type: null, expected a string"},
      {"icloudbundle an object", R"({"a": {"icloudbundle": {}}})", "invalid type: object"},
      {"preset a number", R"({"a": {"preset": 0}})", "invalid type: integer 0, expected a preset"},
      {"preset object not null", R"({"a": {"preset": {"photos": {}}}})",
       "invalid type: object, expected null"},
      {"preset object false", R"({"a": {"preset": {"photos": false}}})",
       "invalid type: boolean false, expected null"},
      {"preset object two members", R"({"a": {"preset": {"photos": null, "home": null}}})",
       "preset object has a second member \"home\""},
      {"preset object empty", R"({"a": {"preset": {}}})", "empty object, expected a preset"},
      {"top-level array", R"([{"a": {"path": "/x"}}])",
       "invalid type: array, expected a map of mount names to mounts at line 1, column 1"},
      {"top-level string", R"("x")", "invalid type: string \"x\""},
      // The reader looks one character past a number; the position must not.
      {"top-level number at the end", "5",
       "invalid type: integer 5, expected a map of mount names to mounts at line 1, column 1"},
      {"top-level number before a line end", "\n-1.5e3\n",
       "invalid type: number -1.5e3, expected a map of mount names to mounts at line 2, column 6"},
      {"number followed by a digit", "01",
       "invalid type: integer 0, expected a map of mount names to mounts at line 1, column 1"},
      {"not UTF-8", "{\"\xff\": {\"path\": \"/x\"}}", "ill-formed UTF-8"},
      {"text after the object", R"({"a": {"path": "/x"}} x)", "syntax error"},
      {"second object", R"({} {})", "syntax error"},
      {"trailing comma", R"({"a": {"path": "/x"},})", "syntax error"},
      {"comment", "// mounts\n{}", "syntax error"},
      {"empty text", "", "syntax error"},
      {"one bad mount rejects all", R"({"a": {"path": "/x"}, "b": {"path": 1}})", "mount \"b\""},
      {"error position on a later line",
       "{\n  \"a\": {\"path\": \"/x\"},\n  \"b\": {\"bundle\": true}\n}",
       "mount \"b\": invalid type: boolean true, expected a string at line 3, column 22"},
      {"syntax error position", "{\n  \"a\": {\"path\" \"/x\"}\n}",
       "parse error at line 2, column 19: syntax error"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into each failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto parsed = parse_mounts(c.text);
    // get_if returns null when the row holds the other alternative, so this one test separates
    // accepted rows from refused ones.
    if (const auto* list = std::get_if<MountList>(&c.expected)) {
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      // Comparing whole lists also catches surplus or lost mounts, which looking up single names
      // would miss.
      EXPECT_EQ(*parsed, *list);
      continue;
    }
    // Reached only by refused rows, so std::get cannot throw here.
    const auto& part = std::get<std::string>(c.expected);
    ASSERT_FALSE(parsed);
    // The rows quote just the part they are about. Some include the `mount "a"` prefix or the
    // position and others leave them out, so an exact comparison would fail.
    EXPECT_NE(parsed.error().message().find(part), std::string::npos) << parsed.error().message();
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidData);
  }
}

// The two arrays run in parallel, and the loop index doubles as the expected enum value.
// Reordering the enum, or adding a preset anywhere but at the end, breaks the first check.
TEST(ParseMounts, PresetNamesRoundTripInOrder) {
  const MountPreset presets[] = {P::photos, P::localfiles, P::home, P::documents};
  const char* names[] = {"photos", "localfiles", "home", "documents"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<int>(presets[i]), i);
    EXPECT_EQ(preset_name(presets[i]), names[i]);
    // The lookup gives an optional; an empty one never equals a preset, so an unknown name fails
    // here without a separate check.
    EXPECT_EQ(preset_from_name(names[i]), presets[i]);
  }
  // Names are matched by exact case, which is also why the table refuses `Photos` as a preset.
  EXPECT_EQ(preset_from_name("Photos"), std::nullopt);
  EXPECT_EQ(MountType::icloudbundle("x").kind_name(), "icloudbundle");
  EXPECT_EQ(MountType::preset(P::home).kind_name(), "preset");
}

}  // namespace
}  // namespace tarn::config
