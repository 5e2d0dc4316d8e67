// Which account identity sits in which shim slot, readable from pjsua's threads without the
// engine lock.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "poison_mutex.h"

namespace quenby::sip {

inline constexpr int kAccountSlots = 4;
inline constexpr std::size_t kShimSlots = kAccountSlots;

using AccountIdTable = std::array<std::string, kAccountSlots>;

// The process-wide table; the empty text means no account.
PoisonMutex<AccountIdTable>& account_ids();

}  // namespace quenby::sip
