// The worker of a program built with a malformed key list
// (settings_bad_signing_keys.json is its built-in settings document).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "startup/bootstrap.h"
#include "support/screen_log.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "ui/translations.h"

namespace tb {
namespace {

TEST(WorkerWithBadSigningKeys, ShowsFailedInitBeforeAnythingIsFetchedOrWritten) {
  // Every request of the start would go through this proxy.
  std::atomic<int> connections = 0;
  testing::RawServer proxy([&](int) { ++connections; });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  testing::ScopedEnv http_proxy("HTTP_PROXY", proxy_url);
  testing::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  testing::TempDir dir;
  const std::string launcher = dir / "launcher";

  StatusWindow window("TarvolinBootstrap");
  testing::ScreenLog log(window);
  EXPECT_EQ(RunWorker(window, 1, launcher, {}), std::nullopt);

  const auto localizer = GetLocalizer([](const char* name) { return std::getenv(name); });
  const RenderData data{
      {"Err", R"(settings: "signing_keys" entry 2: malformed public key: 9 bytes, not 42)"}};
  EXPECT_EQ(log.Screens(), (std::vector<std::string>{
                               localizer->Localize("fetching_launcher_updates").value() + "|",
                               localizer->Localize("failed_init", &data).value() + "|"}));
  EXPECT_FALSE(std::filesystem::exists(launcher));
  EXPECT_EQ(connections, 0);
}

}  // namespace
}  // namespace tb
