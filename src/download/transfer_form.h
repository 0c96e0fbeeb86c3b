// Which form the files that offer a compressed variant travel in: chosen
// file by file as the run goes, or forced for measuring.
#pragma once

#include <optional>
#include <string_view>

namespace tb {

enum class TransferForm {
  kChosen,      // each file's form chosen as its request leaves the queue (see form_policy.h)
  kPlain,       // every file from its Url, no variant fetched
  kCompressed,  // every file that offers a variant in that form, as soon as it may go
};

// The environment variable that forces a form, for measuring.
inline constexpr char kTransferFormVariable[] = "TARVOLIN_TRANSFER_FORM";

// The form that `value` (the variable's value; none when unset) names:
// "plain" and "compressed" force theirs; unset, or any other value, leaves
// the choice to the run (kChosen).
TransferForm TransferFormNamed(std::optional<std::string_view> value);

// TransferFormNamed of the variable in this process's environment. Reads the
// environment: call it before other threads may change it.
TransferForm TransferFormFromEnvironment();

}  // namespace tb
