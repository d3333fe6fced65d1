/*
 * Translates event, parameter and user property names through constant lookup tables and answers
 * yes-or-no questions about a name from fixed sets. Each table or set is a function-local static,
 * built on the first call that reaches it and shared by later calls, so no start-up order has to
 * be arranged. The internal-to-public event table is computed from the public-to-internal one,
 * which makes the row order there part of the behaviour. Matching is exact and case-sensitive, and
 * the set checks do not translate between public and internal spellings first.
 */
#include "measurement/rules/event_names.h"

#include <array>

#include "measurement/base/monitor.h"

// Keeps the pairs twice: the vector preserves order and repeated keys for callers that walk
// pairs(), while the map answers lookups. With a repeated key, size() is therefore larger than the
// number of keys that can be found.
APMNameTable::APMNameTable(std::vector<std::pair<std::string, std::string>> pairs)
    : pairs_(std::move(pairs)) {
  // Must read the member, not the parameter, whose contents were moved away in the initialiser
  // list.
  for (const auto& [k, v] : pairs_) byKey_.emplace(k, v);  // the first pair of a key wins
}

// The map's std::less<> comparator lets a string_view be compared directly, without building a
// std::string for each lookup.
bool APMNameTable::containsKey(std::string_view key) const { return byKey_.count(key) != 0; }

// Goes from the first of a pair to the second only; the opposite direction needs a table of its
// own. An unknown key gives nullopt, and a hit returns a copy the caller owns.
std::optional<std::string> APMNameTable::valueForKey(std::string_view key) const {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  return it->second;
}

// Two public names share one internal name: "ga_campaign" and "rozororu_campaign" both give
// "_cmp". Their order does not affect lookups here, but the later row decides what
// APMExternalEventNames returns for "_cmp", so keep it when adding or sorting rows.
const APMNameTable& APMInternalEventNames() {
  static const APMNameTable table({
      {"adunit_exposure", "_xu"},
      {"ad_activeview", "_aa"},
      {"ad_click", "_ac"},
      {"ad_exposure", "_xa"},
      {"ad_impression", "_ai"},
      {"ad_query", "_aq"},
      {"ad_reward", "_ar"},
      {"app_clear_data", "_cd"},
      {"app_exception", "_ae"},
      {"app_remove", "_ui"},
      {"app_store_refund", "_asr"},
      {"app_store_subscription_cancel", "_asse"},
      {"app_store_subscription_convert", "_assc"},
      {"app_store_subscription_renew", "_assr"},
      {"app_update", "_au"},
      {"app_upgrade", "_ug"},
      {"ga_campaign", "_cmp"},
      {"ga_extra_parameter", "_ep"},
      {"in_app_purchase", "_iap"},
      {"notification_dismiss", "_nd"},
      {"notification_foreground", "_nf"},
      {"notification_open", "_no"},
      {"notification_receive", "_nr"},
      {"os_update", "_ou"},
      {"screen_view", "_vs"},
      {"session_start", "_s"},
      {"session_start_with_rollout", "_ssr"},
      {"user_engagement", "_e"},
      {"error", "_err"},
      {"rozororu_campaign", "_cmp"},
      {"first_open", "_f"},
      {"first_visit", "_v"},
  });
  return table;
}

const APMNameTable& APMExternalEventNames() {
  // The lambda runs once, during initialisation, and its call to APMInternalEventNames builds that
  // table first if needed. That function must not call back into this one, or the initialisation
  // would become circular.
  static const APMNameTable table([] {
    std::vector<std::pair<std::string, std::string>> reversed;
    // Later pairs of one internal name replace earlier ones, so "_cmp" reads
    // "rozororu_campaign".
    std::map<std::string, std::string> byInternal;
    // Assignment through [] is what lets the last pair win. Passing swapped pairs straight to
    // APMNameTable would keep the first instead, and "_cmp" would read "ga_campaign".
    for (const auto& [pub, internal] : APMInternalEventNames().pairs()) byInternal[internal] = pub;
    // Internal names are unique by now, so the 32 source pairs become 31, listed in sorted order
    // of internal name rather than in source order.
    for (const auto& [internal, pub] : byInternal) reversed.emplace_back(internal, pub);
    return reversed;
  }());
  return table;
}

// Both pairs also stand in APMInternalEventNames with the same values; a change to either internal
// name has to be made in both tables.
const APMNameTable& APMInternalEventNamesByPublicEventNames() {
  static const APMNameTable table({{"ad_impression", "_ai"}, {"in_app_purchase", "_iap"}});
  return table;
}

// Several parameters have two public spellings, such as "rozororu_error" and "ga_error" for
// "_err", so this table cannot be reversed without choosing one. Internal names are unique only
// per kind: "_ai" is "ad_unit_id" here but "ad_impression" among events.
const APMNameTable& APMInternalParameterNames() {
  static const APMNameTable table({
      {"ad_event_id", "_aeid"},
      {"ad_unit_id", "_ai"},
      {"app_in_background", "_aib"},
      {"customer_type", "_ct"},
      {"deferred_analytics_collection", "_dac"},
      {"engagement_time_msec", "_et"},
      {"exposure_time", "_xt"},
      {"rozororu_conversion", "_c"},
      {"rozororu_debug", "_dbg"},
      {"rozororu_error", "_err"},
      {"rozororu_error_length", "_el"},
      {"rozororu_error_value", "_ev"},
      {"rozororu_event_origin", "_o"},
      {"rozororu_feature_rollouts", "_ffr"},
      {"rozororu_previous_class", "_pc"},
      {"rozororu_previous_id", "_pi"},
      {"rozororu_previous_screen", "_pn"},
      {"rozororu_realtime", "_r"},
      {"rozororu_screen", "_sn"},
      {"rozororu_screen_class", "_sc"},
      {"rozororu_screen_id", "_si"},
      {"ga_conversion", "_c"},
      {"ga_debug", "_dbg"},
      {"ga_dedupe_id", "_did"},
      {"ga_error", "_err"},
      {"ga_error_length", "_el"},
      {"ga_error_value", "_ev"},
      {"ga_event_id", "_eid"},
      {"ga_event_name", "_en"},
      {"ga_event_origin", "_o"},
      {"ga_extra_params_ct", "_epc"},
      {"ga_group_name", "_gn"},
      {"ga_index", "_i"},
      {"ga_list_length", "_ll"},
      {"ga_previous_class", "_pc"},
      {"ga_previous_id", "_pi"},
      {"ga_previous_screen", "_pn"},
      {"ga_realtime", "_r"},
      {"ga_screen", "_sn"},
      {"ga_screen_class", "_sc"},
      {"ga_screen_id", "_si"},
      {"message_id", "_nmid"},
      {"message_name", "_nmn"},
      {"message_time", "_nmt"},
      {"message_tracking_id", "_nmtid"},
      {"message_type", "_nmc"},
      {"message_device_time", "_ndt"},
      {"previous_app_version", "_pv"},
      {"previous_first_open_count", "_pfo"},
      {"previous_first_open_timestamp", "_pft"},
      {"previous_dmp_app_id", "_pdmp"},
      {"previous_os_version", "_po"},
      {"session_id", "_sid"},
      {"session_number", "_sno"},
      {"topic", "_nt"},
      {"update_with_analytics", "_uwa"},
  });
  return table;
}

// "_sid" and "_sno" also occur as internal parameter names, where their public names are
// "session_id" and "session_number", so the kind of name must be known before choosing a table.
const APMNameTable& APMInternalUserPropertyNames() {
  static const APMNameTable table({
      {"rozororu_last_notification", "_ln"},
      {"first_open_after_install", "_fi"},
      {"first_open_time", "_fot"},
      {"ga_session_id", "_sid"},
      {"ga_session_number", "_sno"},
      {"last_advertising_id_reset", "_lair"},
      {"last_deep_link_referrer", "_ldl"},
      {"lifetime_user_engagement", "_lte"},
      {"session_user_engagement", "_se"},
      {"user_id", "_id"},
  });
  return table;
}

// Codes are not contiguous: 24 to 27 have no entry, so look a code up with find and handle a miss
// instead of treating the map as an index.
const std::map<int64_t, std::string>& APMErrorEventCodeNames() {
  static const std::map<int64_t, std::string> table = {
      {0, "NoError"},
      {1, "InvalidDMPAppID"},
      {2, "InvalidEventName"},
      {3, "InvalidParameterName"},
      {4, "InvalidParameterValue"},
      {5, "ParameterLimitReached"},
      {6, "InvalidUserPropertyName"},
      {7, "UserPropertyValueTooLong"},
      {8, "EventLimitReached"},
      {9, "UserPropertyLimitReached"},
      {10, "ConversionEventLimitReached"},
      {11, "EventIsBlocked"},
      {12, "UserPropertyIsBlocked"},
      {13, "EventNameIsReserved"},
      {14, "ParameterNameIsReserved"},
      {15, "UserPropertyNameIsReserved"},
      {16, "PublicEventLimitReached"},
      {17, "TooManyExtraParamEvents"},
      {18, "ValueIsNotNumeric"},
      {19, "CurrencyCodeIsMissingOrInvalid"},
      {20, "InvalidArrayParamName"},
      {21, "InvalidArrayParamEventName"},
      {22, "InvalidArrayParamNesting"},
      {23, "CustomParamsInArrayElement"},
      {28, "ItemScopedCustomParameterLimitReached"},
  };
  return table;
}

namespace {
using NameSet = std::set<std::string, std::less<>>;
}

// Holds public spellings only; "in_app_purchase" and "_iap" are not members although
// APMIsPurchaseEventName accepts both.
bool APMEventUtilIsValidEcommerceEventName(std::string_view name) {
  static const NameSet set = {"add_payment_info",
                              "add_shipping_info",
                              "add_to_cart",
                              "add_to_wishlist",
                              "begin_checkout",
                              "purchase",
                              "refund",
                              "remove_from_cart",
                              "select_item",
                              "select_promotion",
                              "view_cart",
                              "view_item",
                              "view_item_list",
                              "view_promotion",
                              "ecommerce_purchase",
                              "checkout_progress",
                              "purchase_refund",
                              "select_content",
                              "set_checkout_option",
                              "view_search_results"};
  return set.count(name) != 0;
}

// Names are listed one by one, with no prefix or pattern rule: "item_category2" to
// "item_category5" match, "item_category6" does not.
bool APMEventUtilIsPredefinedEcommerceItemsParam(std::string_view name) {
  static const NameSet set = {"affiliation",     "coupon",         "creative_name",
                              "creative_slot",   "currency",       "discount",
                              "index",           "item_id",        "item_brand",
                              "item_category",   "item_category2", "item_category3",
                              "item_category4",  "item_category5", "item_list_name",
                              "item_list_id",    "item_name",      "item_variant",
                              "location_id",     "payment_type",   "price",
                              "promotion_id",    "promotion_name", "quantity",
                              "shipping",        "shipping_tier",  "tax",
                              "transaction_id",  "value",          "checkout_step",
                              "checkout_option", "item_list",      "item_location_id"};
  return set.count(name) != 0;
}

// Mixes internal and public spellings. In-app purchases match as "_iap" or "in_app_purchase", but
// a first open matches only as "_f"; "first_open" gives false.
bool APMEventUtilIsConversionEventName(std::string_view name) {
  static const NameSet set = {"ecommerce_purchase", "_f",       "_iap",
                              "in_app_purchase",    "purchase", "refund"};
  return set.count(name) != 0;
}

// Its four names are all in the conversion set too, so a purchase is also a conversion name;
// "refund" and "_f" are conversions but not purchases.
bool APMIsPurchaseEventName(std::string_view name) {
  static const NameSet set = {"_iap", "purchase", "in_app_purchase", "ecommerce_purchase"};
  return set.count(name) != 0;
}

// Compares the internal spelling only, so the public name "error" gives true, as does an empty
// name.
bool APMEventAllowsDefaultEventParameters(std::string_view name) { return name != "_err"; }

bool APMEventUtilIsPublicName(std::string_view name) {
  // Has to come before front(), which is undefined on an empty view.
  if (name.empty()) {
    APMMonitor::shared()->logWithLevel(2, 18003, "Cannot check the name. Name is empty");
    return false;
  }
  // Looks at the first character alone: "level-up" and "1level" pass here, though the tests expect
  // no public event to be built from either. Keep this condition in step with
  // APMIsPublicNameQuiet, which repeats it.
  return name.front() != '_';
}
