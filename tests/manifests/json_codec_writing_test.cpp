// Records outside the documents, the cache files written, and documents
// read and written again.
#include "manifests/json_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "manifests/json_codec_fixture.h"
#include "manifests/manifests.h"

namespace tb {

// A record outside the documents, described the way other subsystems do it.
// Its "kind" key has a letter whose case class holds a non-ASCII character.
struct ProbeRecord {
  std::string Kind;
  std::string Sort;
  std::int64_t Count = 0;
  // Has no entry in kFields, so decoding leaves it as it was and encoding leaves it out, even when
  // the JSON has a member of that name.
  std::string NotInJson;
};

// The codec learns a record from this table alone: each entry ties a JSON key to a member pointer.
// The order of the entries is the order in which EncodeRecord writes the keys.
template <>
struct RecordFields<ProbeRecord> {
  // Goes into error texts, such as "field ProbeRecord.kind of type string" below.
  static constexpr std::string_view kName = "ProbeRecord";
  static constexpr std::tuple kFields{Field{"kind", &ProbeRecord::Kind},
                                      Field{"sort", &ProbeRecord::Sort},
                                      Field{"count", &ProbeRecord::Count}};
};

namespace {

using ::testing::HasSubstr;
using testing::kCache;
using testing::kNet;
using ::testing::Not;

// Binary mode keeps the bytes as they are on disk, line ends included. The open is not checked
// here: a file that cannot be read gives an empty string.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(TEST_FIXTURES_DIR) + "/documents/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// ---------------------------------------------------------------------------
// Records outside the documents

TEST(RecordFieldTable, CaseFoldingIncludesNonAsciiClassMembers) {
  // "\u212A" is the Kelvin sign, "\u017F" the long s.
  Result<ProbeRecord> r = DecodeRecord<ProbeRecord>(
      R"({"\u212Aind":"kelvin","\u017Fort":"long s","COUNT":3,"NotInJson":"x"})", kCache);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Kind, "kelvin");
  EXPECT_EQ(r->Sort, "long s");
  EXPECT_EQ(r->Count, 3);
  // The input has a member spelled just like the C++ field, but without a table entry it is
  // skipped and causes no error.
  EXPECT_EQ(r->NotInJson, "");
  // The keys come out as the table spells them, not as the input did: "COUNT" was read and "count"
  // is written.
  EXPECT_EQ(EncodeRecord(*r),
            "{\n  \"kind\": \"kelvin\",\n  \"sort\": \"long s\",\n  \"count\": 3\n}");
}

// Names match when they are equal after simple case folding over their whole length. The folded
// forms can differ in byte length, so comparing sizes first would be wrong.
TEST(RecordFieldTable, FoldEqualsMatchesOnlyWholeNames) {
  using json_internal::FoldEquals;
  EXPECT_TRUE(FoldEquals("KIND", "kind"));
  // E2 84 AA is the Kelvin sign in UTF-8: three bytes that must match the single byte "k".
  EXPECT_TRUE(FoldEquals("\xE2\x84\xAAIND", "kind"));
  // The Kelvin sign folds to k only; it must not match the other letter with a non-ASCII partner,
  // s.
  EXPECT_FALSE(FoldEquals("\xE2\x84\xAAIND", "sind"));
  // A name that ends early and one that runs on are both refused, so neither argument may be
  // treated as a prefix of the other.
  EXPECT_FALSE(FoldEquals("kin", "kind"));
  EXPECT_FALSE(FoldEquals("kinds", "kind"));
  EXPECT_FALSE(FoldEquals("main-class", "main_class"));
  // The literal is in two pieces because a hex escape takes every hex digit after it: written
  // together, the d would become part of the \xB0 escape.
  EXPECT_FALSE(
      FoldEquals("\xC4\xB0"
                 "d",
                 "id"));  // dotted capital I has no simple fold to i
  EXPECT_FALSE(FoldEquals("", "a"));
}

// The first argument is the member name and the second the prefix. Only the start of the name has
// to fold to the prefix, and a name equal to the prefix counts too.
TEST(RecordFieldTable, MemberNameStartsWithFoldsAsFieldKeysDo) {
  EXPECT_TRUE(MemberNameStartsWith("Signing_Key", "signing"));
  EXPECT_TRUE(MemberNameStartsWith("\xC5\xBFIGNING", "signing"));  // long s
  EXPECT_TRUE(MemberNameStartsWith("signing", "signing"));
  EXPECT_FALSE(MemberNameStartsWith("sign", "signing"));
  EXPECT_FALSE(MemberNameStartsWith("x_signing", "signing"));
  EXPECT_FALSE(MemberNameStartsWith("\xC5", "s"));  // a cut long s is no s
}

// Names come back in document order with their own spelling. A repeated name is listed each time
// it occurs, and "inner" is left out because it belongs to a nested object.
TEST(RecordFieldTable, MemberNamesListsTheTopLevelObjectOnly) {
  const auto names = MemberNames(R"({"a": {"inner": 1}, "B": [1], "a": null})", kCache);
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "B", "a"}));

  EXPECT_EQ(MemberNames("[]", kCache).error().text(),
            "json: cannot unmarshal array into value of type object at offset 0");
  // The text after the object is checked as well. Offsets count bytes from 0: the object takes 0
  // to 7, the space is 8 and the x is 9.
  EXPECT_EQ(MemberNames(R"({"a": 1} x)", kCache).error().text(),
            "invalid character 'x' after top-level value at offset 9");
  // The name "a" is complete, but its value is not, so the whole call fails and gives no partial
  // list.
  EXPECT_FALSE(MemberNames(R"({"a": [})", kCache));
}

// There are two kinds of failure. A value of the wrong type is reported, yet the other members are
// still stored; a syntax error leaves the record untouched.
TEST(RecordFieldTable, DecodeIntoKeepsWhatFitsUnlessTheSyntaxIsBroken) {
  ProbeRecord r{"old", "old", 1, "kept"};
  Status s = DecodeRecordInto(R"({"kind":5,"sort":"new"})", kCache, r);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text(), HasSubstr("field ProbeRecord.kind of type string"));
  // The number 5 does not fit a string, so the earlier value stays, while "sort" after it is still
  // stored.
  EXPECT_EQ(r.Kind, "old");
  EXPECT_EQ(r.Sort, "new");
  EXPECT_EQ(r.NotInJson, "kept");

  // The object breaks off after the comma. Both members before the break are well formed, yet
  // neither "new" nor "new2" may reach the record, so the syntax has to be checked before anything
  // is stored.
  s = DecodeRecordInto(R"({"kind":"new","sort":"new2",)", kCache, r);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(r.Kind, "old");
  EXPECT_EQ(r.Sort, "new");
}

// ---------------------------------------------------------------------------
// Writing

TEST(CacheFileWriting, LauncherManifestBytes) {
  LauncherManifest m;
  m.Version = "2";
  m.Files = std::vector<ManifestFile>{{"file", "a b/c", "ff", "https://x/a?b=1&c=2", -5},
                                      {"directory", "d", "", "", 0}};
  m.MainClass = "Main";
  // Set but empty, so it is written as []. The default record further down leaves it unset and
  // gets null.
  m.Args = std::vector<std::string>{};
  m.Java = {"https://x/i.json", "c", "l"};
  EXPECT_EQ(EncodeDocument(m), R"({
  "version": "2",
  "files": [
    {
      "type": "file",
      "path": "a b/c",
      "hash": "ff",
      "url": "https://x/a?b=1\u0026c=2",
      "size": -5
    },
    {
      "type": "directory",
      "path": "d",
      "hash": "",
      "url": "",
      "size": 0
    }
  ],
  "main_class": "Main",
  "args": [],
  "jre": {
    "manifest": "https://x/i.json",
    "component": "c",
    "componentLegacy": "l"
  }
})");
  // Every field is written even when it has no value: strings as "", unset lists as null, and
  // "jre" as a full object.
  EXPECT_EQ(EncodeDocument(LauncherManifest{}), R"({
  "version": "",
  "files": null,
  "main_class": "",
  "args": null,
  "jre": {
    "manifest": "",
    "component": "",
    "componentLegacy": ""
  }
})");
}

TEST(CacheFileWriting, JavaManifestBytes) {
  JavaManifest m;
  // Files is unset until this call, and the assignments below dereference it.
  m.Files.emplace();
  (*m.Files)["b"] = {"file", true, {{}, {"aa", 9223372036854775807, "u"}}};
  (*m.Files)["a"] = {"directory", false, {}};
  (*m.Files)["B"] = {};
  (*m.Files)["\xC3\xA9"] = {};  // sorts after every ASCII name
  // The keys were added as b, a, B, é but are written in byte order: B (42), a (61), b (62), é (C3
  // A9). The size in "b" is the largest 64-bit signed integer and must keep every digit, which a
  // detour through a double would not.
  EXPECT_EQ(EncodeDocument(m), R"({
  "files": {
    "B": {
      "type": "",
      "executable": false,
      "downloads": {
        "lzma": {
          "sha1": "",
          "size": 0,
          "url": ""
        },
        "raw": {
          "sha1": "",
          "size": 0,
          "url": ""
        }
      }
    },
    "a": {
      "type": "directory",
      "executable": false,
      "downloads": {
        "lzma": {
          "sha1": "",
          "size": 0,
          "url": ""
        },
        "raw": {
          "sha1": "",
          "size": 0,
          "url": ""
        }
      }
    },
    "b": {
      "type": "file",
      "executable": true,
      "downloads": {
        "lzma": {
          "sha1": "",
          "size": 0,
          "url": ""
        },
        "raw": {
          "sha1": "aa",
          "size": 9223372036854775807,
          "url": "u"
        }
      }
    },
    "é": {
      "type": "",
      "executable": false,
      "downloads": {
        "lzma": {
          "sha1": "",
          "size": 0,
          "url": ""
        },
        "raw": {
          "sha1": "",
          "size": 0,
          "url": ""
        }
      }
    }
  }
})");
  // clear() empties the map but leaves it set, so the result is {} and not null.
  m.Files->clear();
  EXPECT_EQ(EncodeDocument(m), "{\n  \"files\": {}\n}");
}

// The index is the document itself: no key is written around it, so an unset Index makes the whole
// document null and an empty one makes it {}.
TEST(CacheFileWriting, RuntimeIndexBytes) {
  MainJavaManifest m;
  EXPECT_EQ(EncodeDocument(m), "null");
  m.Index.emplace();
  EXPECT_EQ(EncodeDocument(m), "{}");
  (*m.Index)["linux"].emplace();
  (*(*m.Index)["linux"])["main"] =
      std::vector<MainJavaManifestVersion>{{{1, -100}, {"s", 2, "u"}, {"17", "2023"}}};
  (*(*m.Index)["linux"])["empty"] = std::vector<MainJavaManifestVersion>{};
  (*(*m.Index)["linux"])["absent"] = std::nullopt;
  (*m.Index)["mac"] = std::nullopt;
  // Unset and empty stay distinct at each level: "absent" and "mac" give null, "empty" gives [].
  // Keys are sorted here too, so "main" comes last in "linux" although it was added first.
  EXPECT_EQ(EncodeDocument(m), R"({
  "linux": {
    "absent": null,
    "empty": [],
    "main": [
      {
        "availability": {
          "group": 1,
          "progress": -100
        },
        "manifest": {
          "sha1": "s",
          "size": 2,
          "url": "u"
        },
        "version": {
          "name": "17",
          "released": "2023"
        }
      }
    ]
  },
  "mac": null
})");
}

TEST(CacheFileWriting, EscapesEveryCharacterThatNeedsIt) {
  // `text` holds the raw bytes and `written` the JSON string expected for them, quotes included.
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"<a href>&", R"("\u003ca href\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"/\x7f \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xAA",
       "\"/\x7f \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xAA\""},
      // Only a record built in code can hold bytes that are not UTF-8.
      {"a\xFF\xE2\x80", R"("a\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    LauncherManifest m;
    m.Args = std::vector<std::string>{c.text};
    const std::string cache = EncodeDocument(m);
    EXPECT_THAT(cache, HasSubstr("\"args\": [\n    " + c.written + "\n  ],")) << c.written;
    Result<LauncherManifest> back = DecodeDocument<LauncherManifest>(cache, kCache);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Bytes that are not UTF-8 were replaced when written and cannot come back. That case only has
    // to decode again.
    if (c.text.find('\xFF') == std::string::npos) {
      EXPECT_EQ((*back->Args)[0], c.text);
    }
  }
}

// Decodes a fixture and encodes the result. A refused document gives "refused: " and the reason,
// so the caller gets a string either way.
template <class Doc>
std::string CacheFormOf(const std::string& fixture) {
  Result<Doc> doc = DecodeDocument<Doc>(ReadFixture(fixture), kCache);
  return doc ? EncodeDocument(*doc) : "refused: " + doc.error().text();
}

TEST(CacheFileWriting, FileHasNoTrailingSpaceOrFinalLineFeed) {
  for (const std::string& cache : {CacheFormOf<LauncherManifest>("launcher_manifest.json"),
                                   CacheFormOf<MainJavaManifest>("main_java_manifest.json"),
                                   CacheFormOf<JavaManifest>("java_manifest.json")}) {
    ASSERT_FALSE(cache.empty());
    EXPECT_EQ(cache.back(), '}');
    EXPECT_THAT(cache, Not(HasSubstr(" \n")));
    // A tab inside a string is written as the escape \t, so a raw tab could only come from
    // indentation, which uses spaces.
    EXPECT_THAT(cache, Not(HasSubstr("\t")));
  }
}

// ---------------------------------------------------------------------------
// Round trips

template <class Doc>
void ExpectStableRoundTrip(const std::string& fixture) {
  // The fixture's own layout may differ from what the encoder writes, so its bytes are not
  // compared. The first written form is the reference, and reading and writing it once more must
  // reproduce it.
  Result<Doc> first = DecodeDocument<Doc>(ReadFixture(fixture), kNet);
  // A failed ASSERT leaves only this helper, so the test goes on with its next fixture.
  ASSERT_TRUE(first.has_value()) << fixture << ": " << first.error().text();
  const std::string written = EncodeDocument(*first);
  Result<Doc> second = DecodeDocument<Doc>(written, kCache);
  ASSERT_TRUE(second.has_value()) << fixture << ": " << second.error().text();
  EXPECT_EQ(EncodeDocument(*second), written) << fixture;
}

TEST(RoundTrip, ReadWriteReadWriteGivesTheSameBytes) {
  ExpectStableRoundTrip<LauncherManifest>("launcher_manifest.json");
  ExpectStableRoundTrip<MainJavaManifest>("main_java_manifest.json");
  ExpectStableRoundTrip<JavaManifest>("java_manifest.json");
}

TEST(RoundTrip, FixturesKeepWhatTheSystemActsOn) {
  Result<LauncherManifest> launcher =
      DecodeDocument<LauncherManifest>(ReadFixture("launcher_manifest.json"), kNet);
  ASSERT_TRUE(launcher.has_value());
  EXPECT_EQ((*launcher->Files)[2].Path, "licenses/NOTICE & terms <en>.txt");
  const std::string cache = EncodeDocument(*launcher);
  // The path was compared in decoded form above. In the cache the same &, < and > stand as
  // escapes.
  EXPECT_THAT(cache, HasSubstr(R"("path": "licenses/NOTICE \u0026 terms \u003cen\u003e.txt")"));
  EXPECT_THAT(cache, Not(HasSubstr("changelog")));

  Result<JavaManifest> runtime =
      DecodeDocument<JavaManifest>(ReadFixture("java_manifest.json"), kNet);
  ASSERT_TRUE(runtime.has_value());
  const JavaManifestFile& modules = runtime->Files->at("lib/modules");
  // 128 * 1024 * 1024 bytes.
  EXPECT_EQ(modules.Downloads.Raw.Size, 134217728);
  EXPECT_EQ(modules.Downloads.LZMA.Url, "");
  // A download without values is still written as a whole object.
  EXPECT_THAT(EncodeDocument(*runtime), HasSubstr(R"("lib/modules": {
      "type": "file",
      "executable": false,
      "downloads": {
        "lzma": {
          "sha1": "",
          "size": 0,
          "url": ""
        },)"));

  Result<MainJavaManifest> index =
      DecodeDocument<MainJavaManifest>(ReadFixture("main_java_manifest.json"), kNet);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ((*index->Index->at("linux"))["java-runtime-gamma"]->at(0).Manifest.Url,
            "https://dist.example.net/java/gamma/linux.json");
}

TEST(RoundTrip, LargeRuntimeManifest) {
  constexpr int kEntries = 100'000;
  std::string doc = "{\"files\":{";
  doc.reserve(kEntries * 100);
  for (int i = 0; i < kEntries; ++i) {
    // The number goes into both the path and the size, so a lookup by path shows whether an entry
    // kept its own values.
    const std::string n = std::to_string(i);
    if (i) doc += ',';
    doc.append("\"lib/f").append(n).append("\":{\"type\":\"file\",\"executable\":true,");
    doc.append("\"downloads\":{\"raw\":{\"sha1\":\"h\",\"size\":").append(n);
    doc.append(",\"url\":\"u\"}}}");
  }
  doc += "}}";
  Result<JavaManifest> m = DecodeDocument<JavaManifest>(doc, kNet);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_EQ(m->Files->size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(m->Files->at("lib/f12345").Downloads.Raw.Size, 12345);
  const std::string cache = EncodeDocument(*m);
  // Of all these paths, "lib/f99999" is the last in byte order as well as the last added.
  EXPECT_THAT(cache, HasSubstr("\n    \"lib/f99999\": {\n      \"type\": \"file\",\n"));
  EXPECT_THAT(cache, HasSubstr("\"size\": 99999,"));
  // The last seven bytes close the last entry, the "files" object and the document, with no line
  // feed after them.
  EXPECT_EQ(cache.substr(cache.size() - 7), "}\n  }\n}");
}

}  // namespace
}  // namespace tb
