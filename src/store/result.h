// The store reports failures with the project's one result type.
#pragma once

#include "common/result.h"

namespace quenby::store {

using quenby::Error;
using quenby::Result;

}  // namespace quenby::store
