/*
 * Pins down how spell-check languages are derived from the locale variables, how given tags are
 * cleaned, and which subfolders are listed. The locale cases are table rows: the fixture saves the
 * four variables, the test body sets or unsets each of them from its row, and the fixture restores
 * them afterwards, so the machine's own locale cannot leak into a case. Both tag lists stop at
 * four entries.
 */
#include "app/spellcheck_langs.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace qdx;
using Tags = std::vector<std::string>;

namespace {

// The order must match the values array in the Languages test, which pairs names and values by
// index.
const char* const kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

struct LocaleCase {
  const char* name;
  // nullopt unsets the variable, which is not the same as setting it to an empty string.
  std::optional<std::string> language, lc_all, lc_messages, lang;
  Tags expected;
};

class LocaleEnv : public ::testing::TestWithParam<LocaleCase> {
 protected:
  void SetUp() override {
    for (const char* v : kVars)
      if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
  }
  void TearDown() override {
    // Clears first, because saved_ holds only the variables that were set before; the others would
    // keep the row's values.
    for (const char* v : kVars) ::unsetenv(v);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_P(LocaleEnv, Languages) {
  const auto& c = GetParam();
  const std::optional<std::string>* values[] = {&c.language, &c.lc_all, &c.lc_messages, &c.lang};
  for (int i = 0; i < 4; ++i) {
    if (*values[i])
      ::setenv(kVars[i], (*values[i])->c_str(), 1);
    else
      ::unsetenv(kVars[i]);
  }
  EXPECT_EQ(locale_spellcheck_languages(), c.expected);
}

const std::nullopt_t no = std::nullopt;

// A tag with an underscore is followed by its base, so fr_FR:de_DE:en_GB gives fr_FR, fr, de_DE,
// de; that fills the four places, and en_GB and the closing en_US drop out. A variable that yields
// no tag, such as C or :POSIX::, passes the search on to the next one.
INSTANTIATE_TEST_SUITE_P(
    Table, LocaleEnv,
    ::testing::Values(
        LocaleCase{"LangWithCodeset", no, no, no, "de_DE.UTF-8", {"de_DE", "de", "en_US"}},
        LocaleCase{"LanguageListDropsDuplicate", "de_AT:de:en", no, no, no, {"de_AT", "de", "en", "en_US"}},
        LocaleCase{"LimitCutsEnUs", "fr_FR:de_DE:en_GB", no, no, no, {"fr_FR", "fr", "de_DE", "de"}},
        LocaleCase{"CSkippedModifierCut", no, "C", no, "sr_RS@latin", {"sr_RS", "sr", "en_US"}},
        LocaleCase{"NothingSet", no, no, no, no, {"en_US"}},
        LocaleCase{"CUtf8Only", no, no, no, "C.UTF-8", {"en_US"}},
        LocaleCase{"FirstYieldingVariableWins", "en", no, no, "de_DE.UTF-8", {"en", "en_US"}},
        LocaleCase{"EmptyPiecesAndPosix", ":POSIX::", no, "it_IT", no, {"it_IT", "it", "en_US"}},
        LocaleCase{"NotUtf8Skipped", "\xff\xfe", no, no, "nl_NL", {"nl_NL", "nl", "en_US"}},
        LocaleCase{"EmptyPartBeforeUnderscore", "_X", no, no, no, {"_X", "en_US"}},
        LocaleCase{"HyphenTag", "pt-BR", no, no, no, {"pt_BR", "en_US"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizeLanguageTags, CleansAndLimits) {
  EXPECT_EQ(normalize_language_tags({" pt-BR ", "de\t", "", "  "}), (Tags{"pt_BR", "de"}));
  EXPECT_EQ(normalize_language_tags({"abcdefghijklmnop", "abcdefghijklmnopq"}), (Tags{"abcdefghijklmnop"}))
      << "16 bytes pass, 17 do not";
  EXPECT_EQ(normalize_language_tags({"fr\u00e9", "de.DE", "en US", "sv"}), (Tags{"sv"}))
      << "non-ASCII, dot and inner space are dropped";
  EXPECT_EQ(normalize_language_tags({"de", "DE", "de", "de_DE"}), (Tags{"de", "DE", "de_DE"}))
      << "duplicates are case-sensitive";
  EXPECT_EQ(normalize_language_tags({"a", "b", "c", "d", "e"}), (Tags{"a", "b", "c", "d"}));
  EXPECT_EQ(normalize_language_tags({"\u00a0es\u3000"}), (Tags{"es"})) << "Unicode white space trimmed";
}

TEST(ListSubdirectories, FoldersAndLinksToFoldersSorted) {
  std::string t = (fs::temp_directory_path() / "qdx-subdirs-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of t.
  fs::path dir = ::mkdtemp(t.data());
  fs::create_directory(dir / "b");
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "a" / "nested");
  std::ofstream(dir / "file") << "x";
  fs::create_directory_symlink(dir / "b", dir / "c-link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_symlink(dir / "file", dir / "file-link");

  // Links count by their target: c-link leads to a folder and is kept, while file-link and
  // dangling are left out, as is the nested folder one level down.
  EXPECT_EQ(list_subdirectories(dir), (std::vector<fs::path>{dir / "a", dir / "b", dir / "c-link"}));
  EXPECT_TRUE(list_subdirectories(dir / "missing").empty());
  EXPECT_TRUE(list_subdirectories(dir / "file").empty());
  fs::remove_all(dir);
}

}  // namespace
