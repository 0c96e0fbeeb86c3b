/*
 * Checks file digests and the streaming hasher against one table of vectors. The same texts go
 * through a file and through pieces in memory, so both routes must end in the same hex. Failures
 * are told by an empty text, and the last test counts descriptors to see that neither success nor
 * a failed read leaves one open.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::TempDir;
using testing::WriteFile;

struct DigestCase {
  std::string content;
  std::string sha1;
  std::string sha256;
};

// Published test vectors; the million-byte one is longer than the read buffer.
const DigestCase kVectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digest, FilesHashToLowerCaseHex) {
  TempDir dir;
  for (const DigestCase& c : kVectors) {
    WriteFile(dir / "f", c.content);
    EXPECT_EQ(FileDigest(dir / "f", DigestKind::kSha1), c.sha1) << c.content.size();
    EXPECT_EQ(FileDigest(dir / "f", DigestKind::kSha256), c.sha256) << c.content.size();
  }
}

TEST(Digest, StreamingHasherMatchesInAnyPiecesAndStartsOver) {
  for (const DigestCase& c : kVectors) {
    // For the empty content the loop below never runs, so this also covers finishing without a
    // single Update.
    StreamingHasher hasher(DigestKind::kSha1);
    // Uneven pieces, so piece boundaries fall inside the digest's blocks.
    for (std::size_t at = 0; at < c.content.size(); at += 7777) {
      // The last piece is shorter, since substr stops at the end: a million bytes make 128 full
      // pieces and one of 4544.
      hasher.Update(std::string_view(c.content).substr(at, 7777));
    }
    EXPECT_EQ(hasher.FinishHex(), c.sha1);
    // FinishHex must have left the hasher ready for a new text; bytes kept from the first one
    // would change this digest.
    hasher.Update("abc");
    EXPECT_EQ(hasher.FinishHex(), kVectors[1].sha1);

    // A moved hasher must work on by itself, with the state that its source had after finishing.
    StreamingHasher moved = std::move(hasher);
    moved.Update(c.content);
    EXPECT_EQ(moved.FinishHex(), c.sha1);
  }
}

TEST(Digest, UnreadableFileGivesEmptyText) {
  TempDir dir;
  // A missing file cannot be opened; a directory opens but cannot be read.
  EXPECT_EQ(FileDigest(dir / "missing", DigestKind::kSha256), "");
  EXPECT_EQ(FileDigest(dir / "missing", DigestKind::kSha1), "");
  EXPECT_EQ(FileDigest(dir.path(), DigestKind::kSha256), "");
  EXPECT_EQ(FileDigest(dir.path(), DigestKind::kSha1), "");
}

TEST(Digest, DescriptorIsClosedOnEveryPath) {
  TempDir dir;
  WriteFile(dir / "f", "content");
  auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  // Listing the directory opens a descriptor of its own, which is counted both before and after
  // and so cancels out.
  const auto before = open_fds();
  for (int i = 0; i < 50; ++i) {
    (void)FileDigest(dir / "f", DigestKind::kSha256);  // read to the end
    (void)FileDigest(dir.path(), DigestKind::kSha1);   // the read fails
  }
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace tb
