/*
 * Scans a store receipt for short DER byte patterns and draws three things from it: a verdict for
 * this device, a version check and the list of purchases. APMMatchByteSequence matches at one
 * offset, and its callers slide that offset over the data. The verdict and the version check read
 * the receipt from disk, and each keeps its first answer, true or false, behind one shared mutex
 * until it is reset. Purchase parsing works on bytes from its caller, and its items can then be
 * filtered by product and date.
 */
#include "measurement/reporting/in_app_purchase_item.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "measurement/base/aeu.h"
#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/date.h"
#include "platform/foundation/files.h"
#include "platform/storekit/storekit.h"

using platform::Bytes;

namespace {

template <class... Contexts>
void logLine(int64_t level, int64_t code, std::string_view message, Contexts&&... contexts) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::forward<Contexts>(contexts)...);
}

constexpr int kLength = kAPMPatternLength;
constexpr int kAny = kAPMPatternAnyByte;

// SEQUENCE { INTEGER type, INTEGER version, OCTET STRING value }.
std::vector<int> receiptAttributePattern(int type) {
  // The matcher answers as many bytes as the last length or wildcard says, so the content of the
  // OCTET STRING comes back; the sequence length and the version byte only have to be there.
  return {0x30, kLength, 0x02, 0x01, type, 0x02, 0x01, kAny, 0x04, kLength};
}

// The in-app attribute 0x0600 + xx, whose value holds one element of tag `tag`.
std::vector<int> inAppAttributePattern(int xx, int tag) {
  // Two lengths stand near the end and the inner one counts. For the product gem_pack the bytes
  // are 02 02 06 A6 02 01 01 04 0A 0C 08 and the text: 0A covers tag, length and 8 letters, and 08
  // makes the answer the bare text.
  return {0x02, 0x02, 0x06, xx, 0x02, 0x01, kAny, 0x04, kLength, tag, kLength};
}

const std::vector<int>& presencePattern() {
  // The last wildcard is the version byte, not a length, so a match yields that many bytes after
  // the 04 tag: one byte for version 1. Callers use it as a marker, not as the attribute's value.
  static const std::vector<int> pattern = {0x02, 0x01, 0x11, 0x02, 0x01, kAny, 0x04};
  return pattern;
}

// A DER length at `at`: the short form, or the long form with up to four length bytes.
// Answers the length and how many bytes it took.
std::optional<std::pair<uint64_t, size_t>> derLength(const Bytes& data, size_t at) {
  if (at >= data.size()) return std::nullopt;
  uint8_t first = data[at];
  if (first < 0x80) return std::make_pair(uint64_t{first}, size_t{1});
  // The low seven bits count the length bytes that follow, highest first: 82 01 2C means two
  // bytes, 0x012C = 300, and the answer is 300 with 3 bytes taken.
  size_t count = first & 0x7f;
  // 0x80 is the indefinite form, which a receipt never uses.
  if (count == 0 || count > 4 || at + count >= data.size()) return std::nullopt;
  uint64_t length = 0;
  for (size_t i = 1; i <= count; ++i) length = (length << 8) | data[at + i];
  return std::make_pair(length, count + 1);
}

// A failed read answers nullopt while an empty file answers empty bytes, and callers log the two
// apart.
std::optional<Bytes> readReceipt() {
  auto url = APMAEU::appStoreRURL();
  if (!url) return std::nullopt;
  auto bytes = platform::files::read(*url);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

std::string utf8From(const Bytes& data, size_t from) {
  return from >= data.size() ? std::string() : std::string(data.begin() + from, data.end());
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool computeParseData() {
  if (APMAEU::isASRS()) {
    logLine(5, 39001, "Parsed data is sandbox");
    return false;
  }
  auto receipt = readReceipt();
  if (!receipt) {
    logLine(5, 39009, "Parsed data is nil");
    return false;
  }
  if (receipt->empty()) {
    logLine(5, 39011, "Parsed data is empty");
    return false;
  }
  auto deviceID = platform::storekit::Store::current()->hardwareAddress();
  if (!deviceID || deviceID->empty()) {
    logLine(5, 39013, "Device ID data is nil");
    return false;
  }
  std::optional<Bytes> opaque, bundle, hash, presence;
  // The first match of each attribute is kept, and the scan ends early once all four are found.
  for (size_t o = 0; o < receipt->size() && !(opaque && bundle && hash && presence); ++o) {
    const auto at = static_cast<int64_t>(o);
    if (!opaque) opaque = APMMatchByteSequence(receiptAttributePattern(4), *receipt, at);
    if (!bundle) bundle = APMMatchByteSequence(receiptAttributePattern(2), *receipt, at);
    if (!hash) hash = APMMatchByteSequence(receiptAttributePattern(5), *receipt, at);
    if (!presence) presence = APMMatchIWithData(*receipt, at);
  }
  // These checks only log; none of them changes the verdict. The value still carries its tag and
  // length: com.example.shop has 16 letters, so b.size() is 18, b[1] is expected to be 16, and the
  // text starts at index 2.
  if (bundle) {
    const Bytes& b = *bundle;
    if (b.size() <= 2) {
      logLine(5, 39019, "B data is too short. Length", static_cast<int64_t>(b.size()));
    } else {
      if (b[0] != 0x0C) logLine(5, 39020, "B data byte 0 is wrong. Value", int64_t{b[0]});
      if (b[1] != b.size() - 2) {
        logLine(5, 39021, "B data byte 1 is wrong. Value, expected value", int64_t{b[1]},
                static_cast<int64_t>(b.size() - 2));
      }
      auto main = platform::Env::current().bundle;
      if (!main || utf8From(b, 2) != main->bundleIdentifier())
        logLine(5, 39022, "B data does not match actual string");
    }
  }
  // From here on a missing attribute ends the check, which the dereferences below rely on.
  if (!presence) {
    logLine(5, 39014, "I data is missing");
    return false;
  }
  if (!opaque) {
    logLine(5, 39015, "O data is missing");
    return false;
  }
  if (!bundle) {
    logLine(5, 39016, "B data is missing");
    return false;
  }
  if (!hash) {
    logLine(5, 39017, "H data is missing");
    return false;
  }
  // The order of the three parts matters, and the bundle value goes in raw, with its tag and
  // length bytes; hashing only its text would give another digest.
  Bytes input = *deviceID;
  input.insert(input.end(), opaque->begin(), opaque->end());
  input.insert(input.end(), bundle->begin(), bundle->end());
  if (platform::crypto::sha1(input) == *hash || platform::crypto::sha256(input) == *hash)
    return true;
  logLine(5, 39018, "H data does not match");
  return false;
}

bool computeParseVersion() {
  // The same condition that makes computeParseData answer false counts as a pass here, before the
  // receipt is read.
  if (APMAEU::isASRS()) return true;
  auto receipt = readReceipt();
  if (!receipt) {
    logLine(5, 39002, "Version data is nil");
    return false;
  }
  if (receipt->empty()) {
    logLine(5, 39004, "Version data is empty");
    return false;
  }
  std::optional<Bytes> version;
  for (size_t o = 0; o < receipt->size() && !version; ++o)
    version =
        APMMatchByteSequence(receiptAttributePattern(0x13), *receipt, static_cast<int64_t>(o));
  // Two bytes are only tag and length, so a version needs at least a third.
  if (!version || version->size() <= 2) {
    logLine(5, 39006, "V data is too short. Length",
            static_cast<int64_t>(version ? version->size() : 0));
    return false;
  }
  const Bytes& v = *version;
  // A wrong tag or length is only logged; the text from index 2 decides, and a differing version
  // answers false without a line of its own.
  if (v[0] != 0x0C) logLine(5, 39007, "V data byte 0 is wrong. Value", int64_t{v[0]});
  if (v[1] != v.size() - 2) {
    logLine(5, 39008, "V data byte 1 is wrong. Value, expected", int64_t{v[1]},
            static_cast<int64_t>(v.size() - 2));
  }
  auto main = platform::Env::current().bundle;
  return main && utf8From(v, 2) == main->shortVersionString();
}

// An empty optional means not computed yet, which keeps a stored false apart from no answer.
struct ReceiptChecks {
  std::mutex mutex;
  std::optional<bool> parsed;
  std::optional<bool> version;
};

ReceiptChecks& checks() {
  static ReceiptChecks c;
  return c;
}

// The bool exists so that its initializer runs during static initialization and registers the
// reset.
const bool registered = [] {
  APMAddResetForTesting([] { APMResetReceiptChecksForTesting(); });
  return true;
}();

enum class Field {
  ProductID,
  TransactionID,
  OriginalTransactionID,
  SubscriptionExpirationDate,
  FreeTrial,
  IntroductoryOffer,
  PurchaseType,
  WebOrderLineItemID,
  PurchaseDate,
  OriginalPurchaseDate,
  CancellationDate,
  Count,
};

struct FieldPattern {
  Field field;
  std::vector<int> pattern;
};

// In the order they are tried.
const std::vector<FieldPattern>& fieldPatterns() {
  // The second type byte differs in each entry, so at one offset no more than one pattern can
  // match. The tags are UTF8String (0C), IA5String (16) and INTEGER (02).
  static const std::vector<FieldPattern> patterns = {
      {Field::ProductID, inAppAttributePattern(0xA6, 0x0C)},
      {Field::TransactionID, inAppAttributePattern(0xA7, 0x0C)},
      {Field::OriginalTransactionID, inAppAttributePattern(0xA9, 0x0C)},
      {Field::SubscriptionExpirationDate, inAppAttributePattern(0xAC, 0x16)},
      {Field::FreeTrial, inAppAttributePattern(0xB1, 0x02)},
      {Field::IntroductoryOffer, inAppAttributePattern(0xB7, 0x02)},
      {Field::PurchaseType, inAppAttributePattern(0xAB, 0x02)},
      {Field::WebOrderLineItemID, inAppAttributePattern(0xAF, 0x02)},
      {Field::PurchaseDate, inAppAttributePattern(0xA8, 0x16)},
      {Field::OriginalPurchaseDate, inAppAttributePattern(0xAA, 0x16)},
      {Field::CancellationDate, inAppAttributePattern(0xB0, 0x16)},
  };
  return patterns;
}

std::string text(const Bytes& value) { return std::string(value.begin(), value.end()); }

}  // namespace

std::optional<Bytes> APMMatchByteSequence(const std::vector<int>& pattern, const Bytes& data,
                                          int64_t offset) {
  const size_t n = pattern.size();
  // The cast to 32 bits refuses an offset such as 2^31, whose low half reads as negative. The last
  // test asks for one byte beyond the pattern's shortest form, as an empty value never matches.
  if (static_cast<int32_t>(offset) < 0 || offset < 0 || data.empty() || n == 0 ||
      static_cast<uint64_t>(offset) + n >= data.size()) {
    return std::nullopt;
  }
  // Long-form lengths make the matched stretch longer than the pattern.
  size_t at = static_cast<size_t>(offset);
  std::optional<uint64_t> last;
  for (int element : pattern) {
    if (element == kLength) {
      auto length = derLength(data, at);
      if (!length) return std::nullopt;
      last = length->first;
      at += length->second;
      continue;
    }
    if (at >= data.size()) return std::nullopt;
    if (element == kAny) {
      last = data[at];
    } else if (data[at] != element) {
      return std::nullopt;
    }
    ++at;
  }
  // Here at never exceeds data.size(), so the subtraction cannot wrap, and comparing with what is
  // left avoids an overflow of at + *last.
  if (!last || *last == 0 || *last > data.size() - at) return std::nullopt;
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + *last));
}

std::optional<Bytes> APMMatchIWithData(const Bytes& data, int64_t offset) {
  return APMMatchByteSequence(presencePattern(), data, offset);
}

bool APMParseData() {
  auto& c = checks();
  // The lock is held during the computation, so concurrent first callers share one result. The
  // mutex is not recursive: nothing that computeParseData calls may ask for either check or the
  // reset.
  std::lock_guard lock(c.mutex);
  if (!c.parsed) c.parsed = computeParseData();
  return *c.parsed;
}

bool APMParseVersion() {
  auto& c = checks();
  std::lock_guard lock(c.mutex);
  if (!c.version) c.version = computeParseVersion();
  return *c.version;
}

void APMResetReceiptChecksForTesting() {
  auto& c = checks();
  std::lock_guard lock(c.mutex);
  c.parsed.reset();
  c.version.reset();
}

// Walks the data once: a presence marker opens an item, and the fields found until the next marker
// belong to it. Bytes before the first marker are passed over.
std::optional<std::vector<APMInAppPurchaseItem>> APMParsePurchaseItems(const Bytes& data) {
  if (data.empty()) return std::nullopt;
  std::vector<APMInAppPurchaseItem> items;
  std::optional<APMInAppPurchaseItem> current;
  bool found[static_cast<size_t>(Field::Count)] = {};
  size_t o = 0;
  while (o < data.size()) {
    const auto at = static_cast<int64_t>(o);
    auto presence = APMMatchIWithData(data, at);
    if (presence) {
      if (current && current->productID) items.push_back(std::move(*current));
      current.emplace();
      std::fill(std::begin(found), std::end(found), false);
      o += presence->size() + 1;
      continue;
    }
    if (!current) {
      ++o;
      continue;
    }
    size_t advance = 1;
    for (const auto& [field, pattern] : fieldPatterns()) {
      // The flags are cleared for each item, so the first match of a field wins and a repeat
      // before the next marker is ignored.
      auto& done = found[static_cast<size_t>(field)];
      if (done) continue;
      auto value = APMMatchByteSequence(pattern, data, at);
      if (!value) continue;
      // Set before the size check, so a one-byte field with a value of the wrong size also uses up
      // its one chance.
      done = true;
      bool oneByte = field == Field::FreeTrial || field == Field::IntroductoryOffer ||
                     field == Field::PurchaseType;
      if (oneByte && value->size() != 1) continue;  // counted, nothing set, later fields tried
      APMInAppPurchaseItem& item = *current;
      switch (field) {
        case Field::ProductID:
          item.productID = text(*value);
          break;
        case Field::TransactionID:
          item.transactionID = text(*value);
          break;
        case Field::OriginalTransactionID:
          item.originalTransactionID = text(*value);
          break;
        case Field::SubscriptionExpirationDate:
          item.subscriptionExpirationDateIA5String = text(*value);
          break;
        case Field::FreeTrial:
          if ((*value)[0] > 1)
            logLine(5, 39025, "Subdata FT unexpected value", int64_t{(*value)[0]});
          // Only 1 sets the flag; a 2 is logged and leaves it false.
          item.freeTrial = (*value)[0] == 1;
          break;
        case Field::IntroductoryOffer:
          if ((*value)[0] > 1)
            logLine(5, 39028, "Subdata IO unexpected value", int64_t{(*value)[0]});
          item.introductoryOffer = (*value)[0] == 1;
          break;
        case Field::PurchaseType:
          item.purchaseType = (*value)[0];
          break;
        case Field::WebOrderLineItemID: {
          uint64_t number = 0;
          // Keeps the lowest 8 bytes, so the leading zero byte that DER puts before a large
          // positive number falls away. The bytes 01 02 give 258; a result of 0 leaves the field
          // unset.
          size_t from = value->size() > 8 ? value->size() - 8 : 0;
          for (size_t i = from; i < value->size(); ++i) number = (number << 8) | (*value)[i];
          if (number != 0) item.webOrderLineItemID = number;
          break;
        }
        case Field::PurchaseDate:
          item.purchaseDateIA5String = text(*value);
          break;
        case Field::OriginalPurchaseDate:
          item.originalPurchaseDateIA5String = text(*value);
          break;
        case Field::CancellationDate:
          item.cancellationDateIA5String = text(*value);
          break;
        case Field::Count:
          break;
      }
      // Counted from the start of the pattern, which takes at least 11 bytes itself, so the step
      // ends inside the match and cannot jump over the next attribute.
      advance = value->size() + 1;
      break;
    }
    o += advance;
  }
  if (current) items.push_back(std::move(*current));
  return items;
}

std::optional<std::vector<APMInAppPurchaseItem>> APMMatchingInAppPurchaseItems(
    const std::vector<APMInAppPurchaseItem>& items, const std::optional<std::string>& productID,
    const std::optional<platform::Date>& date) {
  const bool byProduct = productID && !productID->empty();
  // Nullopt says that there was nothing to search or to search for, an empty product counting as
  // not given; a search without a hit answers an empty list.
  if (items.empty() || (!date && !byProduct)) return std::nullopt;
  std::vector<std::pair<platform::Date, APMInAppPurchaseItem>> kept;
  for (const auto& item : items) {
    auto purchased = item.purchaseDateIA5String ? APMDateFromIA5String(*item.purchaseDateIA5String)
                                                : std::nullopt;
    // Parsed moments are compared, not texts, and an item without a readable date never matches a
    // given one.
    bool sameDate = date && purchased && *purchased == *date;
    bool sameProduct = byProduct && item.productID == productID;
    bool keep = byProduct && date ? sameDate && sameProduct : date ? sameDate : sameProduct;
    // An item without a readable date sorts first, as a missing date would.
    if (keep) kept.emplace_back(purchased.value_or(platform::Date{-INFINITY}), item);
  }
  // Stable, so items of the same moment stay in the order given.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<APMInAppPurchaseItem> out;
  for (auto& [when, item] : kept) out.push_back(std::move(item));
  return out;
}

bool APMIsValidTransactionDeviceVerification(const Bytes& deviceVerification,
                                             const std::optional<std::string>& identifier,
                                             const std::string& nonce) {
  if (!identifier) return false;
  // The nonce comes first, without a separator; swapping the two gives another digest.
  // Lower-casing makes the letter case of either text irrelevant.
  return platform::crypto::sha384(lowered(nonce) + lowered(*identifier)) == deviceVerification;
}

// 2026-03-01T10:00:00Z has 20 characters with the T at index 10; a numeric zone such as +01:00
// makes it longer and passes this check too.
std::optional<platform::Date> APMDateFromIA5String(const std::string& text) {
  // The receipt's form is a full date and time with a zone; a bare day is not one.
  if (text.size() < 20 || text[10] != 'T') return std::nullopt;
  return platform::dates::parseISO8601(text);
}

std::string APMIA5StringFromDate(platform::Date date) {
  // Floor drops the fraction towards the past, also before 1970: 10.9 becomes 10 and -0.5 becomes
  // -1.
  return platform::dates::formatISO8601(platform::Date{std::floor(date.secondsSince1970)});
}
