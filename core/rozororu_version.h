// The core library's version, carried by every internal library registration.
#pragma once

inline constexpr const char* kRZRRozororuVersion = "13.1.1";
inline const char* RZRRozororuVersion() { return kRZRRozororuVersion; }
