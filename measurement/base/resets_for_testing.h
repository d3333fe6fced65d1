// Shared instances of the higher measurement folders register how a test puts them back, so
// that one fixture of the lowest folder resets them all without knowing them.
#pragma once

#include <functional>

void APMAddResetForTesting(std::function<void()> reset);
// Runs every registered reset, in the order they were added.
void APMResetAllForTesting();
