// The screens of a start in the user's language: each is rendered from the
// catalogs, then shown in the status window.
#pragma once

#include <string_view>

#include "base/error.h"
#include "ui/status_window.h"
#include "ui/translations.h"

namespace tb {

// Renders and shows. A render that fails (a message missing from the
// selected catalog) shows nothing and is returned as the failure; the start
// must then end with status 2 and that text on standard error. Safe from any
// thread, as the window and the localizer are. An error's text is shown made
// safe (SafeLine): it may carry what a server or a file name put there.
class Screens {
 public:
  Screens(StatusWindow& window, const Localizer& localizer)
      : window_(window), localizer_(localizer) {}

  StatusWindow& Window() const { return window_; }

  // The message screen with message `id` rendered with `data`; centres.
  Status ShowMessage(std::string_view id, const RenderData* data = nullptr);
  // The message screen "failed_init" with `error`'s text as Err and the
  // "copy_hint" line (when the catalog has it); centres.
  Status ShowInitFailure(const Error& error);
  // The error screen: message `caption_id` above `error`'s own text, with the
  // "copy_hint" line (when the catalog has it); centres.
  Status ShowError(std::string_view caption_id, const Error& error);
  // The download screen ("downloading", "elapsed_time"); returns its bars.
  Result<DownloadBars> ShowDownloadScreen();

 private:
  StatusWindow& window_;
  const Localizer& localizer_;
};

}  // namespace tb
