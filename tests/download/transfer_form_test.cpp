// The forms files come in, against a local HTTPS server: forced by
// TARVOLIN_TRANSFER_FORM, or chosen by the run.
#include "download/transfer_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/downloads.h"
#include "download/lzma_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using ::testing::Each;

// Counts the files put in place, and those that came compressed.
class FormCounter : public DownloadObserver {
 public:
  void FileDone(const Downloadable&, std::int64_t, std::size_t, std::size_t) override {
    std::lock_guard lock(mutex_);
    ++done_;
  }
  void CameCompressed(const Downloadable&) override {
    std::lock_guard lock(mutex_);
    ++compressed_;
  }
  void FileFailed(const Downloadable& file, const Error& error) override {
    ADD_FAILURE() << file.Path << ": " << error.text();
  }
  std::size_t done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::size_t compressed() const {
    std::lock_guard lock(mutex_);
    return compressed_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t done_ = 0;
  std::size_t compressed_ = 0;
};

TEST(TransferFormNamed, PlainAndCompressedForceTheirsAnythingElseLeavesTheChoice) {
  EXPECT_EQ(TransferFormNamed("plain"), TransferForm::kPlain);
  EXPECT_EQ(TransferFormNamed("compressed"), TransferForm::kCompressed);
  EXPECT_EQ(TransferFormNamed(std::nullopt), TransferForm::kChosen);
  for (const char* other : {"", "Plain", "lzma", "plain ", "chosen"}) {
    EXPECT_EQ(TransferFormNamed(other), TransferForm::kChosen) << other;
  }
}

// Each value of the variable forces its form on every file that offers a
// variant; unset, the run chooses, and whatever it chooses installs the
// right bytes, each file asked for in one form and reported compressed
// exactly when it came so.
TEST(TransferForm, TheVariableForcesItsFormAndTheChoiceInstallsEither) {
  testing::TestServer server(testing::Tls::kTrusted);
  testing::ScopedEnv trust("SSL_CERT_FILE", testing::TestCa::Get().ca_file);
  testing::TempDir dir;
  const std::string content = testing::RuntimeFileContent();
  const std::string packed = testing::LzmaFixture("runtime_file.xz");
  constexpr std::size_t kFiles = 30;
  std::vector<Downloadable> files;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string name = "rt" + std::to_string(i);
    server.Route("/" + name, content);
    server.Route("/" + name + ".xz", packed);
    Downloadable d;
    d.Url = server.Url("/" + name);
    d.Path = dir / name;
    d.Sha1 = testing::Sha1Hex(content);
    d.Size = static_cast<std::int64_t>(content.size());
    d.Lzma = CompressedDownload{server.Url("/" + name + ".xz"), testing::Sha1Hex(packed),
                                static_cast<std::int64_t>(packed.size())};
    files.push_back(std::move(d));
  }
  auto requests_of = [&](const std::string& suffix) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kFiles; ++i) n += server.Count("/rt" + std::to_string(i) + suffix);
    return n;
  };
  struct Case {
    std::optional<std::string> value;
    std::optional<std::size_t> compressed;  // none: the run's choice
  } cases[] = {
      {"plain", 0},
      {"compressed", kFiles},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    TransferForm form;
    {
      testing::ScopedEnv forced(kTransferFormVariable, c.value);
      form = TransferFormFromEnvironment();
    }
    server.ClearRequests();
    for (const Downloadable& f : files) ::unlink(f.Path.c_str());
    FormCounter counter;

    const std::vector<Status> outcomes =
        RunDownloads(files, {.user_agent = "FormTest/1", .form = form}, counter);

    EXPECT_THAT(outcomes, Each(::testing::Truly([](const Status& s) { return s.has_value(); })));
    for (const Downloadable& f : files) EXPECT_TRUE(testing::ReadFile(f.Path) == content);
    const std::size_t compressed = requests_of(".xz");
    if (c.compressed) {
      EXPECT_EQ(compressed, *c.compressed);
    }
    EXPECT_EQ(compressed + requests_of(""), kFiles);
    EXPECT_EQ(counter.compressed(), compressed);
    EXPECT_EQ(counter.done(), kFiles);
  }
}

}  // namespace
}  // namespace tb
