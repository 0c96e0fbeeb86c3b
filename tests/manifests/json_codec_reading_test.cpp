// Reading the launcher manifest, the runtime manifest and the runtime index
// from the network or a cache file: what each reading rule keeps or refuses.
#include "manifests/json_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "manifests/json_codec_fixture.h"
#include "manifests/manifests.h"

namespace tb {
namespace {

using ::testing::HasSubstr;
using testing::kCache;
using testing::kNet;
using ::testing::Not;

// Compact and with its members in record order. The test with shuffled members must produce the
// same cache file as this text.
constexpr std::string_view kPlainLauncher =
    R"({"version":"1.2","files":[{"type":"classpath","path":"lib/a.jar","hash":"ab","url":"https://h/a.jar","size":10}],"main_class":"x.Main","args":["--a","${dir}"],"jre":{"manifest":"https://h/i.json","component":"main","componentLegacy":"old"}})";

// ---------------------------------------------------------------------------
// Reading: launcher manifest

struct LauncherCase {
  // Also serves as the test's name, so it must be unique in the table and consist of letters,
  // digits or underscores.
  const char* name;
  std::string doc;
  DocumentSource source;
  std::function<void(const LauncherManifest&)> check;  // empty: must be refused
  // Left empty, it matches any refusal, because every text contains the empty string.
  const char* error = "";                              // part of the refusal text
};

// An object with the given members. (Built by appending: g++ 12 warns
// falsely about "{" + std::string + "}" at -O2.)
std::string Doc(std::string_view members) {
  std::string doc(1, '{');
  doc.append(members);
  doc += '}';
  return doc;
}

// The accepted documents come first and the refused ones, with nullptr for check, follow after the
// gap. Members are applied in the order they stand, so the later of two matches wins whether its
// name matched exactly or by folded case. A later null is different: it keeps a text that was
// already read but turns a list back to absent.
const LauncherCase kLauncherCases[] = {
    {"PlainDocument", std::string(kPlainLauncher), kCache,
     [](const LauncherManifest& m) {
       EXPECT_EQ(m.Version, "1.2");
       ASSERT_TRUE(m.Files.has_value());
       ASSERT_EQ(m.Files->size(), 1u);
       EXPECT_EQ((*m.Files)[0].Path, "lib/a.jar");
       EXPECT_EQ((*m.Files)[0].Size, 10);
       EXPECT_EQ(m.MainClass, "x.Main");
       // "${dir}" stays as written, since decoding does not substitute variables.
       EXPECT_EQ(m.Args, (std::vector<std::string>{"--a", "${dir}"}));
       EXPECT_EQ(m.Java.ComponentLegacy, "old");
     }},
    {"UpperCaseKeyFillsField", Doc(R"("MAIN_CLASS":"a")"), kCache,
     [](const LauncherManifest& m) { EXPECT_EQ(m.MainClass, "a"); }},
    {"CamelCaseKeyFillsNothing", Doc(R"("mainClass":"a")"), kCache,
     [](const LauncherManifest& m) { EXPECT_EQ(m.MainClass, ""); }},
    {"LongSFoldsToS", Doc("\"files\":[{\"\xC5\xBFIZE\":7}]"), kCache,
     [](const LauncherManifest& m) { EXPECT_EQ((*m.Files)[0].Size, 7); }},
    {"LaterDuplicateWins", Doc(R"("version":"1","version":"2")"), kCache,
     [](const LauncherManifest& m) { EXPECT_EQ(m.Version, "2"); }},
    {"LaterFoldedMatchWinsOverExact", Doc(R"("main_class":"exact","Main_Class":"folded")"), kCache,
     [](const LauncherManifest& m) { EXPECT_EQ(m.MainClass, "folded"); }},
    {"LaterExactMatchWinsOverFolded", Doc(R"("Main_Class":"folded","main_class":"exact")"), kCache,
     [](const LauncherManifest& m) { EXPECT_EQ(m.MainClass, "exact"); }},
    {"NullLeavesTextEmpty", Doc(R"("version":null,"jre":null)"), kCache,
     [](const LauncherManifest& m) {
       // A null for the whole record leaves its fields at their empty defaults, just as a null
       // does for a single text.
       EXPECT_EQ(m.Version, "");
       EXPECT_EQ(m.Java.Component, "");
     }},
    {"NullAfterValueKeepsText", Doc(R"("version":"1","version":null)"), kCache,
     [](const LauncherManifest& m) { EXPECT_EQ(m.Version, "1"); }},
    {"NullListIsAbsent", Doc(R"("args":["x"],"args":null)"), kCache,
     [](const LauncherManifest& m) { EXPECT_FALSE(m.Args.has_value()); }},
    {"EmptyListIsPresent", Doc(R"("args":[])"), kCache,
     [](const LauncherManifest& m) {
       // An empty list and an absent one are told apart: "[]" gives a value with no elements,
       // while null gives no value.
       ASSERT_TRUE(m.Args.has_value());
       EXPECT_TRUE(m.Args->empty());
     }},
    {"NullElementsAreZeroValued", Doc(R"("files":[null,{"path":"p"}],"args":[null,"a"])"), kCache,
     [](const LauncherManifest& m) {
       // A null element still counts towards the length and gives a default record, so the
       // following element keeps its position. The same holds for the list of texts.
       ASSERT_EQ(m.Files->size(), 2u);
       EXPECT_EQ((*m.Files)[0].Path, "");
       EXPECT_EQ((*m.Files)[1].Path, "p");
       EXPECT_EQ(m.Args, (std::vector<std::string>{"", "a"}));
     }},
    {"UnknownMembersOfAnyShapeSkipped",
     Doc(R"("x":{"y":[1,-0,1e400,-1.5E-3,"s",true,false,null,{}]},"version":"v","z":[])"), kCache,
     [](const LauncherManifest& m) { EXPECT_EQ(m.Version, "v"); }},
    {"Int64Limits",
     Doc(R"("files":[{"size":9223372036854775807},{"size":-9223372036854775808},{"size":-0}])"),
     kCache,
     [](const LauncherManifest& m) {
       // Both ends of the 64-bit range must fit exactly. One step beyond either is refused in the
       // rows SizeAboveInt64 and SizeBelowInt64.
       EXPECT_EQ((*m.Files)[0].Size, std::numeric_limits<std::int64_t>::max());
       EXPECT_EQ((*m.Files)[1].Size, std::numeric_limits<std::int64_t>::min());
       EXPECT_EQ((*m.Files)[2].Size, 0);
     }},
    {"EscapesDecoded", Doc(R"("version":"\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00\u0000")"), kCache,
     [](const LauncherManifest& m) {
       EXPECT_EQ(m.Version,
                 std::string("\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0", 18));
     }},
    {"LoneSurrogatesBecomeReplacement", Doc(R"("version":"\ud800\u0041\udc00x\ud83d")"), kCache,
     [](const LauncherManifest& m) {
       EXPECT_EQ(m.Version,
                 "\xEF\xBF\xBD"
                 "A\xEF\xBF\xBDx\xEF\xBF\xBD");
     }},
    {"InvalidUtf8BecomesReplacementPerByte",
     Doc("\"version\":\"a\xFF"
         "b\xE2\x82\",\"main_class\":\"\xC0\xAF\xED\xA0\x80\""),
     kCache,
     [](const LauncherManifest& m) {
       const std::string r = "\xEF\xBF\xBD";
       // The broken sequence E2 82 gives two replacements, one for each byte, not one for the
       // whole sequence.
       EXPECT_EQ(m.Version, "a" + r + "b" + r + r);
       // C0 AF is an overlong form and ED A0 80 encodes a surrogate. Neither is valid UTF-8, so
       // the five bytes become five replacements.
       EXPECT_EQ(m.MainClass, r + r + r + r + r);
     }},
    {"InvalidUtf8InMemberNameMatchesNothing", Doc("\"versio\xFF\":\"v\""), kCache,
     [](const LauncherManifest& m) { EXPECT_EQ(m.Version, ""); }},
    {"ValidUtf8Kept", Doc("\"version\":\"\xC3\xA9\xF4\x8F\xBF\xBF\x7F\""), kCache,
     [](const LauncherManifest& m) { EXPECT_EQ(m.Version, "\xC3\xA9\xF4\x8F\xBF\xBF\x7F"); }},
    {"TopLevelNullIsEmpty", "null", kCache,
     [](const LauncherManifest& m) {
       // A document that is just null is accepted and gives a record with its defaults, not an
       // error.
       EXPECT_EQ(m.Version, "");
       EXPECT_FALSE(m.Files.has_value());
     }},
    {"WhitespaceAroundValue", " \t\r\n{\"version\":\"v\"} \n\t\r ", kCache,
     [](const LauncherManifest& m) { EXPECT_EQ(m.Version, "v"); }},
    {"NetworkIgnoresTrailingGarbage", Doc(R"("version":"v")") + "}}garbage\xFF", kNet,
     [](const LauncherManifest& m) { EXPECT_EQ(m.Version, "v"); }},
    {"NetworkIgnoresSecondDocument", Doc(R"("version":"1")") + Doc(R"("version":"2")"), kNet,
     [](const LauncherManifest& m) { EXPECT_EQ(m.Version, "1"); }},
    {"NetworkNullFollowedByText", "nullnull", kNet,
     [](const LauncherManifest& m) { EXPECT_EQ(m.Version, ""); }},

    {"CacheRefusesTrailingText", Doc(R"("version":"v")") + " x", kCache, nullptr,
     "invalid character 'x' after top-level value at offset 16"},
    {"CacheRefusesSecondDocument", "{}{}", kCache, nullptr, "after top-level value"},
    {"SizeWithFraction", Doc(R"("files":[{"size":1},{"size":1.0}])"), kNet, nullptr,
     "cannot unmarshal number 1.0 into field LauncherManifest.files.size of type int64"},
    {"SizeWithExponent", Doc(R"("files":[{"size":1e3}])"), kNet, nullptr, "number 1e3"},
    {"SizeAsString", Doc(R"("files":[{"path":"a","size":"1"}],"version":"v")"), kNet, nullptr,
     "cannot unmarshal string into field LauncherManifest.files.size of type int64"},
    {"SizeAboveInt64", Doc(R"("files":[{"size":9223372036854775808}])"), kNet, nullptr,
     "number 9223372036854775808"},
    {"SizeBelowInt64", Doc(R"("files":[{"size":-9223372036854775809}])"), kNet, nullptr,
     "number -9223372036854775809"},
    {"NumberForText", Doc(R"("version":1)"), kNet, nullptr,
     "cannot unmarshal number 1 into field LauncherManifest.version of type string"},
    {"BoolForText", Doc(R"("jre":{"component":true})"), kNet, nullptr,
     "bool into field LauncherManifest.jre.component of type string"},
    {"ObjectForList", Doc(R"("files":{})"), kNet, nullptr,
     "object into field LauncherManifest.files of type []ManifestFile"},
    {"ArrayForRecord", Doc(R"("jre":[])"), kNet, nullptr,
     "array into field LauncherManifest.jre of type LauncherJavaManifest"},
    {"NumberInTextList", Doc(R"("args":["a",2])"), kNet, nullptr, "of type string"},
    {"TopLevelArray", "[]", kNet, nullptr,
     "cannot unmarshal array into value of type LauncherManifest at offset 0"},
    {"TopLevelString", "\"{}\"", kNet, nullptr, "string into value of type LauncherManifest"},
    {"EmptyBody", "", kNet, nullptr, "unexpected end of JSON input"},
    {"OnlyWhitespace", " \n ", kCache, nullptr, "unexpected end of JSON input"},
    {"EndsEarly", Doc(R"("version":"1")").substr(0, 14), kNet, nullptr,
     "unexpected end of JSON input"},
    {"EndsInsideString", R"({"version":"1)", kNet, nullptr, "unexpected end of JSON input"},
    {"EndsInsideLiteral", "nul", kNet, nullptr, "unexpected end of JSON input"},
    {"HtmlBody", "<html><body>502 Bad Gateway</body></html>", kNet, nullptr,
     "invalid character '<' looking for beginning of value at offset 0"},
    {"TrailingComma", R"({"args":["a",]})", kNet, nullptr,
     "invalid character ']' looking for beginning of value at offset 13"},
    {"MissingColon", R"({"version" "1"})", kNet, nullptr, "after object key"},
    {"MissingComma", R"({"version":"1" "args":[]})", kNet, nullptr, "after object key:value pair"},
    {"UnquotedKey", R"({version:"1"})", kNet, nullptr,
     "looking for beginning of object key string"},
    {"BadLiteral", R"({"x":tru})", kNet, nullptr, "in literal true (expecting 'e')"},
    {"BadEscape", R"({"x":"\q"})", kNet, nullptr, "in string escape code"},
    {"BadUnicodeEscape", R"({"x":"\u12G4"})", kNet, nullptr, "in \\u hexadecimal character escape"},
    {"RawControlCharacterInString", "{\"x\":\"a\tb\"}", kNet, nullptr,
     "invalid character '\\t' in string literal"},
    {"LeadingZero", R"({"x":01})", kNet, nullptr, "after object key:value pair"},
    {"BareMinus", R"({"x":-})", kNet, nullptr, "in numeric literal"},
    {"DotWithoutDigits", R"({"x":1.})", kNet, nullptr, "after decimal point"},
    {"ExponentWithoutDigits", R"({"x":1e+})", kNet, nullptr, "in exponent"},
    {"SyntaxErrorWinsOverEarlierMismatch", R"({"version":1,"x":})", kNet, nullptr,
     "invalid character '}' looking for beginning of value"},
};

// Carries one table row per test, so a failing row is reported under its own name and the others
// still run.
class LauncherReading : public ::testing::TestWithParam<LauncherCase> {};

TEST_P(LauncherReading, FollowsTheReadingRules) {
  const LauncherCase& c = GetParam();
  Result<LauncherManifest> m = DecodeDocument<LauncherManifest>(c.doc, c.source);
  // An empty check means that the document must be refused; otherwise it must decode, and the row
  // inspects the record itself.
  if (c.check) {
    ASSERT_TRUE(m.has_value()) << m.error().text();
    c.check(*m);
  } else {
    ASSERT_FALSE(m.has_value());
    // Offsets in the messages count bytes from zero: in {"args":["a",]} the bracket after the
    // comma is at 13. A syntax error is reported even if a wrong type stood earlier, as in
    // {"version":1,"x":}, where the complaint is about the brace and not the number.
    EXPECT_THAT(m.error().text(), HasSubstr(c.error));
    // Callers note an error as a single line, so the text must not break even when the document
    // has line breaks or control characters.
    EXPECT_THAT(m.error().text(), Not(HasSubstr("\n")));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherReading, ::testing::ValuesIn(kLauncherCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The output must depend on the record alone. Member order, the spelling "Main_Class" and the
// unknown members "x", "extra" and "mode" must leave no trace in the encoded text.
TEST(LauncherReading, ReorderedExtendedAndCaseChangedGivesTheSameCacheFile) {
  const std::string shuffled =
      R"({"jre":{"componentLegacy":"old","component":"main","manifest":"https://h/i.json","x":1},)"
      R"("extra":[{"a":null}],"Main_Class":"x.Main","args":["--a","${dir}"],)"
      R"("files":[{"size":10,"url":"https://h/a.jar","hash":"ab","path":"lib/a.jar","type":"classpath","mode":"0755"}],)"
      R"("version":"1.2"})";
  Result<LauncherManifest> plain = DecodeDocument<LauncherManifest>(kPlainLauncher, kNet);
  Result<LauncherManifest> other = DecodeDocument<LauncherManifest>(shuffled, kNet);
  ASSERT_TRUE(plain.has_value() && other.has_value());
  const std::string cache = EncodeDocument(*other);
  EXPECT_EQ(cache, EncodeDocument(*plain));
  // Encoding writes the members in a fixed order with two spaces per level and no line break at
  // the end.
  EXPECT_EQ(cache, R"({
  "version": "1.2",
  "files": [
    {
      "type": "classpath",
      "path": "lib/a.jar",
      "hash": "ab",
      "url": "https://h/a.jar",
      "size": 10
    }
  ],
  "main_class": "x.Main",
  "args": [
    "--a",
    "${dir}"
  ],
  "jre": {
    "manifest": "https://h/i.json",
    "component": "main",
    "componentLegacy": "old"
  }
})");
}

TEST(LauncherReading, DuplicateListMemberReadsOverTheEarlierElements) {
  // The later list replaces the earlier one in length; an element that both
  // name keeps the fields that only the earlier one set.
  Result<LauncherManifest> m = DecodeDocument<LauncherManifest>(
      R"({"files":[{"path":"a","size":1},{"path":"b"}],"files":[{"path":"c"}]})", kNet);
  ASSERT_TRUE(m.has_value());
  // The first list has two elements and the second has one, so the result shrinks to one. Its path
  // becomes "c", and its size is still the 1 read with "a".
  ASSERT_EQ(m->Files->size(), 1u);
  EXPECT_EQ((*m->Files)[0].Path, "c");
  EXPECT_EQ((*m->Files)[0].Size, 1);
}

TEST(LauncherReading, NestingIsBoundedWithoutCrashing) {
  // levels counts the object too, so nested(512) is one object around 511 arrays, closed properly
  // at the end.
  auto nested = [](int levels) {
    // The top-level object is the first level.
    return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // The limit itself is allowed and one level more is refused. The "x" member is unknown, so the
  // bound also holds for values that are skipped.
  EXPECT_TRUE(DecodeDocument<LauncherManifest>(nested(kMaxJsonDepth), kCache).has_value());
  Result<LauncherManifest> deep =
      DecodeDocument<LauncherManifest>(nested(kMaxJsonDepth + 1), kCache);
  ASSERT_FALSE(deep.has_value());
  // The number is written out in the message, so this text must be changed together with
  // kMaxJsonDepth.
  EXPECT_THAT(deep.error().text(), HasSubstr("nesting deeper than 512 levels"));

  const std::string huge = "{\"x\":" + std::string(1'000'000, '[');
  Result<LauncherManifest> unterminated = DecodeDocument<LauncherManifest>(huge, kNet);
  ASSERT_FALSE(unterminated.has_value());
  // This input also ends early. Getting the nesting error shows that reading stops at the limit
  // instead of descending a million levels to find the end.
  EXPECT_THAT(unterminated.error().text(), HasSubstr("nesting deeper"));
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 100'000; ++i) s += "{\"a\":";
    return s;
  }();
  // Objects nested through an unknown member are bounded in the same way as arrays, here for
  // another document type.
  EXPECT_FALSE(DecodeDocument<JavaManifest>(objects, kNet).has_value());
}

// ---------------------------------------------------------------------------
// Reading: runtime manifest and runtime index

TEST(JavaManifestReading, ExecutableAsStringRefusesTheDocument) {
  // One wrong value refuses the whole document, although entry "a" is fine. The path in the
  // message gives the field but not the entry's name "b".
  Result<JavaManifest> m = DecodeDocument<JavaManifest>(
      R"({"files":{"a":{"type":"file","executable":true},"b":{"type":"file","executable":"true"}}})",
      kNet);
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error().text(),
              HasSubstr("string into field JavaManifest.files.executable of type bool"));
}

TEST(JavaManifestReading, MapValuesAndNamesFollowTheRules) {
  Result<JavaManifest> m = DecodeDocument<JavaManifest>(
      R"({"files":{"b":{"type":"file"},"a":null,"B":{"type":"directory"},)"
      R"("dup":{"type":"file","executable":true},"dup":{"downloads":{"raw":{"size":3}}},)"
      "\"bad\xFF\":{}}}",
      kNet);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  const auto& files = *m->Files;
  // "b", "B" and "a" are separate names, the two "dup" members make one entry, and the name with
  // the invalid byte is the fifth.
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files.at("b").Type, "file");
  EXPECT_EQ(files.at("B").Type, "directory");
  // A null value still creates its entry, filled with defaults.
  EXPECT_EQ(files.at("a").Type, "");
  // A repeated name replaces the earlier value as a whole.
  EXPECT_FALSE(files.at("dup").Executable);
  // The second "dup" does not mention "executable", so the true from the first is gone. List
  // elements behave differently: there, the earlier fields survive.
  EXPECT_EQ(files.at("dup").Downloads.Raw.Size, 3);
  // In a map the name is data, so the invalid byte becomes a replacement character and the entry
  // is kept. A name that must match a record's field would simply match nothing.
  EXPECT_TRUE(files.contains("bad\xEF\xBF\xBD"));
}

TEST(JavaManifestReading, TopLevelNullGivesAnAbsentMap) {
  Result<JavaManifest> m = DecodeDocument<JavaManifest>("null", kCache);
  ASSERT_TRUE(m.has_value());
  // The absent map is written as null and not as {}, so the difference survives a round trip
  // through the cache.
  EXPECT_EQ(EncodeDocument(*m), "{\n  \"files\": null\n}");
}

// Case folding applies to the fields of a record, not to the names in this index. "Linux" and
// "LINUX" stay two entries, and looking up "linux" finds neither.
TEST(RuntimeIndexReading, MemberNamesAreData) {
  Result<MainJavaManifest> m = DecodeDocument<MainJavaManifest>(
      R"({"Linux":{"main":[{"manifest":{"url":"u"}}]},"LINUX":{}})", kNet);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->Index.has_value());
  EXPECT_FALSE(m->Index->contains("linux"));
  EXPECT_EQ((*m->Index->at("Linux"))["main"]->at(0).Manifest.Url, "u");
}

// Decodes and encodes again to show that null, an empty object and an empty list stay distinct at
// each level of the index. The spaces around null are allowed even for a cache file, which refuses
// other text after the value.
TEST(RuntimeIndexReading, NullsGiveAbsentValues) {
  struct Case {
    std::string doc;
    std::string cache;
  };
  const Case cases[] = {
      {"null", "null"},
      {" null ", "null"},
      {"{}", "{}"},
      {R"({"linux":null})", "{\n  \"linux\": null\n}"},
      {R"({"linux":{"main":null}})", "{\n  \"linux\": {\n    \"main\": null\n  }\n}"},
      {R"({"linux":{"main":[]}})", "{\n  \"linux\": {\n    \"main\": []\n  }\n}"},
  };
  for (const Case& c : cases) {
    Result<MainJavaManifest> m = DecodeDocument<MainJavaManifest>(c.doc, kCache);
    ASSERT_TRUE(m.has_value()) << c.doc;
    EXPECT_EQ(EncodeDocument(*m), c.cache) << c.doc;
  }
}

// The first four are wrong as a whole document. The others go wrong one level further down each
// time: a list for a platform, an object for a component's list, and a text for the number in
// "group".
TEST(RuntimeIndexReading, WrongKindsAreRefused) {
  for (const char* doc :
       {"[]", "\"linux\"", "1", "true", R"({"linux":[]})", R"({"linux":{"c":{}}})",
        R"({"linux":{"c":[{"availability":{"group":"1"}}]}})"}) {
    EXPECT_FALSE(DecodeDocument<MainJavaManifest>(doc, kNet).has_value()) << doc;
  }
}

}  // namespace
}  // namespace tb
