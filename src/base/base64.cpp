/*
 * Decodes by looking each character up in a table built at compile time, shifting its six bits
 * into an accumulator and emitting a byte whenever eight are pending.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tb {
namespace {

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // Refuses "=" before a different last character, as in "AB=C"; an "=" further forward stays in
  // the digits and fails the lookup.
  if (padding == 1 && text.back() != '=') return std::nullopt;
  const std::string_view digits = text.substr(0, text.size() - padding);

  std::string out;
  // The 2 covers a padded last group, which yields one or two bytes.
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : digits) {
    const std::uint8_t value = kDecode[static_cast<unsigned char>(c)];
    if (value == kInvalid) return std::nullopt;
    // Emitted bits are not cleared: they shift off the top, and at most 12 low bits are pending.
    bits = (bits << 6) | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xff));
    }
  }
  // What is left are the unused low bits of the last character: 4 bits before
  // "==" padding, 2 before "=". A canonical encoding leaves them zero.
  if ((bits & ((1u << bit_count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace tb
