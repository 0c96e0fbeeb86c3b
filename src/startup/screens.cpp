/*
 * Renders the texts of a screen through the localizer first and calls the window last, so a failed
 * render leaves the window as it was and goes back to the caller.
 */
#include "startup/screens.h"

#include "base/quote.h"

namespace tb {

namespace {

// The line that says the screen can be copied; none when the catalog lacks
// it, as a screen that cannot say so is still worth showing.
std::string CopyHint(const Localizer& localizer) {
  Result<std::string> hint = localizer.Localize("copy_hint");
  return hint ? std::move(*hint) : std::string();
}

}  // namespace

Status Screens::ShowMessage(std::string_view id, const RenderData* data) {
  Result<std::string> text = localizer_.Localize(id, data);
  if (!text) return Fail(text.error());
  window_.ShowMessage(std::move(*text));
  return {};
}

Status Screens::ShowInitFailure(const Error& error) {
  // SafeLine runs on the error's text alone, before rendering, so the catalog's own wording and
  // layout are not altered by it.
  const RenderData data{{"Err", SafeLine(error.text())}};
  Result<std::string> text = localizer_.Localize("failed_init", &data);
  if (!text) return Fail(text.error());
  window_.ShowMessage(std::move(*text), CopyHint(localizer_));
  return {};
}

Status Screens::ShowError(std::string_view caption_id, const Error& error) {
  Result<std::string> caption = localizer_.Localize(caption_id);
  if (!caption) return Fail(caption.error());
  // The window gets a new Error made from the safe text; the caller's error keeps its original
  // text.
  window_.ShowError(std::move(*caption), Error(SafeLine(error.text())), CopyHint(localizer_));
  return {};
}

Result<DownloadBars> Screens::ShowDownloadScreen() {
  Result<std::string> downloading = localizer_.Localize("downloading");
  if (!downloading) return Fail(downloading.error());
  // Both texts must be ready before the window is called, or a missing second one would leave the
  // screen without its time label.
  Result<std::string> elapsed_time = localizer_.Localize("elapsed_time");
  if (!elapsed_time) return Fail(elapsed_time.error());
  return window_.ShowDownloadScreen(std::move(*downloading), std::move(*elapsed_time));
}

}  // namespace tb
