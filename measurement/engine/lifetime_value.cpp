/*
 * Adds the value of a purchase or refund to a running total for its currency, held as one user
 * attribute per upper-cased currency code. An event passes through three stages: its kind,
 * currency and value are checked, the value becomes a signed 64-bit amount in micros, and the
 * stored totals are read, matched by name and written back. The class keeps no state, so the read,
 * a possible deletion and the write depend on the caller's transaction to stand together.
 * Malformed input is logged and answered with true; an amount refused as out of range or a failed
 * database step gives false.
 */
#include "measurement/engine/lifetime_value.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <limits>

#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/storage/database.h"
#include "platform/env/env.h"

namespace {

void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::move(contexts));
}

// Null stands for a parameter the event lacks, which the callers tell apart from one of the wrong
// type when they log it.
const APMValue* parameter(const APMEvent& event, const char* name) {
  auto it = event.parameters().find(name);
  return it == event.parameters().end() ? nullptr : &it->second;
}

// 2^63 as a double: the first value past the signed 64-bit range.
constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

bool APMLifetimeValueRecorder::isPurchaseEvent(const APMEvent& event) {
  const std::string& n = event.name();
  // Of these names "_iap" alone carries its value in micros; "in_app_purchase" is scaled by a
  // million like the ecommerce ones.
  return n == "_iap" || n == "in_app_purchase" || isEcommercePurchaseEvent(event);
}

bool APMLifetimeValueRecorder::isEcommercePurchaseEvent(const APMEvent& event) {
  const std::string& n = event.name();
  return n == "ecommerce_purchase" || n == "purchase" || n == "refund";
}

bool APMLifetimeValueRecorder::recordLifetimeValueToDatabase(APMDatabase& database,
                                                             const APMEvent& event,
                                                             int64_t maxTrackedCurrencies) {
  if (!isPurchaseEvent(event)) return true;
  const APMValue* currency = parameter(event, "currency");
  // Three characters as the platform counts them (UTF-16 units), not three bytes.
  if (!currency || !currency->stringValue() || apm_UTF16Length(*currency->stringValue()) != 3) {
    log(1, 22000, "Cannot record transaction with invalid currency code",
        {APMLogContext(currency ? currency->object() : platform::Value())});
    return true;
  }
  const APMValue* value = parameter(event, "value");
  // Text is not parsed, so "990000" is refused here while the integer 990000 passes.
  if (!value || !(value->isDouble() || value->isInt64())) {
    log(1, 22001, "Cannot record transaction with invalid transaction value",
        {APMLogContext(value ? value->object() : platform::Value())});
    return true;
  }
  int64_t amount = 0;
  double number =
      value->isDouble() ? value->doubleValue() : static_cast<double>(value->int64Value());
  if (event.name() == "_iap") {
    // Already in micros: taken through the double, truncated toward zero; past the 64-bit
    // range it holds at the nearest end (nothing for what is no number) instead of being
    // undefined.
    if (std::isnan(number)) {
      amount = 0;
    } else if (number >= kTwoTo63) {
      // The bound is inclusive because 2^63 itself does not fit; -2^63 does, hence the strict
      // comparison below.
      amount = std::numeric_limits<int64_t>::max();
    } else if (number < -kTwoTo63) {
      amount = std::numeric_limits<int64_t>::min();
    } else {
      amount = static_cast<int64_t>(number);
    }
  } else {
    // Rounding absorbs the error of binary fractions: 2.01 * 1000000 comes out just under 2010000,
    // and a plain cast would give 2009999.
    double micros = std::round(number * 1000000.0);
    // A refund is negated, so its lowest end is one above the range's: -(-2^63) has no
    // 64-bit value.
    const bool refund = event.name() == "refund";
    // Written as a negated range test so that NaN, which fails every comparison, is refused as
    // well.
    if (!((refund ? micros > -kTwoTo63 : micros >= -kTwoTo63) && micros < kTwoTo63)) {
      log(1, 22002, "Cannot record transaction with value that is out of bounds");
      return false;
    }
    amount = static_cast<int64_t>(micros);
    if (refund) amount = -amount;
  }
  std::string code;
  icu::UnicodeString::fromUTF8(*currency->stringValue())
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(code);
  const std::string name = APMMeasurementUserAttributeNamePrefixLifetimeValue + code;
  auto all = database.allLifetimeValueUserAttributes();
  if (!all.ok()) {
    log(1, 22003, "Failed to query all Lifetime Value User properties. Error",
        {APMLogContext(all.error())});
    return false;
  }
  const double now = platform::Env::current().clock->now();
  std::optional<APMUserAttribute> record;
  for (const auto& stored : *all) {
    if (stored.name() != name) continue;
    // A total stored as a real number loses its fraction: 2500000.75 counts as 2500000.
    int64_t previous = stored.value().isInt64()
                           ? stored.value().int64Value()
                           : static_cast<int64_t>(stored.value().doubleValue());
    int64_t sum;
    // A sum can overflow only when both terms have the same sign, so the sign of the amount tells
    // which end to hold at. The capped total is still written, unlike an amount refused above.
    if (__builtin_add_overflow(previous, amount, &sum)) {
      // Saturate rather than wrap: a wrapped total would flip its sign.
      sum = amount > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
      log(1, 22002, "Cannot record transaction with value that is out of bounds");
    }
    record = APMUserAttribute::initWithOrigin("auto", name, APMValue(sum), now);
    break;
  }
  if (!record) {
    record = APMUserAttribute::initWithOrigin("auto", name, APMValue(amount), now);
    // Room is made only for a currency without a total: with a limit of 4 and 4 stored, the last
    // one listed is deleted and the count stays 4. The check for an empty list keeps back() valid
    // when the limit is zero or less.
    if (static_cast<int64_t>(all->size()) >= maxTrackedCurrencies && !all->empty()) {
      const std::string& oldest = all->back().name();
      auto deleted = database.deleteUserAttributeWithName(oldest);
      if (!deleted.ok()) {
        log(1, 22004, "Unable to delete Lifetime Value User property. Name, error",
            {APMLogContext(oldest), APMLogContext(deleted.error())});
        return false;
      }
    }
  }
  auto written = database.updateUserAttribute(record);
  if (!written.ok()) {
    log(1, 22005, "Unable to upsert Lifetime Value User Attribute in database. Name, error",
        {APMLogContext(name), APMLogContext(written.error())});
    return false;
  }
  log(7, 22006, "Lifetime value has been updated in database", {APMLogContext(name)});
  return true;
}
