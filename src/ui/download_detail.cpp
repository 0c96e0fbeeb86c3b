/*
 * Turns a download's progress into one line of text: elapsed time, amount, rate and time left,
 * joined by middle dots. RateEstimator keeps recent byte counts and an optional forecast, and its
 * results are passed as plain values to the formatting functions, which keep no state. Parts whose
 * inputs are unknown are left out, and a message that cannot be rendered fails the whole line,
 * which LocalizedDownloadDetail replaces with the elapsed time.
 */
#include "ui/download_detail.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tb {

std::string FormatElapsed(std::chrono::steady_clock::duration elapsed) {
  // Rounds down, and a negative duration shows as zero: 3725.9 s gives 01:02:05. Hours are not
  // wrapped at 24.
  const long long total = std::chrono::floor<std::chrono::seconds>(elapsed).count();
  const long long s = std::max(total, 0LL);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

void RateEstimator::Add(std::chrono::steady_clock::time_point now, std::uint64_t done) {
  // A count that goes back would make the unsigned subtraction in Rate wrap around, so the samples
  // start over and the forecast made for the old count goes too.
  if (!samples_.empty() && done < samples_.back().done) {
    samples_.clear();
    foretold_.reset();
  }
  // Comes after the reset above, so the first count after a restart is stored at once.
  if (!samples_.empty() && now - samples_.back().at < kInterval) return;
  // Added before the old ones are dropped: after a gap longer than kWindow this sample alone
  // remains, and Rate gives nothing until a second one arrives.
  samples_.push_back({now, done});
  while (samples_.size() > 1 && now - samples_.front().at > kWindow) samples_.pop_front();
}

void RateEstimator::Foretell(std::chrono::steady_clock::time_point now, double seconds) {
  foretold_ = Forecast{now, seconds};
}

std::optional<double> RateEstimator::Foretold(std::chrono::steady_clock::time_point now) const {
  if (!foretold_) return std::nullopt;
  const std::chrono::duration<double> since = now - foretold_->at;
  // Counts down between forecasts: 30 s foretold 12 s ago gives 18, and an overdue forecast stays
  // at 0.
  return std::max(foretold_->seconds - since.count(), 0.0);
}

std::optional<double> SecondsLeft(std::uint64_t done, std::uint64_t total,
                                  std::optional<double> rate, std::optional<double> foretold) {
  // The rate is required even when a forecast exists, so a stalled download shows no time left.
  if (total == 0 || !rate || *rate <= 0) return std::nullopt;
  if (foretold) return *foretold;
  // Capping `done` keeps the unsigned difference from wrapping when more arrived than announced;
  // 300 of 1000 bytes at 100 per second leaves 7 s.
  return static_cast<double>(total - std::min(done, total)) / *rate;
}

std::optional<double> RateEstimator::Rate() const {
  if (samples_.size() < 2) return {};
  const std::chrono::duration<double> span = samples_.back().at - samples_.front().at;
  // Too short a span gives no rate; this also rules out dividing by zero.
  if (span < std::chrono::seconds(1)) return {};
  return static_cast<double>(samples_.back().done - samples_.front().done) / span.count();
}

namespace {

struct Unit {
  const char* id;
  double size;
};

// Must stay in ascending order, since UnitFor keeps the last match, and begin with the unit of
// size 1, which Number prints without decimals.
constexpr Unit kUnits[] = {
    {"unit_bytes", 1},
    {"unit_kib", 1024.0},
    {"unit_mib", 1024.0 * 1024},
    {"unit_gib", 1024.0 * 1024 * 1024},
};

// The largest unit that `bytes` fills at least once (bytes for 0).
const Unit& UnitFor(double bytes) {
  const Unit* chosen = &kUnits[0];
  for (const Unit& u : kUnits) {
    if (bytes >= u.size) chosen = &u;
  }
  return *chosen;
}

// `bytes` in `unit`: whole bytes, or one decimal with the catalog's separator.
std::string Number(double bytes, const Unit& unit, const std::string& separator) {
  char text[48];
  if (unit.size == 1) {
    std::snprintf(text, sizeof text, "%.0f", bytes);
    return text;
  }
  std::snprintf(text, sizeof text, "%.1f", bytes / unit.size);
  std::string s = text;
  // 1536 bytes in "unit_kib" give 1.5, or 1,5 when the separator is a comma.
  if (const auto dot = s.find('.'); dot != std::string::npos) s.replace(dot, 1, separator);
  return s;
}

}  // namespace

Result<std::string> FormatDownloadDetail(const Localizer& localizer,
                                         std::chrono::steady_clock::duration elapsed,
                                         std::uint64_t done_bytes, std::uint64_t total_bytes,
                                         std::optional<double> rate_bytes_per_s,
                                         std::optional<double> foretold_seconds) {
  constexpr std::string_view kJoin = " \u00b7 ";
  std::string text = FormatElapsed(elapsed);
  if (done_bytes == 0 && total_bytes == 0 && !rate_bytes_per_s) return text;

  Result<std::string> separator = localizer.Localize("decimal_separator");
  if (!separator) return Fail(separator.error());
  // Renders message `id`; the first failure is kept and ends the text.
  std::optional<Error> failed;
  // Returns an empty text on failure so that building can go on; `failed` is checked once, at the
  // end.
  auto render = [&](std::string_view id, const RenderData& data) {
    Result<std::string> r = localizer.Localize(id, &data);
    if (!r) {
      if (!failed) failed = r.error();
      return std::string();
    }
    return std::move(*r);
  };
  auto amount = [&](double bytes) {
    const Unit& unit = UnitFor(bytes);
    return render("amount",
                  {{"Done", Number(bytes, unit, *separator)}, {"Unit", render(unit.id, {})}});
  };

  const double done = static_cast<double>(done_bytes);
  const double total = static_cast<double>(total_bytes);
  text += kJoin;
  // A total of 0 means unknown, so the amount stands alone.
  if (total_bytes == 0) {
    text += amount(done);
  } else {
    // Both numbers share the total's unit: 512 KiB of 2 MiB reads 0.5 of 2.0.
    const Unit& unit = UnitFor(total);
    text += render("amount_of_total", {{"Done", Number(done, unit, *separator)},
                                       {"Total", Number(total, unit, *separator)},
                                       {"Unit", render(unit.id, {})}});
  }
  if (rate_bytes_per_s) {
    // Clamped for display; SecondsLeft gets the rate as passed and gives nothing for zero or less.
    const double rate = std::max(*rate_bytes_per_s, 0.0);
    text += kJoin;
    text += render("rate", {{"Amount", amount(rate)}});
    if (const std::optional<double> seconds_left =
            SecondsLeft(done_bytes, total_bytes, rate_bytes_per_s, foretold_seconds)) {
      const double left = *seconds_left;
      // The unit is chosen after rounding: 59.6 s reads "1 min", not "60 s".
      const double seconds = std::round(left), minutes = std::round(left / 60);
      std::string id = "left_hours";
      double n = std::max(std::round(left / 3600), 1.0);
      // Each test uses the rounded value: 3580 s rounds to 60 minutes, so it falls through to 1
      // hour.
      if (seconds < 60) {
        id = "left_seconds", n = seconds;
      } else if (minutes < 60) {
        id = "left_minutes", n = minutes;
      }
      text += kJoin;
      text += render(id, {{"N", Number(n, kUnits[0], *separator)}});
    }
  }
  if (failed) return Fail(*failed);
  return text;
}

DetailFormatter LocalizedDownloadDetail(const Localizer& localizer) {
  // Holds the localizer by reference, so it must outlive the returned formatter.
  return [&localizer](std::chrono::steady_clock::duration elapsed, std::uint64_t done,
                      std::uint64_t total, std::optional<double> rate,
                      std::optional<double> foretold) {
    Result<std::string> text =
        FormatDownloadDetail(localizer, elapsed, done, total, rate, foretold);
    return text ? std::move(*text) : FormatElapsed(elapsed);
  };
}

}  // namespace tb
