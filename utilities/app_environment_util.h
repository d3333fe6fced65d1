// Facts about the process and the machine: App Store origin, device model, system version.
// Answers marked "once" are computed on first use and kept for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/foundation/value.h"

class DVUAppEnvironmentUtil {
 public:
  // The process info set with setProcessInfoForTest, else the environment's.
  static platform::ProcessInfo processInfo();
  // nullopt restores the environment's own.
  static void setProcessInfoForTest(std::optional<platform::ProcessInfo> info);

  // Once: not a simulator, not a sandbox receipt, and an encrypted main executable.
  static bool isFromAppStore();
  // Once: false when the Info.plist turns the receipt check off with a number; otherwise
  // whether the receipt file is named "sandboxReceipt".
  static bool isAppStoreReceiptSandbox();
  static bool isSimulator() { return false; }
  // The named system value as text ("hw.model" is read from DMI or the device tree); nullopt
  // when it cannot be read or is empty.
  static std::optional<std::string> getSysctlEntry(const char* name);
  // Once: "hw.model", else the machine field of uname.
  static std::string deviceModel();
  // Once: "hw.model" without the fallback (empty when unreadable).
  static std::string deviceSimulatorModel();
  // "major.minor", with ".patch" when the patch number is not 0.
  static std::string systemVersion();
  static bool isAppExtension() { return false; }
  static bool isAppClip() { return false; }
  static bool supportsBackgroundURLSessionUploads() { return !isAppExtension() && !isAppClip(); }
  static std::string applePlatform() { return "macos"; }
  static std::string appleDevicePlatform() { return applePlatform(); }
  static std::string deploymentType() { return "swiftpm"; }

  // Stands a model in for the machine's own until the next resetForTesting.
  static void setDeviceModelForTesting(std::string model);
  // Forgets every answer computed once, the test process info and the test images.
  static void resetForTesting();
};

class DVUNetworkInfo {
 public:
  static long getNetworkType() { return -1; }
  static std::string getNetworkRadioType() { return ""; }
};

// Whether the first executable among the loaded Mach-O images carries the store's
// encryption. The process itself is ELF, so with no test images this answers false.
bool IsAppEncrypted();

namespace utilities {

using ImageBytes = std::span<const uint8_t>;

// The first image whose header names an executable (file type 2); nullopt when none does or
// a header is cut short.
std::optional<size_t> firstExecutableImage(const std::vector<ImageBytes>& images);
// Whether the image's encryption-information command has a non-zero crypt identifier. The
// walk stays inside the bytes: a command that would run past them, or whose size is smaller
// than a command header, ends it with false.
bool machOImageIsEncrypted(ImageBytes image);
// Stands synthetic Mach-O images in for the loaded ones.
void setLoadedImagesForTesting(std::vector<platform::Bytes> images);

}  // namespace utilities
