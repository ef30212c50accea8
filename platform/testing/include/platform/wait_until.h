// Waiting in tests: for a condition, with a deadline, never for a fixed time.
#pragma once

#include <chrono>
#include <functional>

namespace plat_test {

// Polls `condition` until it holds (true) or `deadline` has passed (false,
// after one last look). The deadline is generous: it only ends a test that
// would otherwise hang.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace plat_test
