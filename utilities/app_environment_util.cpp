/*
 * Answers questions about the running process and its machine from the environment, the receipt
 * path, DMI or the device tree, uname and the load commands of Mach-O images. One Cache behind one
 * mutex holds the answers kept after first use and the values injected by tests. A caching query
 * looks under the lock, computes with it released, then locks again to store. The App Store answer
 * combines the receipt and encryption checks, so test images must be set before it is first asked;
 * a later change shows only after resetForTesting.
 */
#include "utilities/app_environment_util.h"

#include <sys/utsname.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"

namespace {

constexpr uint32_t kMachOMagic64 = 0xFEEDFACF;
constexpr uint32_t kMachOExecutable = 2;
constexpr uint32_t kEncryptionInfo32 = 0x21;
constexpr uint32_t kEncryptionInfo64 = 0x2C;

// Checking the offset first keeps the subtraction from wrapping. With 8 bytes, offset 4 reads the
// last word, 5 leaves 3 bytes and gives nullopt, and 9 fails the first test.
std::optional<uint32_t> word(utilities::ImageBytes bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// An empty optional means not yet computed or nothing injected, so false and an empty string count
// as kept answers. Fields are read and written with the lock held.
struct Cache {
  std::mutex lock;
  std::optional<platform::ProcessInfo> testProcessInfo;
  std::optional<bool> fromAppStore;
  std::optional<bool> receiptSandbox;
  std::optional<std::string> deviceModel;
  std::optional<std::string> simulatorModel;
  std::optional<std::vector<platform::Bytes>> testImages;
};

// Allocated once and not deleted, so it stays usable while static objects are being destroyed at
// exit.
Cache& cache() {
  static auto* c = new Cache();
  return *c;
}

std::string readFirstLine(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The device tree ends its strings with NUL; DMI with a newline.
  auto end = text.find_first_of(std::string("\n\0", 2));
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// Name "Board" with version "1.2" gives "Board,1.2"; with version "None" it stays "Board".
std::string machineModel() {
  // DMI on PCs, the device tree on boards; product name with its version when it has one.
  std::string name = readFirstLine("/sys/class/dmi/id/product_name");
  if (!name.empty()) {
    std::string version = readFirstLine("/sys/class/dmi/id/product_version");
    if (!version.empty() && version != "None" &&
        version.find("System Product") == std::string::npos)
      name += "," + version;
    return name;
  }
  return readFirstLine("/proc/device-tree/model");
}

// Test builds carry their receipt as "sandboxReceipt" beside where the store's would be.
std::filesystem::path receiptPath(const platform::Bundle& bundle) {
  auto storePath = bundle.appStoreReceiptPath();
  auto sandbox = storePath.parent_path() / "sandboxReceipt";
  // The error_code overload makes a failed lookup count as no sandbox receipt instead of throwing.
  std::error_code ec;
  if (!bundle.bundlePath().empty() && std::filesystem::exists(sandbox, ec)) return sandbox;
  return storePath;
}

}  // namespace

platform::ProcessInfo DVUAppEnvironmentUtil::processInfo() {
  {
    std::lock_guard lock(cache().lock);
    if (cache().testProcessInfo) return *cache().testProcessInfo;
  }
  return platform::Env::current().process;
}

void DVUAppEnvironmentUtil::setProcessInfoForTest(std::optional<platform::ProcessInfo> info) {
  std::lock_guard lock(cache().lock);
  cache().testProcessInfo = std::move(info);
}

bool DVUAppEnvironmentUtil::isFromAppStore() {
  {
    std::lock_guard lock(cache().lock);
    if (cache().fromAppStore) return *cache().fromAppStore;
  }
  // Computed without the lock: both checks take the same non-recursive mutex and would deadlock
  // under it. A sandbox receipt ends the expression before the images are examined.
  bool answer = !isSimulator() && !isAppStoreReceiptSandbox() && IsAppEncrypted();
  std::lock_guard lock(cache().lock);
  // Two threads may both compute; the first answer stored wins and both return it.
  if (!cache().fromAppStore) cache().fromAppStore = answer;
  return *cache().fromAppStore;
}

bool DVUAppEnvironmentUtil::isAppStoreReceiptSandbox() {
  {
    std::lock_guard lock(cache().lock);
    if (cache().receiptSandbox) return *cache().receiptSandbox;
  }
  bool answer = false;
  auto bundle = platform::Env::current().bundle;
  if (bundle) {
    const auto& check =
        bundle->objectForInfoDictionaryKey("RozororuAppStoreReceiptURLCheckEnabled");
    // A missing key or a string leaves the check on; a boolean false counts as a number and turns
    // it off.
    bool checkOff = check.isNumber() && !check.asBool();
    answer = !checkOff && receiptPath(*bundle).filename() == "sandboxReceipt";
  }
  std::lock_guard lock(cache().lock);
  if (!cache().receiptSandbox) cache().receiptSandbox = answer;
  return *cache().receiptSandbox;
}

std::optional<std::string> DVUAppEnvironmentUtil::getSysctlEntry(const char* name) {
  if (!name) return std::nullopt;
  std::string value;
  if (std::strcmp(name, "hw.model") == 0) {
    value = machineModel();
  } else if (std::strcmp(name, "hw.machine") == 0) {
    utsname u{};
    if (uname(&u) == 0) value = u.machine;
  } else if (std::strcmp(name, "kern.hostname") == 0) {
    utsname u{};
    if (uname(&u) == 0) value = u.nodename;
  }
  if (value.empty()) return std::nullopt;
  return value;
}

std::string DVUAppEnvironmentUtil::deviceModel() {
  {
    std::lock_guard lock(cache().lock);
    if (cache().deviceModel) return *cache().deviceModel;
  }
  std::string model = getSysctlEntry("hw.model").value_or("");
  if (model.empty()) {
    utsname u{};
    if (uname(&u) == 0) model = u.machine;
  }
  std::lock_guard lock(cache().lock);
  if (!cache().deviceModel) cache().deviceModel = model;
  return *cache().deviceModel;
}

std::string DVUAppEnvironmentUtil::deviceSimulatorModel() {
  {
    std::lock_guard lock(cache().lock);
    if (cache().simulatorModel) return *cache().simulatorModel;
  }
  std::string model = getSysctlEntry("hw.model").value_or("");
  std::lock_guard lock(cache().lock);
  if (!cache().simulatorModel) cache().simulatorModel = model;
  return *cache().simulatorModel;
}

std::string DVUAppEnvironmentUtil::systemVersion() {
  // "major.minor.patch"; parts that are missing or not numbers count as 0. Asked for every
  // stored event, so only the version is copied out of the process information.
  std::optional<std::string> text;
  {
    std::lock_guard lock(cache().lock);
    if (cache().testProcessInfo) text = cache().testProcessInfo->osVersion;
  }
  if (!text) text = platform::Env::current().process.osVersion;
  long parts[3] = {0, 0, 0};
  size_t start = 0;
  // After a trailing dot, as in "14.", start equals the size and substr yields an empty piece,
  // counted as 0.
  for (int i = 0; i < 3 && start <= text->size(); ++i) {
    size_t dot = text->find('.', start);
    std::string piece =
        text->substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    try {
      parts[i] = piece.empty() ? 0 : std::stol(piece);
    } catch (const std::exception&) {
      parts[i] = 0;
    }
    // Without this exit npos + 1 would wrap to 0 and the first part would be read again.
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string version = std::to_string(parts[0]) + "." + std::to_string(parts[1]);
  if (parts[2] != 0) version += "." + std::to_string(parts[2]);
  return version;
}

void DVUAppEnvironmentUtil::setDeviceModelForTesting(std::string model) {
  std::lock_guard lock(cache().lock);
  cache().deviceModel = std::move(model);
}

// The mutex keeps Cache from being reassigned whole, so a new field needs its own reset here.
void DVUAppEnvironmentUtil::resetForTesting() {
  std::lock_guard lock(cache().lock);
  auto& c = cache();
  c.testProcessInfo.reset();
  c.fromAppStore.reset();
  c.receiptSandbox.reset();
  c.deviceModel.reset();
  c.simulatorModel.reset();
  c.testImages.reset();
}

namespace utilities {

// The file type sits at byte 12 in both header sizes, so the magic is not needed. An image too
// short for it is passed over.
std::optional<size_t> firstExecutableImage(const std::vector<ImageBytes>& images) {
  for (size_t i = 0; i < images.size(); ++i) {
    auto fileType = word(images[i], 12);
    if (fileType && *fileType == kMachOExecutable) return i;
  }
  return std::nullopt;
}

// For a 64-bit image with one encryption command, the walk starts at 32, finds 0x2C there and
// reads the crypt identifier at 48.
bool machOImageIsEncrypted(ImageBytes image) {
  auto magic = word(image, 0);
  auto count = word(image, 16);
  if (!magic || !count) return false;
  bool is64 = *magic == kMachOMagic64;
  size_t offset = is64 ? 32 : 28;
  uint32_t wanted = is64 ? kEncryptionInfo64 : kEncryptionInfo32;
  for (uint32_t i = 0; i < *count; ++i) {
    auto cmd = word(image, offset);
    auto size = word(image, offset + 4);
    // Both reads succeeded, so offset is within the image and the subtraction cannot wrap. A size
    // under 8 would not cover the two words just read, and 0 would keep the walk in place.
    if (!cmd || !size || *size < 8 || *size > image.size() - offset) return false;
    if (*cmd == wanted) {
      // The identifier fills bytes 16 to 19 of the command, hence the minimum of 20.
      auto cryptId = word(image, offset + 16);
      return cryptId && *size >= 20 && *cryptId != 0;
    }
    offset += *size;
  }
  return false;
}

void setLoadedImagesForTesting(std::vector<platform::Bytes> images) {
  std::lock_guard lock(cache().lock);
  cache().testImages = std::move(images);
}

}  // namespace utilities

bool IsAppEncrypted() {
  std::vector<platform::Bytes> images;
  {
    std::lock_guard lock(cache().lock);
    // This process is ELF: it has no Mach-O images of its own.
    if (cache().testImages) images = *cache().testImages;
  }
  // The spans point into the local copy, so images must stay unchanged until the walk ends; the
  // copy lets the lock go early.
  std::vector<utilities::ImageBytes> spans(images.begin(), images.end());
  auto index = utilities::firstExecutableImage(spans);
  return index && utilities::machOImageIsEncrypted(spans[*index]);
}
