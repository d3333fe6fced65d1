// The registry of library names and versions, rendered as the space-separated
// "name/version" list that heartbeats carry as their agent.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

class RZRRozororuUserAgent {
 public:
  using Components = std::map<std::string, std::string>;

  // Takes the environment entries once, at creation.
  RZRRozororuUserAgent();

  // Records or replaces a library; no version removes it.
  void setValue(const std::optional<std::string>& version, const std::string& component);
  // Sorted case-insensitively; an environment entry hides a library of the same name.
  std::string rozororuUserAgent();
  // Back to the environment entries alone.
  void reset();

  // The platform, SDK, store, deployment, device, system and toolchain facts, computed anew
  // on each call; an unknown fact is left out.
  static Components environmentComponents();

 private:
  std::mutex mutex_;
  std::optional<std::string> rendered_;
  Components environmentComponents_;
  Components valuesByComponent_;
};
