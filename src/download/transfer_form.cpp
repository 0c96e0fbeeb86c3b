/*
 * Maps the variable's text to a form by exact, case-sensitive comparison.
 */
#include "download/transfer_form.h"

#include <cstdlib>

namespace tb {

TransferForm TransferFormNamed(std::optional<std::string_view> value) {
  // An empty optional equals no text, so an unset variable falls through to kChosen.
  if (value == "plain") return TransferForm::kPlain;
  if (value == "compressed") return TransferForm::kCompressed;
  return TransferForm::kChosen;
}

TransferForm TransferFormFromEnvironment() {
  const char* value = std::getenv(kTransferFormVariable);
  // A string_view must not be built from a null pointer.
  return TransferFormNamed(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace tb
