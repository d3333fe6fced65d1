/*
 * Decides whether an audience's configuration is acceptable and whether an event or a user
 * property satisfies one of its filters. Validation walks the audience, its event filters and then
 * its property filters, and stops at the first problem. Evaluation checks that the names agree,
 * then hands each value to a number or string comparison. An outcome is true, false, or none when
 * the filter could not be applied, and callers have to keep false and none apart. The comparisons
 * validate their filter again, so they do not depend on the audience check having run. Nothing is
 * kept between calls; limits come from the current remote configuration.
 */
#include "measurement/audiences/audience_filters.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "measurement/base/errors.h"
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database_rows.h"

using namespace apmaudience;

namespace {

// These numbers are compared with the type field of the filter message, so they cannot be
// renumbered freely. kBetween is also the upper limit in isValidNumberFilter: a comparison added
// after it needs that check moved and a case in both number evaluators.
enum Comparison : int32_t { kLessThan = 1, kGreaterThan = 2, kEqual = 3, kBetween = 4 };
// Zero is not listed because isValidStringFilter refuses it. kRegex and kInList have requirements
// of their own there; the other types only need an expression.
enum Match : int32_t {
  kRegex = 1,
  kBeginsWith = 2,
  kEndsWith = 3,
  kContains = 4,
  kExact = 5,
  kInList = 6
};

// Regular expressions are written by the configuration's authors; a pathological one stops
// here rather than holding the worker queue.
constexpr int32_t kRegexTimeLimit = 100;

// Level 1 goes with filters that are malformed, level 3 with event or property values that a
// filter cannot be applied to, such as a parameter that is absent (7009) or text that is not a
// number (7001).
void log(int64_t level, int64_t code, std::string_view message, APMLogContexts contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::move(contexts));
}

// Filters are read in place, from the message the caller holds, so that evaluating one does
// not copy every sub-message and parameter filter it looks at. A view without a record stands
// for a missing message.
using apmpb::RecordView;

// The view points into the message, so the message has to outlive it. A null message still gets
// its descriptor, which lets the public functions pass null on and leave the refusal to the code
// behind them.
RecordView viewOf(const NANOMessageBase* message, const apmpb::MessageDescriptor& descriptor) {
  return message ? RecordView(*message) : RecordView(descriptor, nullptr);
}

// The sub-message, or a view without a record when there is none.
RecordView subView(const RecordView& view, int32_t slot,
                   const apmpb::MessageDescriptor& descriptor) {
  // An absent sub-message becomes a view without a record, which the validators then refuse, so
  // callers need no null check of their own.
  auto sub = view.message(slot);
  return sub ? *sub : RecordView(descriptor, nullptr);
}

// Has to be asked before any field is read from a view that may stand for a missing message.
bool isNull(const RecordView& view) { return view.record() == nullptr; }

// Gives the log the message's type name and encoded size rather than its contents. It encodes the
// whole message to learn the size, which is why it is called on failure paths only; an encoding
// that fails is shown as 0 bytes.
std::string describe(const RecordView& view) {
  if (isNull(view)) return "(null)";
  platform::Bytes bytes;
  const bool encoded = apmpb::encodeToBytes(view.descriptor(), view.record(), bytes);
  std::string text = view.descriptor().name;
  text += " (" + std::to_string(encoded ? bytes.size() : 0) + " bytes)";
  return text;
}

// An absent field answers nullopt, which keeps it distinct from a field that is present and holds
// an empty string. The name checks below refuse both, but an empty match expression passes
// validation.
std::optional<std::string> stringField(const NANOMessageBase* m, int32_t slot) {
  return NANOHasField(m, slot) ? NANOGetString(m, slot) : std::nullopt;
}

// The same rule for views, without copying the text. The result does not own its characters, so it
// is good only while the message is held; code that needs a std::string makes one.
std::optional<std::string_view> stringField(const RecordView& m, int32_t slot) {
  return m.hasField(slot) ? m.getString(slot) : std::nullopt;
}

// An absent flag counts as false, so a filter that says nothing is case-insensitive, not negated
// and not session-scoped.
bool flag(const NANOMessageBase* m, int32_t slot) {
  return NANOHasField(m, slot) && NANOGetBool(m, slot);
}

bool flag(const RecordView& m, int32_t slot) { return m.hasField(slot) && m.getBool(slot); }

// The value the en_US formatter reads from a comparison string: plain decimal text with an
// optional sign.
std::optional<double> formattedDouble(const std::optional<std::string_view>& text) {
  // The shared numeric check comes first, so that a text refused by validation is refused here as
  // well.
  if (!text || !APMIsValidNumericString(*text)) return std::nullopt;
  std::string_view s = *text;
  // std::from_chars accepts a leading minus but not a plus, so "+5" is passed on as "5".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text has to be used up and the result has to be finite. "12abc" would otherwise read
  // as 12, and a number beyond the range of a double is refused instead of being compared as
  // infinity.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Answers null when the expression does not compile and leaves the reason in `status`, whose name
// the caller logs. Case sensitivity is built into the pattern, so a pattern compiled for one
// setting cannot serve the other.
std::unique_ptr<icu::RegexPattern> compileRegex(const std::string& expression, bool caseSensitive,
                                                UErrorCode& status) {
  UParseError parseError{};
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(expression),
                                 caseSensitive ? 0 : UREGEX_CASE_INSENSITIVE, parseError, status));
  // The status decides, not the pointer: whatever came back along with a failure is dropped.
  if (U_FAILURE(status)) pattern.reset();
  return pattern;
}

// Checks that a string filter has what its match type needs. For a regular expression the check is
// the compilation itself, and `regexOut`, when given, receives the pattern so that evaluation does
// not compile it a second time. It is left untouched for the other types and on failure.
bool isValidStringFilter(const RecordView& filter, std::unique_ptr<icu::RegexPattern>* regexOut) {
  if (isNull(filter) || !filter.hasField(kStringMatchType)) {
    log(1, 9000, "String filter has no match type", {APMLogContext(describe(filter))});
    return false;
  }
  int32_t type = filter.getInt32(kStringMatchType);
  if (type == 0) {
    log(1, 9001, "String filter has unknown match type", {APMLogContext(describe(filter))});
    return false;
  }
  // A list filter needs at least one entry and no single expression, so it is settled before the
  // expression is looked at. The entries themselves are not checked here; evaluation skips those
  // that are not strings.
  if (type == kInList) {
    auto list = filter.getArray(kStringExpressionList);
    if (!list || list->empty()) {
      log(1, 9003, "String filter has no expression list", {APMLogContext(describe(filter))});
      return false;
    }
    return true;
  }
  // Only the presence of the expression is required. An empty one passes and is left to the
  // matching functions.
  auto expression = stringField(filter, kStringExpression);
  if (!expression) {
    log(1, 9002, "String filter has no expression", {APMLogContext(describe(filter))});
    return false;
  }
  if (type == kRegex) {
    UErrorCode status = U_ZERO_ERROR;
    auto pattern =
        compileRegex(std::string(*expression), flag(filter, kStringCaseSensitive), status);
    if (!pattern) {
      log(1, 9004, "Unable to parse regular expression",
          {APMLogContext(describe(filter)), APMLogContext(std::string(u_errorName(status)))});
      return false;
    }
    if (regexOut) *regexOut = std::move(pattern);
  }
  return true;
}

// The length is passed explicitly because a string_view need not end in a null character.
// Positions and lengths in the matching code count the UTF-16 units made here, not UTF-8 bytes.
icu::UnicodeString utf16(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Case-folded text that remembers where each folded unit came from, so that a case-insensitive
// search answers positions in the original UTF-16 units, as the platform's search does, even
// where folding changes the length ("ß" folds to "ss").
struct FoldedText {
  icu::UnicodeString folded;
  std::vector<int32_t> origin;  // per folded unit, then one past the end: original position
  std::vector<bool> boundary;   // per folded unit, then the end: a character starts here
  int32_t length = 0;           // original UTF-16 units
};

// Folds one character at a time, since folding the whole text at once would lose where each unit
// came from. For "aß" the folded text is "ass", the origins are 0, 1, 1, 2 and the boundaries are
// true, true, false, true, with a length of 2.
FoldedText foldWithPositions(const icu::UnicodeString& text) {
  FoldedText out;
  out.length = text.length();
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    // Steps by whole characters, so a surrogate pair is folded as one character and the next one
    // starts two units later.
    const int32_t next = text.moveIndex32(i, 1);
    icu::UnicodeString one(c);
    one.foldCase();
    // Each unit of a folded character points back to where that character began, and only the
    // first is a boundary. A match can therefore not begin or end in the middle of a character.
    for (int32_t k = 0; k < one.length(); ++k) {
      out.origin.push_back(i);
      out.boundary.push_back(k == 0);
    }
    out.folded.append(one);
    i = next;
  }
  // The extra entry for the end lets a match that reaches the end of the text look up its end
  // boundary without running past the vectors.
  out.origin.push_back(out.length);
  out.boundary.push_back(true);
  return out;
}

// A case-insensitive search for `expr` in `text`: the original position of the first (or, with
// `backwards`, the last) match that starts and ends on whole characters; -1 when none.
int32_t searchCaseInsensitive(const FoldedText& text, const icu::UnicodeString& expr,
                              bool backwards) {
  icu::UnicodeString needle(expr);
  needle.foldCase();
  // An empty expression is found nowhere, as in the case-sensitive matching.
  if (needle.isEmpty()) return -1;
  // Negative when the expression is longer than the text once both are folded; the loop then does
  // not run and the answer is -1.
  const int32_t last = text.folded.length() - needle.length();
  for (int32_t n = 0; n <= last; ++n) {
    // Both directions share one loop. Backwards, the candidates run from the last possible
    // position down to 0, so the first hit is the last match.
    const int32_t at = backwards ? last - n : n;
    // The boundaries are asked at both ends of the candidate. Searching "s" in "ß", folded to
    // "ss", fails at 0 because position 1 is no boundary, and fails at 1 because the match would
    // start there.
    if (text.boundary[at] && text.boundary[at + needle.length()] &&
        text.folded.compare(at, needle.length(), needle) == 0)
      return text.origin[at];
  }
  return -1;
}

// Compares UTF-16 units as they are. Regular expressions do not come through here, and a type
// without a case of its own is no match.
bool matchesCaseSensitive(int32_t type, const icu::UnicodeString& text,
                          const icu::UnicodeString& expr) {
  // An empty expression is found nowhere; a list entry is compared whole, so "" equals "".
  if (type == kInList) return text == expr;
  // Needed before the switch because startsWith and endsWith would accept an empty expression for
  // any text.
  if (expr.isEmpty()) return false;
  switch (type) {
    case kBeginsWith:
      return text.startsWith(expr);
    case kEndsWith:
      return text.endsWith(expr);
    case kContains:
      return text.indexOf(expr) >= 0;
    case kExact:
      return text == expr;
    default:
      return false;
  }
}

// Takes the text already folded, while the expression is folded inside the search. Positions and
// lengths compared here are those of the original strings, not of the folded ones.
bool matchesCaseInsensitive(int32_t type, const FoldedText& text, const icu::UnicodeString& expr) {
  switch (type) {
    case kBeginsWith:
      return searchCaseInsensitive(text, expr, false) == 0;
    // Searches from the back because the expression may also occur earlier. In "up_level_up", 11
    // units long, "UP" is found first at 0 but last at 9, and 9 equals 11 - 2.
    case kEndsWith: {
      const int32_t at = searchCaseInsensitive(text, expr, true);
      return at >= 0 && at == text.length - expr.length();
    }
    case kContains:
      return searchCaseInsensitive(text, expr, false) >= 0;
    // Lengths are compared before folding, so "ß" and "ss" are not equal here although they fold
    // to the same text.
    case kExact:
    case kInList:
      // Found at the start, and the two are as long as each other.
      return text.length == expr.length() && searchCaseInsensitive(text, expr, false) == 0;
    default:
      return false;
  }
}

}  // namespace

namespace {

// Accepts a filter with a known comparison type and numeric text in the fields which that type
// uses: the value for the single comparisons, min and max for kBetween. Fields that the type does
// not use are not looked at.
bool isValidNumberFilter(const RecordView& filter) {
  if (isNull(filter) || !filter.hasField(kNumberComparisonType)) {
    log(1, 8006, "Number filter has no comparison type", {APMLogContext(describe(filter))});
    return false;
  }
  int32_t type = filter.getInt32(kNumberComparisonType);
  if (type == 0) {
    log(1, 8007, "Number filter has unknown comparison type", {APMLogContext(describe(filter))});
    return false;
  }
  // The evaluators rely on this range check: past it the type is one of the four in Comparison.
  if (type < 0 || type > kBetween) {
    log(1, 8011, "Number filter has a real unknown comparison type",
        {APMLogContext(describe(filter))});
    return false;
  }
  // A missing field fails just like text that is not a number.
  auto numeric = [&](int32_t slot) {
    auto text = stringField(filter, slot);
    return text && APMIsValidNumericString(*text);
  };
  if (type != kBetween) {
    if (!numeric(kNumberValue)) {
      log(1, 8008, "Numeric filter does not have a valid comparison value. Filter",
          {APMLogContext(describe(filter))});
      return false;
    }
    return true;
  }
  // Both bounds are checked before answering, so a filter with two bad bounds logs both.
  bool ok = true;
  if (!numeric(kNumberMin)) {
    log(1, 8009, "Numeric filter does not have a valid min comparison value. Filter",
        {APMLogContext(describe(filter))});
    ok = false;
  }
  if (!numeric(kNumberMax)) {
    log(1, 8010, "Numeric filter does not have a valid max comparison value. Filter",
        {APMLogContext(describe(filter))});
    ok = false;
  }
  return ok;
}

}  // namespace

// A null filter is invalid and is logged as having no comparison type.
bool APMAudienceIsValidNumberFilter(const APMPBNumberFilter* filter) {
  return isValidNumberFilter(viewOf(filter, APMPBNumberFilter::descriptor()));
}

// Null is invalid here too. A regular expression is compiled only to see whether it can be, and
// the pattern is dropped.
bool APMAudienceIsValidStringFilter(const APMPBStringFilter* filter) {
  return isValidStringFilter(viewOf(filter, APMPBStringFilter::descriptor()), nullptr);
}

// Answers whether one audience can be accepted, with the first problem found in `error`: code 9
// for the audience itself, 10 for its event filters and 11 for its property filters. `seen` holds
// the ids of the audiences before this one and is not changed, so the caller has to add each id
// for duplicates to be noticed.
bool APMIsValidAudienceProto(const APMPBAudience& audience, const std::set<int32_t>& seen,
                             platform::Error* error) {
  const auto* a = &audience;
  if (!NANOHasField(a, kAudienceID)) {
    APMSetError(error, 9, "Missing audience ID");
    return false;
  }
  int32_t audienceID = NANOGetInt32(a, kAudienceID);
  if (audienceID < 0) {
    APMSetError(error, 9, "Audience ID is negative");
    return false;
  }
  if (seen.count(audienceID)) {
    APMSetError(error, 9, "Duplicate audience ID");
    return false;
  }
  // A missing list is treated as an empty one. An audience may have filters of one kind only, but
  // not neither.
  auto eventFilters = NANOGetArray<APMPBEventFilter>(a, kAudienceEventFilters)
                          .value_or(std::vector<std::shared_ptr<APMPBEventFilter>>{});
  auto propertyFilters = NANOGetArray<APMPBPropertyFilter>(a, kAudiencePropertyFilters)
                             .value_or(std::vector<std::shared_ptr<APMPBPropertyFilter>>{});
  if (eventFilters.empty() && propertyFilters.empty()) {
    APMSetError(error, 9, "Audience missing filters arrays");
    return false;
  }
  auto config = APMRemoteConfig::current();
  const int64_t maxFilters = config->maxFiltersPerAudience();
  const int64_t total = static_cast<int64_t>(eventFilters.size() + propertyFilters.size());
  // The limit covers event and property filters together: with a limit of 5, three of each is
  // refused.
  if (total < 1 || total > maxFilters) {
    APMSetError(error, 9, "Audience filter count out of range");
    return false;
  }
  // One set for both loops, so an event filter and a property filter of the same audience cannot
  // share an id. Stored results are kept per audience, which leaves the filter id to tell its
  // filters apart.
  std::set<int32_t> filterIDs;
  for (const auto& f : eventFilters) {
    auto name = stringField(f.get(), kEventFilterName);
    if (!name || name->empty()) {
      APMSetError(error, 10, "Event filter missing event name");
      return false;
    }
    if (!NANOHasField(f.get(), kEventFilterID)) {
      APMSetError(error, 10, "Missing event filter ID");
      return false;
    }
    int32_t id = NANOGetInt32(f.get(), kEventFilterID);
    // Ids are bounded by the same limit as the number of filters: with a limit of 5 they run from
    // 0 to 4.
    if (id < 0 || id >= maxFilters) {
      APMSetError(error, 10, "Event filter ID is out of range");
      return false;
    }
    // insert reports whether the id was new, which makes the check and the recording one step.
    if (!filterIDs.insert(id).second) {
      APMSetError(error, 10, "Duplicate event filter ID");
      return false;
    }
    // The count filter is optional, but once present it has to be valid; one that is present and
    // cannot be read arrives as null and is refused.
    if (NANOHasField(f.get(), kEventFilterCount)) {
      auto count = NANOGetMessage<APMPBNumberFilter>(f.get(), kEventFilterCount);
      // Evaluation compares the count as a decimal made from an integer, so a filter that asks for
      // floating-point comparison is refused.
      if (count && flag(count.get(), kNumberAsFloat)) {
        APMSetError(error, 10, "Event filter has float event count filter");
        return false;
      }
      if (!APMAudienceIsValidNumberFilter(count.get())) {
        APMSetError(error, 10, "Event filter has invalid event count filter");
        return false;
      }
    }
    // No parameter filters is fine: the event filter then depends on the name, and on the count if
    // there is one.
    auto parameters = NANOGetArray<APMPBFilter>(f.get(), kEventFilterParameters)
                          .value_or(std::vector<std::shared_ptr<APMPBFilter>>{});
    if (static_cast<int64_t>(parameters.size()) > config->maxParametersPerFilter()) {
      APMSetError(error, 10, "Event filter parameters filters count out of range");
      return false;
    }
    for (const auto& p : parameters) {
      auto parameterName = stringField(p.get(), kFilterParameterName);
      if (!parameterName || parameterName->empty()) {
        APMSetError(error, 10, "Event filter missing parameter name");
        return false;
      }
      bool hasNumber = NANOHasField(p.get(), kFilterNumber);
      bool hasString = NANOHasField(p.get(), kFilterString);
      // Equal flags mean that the parameter filter has both kinds or neither, and each is refused.
      if (hasNumber == hasString) {
        APMSetError(error, 10, "Event filter must have exactly one of number or string filter");
        return false;
      }
      if (hasNumber && !APMAudienceIsValidNumberFilter(
                           NANOGetMessage<APMPBNumberFilter>(p.get(), kFilterNumber).get())) {
        APMSetError(error, 10, "Event filter has invalid number filter");
        return false;
      }
      // This compiles regular expressions, so a pattern with a syntax error is refused together
      // with its audience and not first met when an event arrives.
      if (hasString && !APMAudienceIsValidStringFilter(
                           NANOGetMessage<APMPBStringFilter>(p.get(), kFilterString).get())) {
        APMSetError(error, 10, "Event filter has invalid string filter");
        return false;
      }
    }
  }
  // The same checks as for event filters, with code 11. A property filter has exactly one inner
  // filter and no count, and its ids are added to the set that the event filters have filled.
  for (const auto& f : propertyFilters) {
    auto name = stringField(f.get(), kPropertyFilterName);
    if (!name || name->empty()) {
      APMSetError(error, 11, "Property filter missing property name");
      return false;
    }
    if (!NANOHasField(f.get(), kPropertyFilterID)) {
      APMSetError(error, 11, "Missing property filter ID");
      return false;
    }
    int32_t id = NANOGetInt32(f.get(), kPropertyFilterID);
    if (id < 0 || id >= maxFilters) {
      APMSetError(error, 11, "Property filter ID is out of range");
      return false;
    }
    if (!filterIDs.insert(id).second) {
      APMSetError(error, 11, "Duplicate property filter ID");
      return false;
    }
    // The inner filter is required. Without it there would be nothing to compare the property
    // with.
    auto filter = NANOGetMessage<APMPBFilter>(f.get(), kPropertyFilterFilter);
    if (!filter) {
      APMSetError(error, 11, "Property filter has no filter");
      return false;
    }
    bool hasNumber = NANOHasField(filter.get(), kFilterNumber);
    bool hasString = NANOHasField(filter.get(), kFilterString);
    if (hasNumber == hasString) {
      APMSetError(error, 11, "Property filter must have exactly one of number or string filter");
      return false;
    }
    if (hasNumber && !APMAudienceIsValidNumberFilter(
                         NANOGetMessage<APMPBNumberFilter>(filter.get(), kFilterNumber).get())) {
      APMSetError(error, 11, "Property filter has invalid number filter");
      return false;
    }
    if (hasString && !APMAudienceIsValidStringFilter(
                         NANOGetMessage<APMPBStringFilter>(filter.get(), kFilterString).get())) {
      APMSetError(error, 11, "Property filter has invalid string filter");
      return false;
    }
  }
  return true;
}

// Turns a stored or sent property message into a user attribute, or nullopt when it carries no
// value. The origin is left empty.
std::optional<APMUserAttribute> APMConvertNanoToUserProperty(const APMPBUserAttribute& message) {
  const auto* m = &message;
  std::optional<APMValue> value;
  // The first field present decides, in the order string, double, integer. A string field that is
  // present but yields no text does not fall through to the numbers.
  if (NANOHasField(m, kUserAttributeString)) {
    if (auto s = NANOGetString(m, kUserAttributeString)) value = APMValue(*s);
  } else if (NANOHasField(m, kUserAttributeDouble)) {
    value = APMValue(NANOGetDouble(m, kUserAttributeDouble));
  } else if (NANOHasField(m, kUserAttributeInt)) {
    value = APMValue(NANOGetInt64(m, kUserAttributeInt));
  }
  if (!value) return std::nullopt;
  std::string name = NANOGetString(m, kUserAttributeName).value_or("");
  // The message counts milliseconds and the attribute seconds: 1500 becomes 1.5. Converting before
  // dividing keeps the fraction.
  double time = static_cast<double>(NANOGetInt64(m, kUserAttributeSetTimestamp)) / 1000.0;
  return APMUserAttribute::initWithOrigin("", std::move(name), std::move(*value), time);
}

namespace {

// Declared ahead because evaluateFilterWithValue chooses among the three evaluators and stands
// before them.
APMAudienceOutcome evaluateNumberWithDouble(const RecordView& filter, double v);
APMAudienceOutcome evaluateNumberWithDecimal(const RecordView& filter,
                                             const std::optional<APMDecimal>& value);
APMAudienceOutcome evaluateStringWithString(const RecordView& filter,
                                            const std::optional<std::string>& text);

// Picks the comparison from the kind of filter and the type of the value, then applies negation. A
// number filter takes doubles, integers and numeric strings; a string filter takes strings only.
// If a filter that was not validated has both kinds, the number filter is used.
APMAudienceOutcome evaluateFilterWithValue(const RecordView& filter, const APMValue& value) {
  if (isNull(filter)) return std::nullopt;
  const bool hasNumber = filter.hasField(kFilterNumber);
  const bool hasString = filter.hasField(kFilterString);
  if (!hasNumber && !hasString) {
    log(1, 7000,
        "Filter has neither a number nor string filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  APMAudienceOutcome outcome;
  if (hasNumber) {
    RecordView number = subView(filter, kFilterNumber, APMPBNumberFilter::descriptor());
    if (value.isDouble()) {
      // NaN and infinity give no outcome. A comparison with NaN is false, which a negated filter
      // would turn into true.
      if (!std::isfinite(value.doubleValue())) {
        log(3, 7002, "Value is not within double range. Audience filter will not be evaluated");
        return std::nullopt;
      }
      outcome = evaluateNumberWithDouble(number, value.doubleValue());
    } else if (value.isInt64()) {
      // Integers are compared as decimals, as are numeric strings below; only values that are
      // already doubles go through the double comparison.
      outcome = evaluateNumberWithDecimal(number, APMDecimal::fromInt64(value.int64Value()));
    } else if (value.isString()) {
      // Text that is not a number gives no outcome rather than false, so negation cannot make a
      // match of it.
      if (!APMIsValidNumericString(*value.stringValue())) {
        log(3, 7001,
            "String value is not a numeric value. Audience filter will not be evaluated. Value, "
            "filter",
            {APMLogContext(*value.stringValue()), APMLogContext(describe(filter))});
        return std::nullopt;
      }
      outcome =
          evaluateNumberWithDecimal(number, APMParseNumericValueFromString(*value.stringValue()));
    } else {
      return std::nullopt;
    }
  } else {
    if (!value.isString()) {
      log(3, 7003, "Value is not a string. Audience filter will not be evaluated");
      return std::nullopt;
    }
    RecordView string = subView(filter, kFilterString, APMPBStringFilter::descriptor());
    outcome = evaluateStringWithString(string, *value.stringValue());
  }
  // Only a real outcome is negated. With the exact expression "gold" and the value "silver", false
  // becomes true, while a missing outcome stays missing.
  if (outcome && flag(filter, kFilterNegate)) outcome = !*outcome;
  return outcome;
}

// Compares in double arithmetic. The filter is validated first because the public functions reach
// this without the audience check.
APMAudienceOutcome evaluateNumberWithDouble(const RecordView& filter, double v) {
  if (!isValidNumberFilter(filter)) return std::nullopt;
  int32_t type = filter.getInt32(kNumberComparisonType);
  std::optional<double> c, min, max;
  if (type == kBetween) {
    min = formattedDouble(stringField(filter, kNumberMin));
    max = formattedDouble(stringField(filter, kNumberMax));
  } else {
    c = formattedDouble(stringField(filter, kNumberValue));
  }
  // formattedDouble asks for more than validation does, such as a value within the range of a
  // double, so its answers are checked before the switch dereferences them.
  if (type == kBetween ? (!min || !max) : !c) {
    log(1, 8012,
        "Number filter is invalid, the comparison filter is not valid. Audience filter will not "
        "be evaluated");
    return std::nullopt;
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  switch (type) {
    case kLessThan:
      return v < *c;
    case kGreaterThan:
      return v > *c;
    // The bounds lie two steps away and are exclusive, which admits the value and one neighbour on
    // each side. For "0.3", the double 0.1 + 0.2, which is 0.30000000000000004, therefore still
    // counts as equal.
    case kEqual: {
      // Within one representable step of the comparison value.
      double below = std::nextafter(std::nextafter(*c, -inf), -inf);
      double above = std::nextafter(std::nextafter(*c, inf), inf);
      return below < v && v < above;
    }
    // Both bounds belong to the range.
    case kBetween:
      return *min <= v && v <= *max;
    default:
      log(1, 8013,
          "Validated double number filter has unknown comparison type. Audience filter will not "
          "be evaluated");
      return std::nullopt;
  }
}

// The decimal counterpart, used for event counts, integers and numeric strings. Equality is exact
// here, without the one-step tolerance of the double comparison.
APMAudienceOutcome evaluateNumberWithDecimal(const RecordView& filter,
                                             const std::optional<APMDecimal>& value) {
  // A value that could not be parsed arrives as nullopt and gives no outcome.
  if (!isValidNumberFilter(filter) || !value) return std::nullopt;
  int32_t type = filter.getInt32(kNumberComparisonType);
  bool valid = true;
  std::optional<APMDecimal> c, min, max;
  // Logs its own code and clears `valid` instead of returning, so that a bad min does not hide a
  // bad max. The switch below dereferences the parsed values and may be reached only while `valid`
  // holds.
  auto parse = [&](int32_t slot, int64_t code, const char* message) {
    auto text = stringField(filter, slot);
    std::optional<APMDecimal> parsed = text ? APMParseNumericValueFromString(*text) : std::nullopt;
    if (!parsed) {
      log(1, code, message);
      valid = false;
    }
    return parsed;
  };
  if (type == kBetween) {
    if (!filter.hasField(kNumberMin) || !filter.hasField(kNumberMax)) {
      log(1, 8003, "Number filter does not have both min and max comparison values");
      valid = false;
    } else {
      min = parse(kNumberMin, 8004, "Number filter min comparison value is not a number");
      max = parse(kNumberMax, 8005, "Number filter max comparison value is not a number");
    }
  } else if (!filter.hasField(kNumberValue)) {
    log(1, 8001, "Number filter has no comparison value");
    valid = false;
  } else {
    c = parse(kNumberValue, 8002, "Number filter comparison value is not a number");
  }
  if (!valid) {
    log(1, 8015,
        "Parsed decimal number comparison values are not valid. Audience filter will not be "
        "evaluated. Filter",
        {APMLogContext(describe(filter))});
    return std::nullopt;
  }
  switch (type) {
    case kLessThan:
      return *value < *c;
    case kGreaterThan:
      return *value > *c;
    case kEqual:
      return *value == *c;
    case kBetween:
      // An inclusive range written with < and >: 5 lies between 5 and 10 because it is neither
      // below 5 nor above 10.
      return !(*value < *min) && !(*value > *max);
    default:
      log(1, 8016,
          "Validated decimal number for number filter has unknown comparison type. Audience "
          "filter will not be evaluated");
      return std::nullopt;
  }
}

// Validates the filter, converts the text to UTF-16 once and runs the match its type asks for.
// False means that the text was compared and did not match; none means that it was not compared.
APMAudienceOutcome evaluateStringWithString(const RecordView& filter,
                                            const std::optional<std::string>& text) {
  if (!text) {
    log(1, 9005, "Evaluation string is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  // Filled by the validation when the type is kRegex. It has to outlive the matcher made from it,
  // as `value` does, since ICU's matcher refers to both.
  std::unique_ptr<icu::RegexPattern> regex;
  if (!isValidStringFilter(filter, &regex)) {
    log(1, 9006, "String filter is invalid. Audience filter will not be evaluated");
    return std::nullopt;
  }
  const int32_t type = filter.getInt32(kStringMatchType);
  const bool caseSensitive = flag(filter, kStringCaseSensitive);
  const icu::UnicodeString value = utf16(*text);
  // Folded once and shared by every entry of a list. In the case-sensitive case it stays empty and
  // is not read.
  const FoldedText foldedValue = caseSensitive ? FoldedText{} : foldWithPositions(value);
  // Takes the match type as an argument and the expression as text, so that single expressions and
  // list entries go through the same code.
  auto matches = [&](int32_t matchType, std::string_view expression) {
    const icu::UnicodeString expr = utf16(expression);
    return caseSensitive ? matchesCaseSensitive(matchType, value, expr)
                         : matchesCaseInsensitive(matchType, foldedValue, expr);
  };
  switch (type) {
    case kRegex: {
      if (!regex) {
        log(1, 9008, "Parsed regex is nil. Audience filter will not be evaluated");
        return std::nullopt;
      }
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(value, status));
      // The limit has to be set before the search starts. ICU counts it in steps of its match
      // engine, so it is not a number of milliseconds.
      if (U_SUCCESS(status)) matcher->setTimeLimit(kRegexTimeLimit, status);
      // `find` looks for the pattern anywhere in the value; an expression has to carry its own
      // anchors to cover the whole text. The check of `status` first also keeps a matcher that
      // could not be made from being used.
      bool found = U_SUCCESS(status) && matcher->find(status);
      // A search that was stopped, by its time limit or otherwise, found out nothing: storing
      // "false" for it would be a result the filter never had.
      if (U_FAILURE(status)) {
        log(1, 9009,
            "Regular expression could not be evaluated. Audience filter will not be evaluated. "
            "Error",
            {APMLogContext(std::string(u_errorName(status)))});
        return std::nullopt;
      }
      return found;
    }
    case kBeginsWith:
    case kEndsWith:
    case kContains:
    case kExact:
      return matches(type, stringField(filter, kStringExpression).value_or(""));
    case kInList: {
      // One equal entry is enough. Entries that are not strings are passed over without spoiling
      // the filter.
      for (const auto& entry : filter.getArray(kStringExpressionList).value_or(platform::List{})) {
        if (entry.isString() && matches(kInList, *entry.stringIf())) return true;
      }
      return false;
    }
    case 0:
      log(1, 9007,
          "Validated string filter has unknown comparison type. Audience filter will not be "
          "evaluated");
      return std::nullopt;
    // A nonzero type without a case of its own is no match.
    default:
      return false;
  }
}

}  // namespace

// The name, the count and all parameter filters have to hold. They are taken in that order and the
// first that is not true decides the answer, be it false or none. `aggregates` may be null as long
// as the filter has no count.
APMAudienceOutcome APMAudienceEvaluateEventFilter(const APMPBEventFilter* eventFilter,
                                                  const std::string& eventName,
                                                  const APMParameters& parameters,
                                                  const APMEventAggregates* aggregates) {
  if (!eventFilter) {
    log(1, 7004, "Event filter is nil. Audience filter will not be evaluated",
        {APMLogContext(eventName)});
    return std::nullopt;
  }
  if (eventName.empty()) {
    log(1, 7005, "Event name is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  const RecordView filter(*eventFilter);
  auto filterName = stringField(filter, kEventFilterName);
  if (!filterName || *filterName != eventName) {
    log(1, 7006,
        "Event filter name does not match event name. Audience filter will not be evaluated",
        {APMLogContext(filterName.value_or("")), APMLogContext(eventName)});
    return std::nullopt;
  }
  const bool hasCount = filter.hasField(kEventFilterCount);
  auto parameterFilters = filter.items(kEventFilterParameters).value_or(std::vector<RecordView>{});
  // A filter with neither a count nor parameter filters is satisfied by the event's name alone.
  if (!hasCount && parameterFilters.empty()) return true;
  if (hasCount) {
    // Counts of another event would give a wrong answer without any sign of it, so the name is
    // compared before a count is read.
    if (!aggregates || aggregates->name() != eventName) {
      log(1, 7007,
          "Event aggregates name does not match event name. Audience filter will not be "
          "evaluated",
          {APMLogContext(aggregates ? aggregates->name() : ""), APMLogContext(eventName),
           APMLogContext(describe(filter))});
      return std::nullopt;
    }
    // The scope picks the count. After three events in all, one of them in this session, a filter
    // for more than 2 is true over the lifetime and false for the session.
    int64_t count = flag(filter, kEventFilterSessionScoped) ? aggregates->currentSessionCount()
                                                            : aggregates->lifetimeCount();
    auto outcome = evaluateNumberWithDecimal(
        subView(filter, kEventFilterCount, APMPBNumberFilter::descriptor()),
        APMDecimal::fromInt64(count));
    // Comparing with an optional true catches both false and none, and returns whichever it was.
    if (outcome != std::optional<bool>(true)) return outcome;
  }
  for (const RecordView& p : parameterFilters) {
    auto name = stringField(p, kFilterParameterName);
    if (!name || name->empty()) {
      log(1, 7008,
          "Event filter does not have parameter name. Audience filter will not be evaluated");
      return std::nullopt;
    }
    auto it = parameters.find(std::string(*name));
    // A parameter that the event does not have gives none, not false, so a negated filter does not
    // match an event just because the parameter is missing.
    if (it == parameters.end()) {
      log(3, 7009,
          "Event does not have parameter required by filter. Audience filter will not be "
          "evaluated",
          {APMLogContext(eventName), APMLogContext(*name), APMLogContext(describe(filter))});
      return std::nullopt;
    }
    // Event parameters are stricter than user properties: the text "12" is not parsed for a number
    // filter here, whereas evaluateFilterWithValue would do so for a property.
    if (it->second.isString() && !p.hasField(kFilterString)) {
      log(3, 7010,
          "Event param is a string and the filter does not have a string filter. Audience "
          "filter will not be evaluated. Event name, event params, filter",
          {APMLogContext(eventName), APMLogContext(*name), APMLogContext(describe(filter))});
      return std::nullopt;
    }
    auto outcome = evaluateFilterWithValue(p, it->second);
    // Later parameters are not looked at once one fails. If the first filter is false and the
    // second one's parameter is missing, the answer is false.
    if (outcome != std::optional<bool>(true)) return outcome;
  }
  return true;
}

// A property filter has no count or parameters: once the names agree, the outcome is that of its
// inner filter, negation included.
APMAudienceOutcome APMAudienceEvaluatePropertyFilter(const APMPBPropertyFilter* propertyFilter,
                                                     const APMUserAttribute* property) {
  if (!propertyFilter) {
    log(1, 7011, "Property filter is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (!property) {
    log(1, 7012, "User property is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  const RecordView filter(*propertyFilter);
  auto name = stringField(filter, kPropertyFilterName);
  if (!name || *name != property->name()) {
    log(1, 7013,
        "User property name does not match property filter name. Audience filter will not be "
        "evaluated",
        {APMLogContext(name.value_or("")), APMLogContext(property->name())});
    return std::nullopt;
  }
  auto inner = filter.message(kPropertyFilterFilter);
  if (!inner) {
    log(1, 7014, "Property filter does not have filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  const APMValue& value = property->value();
  // Refused here under the property's name, since the shared evaluator would answer none for a
  // number filter without logging why.
  if (!value.isString() && !value.isInt64() && !value.isDouble()) {
    log(1, 7015, "Unknown user property type. Audience filter will not be evaluated. Property Name",
        {APMLogContext(property->name())});
    return std::nullopt;
  }
  return evaluateFilterWithValue(*inner, value);
}

// A null filter answers none without a log entry, unlike the number and string functions below,
// whose validators log it.
APMAudienceOutcome APMAudienceEvaluateFilterWithValue(const APMPBFilter* filter,
                                                      const APMValue& value) {
  return evaluateFilterWithValue(viewOf(filter, APMPBFilter::descriptor()), value);
}

APMAudienceOutcome APMAudienceEvaluateNumberFilterWithDouble(const APMPBNumberFilter* filter,
                                                             double v) {
  return evaluateNumberWithDouble(viewOf(filter, APMPBNumberFilter::descriptor()), v);
}

// Goes through the decimal comparison, so an integer has to equal the filter's value exactly.
APMAudienceOutcome APMAudienceEvaluateNumberFilterWithInt64(const APMPBNumberFilter* filter,
                                                            int64_t value) {
  return APMAudienceEvaluateNumberFilterWithDecimalNumber(filter, APMDecimal::fromInt64(value));
}

APMAudienceOutcome APMAudienceEvaluateNumberFilterWithDecimalNumber(
    const APMPBNumberFilter* filter, const std::optional<APMDecimal>& value) {
  return evaluateNumberWithDecimal(viewOf(filter, APMPBNumberFilter::descriptor()), value);
}

// Missing text and a null filter both give none. The text is looked at first, so when both are
// missing only the text is logged.
APMAudienceOutcome APMAudienceEvaluateStringFilterWithString(
    const APMPBStringFilter* filter, const std::optional<std::string>& text) {
  return evaluateStringWithString(viewOf(filter, APMPBStringFilter::descriptor()), text);
}
