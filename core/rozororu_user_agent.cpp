/*
 * Merges two maps into one text: the environment facts captured at construction and the library
 * versions recorded later through setValue. The text is rendered on the first request after a
 * change and then served from rendered_, which setValue and reset clear. mutex_ covers both the
 * library map and that cached text, so a caller cannot get a text older than the last finished
 * change.
 */
#include "core/rozororu_user_agent.h"

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "utilities/app_environment_util.h"

namespace {

// No bundle, or a value that is not text, gives nullopt, which environmentComponents turns into an
// absent entry.
std::optional<std::string> infoString(const char* key) {
  auto bundle = platform::Env::current().bundle;
  if (!bundle) return std::nullopt;
  const auto& value = bundle->objectForInfoDictionaryKey(key);
  if (const auto* text = value.stringIf()) return *text;
  return std::nullopt;
}

// A localised comparison that ignores case, as the platform sorts names for display.
void sortCaseInsensitive(std::vector<std::string>& texts) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(
      icu::Collator::createInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !collator) {
    std::sort(texts.begin(), texts.end());
    return;
  }
  // Secondary strength ignores case but still tells accents apart. Texts that differ in case alone
  // compare equal here, so the comparator falls back to byte order to keep the result
  // deterministic.
  collator->setStrength(icu::Collator::SECONDARY);
  std::stable_sort(texts.begin(), texts.end(), [&](const std::string& a, const std::string& b) {
    UErrorCode s = U_ZERO_ERROR;
    auto order = collator->compareUTF8(a, b, s);
    if (U_FAILURE(s)) return a < b;
    return order == UCOL_LESS || (order == UCOL_EQUAL && a < b);
  });
}

// The agent is a space-separated list of "name/version" items: blanks, control characters,
// "/" and "%" in a name or version (a product name such as "Desk Pro 5") are percent-encoded,
// so that each item stays one token that reads back whole.
std::string itemText(const std::string& text) {
  static constexpr const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the <= 0x20 test and
    // be encoded; as unsigned it goes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '%') {
      out += '%';
      // High half of the byte first, then the low half: "/" is 0x2F and becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

RZRRozororuUserAgent::RZRRozororuUserAgent() : environmentComponents_(environmentComponents()) {}

RZRRozororuUserAgent::Components RZRRozororuUserAgent::environmentComponents() {
  Components components;
  auto put = [&](const char* name, const std::optional<std::string>& value) {
    if (value && !value->empty()) components[name] = *value;
  };
  put("apple-platform", DVUAppEnvironmentUtil::applePlatform());
  put("apple-sdk", infoString("DTSDKBuild"));
  put("appstore", std::string(DVUAppEnvironmentUtil::isFromAppStore() ? "true" : "false"));
  put("deploy", DVUAppEnvironmentUtil::deploymentType());
  put("device", DVUAppEnvironmentUtil::deviceModel());
  put("os-version", DVUAppEnvironmentUtil::systemVersion());
  put("xcode", infoString("DTXcodeBuild"));
  return components;
}

void RZRRozororuUserAgent::setValue(const std::optional<std::string>& version,
                                    const std::string& component) {
  std::lock_guard lock(mutex_);
  if (version) {
    valuesByComponent_[component] = *version;
  } else {
    valuesByComponent_.erase(component);
  }
  rendered_.reset();
}

std::string RZRRozororuUserAgent::rozororuUserAgent() {
  std::lock_guard lock(mutex_);
  if (rendered_) return *rendered_;
  Components all = valuesByComponent_;
  // Written over the library entries, so the environment wins. Names are matched here in their raw
  // form, before itemText encodes them.
  for (const auto& [name, value] : environmentComponents_) all[name] = value;
  std::vector<std::string> texts;
  for (const auto& [name, value] : all) texts.push_back(itemText(name) + "/" + itemText(value));
  sortCaseInsensitive(texts);
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  rendered_ = joined;
  return joined;
}

void RZRRozororuUserAgent::reset() {
  std::lock_guard lock(mutex_);
  valuesByComponent_.clear();
  rendered_.reset();
}
